#pragma once

#include "commandline.h"
#include "query.h"
#include "sitecheck.h"

#include <optional>
#include <string>
#include <vector>

// Where the modes without a window write: standard output and standard
// error as the process has them (UTF-8 text). Either may be missing (a
// Windows program started by Task Scheduler has neither): what is written
// there is then lost, and the exit code and the run log are what remains.
class Console {
public:
    virtual ~Console() = default;
    virtual void out(const std::string &text) = 0;
    virtual void err(const std::string &text) = 0;
    // Standard error is a terminal someone watches: worth a progress line.
    virtual bool errIsTerminal() const = 0;
};

// The process's own standard output and error.
Console &standardConsole();

// The exit codes of --copy and --preview.
enum ExitCode : int {
    kComplete = 0,
    kCouldNotStart = 1,
    kStopped = 2,
    kLeftOut = 3,
    kNotRun = 4,   // another copy into the site held its lock past the bound
    kHeldBack = 5, // complete, the leavers' removals held back (limit, empty school)
};
// When several apply, the first of 1, 4, 2, 5, 3, 0.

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
