#pragma once

#include "db/error.h"
#include "db/settings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

// The command line both shells accept:
//   --settings FILE (or --settings=FILE)   the settings file to read
//   --copy                                  copy once without a window, then exit
//   --preview                               tell what a copy would do, then exit
//   --log FILE (or --log=FILE)              the run log (with --copy, --preview
//                                           or the window)
//   --keep-going                            pass over a student whose data the
//                                           site refuses (with --copy, --preview)
//   --accounts FILE (or --accounts=FILE)    the accounts file of the users added
//                                           (with --copy, --preview)
//   --allow-removals N                      the leavers' limit for this run
//                                           (with --copy, --preview)
//   --allow-updates N                       the updates' limit for this run
//                                           (with --copy, --preview)
//   --adopt                                 mark the users made before the
//                                           marker (with --copy, --preview)
//   --quiet                                 print nothing when the run ends with 0
//                                           (with --copy, --preview)
//   --edit-settings                         make the settings file, open it in an editor
//   --schedule HH:MM (or --schedule=HH:MM)  a daily --copy --quiet of the settings file
//                                           at that local time (with --keep-going,
//                                           --log, --accounts for its runs)
//   --schedule-status                       the schedules (with --settings: that file's)
//   --unschedule                            remove the settings file's schedule
//   --notify-test                           send the [notify] section's test mail
//   --check                                 test both connections and the rights, then exit
//   --setup                                 open the setup window
//   -h, --help                              print the usage and exit
//   -v, --version                           print the version and exit
// Nothing else: no positional arguments, one mode at most.

// A command line the program does not understand.
class CommandLineError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit CommandLineError(const std::string &message) : Error(message) {}
};

struct CommandLine {
    enum class Action {
        Run, Help, Version, Copy, Preview, EditSettings, Schedule, ScheduleStatus, Unschedule, NotifyTest, Check, Setup
    };
    Action action = Action::Run;
    std::string settingsFile;   // empty: the default file
    std::string logFile;        // empty: the default run log
    bool keepGoing = false;     // --keep-going
    std::string accountsFile;   // --accounts; empty: none
    std::optional<std::size_t> allowRemovals;   // --allow-removals N
    std::optional<std::size_t> allowUpdates;    // --allow-updates N
    bool adopt = false;         // --adopt
    bool quiet = false;         // --quiet
    int scheduleHour = 0;       // --schedule HH:MM
    int scheduleMinute = 0;
};

// True for the modes that run without a window: --copy, --preview,
// --edit-settings, the schedule's, --notify-test and --check.
bool isConsoleMode(CommandLine::Action action);
// True when `arguments` name one of those modes, even if they are wrong
// otherwise: their errors go to standard error, not into a box.
bool namesConsoleMode(const std::vector<std::string> &arguments);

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

// The guide to the first day as it was installed with the program, or ""
// when it is not there: docs\guide.html beside korvaden.exe on Windows,
// <prefix>/share/doc/korvaden/docs/guide.md elsewhere. guideFileOf() names
// where it would be for the program at `programPath`.
std::string guideFile();
std::string guideFileOf(const std::string &programPath);

// The settings file the command line names, as an absolute path: its
// --settings, or the default one.
std::string settingsFileOf(const CommandLine &commandLine);

// The run log the command line names, as an absolute path: its --log, or
// the default one.
std::string logFileOf(const CommandLine &commandLine);

// The accounts file the command line names, as an absolute path, or "".
std::string accountsFileOf(const CommandLine &commandLine);

// The settings the command line names: its file, or the default one, read
// and checked (loadSettings), a missing file's message pointing at the
// installed example.
Settings settingsOf(const CommandLine &commandLine);

// The usage text (`program` as the operator typed it) and the version line.
std::string helpText(const std::string &program);
std::string versionText(const std::string &title);

}  // namespace korvaden
