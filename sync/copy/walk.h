#pragma once

#include "db/error.h"
#include "sync/clock.h"
#include "sync/observer.h"
#include "sync/query/query.h"
#include "sync/site/siterole.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace korvaden {

// Students the copy walked past without writing anything for them: their id
// is below 1 (0 for a NULL id), which the site's AUTO_INCREMENT id column
// would replace by an id of its own. Raised at the end of the walk that met
// them, after every other student was copied.
class SkippedStudentsError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit SkippedStudentsError(const std::string &message) : Error(message) {}
};

// Students whose own data the site refused (a value too long for its
// column, a character it cannot hold) and that a copy told to keep going
// passed over. Raised at the end of the walk, after every other student was
// copied; its message names each of them (and, after a line break, the
// students left out for an id below 1, if any).
class PassedOverError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit PassedOverError(const std::string &message) : Error(message) {}
};


// How many students ahead of the one being decided may have their lookup
// sent already (see lookupsahead.h for why this many).
inline constexpr std::size_t kLookupsAhead = 64;

struct CopyOptions {
    Clock clock = systemClock;          // none: systemClock
    CopyObserver *observer = nullptr;   // none: nobody is told
    // Lookups only: no insert is sent, and added() names what a copy would
    // insert. Everything else (the walk, the skipped students' error) is
    // as in a copy.
    bool preview = false;
    // At most this many lookups ahead; 1 sends one statement at a time, as
    // does a client library that cannot send ahead.
    std::size_t lookupsAhead = kLookupsAhead;
    // The role every added student gets (its meta rows are written with
    // the user row, in one transaction); none: the user row alone.
    const SiteRole *role = nullptr;
    // With the role, a record of what it wrote into the columns the
    // updates may change goes with the meta rows (sync/updates/written.h).
    bool recordWritten = false;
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
// student of the students query.
// (One signature only: a second one taking a Clock would be the better
// match for `copyStudents(a, b, c, {})`, with a null clock.)
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options = {});

}  // namespace korvaden
