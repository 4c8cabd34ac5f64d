#pragma once

#include "db/error.h"
#include "sync/clock.h"
#include "sync/copy/refusals.h"
#include "sync/observer.h"
#include "sync/query/query.h"
#include "sync/site/siterole.h"

#include <atomic>
#include <cstddef>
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

// How many students ahead of the one being decided may have their lookup
// sent already (see lookupsahead.h for why this many).
inline constexpr std::size_t kLookupsAhead = 64;

struct CopyOptions {
    Clock clock = systemClock;          // none: systemClock
    CopyObserver *observer = nullptr;   // none: nobody is told
    // Lookups only: no insert is sent, and added() names what a copy would
    // insert. Everything else (the walk, the students left out) is as in a
    // copy.
    bool preview = false;
    // At most this many lookups ahead; 1 sends one statement at a time, as
    // does a client library that cannot send ahead.
    std::size_t lookupsAhead = kLookupsAhead;
    // The role every added student gets (its meta rows are written with
    // the user row, in one transaction); none: the user row alone.
    const SiteRole *role = nullptr;
    // The site's users table can roll back (its engine has transactions):
    // the students' statements go in transactions, several students each.
    // false: one insert at a time, each committed by the server on its own.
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
// calls is the state of the three query objects (see walk.cpp). A connection
// that an earlier call found lost is opened again first; when the site's was
// opened again since the last call, the walk starts again from the first
// student of the students query. Returns, once the walk reached its last
// student, the students it could not copy; raises a server's error (the
// walk stops at that student) and InterruptedError.
// (One signature only: a second one taking a Clock would be the better
// match for `copyStudents(a, b, c, {})`, with a null clock.)
WalkOutcome copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options = {});

}  // namespace korvaden
