#pragma once

#include "db/settings.h"
#include "sync/leavers/outcome.h"
#include "sync/notify/mail.h"
#include "sync/notify/systemlog.h"
#include "sync/run/report.h"
#include "sync/run/run.h"

#include <functional>
#include <string>
#include <vector>

namespace korvaden {

class RunLog;

// A run's end as the mail and the system's log tell it: the parts of the
// run's outcome they need, and where it ran.
struct RunEnd {
    int exitCode = 0;
    bool preview = false;
    std::string what = "--copy";    // what ran: "--copy", "--preview", "the window's copy"
    RunCounts counts;
    int stopId = 0;                  // the student a stopped walk stopped at; 0: none known
    std::vector<int> leftOut;        // ids below 1, not copied (exit code 3)
    std::vector<int> passedOver;     // ids the site refused, passed over (--keep-going)
    std::size_t heldRoles = 0;       // roles the leavers' pass held back (exit code 5)
    std::size_t heldUpdates = 0;     // users whose updates the updates' pass held back (exit code 5)
    LeaverOutcome::Hold held = LeaverOutcome::Hold::None;
    // The lines the console got (the summary, the leavers' account) and the
    // stop's message: they may name students, and go into the mail only.
    std::vector<std::string> summaryLines;
    std::string message;
    // The connection the error concerns ("the site's connection
    // [dbkorvaden] to site-db.example.org:3306"), when one does.
    std::string connection;
    std::string settingsFile;
    std::string logFile;
};

// Whether `server`'s When asks for a mail at this exit code.
bool mailWanted(const NotifySettings &server, int exitCode);

// The mail's subject: the outcome and the counts ("korvaden: stopped at
// student 50 on wp_8vnal: 12 added", "korvaden: 3 roles held back by the
// limit"). `site` is the site's database.
std::string mailSubject(const RunEnd &end, const std::string &site);
// The mail's body: what ended how, the summary lines, the message, where
// docs/messages.md tells what it means, the settings and log files, the
// connections; never a password.
std::string mailBody(const RunEnd &end, const Settings &settings);
// The system log's record: the exit code, the counts and ids only, never a
// name, a login, an e-mail or a server's message about a student (any user
// of the machine may read it).
std::string systemLogText(const RunEnd &end);
// The installed messages page (docs/messages.md beside the program, or its
// HTML page on Windows), or "" when the program has none beside it.
std::string messagesPage();

// The mail --notify-test sends.
Mail testMail(const Settings &settings);

// At the end of a run: its record in the system's log and, where [notify]
// asks for one, the mail (the settings null: a settings file that could not
// be read, which sends none). A record or a mail that cannot be made is
// written to `log` and given to `warn` (for standard error, once each); it
// never changes the run's outcome.
void tellEnd(const Settings *settings, const RunEnd &end, RunLog &log,
             const std::function<void(const std::string &)> &warn, const SystemLog &systemLog = SystemLog());

// A run's outcome as the mail and the system's log tell it.
RunEnd runEndOf(const RunRequest &request, const RunOutcome &outcome, const std::string &settingsFile,
                const std::string &logFile);

// What every front end calls once korvaden::run() has returned (--copy,
// --preview and the windows' copy): tellEnd() of its outcome. `settings`
// null: the settings file `settingsFile` could not be read (no mail). The
// mail goes for a copy only, as [notify] When says; the system log's record
// for every run.
void tellOutcome(const Settings *settings, const std::string &settingsFile, const RunRequest &request,
                 const RunOutcome &outcome, RunLog &log, const std::function<void(const std::string &)> &warn);

}  // namespace korvaden
