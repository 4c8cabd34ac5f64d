#pragma once

#include "app/commandline.h"
#include "app/console.h"
#include "sync/run/exitcode.h"
#include "sync/query/query.h"
#include "sync/site/sitecheck.h"

#include <optional>
#include <string>
#include <vector>

namespace korvaden {

// The third front end beside the two windows: --copy, --preview and
// --edit-settings, on the same core, with no window system at all. Returns
// the exit code for a command line that names one of these modes (its
// errors included), nullopt for any other: that one is the window's.
// `arguments` are without the program.
std::optional<int> runConsoleMode(const std::vector<std::string> &arguments, Console &console);

int runCopy(const CommandLine &commandLine, Console &console);
int runPreview(const CommandLine &commandLine, Console &console);

// One press of a window's button: the copy, told in the run log `logFile`
// (its start, each user added, its end), with the role and the way of
// writing that the window's start-up check of the site found. A log that
// cannot be written is passed over in silence: the window shows nothing
// new. Errors pass through to the window's box unchanged.
void loggedPress(const std::string &logFile, const std::string &settingsFile, Query &qalumnos,
                 Query &qesta, Query &qinsertar, const SiteCheck &site);

// The version as the run log names the program: "korvaden 1.0.0.0".
std::string programVersion();

}  // namespace korvaden
