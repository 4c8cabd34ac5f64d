#pragma once

#include "sync/copy/walk.h"
#include "sync/leavers/leavers.h"
#include "sync/run/report.h"
#include "sync/run/runlog.h"

#include <cstddef>
#include <string>

namespace korvaden {

// Counts what the copy tells and writes one log line per added user (its id
// and login, nothing else of it) and per user passed over (its id, login and
// the server's message), then hands every event on to `next`, if
// any. A preview's users are counted, not logged: nothing was added.
class RunRecorder : public CopyObserver {
public:
    RunRecorder(RunLog &log, bool preview, CopyObserver *next = nullptr)
        : m_log(log), m_preview(preview), m_next(next) {}

    void added(const SiteUser &user) override;
    void present(int id) override;
    void skipped(const std::string &id) override;
    void passedOver(const SiteUser &user, const std::string &message) override;
    void walked(const SiteUser &user) override;

    const RunCounts &counts() const { return m_counts; }
    // The users added (not kept for a preview).
    const std::vector<SiteUser> &addedUsers() const { return m_added; }

private:
    RunLog &m_log;
    bool m_preview;
    CopyObserver *m_next;
    RunCounts m_counts;
    std::vector<SiteUser> m_added;
};

// The log's first line of a run (RunReport::startLine).
void logRunStart(RunLog &log, const std::string &what, const std::string &settingsFile);

// One copy (or preview) on open connections, told in `log` after its start
// line: the connections' line (with the role and the way the copy writes,
// from `options`), one line per added user, and an end line
// with the summary or the error's message (a preview's end line only when
// a server refused it: its verdict is the caller's to log). Errors pass
// through unchanged after their line; `counts`, when given, holds what the
// walk did in either case.
//
// Before anything is sent, a connection the server closed while it sat idle
// is opened again (see Connection::closedWhileIdle). A copy holds the site
// lock (SiteLock) while it walks, which may raise SiteBusyError; a preview
// takes none.
//
// With `leavers`, a walk that went through every student (complete, or with
// students left out or passed over) is followed by the leavers' pass
// (runLeavers) on the site connection, still under the lock; its outcome is
// kept in `leavers`. A copy that stopped does no leaver work.
struct LeaverRun {
    LeaverOptions options;
    LeaverOutcome outcome;
    bool ran = false;
};
void loggedCopy(RunLog &log, Query &qalumnos, Query &qesta, Query &qinsertar,
                CopyOptions options = {}, RunCounts *counts = nullptr, LeaverRun *leavers = nullptr);

}  // namespace korvaden
