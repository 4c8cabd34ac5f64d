#pragma once

#include "app/appmessages.h"

#include <cstdint>
#include <exception>
#include <string>

namespace korvaden {

// What both shells show the operator, as plain functions of plain text
// (UTF-8), written and tested once: the application title and the texts of
// the two error boxes. No window toolkit is involved here.

// Title of the application, from the path of its executable: the file name,
// cut at its first ".", every character after the first in lower case.
std::string applicationTitle(const std::string &executablePath);

// Full path of the running executable (symbolic links resolved).
std::string executablePath();

// Text of the event loop's box: eventErrorText() (db/dbmessages.h).

// The module whose code holds an address, and the address's offset from
// the module's load address. An unknown address gives the executable.
struct CodeLocation {
    std::string module;   // file name only
    std::uintptr_t offset = 0;
};
CodeLocation locateCode(const void *address);

// Text of the "Application Error" box, at most 1024 characters (cut at a
// character boundary). `lineBreak` is the shell's: "\n" for a Qt label,
// "\r\n" for a Windows message box.
std::string startupErrorText(const std::string &typeName, const std::string &module,
                             std::uintptr_t offset, const std::string &message,
                             const std::string &lineBreak = "\n");
std::string startupErrorText(const std::exception &error, const std::string &lineBreak = "\n");

// The message of any error: errorMessage() (db/dbmessages.h).

// The title of the "Application Error" box.
inline constexpr const char *kStartupErrorTitle = msg::kStartupErrorBoxTitle.pattern.data();

}  // namespace korvaden
