#pragma once

#include "app/commandline.h"
#include "app/console.h"

namespace korvaden {

// --edit-settings: makes the settings file the command line names from the
// example when it does not exist yet (readable by the current user alone),
// then opens it in an editor. Returns the exit code: kComplete, or
// kCouldNotStart with the reason on the console's standard error.
int runEditSettings(const CommandLine &commandLine, Console &console);

// The example settings file's text: the installed one when there is one,
// else the copy built into the program (the same text).
std::string exampleSettingsText();

}  // namespace korvaden
