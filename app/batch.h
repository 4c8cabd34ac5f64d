#pragma once

#include "app/commandline.h"
#include "app/console.h"
#include "sync/run/exitcode.h"

#include <optional>
#include <string>
#include <vector>

namespace korvaden {

// The third front end beside the two windows: --copy, --preview and
// --edit-settings, on the same core (korvaden::run, sync/run/run.h), with no
// window system at all: it parses, renders the outcome and maps it to the
// exit code (exitCodeOf). Returns the exit code for a command line that
// names one of these modes (its errors included), nullopt for any other:
// that one is the window's.
// `arguments` are without the program.
std::optional<int> runConsoleMode(const std::vector<std::string> &arguments, Console &console);

int runCopy(const CommandLine &commandLine, Console &console);
int runPreview(const CommandLine &commandLine, Console &console);

}  // namespace korvaden
