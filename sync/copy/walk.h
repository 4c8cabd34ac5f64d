#pragma once

#include "db/error.h"
#include "sync/clock.h"
#include "sync/copy/refusals.h"
#include "sync/observer.h"
#include "sync/query/query.h"
#include "sync/site/siterole.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvaden {

// What a walk that went through every student could not copy: the
// students left out (their id is below 1, 0 for a NULL id, which the site's
// AUTO_INCREMENT id column would replace by an id of its own) and those
// whose own data the site refused (a value too long for its column, a
// character it cannot hold), passed over by a copy told to keep going.
// Every other student was copied.
struct WalkOutcome {
    std::vector<std::string> leftOut;      // their ids' texts, "NULL" for NULL, in order
    std::vector<PassedOver> passedOver;    // in order

    bool allCopied() const { return leftOut.empty() && passedOver.empty(); }
    // The operator's account of them, "" when every student was copied:
    // the students passed over, each by id, column and the server's
    // message, then (after a line break) those left out.
    std::string message() const;
};

class SiteLock;

// How many students one look-up asks about at most (see lookupsahead.h).
inline constexpr std::size_t kSetSize = 5000;
// A statement's size at most: a multi-row insert, a look-up's list (see
// walk.cpp).
inline constexpr std::size_t kStatementBytes = 256 * 1024;

struct CopyOptions {
    Clock clock = systemClock;          // none: systemClock
    CopyObserver *observer = nullptr;   // none: nobody is told
    // Lookups only: no insert is sent, and added() names what a copy would
    // insert. Everything else (the walk, the students left out) is as in a
    // copy.
    bool preview = false;
    // Statements go out ahead of the answers they do not depend on; false
    // sends one statement at a time, as does a client library that cannot
    // send ahead.
    bool sendAhead = true;
    // Students one look-up asks about at most; 1: a look-up per student.
    std::size_t setSize = kSetSize;
    // The site server's max_allowed_packet, when known (0: not known):
    // every statement stays well below it.
    std::uint64_t maxAllowedPacket = 0;
    // Where a transaction of students closes (see SiteWriter::kChunkBytes);
    // 0: there on a near site, later on a far one (see walk.cpp). Tests
    // make it small, to have many.
    std::size_t chunkBytes = 0;
    // The site has a user meta table: a student to add whose id holds user
    // meta rows (a deleted user's) is refused, as a value the site cannot
    // take is.
    bool userMeta = false;
    // The site lock, not yet taken, to ask in the same flight as the first
    // look-ups (the walk takes it before it writes anything); none: the
    // caller holds it already, or the walk writes nothing (a preview).
    SiteLock *lock = nullptr;
    // The role every added student gets (its meta rows are written with
    // the user row, in one transaction); none: the user row alone.
    const SiteRole *role = nullptr;
    // With the role, a record of what it wrote into the columns the
    // updates may change goes with the meta rows (sync/updates/written.h).
    bool recordWritten = false;
    // The site's users table can roll back (its engine has transactions):
    // the students to add are written as multi-row inserts, several to a
    // transaction. false: one insert at a time, each committed by the
    // server on its own (a multi-row statement could be left half done).
    bool transactions = true;
    // A student whose own data the site refuses (a value too long for its
    // column, a character it cannot hold) is passed over and the copy goes
    // on; without it the copy stops at that student.
    bool keepGoing = false;
    // Set (from another thread or a signal handler) to ask the copy to
    // stop: it sends nothing new, settles what it sent and raises
    // InterruptedError. None: it is never asked.
    const std::atomic<bool> *stop = nullptr;
};

// Copies every active student that has no site user of the same id into the
// site's users table. Keeps no state of its own: what carries over between
// calls is the state of the three query objects and the site connection's
// record of users in doubt (see walk.cpp). A connection
// that an earlier call found lost is opened again first; when the site's was
// opened again since the last call, the walk starts again from the first
// student of the students query. Returns, once the walk reached its last
// student, the students it could not copy; raises a server's error (the
// walk stops at that student) and InterruptedError.
// (One signature only: a second one taking a Clock would be the better
// match for `copyStudents(a, b, c, {})`, with a null clock.)
WalkOutcome copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options = {});

}  // namespace korvaden
