#pragma once

#include "error.h"
#include "settings.h"

#include <string>
#include <vector>

// The command line both shells accept:
//   --settings FILE (or --settings=FILE)   the settings file to read
//   -h, --help                              print the usage and exit
//   -v, --version                           print the version and exit
// Nothing else: no positional arguments.

// A command line the program does not understand.
class CommandLineError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit CommandLineError(const std::string &message) : Error(message) {}
};

struct CommandLine {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    std::string settingsFile;   // empty: the default file
};

// `arguments` without the program itself. Throws CommandLineError.
CommandLine parseCommandLine(const std::vector<std::string> &arguments);

// The settings file named on the command line as an absolute path, so that
// every message about it says exactly which file was meant.
std::string absoluteSettingsPath(const std::string &file);

// The example settings file that was installed with the program, or "" when
// there is none: next to korvaden.exe on Windows, in
// <prefix>/share/doc/korvaden beside <prefix>/bin/korvaden elsewhere.
std::string exampleSettingsFile();
// The same for the program at `programPath`.
std::string exampleSettingsFileOf(const std::string &programPath);

// The settings the command line names: its file, or the default one, read
// and checked (loadSettings), a missing file's message pointing at the
// installed example.
Settings settingsOf(const CommandLine &commandLine);

// The usage text (`program` as the operator typed it) and the version line.
std::string helpText(const std::string &program);
std::string versionText(const std::string &title);
