#pragma once

#include "error.h"
#include "query.h"
#include "siterole.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>

// The clock the copy dates its users by: the current time, as std::time
// gives it. Replaceable so that a test can stand on any moment of any day.
using Clock = std::time_t (*)();
std::time_t systemClock();

// The local calendar date and time of `now`, in the machine's time zone.
std::tm localTime(std::time_t now);

// The registration value for the moment `now`: the local calendar date of
// that moment (the machine's time zone), with the time of day 00:00:00. It
// is built from the local year, month and day alone, so a day whose local
// midnight does not exist (the clocks jump from 23:59:59 to 01:00) or comes
// twice still has its date.
DateTime registrationValue(std::time_t now);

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

// The copy was asked to stop (a signal, the console closing) and did: what
// was sent was settled, nothing new was sent. Its message is "interrupted".
class InterruptedError : public Error {
public:
    KORVADEN_FORCE_INLINE InterruptedError() : Error("interrupted") {}
};

// The site user the copy derives from one student.
struct SiteUser {
    int id = 0;
    std::string login;
    std::string niceName;
    std::string email;
    std::string displayName;
    DateTime registered;
};

// What a copy tells, student by student, while it goes: on the copying
// thread, in the order of the students, each once it is settled (an added
// student once the site committed it). A student the copy stops at (its
// lookup or insert raised) is told nothing. The defaults do nothing.
class CopyObserver {
public:
    virtual ~CopyObserver() = default;
    // The student's user was inserted and the server confirmed it; in a
    // preview, the user that a copy would insert.
    virtual void added(const SiteUser &) {}
    // A site user already has the student's id: nothing is written.
    virtual void present(int /*id*/) {}
    // Left out, nothing sent: the id (its text, "NULL" for NULL) is below 1.
    virtual void skipped(const std::string & /*id*/) {}
    // Passed over by a copy told to keep going: the site refused the
    // user's own data, with the server's `message` (e.g. "Data too long
    // for column 'user_nicename' at row 1"); nothing of it was kept.
    virtual void passedOver(const SiteUser &, const std::string & /*message*/) {}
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
// calls is the state of the three query objects (see copy.cpp). A connection
// that an earlier call found lost is opened again first; when the site's was
// opened again since the last call, the walk starts again from the first
// student of the students query.
// (One signature only: a second one taking a Clock would be the better
// match for `copyStudents(a, b, c, {})`, with a null clock.)
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options = {});
