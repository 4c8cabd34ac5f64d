#pragma once

#include "db/settings.h"
#include "sync/clock.h"
#include "sync/copy/walk.h"
#include "sync/leavers/leavers.h"
#include "sync/observer.h"
#include "sync/run/emails.h"
#include "sync/run/report.h"
#include "sync/run/runlog.h"
#include "sync/updates/updates.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

// The version as the run log names the program: "korvaden 1.0.0.0".
std::string programVersion();

// What a run is asked to do: --copy and --preview fill it from the command
// line, a window from its own controls.
struct RunRequest {
    enum class Mode { Copy, Preview };
    Mode mode = Mode::Copy;
    // Pass over a student whose own data the site refuses (--keep-going).
    bool keepGoing = false;
    // Mark the users made before the marker (--adopt); needs a role.
    bool adopt = false;
    // The leavers' limit for this run (--allow-removals N); needs
    // [leavers] Action = remove-role.
    std::optional<std::size_t> allowRemovals;
    // The updates' limit for this run (--allow-updates N); needs
    // [updates] Action = apply.
    std::optional<std::size_t> allowUpdates;
    // The leavers' removals this copy may make whatever the limit: exactly
    // those of these users, no other's (the setup window's one-time
    // allowance for the users whose removals a copy held back); needs
    // [leavers] Action = remove-role. See LeaverOptions::allowOnly.
    std::optional<std::vector<int>> allowOnly;
    // The accounts file of the users added, as an absolute path (--accounts);
    // empty: none.
    std::string accountsFile;
    // Set (from another thread or a signal handler) to ask the run to stop:
    // the walk and the leavers' and updates' passes end at the end of the unit in flight,
    // the wait for the site lock between two waits. None: never asked.
    const std::atomic<bool> *stop = nullptr;
    // What the log's start line names as having run; empty: the program's
    // version and the mode ("korvaden 1.0.0.0 --copy").
    std::string what;
    Clock clock = systemClock;
};

// What a preview foretells beyond the users a copy would add (in
// RunOutcome::users): whom a copy told to keep going would pass over, and
// where a copy would stop, with the users to add behind that stop.
struct PreviewForecast {
    std::vector<Foretold> passedOver;
    std::optional<Foretold> stop;
    std::size_t behind = 0;
};

// What a run did, for its front end to render (summaryOf(), RunReport's
// lines, exitCodeOf()) and for what tells of it afterwards.
struct RunOutcome {
    RunRequest::Mode mode = RunRequest::Mode::Copy;
    enum class End {
        CouldNotStart,   // the settings, the client library, a connection, the site's check, the
                         // run's rules or the accounts file stopped it before anything was copied
        NotRun,          // another copy held the site's lock past the bound: nothing was written
        Stopped,         // a server's error (or the client library's) ended the walk, the leavers'
                         // or the updates' pass or the preview's look at the e-mails
        Interrupted,     // asked to stop (RunRequest::stop), it settled what it sent and stopped
        WalkedThrough,   // the walk reached its last student (perhaps with students not copied),
                         // and the leavers' and updates' passes, if any, went through
    };
    End end = End::CouldNotStart;
    RunCounts counts;
    // The students a walk that went through could not copy: left out (an
    // id below 1) and passed over.
    WalkOutcome walk;
    // A preview: the users a copy would add, before any stop; a copy: the
    // users it added that its e-mail notes name (all of them are in the
    // log and the accounts file). In the students' order.
    std::vector<SiteUser> users;
    PreviewForecast forecast;
    // What the added users' e-mails mean for signing in (among the users
    // added; a preview's: compared with the site's users too).
    EmailNotes emailNotes;
    // The leavers' pass, when it ran.
    std::optional<LeaverOutcome> leavers;
    // A preview that foretold a stop ran no leavers' pass, as the copy it
    // foretells would run none (leaversNotRunLine).
    bool leaversNotRun = false;
    // The updates' pass, when it ran.
    std::optional<UpdateOutcome> updates;
    // The message for standard error or a box: the error's (with a full
    // stop, as the event box writes it), the account of the students not
    // copied, or why the leavers' removals or the updates were held back
    // (one line each); "" when there is nothing to say. A preview that
    // walked through says it in its summary instead.
    std::string message;
    // The connection the error concerns ("the site's connection
    // [dbkorvaden] to HOST:PORT"), which the texts beside the boxes name
    // (standard error, the run log, the system log, the mail: see
    // RunReport::withConnection); "" when it concerns none.
    std::string connection;
    // The accounts file (RunRequest::accountsFile) could not be written or
    // put in place at the end: its message. Empty when it was, or none
    // was asked for.
    std::string accountsFailure;
    std::time_t startedAt = 0;
    double seconds = 0;   // from the walk's start to its end (0: it never started)

    bool preview() const { return mode == RunRequest::Mode::Preview; }
    // The leavers' pass held its removals back, or the updates' pass its
    // updates (exit code 5).
    bool heldBack() const;
};

// A preview's line where the leavers' pass did not run (leaversNotRun):
// "the leavers' pass would not run: a copy would stop at ID before it, ...".
std::string leaversNotRunLine(const RunOutcome &outcome);

// The one-line account of the run, as --copy and --preview print it last:
// the counts (RunReport::summary), or for a preview that walked through what
// a copy would do (RunReport::previewSummary).
std::string summaryOf(const RunOutcome &outcome);

// One whole run of --copy or --preview, as every front end runs it: the
// start line in `log`, the run's rules (a role for the leavers' removals
// and --adopt, --allow-removals only with them), the accounts file made,
// both connections opened (the school's first; the site's opened and
// checked while the students query runs), the leavers' rights, then the
// walk (loggedCopy: the idle look, the lock, the walk, the leavers' pass), the preview's verdict and the e-mail notes,
// the accounts file put in place, and every line of the log, the last one
// the run's record (record.h). Nothing is thrown: every end is in the
// outcome. `observer` is told as it goes, on the caller's thread.
//
// `settings` is called once, after the start line: a settings file that
// cannot be read ends the run as one that could not start, logged as such.
// `settingsFile` is the file the start line names.
RunOutcome run(const std::string &settingsFile, const std::function<Settings()> &settings,
               const RunRequest &request, RunLog &log, RunObserver &observer);
// The same, with settings already read.
RunOutcome run(const Settings &settings, const RunRequest &request, RunLog &log, RunObserver &observer);

// What loggedCopy did once its walk went through: the walk's counts, the
// students it could not copy, and the leavers' pass.
struct LoggedCopy {
    RunCounts counts;
    // The students the walk could not copy.
    WalkOutcome walk;
    // The leavers' pass, when it ran.
    std::optional<LeaverOutcome> leavers;
    // A preview that foretold a stop ran no leavers' pass, as the copy it
    // foretells would run none (leaversNotRunLine).
    bool leaversNotRun = false;
    // The updates' pass, when it ran.
    std::optional<UpdateOutcome> updates;
};

// One walk (copy or preview) on open connections, told in `log` after its
// start line: the connections' line (with the role and the way the copy
// writes, from `options`), one line per added user, and an end line with the
// summary and the account of the students not copied (WalkOutcome::message),
// or the error's message (a preview's end line only when a server refused it: its verdict
// is the caller's to log). Errors pass through unchanged after their line.
//
// Before anything is sent, a connection the server closed while it sat idle
// is opened again (see Connection::closedWhileIdle). A copy holds the site
// lock (SiteLock) while it walks, which may raise SiteBusyError; a preview
// takes none.
//
// With `leavers`, a walk that went through every student (complete, or with
// students left out or passed over) is followed by the leavers' pass
// (runLeavers) on the site connection, still under the lock. A copy that
// stopped does no leaver work. A pass that `leavers->stop` ended is logged as
// an interrupted walk is ("stopped ...; interrupted"), and returned with its
// outcome's `interrupted` set. With `updates` too, a leavers' pass that went
// through and could look is followed by the updates' pass (runUpdates) on
// the marked users it read (`leavers->readWritten` must be set), stopped
// the same way.
LoggedCopy loggedCopy(RunLog &log, Query &qalumnos, Query &qesta, Query &qinsertar, CopyOptions options = {},
                      const LeaverOptions *leavers = nullptr, const UpdateOptions *updates = nullptr);

}  // namespace korvaden
