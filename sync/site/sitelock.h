#pragma once

#include "db/error.h"

#include <atomic>
#include <chrono>
#include <string>

namespace korvaden {

class Connection;
class Result;
class RunLog;

// Copies into one site database never run at the same time: each copy
// holds the site server's named lock for that database (GET_LOCK on the
// site connection) while it writes. A second copy waits for the first to
// end and then finds its students present. The server releases the lock by
// itself when the session holding it ends, so a copy that dies leaves no
// lock behind.

// The lock's name for the site database `database`: "korvaden:" and the
// name in lower case (a server whose table names ignore case takes "WP" and
// "wp" for one database). The server takes at most 64 characters: a longer
// one keeps its start and ends with a hash of the whole name.
std::string siteLockName(const std::string &database);

// The lock stayed with another copy for the whole time a copy waits for it:
// nothing was written.
class SiteBusyError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit SiteBusyError(const std::string &message) : Error(message) {}
};

// How long a copy waits for the lock: in waits of `each` (0: try, then
// pause half a second), all of them together about `bound`.
// A holder of the lock idle at the server for `idleHolder` is a dead copy's
// session, which the copy ends instead of waiting for it (see the .cpp for
// why no live copy is ever that idle).
struct LockWaits {
    std::chrono::seconds each;
    std::chrono::seconds bound;
    std::chrono::seconds idleHolder;
};
// For a site connection whose read time limit is `readTimeout` seconds.
LockWaits lockWaits(unsigned readTimeout);

// The lock, held from construction (or from when it is taken) to
// destruction.
class SiteLock {
public:
    // Not taken yet: ask() and answered(), or take(), take it later.
    struct Later {};

    // Takes the lock on `site`, waiting for another copy as lockWaits()
    // says; a wait is told once in `log`. A holder that is a dead session of
    // this program is ended (KILL), told in `log`, and the lock taken after
    // it: this connection's own session found lost earlier, which the server
    // names as the holder, or one idle longer than a live copy can be. Raises
    // SiteBusyError past the bound (also when the server cut every ask short
    // or answered NULL: its last error is named), InterruptedError when
    // `stop` is set between two waits, and a lost connection's error as it
    // is. Only a server that says it has no named locks
    // (ER_NOT_SUPPORTED_YET, some clusters) gives none: the copy goes on
    // without one, and the log says so.
    SiteLock(Connection &site, RunLog &log, const std::atomic<bool> *stop = nullptr);
    SiteLock(Connection &site, RunLog &log, const std::atomic<bool> *stop, Later);
    // Releases the lock, without waiting for the server's answer (see
    // Connection::sendUnanswered); sends nothing when the connection was
    // lost, as the server has released it already.
    ~SiteLock();
    SiteLock(const SiteLock &) = delete;
    SiteLock &operator=(const SiteLock &) = delete;

    bool held() const { return m_held; }
    // Taken, or found to be none (a server without named locks): nothing
    // more to ask.
    bool settled() const { return m_settled; }

    // The first ask, for the caller to send in the same flight as what it
    // sends behind it, which the server runs only once the ask is answered:
    // under the lock when it was granted. Only statements that write
    // nothing may follow it before answered().
    std::string firstAsk();
    // The ask's answer, as the caller read it: its rows, or the error the
    // server answered (a lost connection is the caller's to raise). True
    // when the lock is held now (or the server has none); false when it
    // was not granted: what followed the ask ran without it, and must be
    // read and dropped before take() waits for the lock.
    bool answered(Result &rows, const DatabaseError *error);
    // Takes the lock as the constructor does; nothing once settled().
    void take();

private:
    // Tells what an ask's answer means: true when it settled the lock.
    bool settle(const char *value, const DatabaseError *error);
    std::string askText(std::chrono::seconds wait) const;
    std::chrono::seconds nextWait() const;
    // Ends the lock's holder when it is a dead session of this program;
    // true when it did.
    bool endDeadHolder(RunLog &log, std::chrono::seconds idleHolder);

    Connection &m_site;
    RunLog &m_log;
    const std::atomic<bool> *m_stop;
    std::string m_name;   // escaped for the site connection
    bool m_held = false;
    bool m_settled = false;
    LockWaits m_waits;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_started = false;       // the first ask went: m_deadline counts from it
    bool m_unjudged = false;      // the answer answered() read was not granted
    std::chrono::steady_clock::time_point m_askedAt;
    bool m_toldWaiting = false;
    bool m_toldRefused = false;
    // The server's answer to the last ask it cut short, if any was: past
    // the bound the copy names it rather than "another copy", as the waits
    // it could not make may have been long enough for that copy to end.
    std::string m_refusal;
    bool m_cutShort = false;   // the answer being judged was cut short
};

}  // namespace korvaden
