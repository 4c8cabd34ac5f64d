#pragma once

#include "db/error.h"

#include <atomic>
#include <chrono>
#include <string>

namespace korvaden {

class Connection;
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

// The lock, held from construction to destruction.
class SiteLock {
public:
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
    // Releases the lock (one round trip); sends nothing when the connection
    // was lost, as the server has released it already.
    ~SiteLock();
    SiteLock(const SiteLock &) = delete;
    SiteLock &operator=(const SiteLock &) = delete;

    bool held() const { return m_held; }

private:
    // Ends the lock's holder when it is a dead session of this program;
    // true when it did.
    bool endDeadHolder(RunLog &log, std::chrono::seconds idleHolder);

    Connection &m_site;
    std::string m_name;   // escaped for the site connection
    bool m_held = false;
};

}  // namespace korvaden
