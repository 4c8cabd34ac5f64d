#pragma once

#include "db/error.h"
#include "sync/copy/studentrows.h"
#include "sync/site/sitetables.h"
#include "sync/writer/sitewriter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

class SiteLock;

// What the site's answers say of one student ahead.
struct Lookup {
    enum class Kind {
        Present,   // a site user has its id: nothing is written
        Absent,    // to add
        Refused,   // to add, but the site must not get it as it stands
    };
    Kind kind = Kind::Absent;
    std::string reason;   // Refused: why, as the operator reads it
};

// The site's answers about the students ahead of the one being decided,
// asked by the set: one look-up for the ids of a few thousand students
// ("select ID from <users> force index (primary) where ID in (...)": by the
// table's key, for on a small table the server would rather scan a
// narrower index, reading every row, and where look-ups lock
// (SERIALIZABLE) lock entries of that index instead of the users), and for
// those of them that
// are not on the site, what would keep the copy from making their users:
// user meta rows a deleted user left at their id, which WordPress would
// give to the new user (its capabilities: an administrator's, say), and a
// login another user already has (WordPress signs in by login and finds
// one of the two), compared by the site's server, in its column's
// collation.
//
// Why sets: a site at a hosting provider is tens of milliseconds away; one
// look-up per student, even sent ahead, costs a round trip per window of
// them and the server's and both kernels' work per statement. A set costs
// one statement, and its answer is sent ahead of the set being decided.
// Why the ids in a list rather than a range: the answer to a list holds at
// most one row per student, so its size is known before it is sent (see
// SiteWriter: nothing is sent while the answers owed might fill the
// sockets' buffers), where a range's holds every site user in it; the
// server finds either by the same index, about as fast.
//
// The first set of a walk is small and asks about its students' meta rows
// and logins in the same flight as their ids (and the site lock's first
// ask, when the walk takes the lock): a first copy of a small school then
// costs no round trip more than its writes. The later sets ask about their
// absent students once the ids are answered: a re-check asks nothing but
// ids. The ask for the ids carries the lock's, where the walk takes it.
//
// A student whose id is that of the row before it (two students with one
// id) starts a set of its own, sent only once that row's insert went out,
// so that its look-up sees the insert as one at a time would.
//
// Rows are counted from the students query's current row, the oldest
// student not yet settled; the student being decided may be further on.
class LookupsAhead {
public:
    struct Shape {
        std::size_t setSize = 5000;             // students per look-up at most
        std::size_t statementBytes = 256 * 1024;   // a look-up's text at most
        // Asked about the students to add (a preview too).
        bool userMeta = false;   // their ids' user meta rows (the site's table is there)
        bool logins = true;      // the users that have their logins
        SiteTables tables;
    };

    // `lock`: a site lock not taken yet, asked with the first look-ups;
    // none: no lock to ask.
    LookupsAhead(StudentRows &rows, SiteWriter &site, const Shape &shape, SiteLock *lock);

    // Sends what is due: the lock's first ask, the sets of the rows from
    // `decided` on (a few ahead), and the questions about the absent
    // students of sets whose ids were answered. `written`: every row
    // before `decided` has its writes sent (see waitsForWrites()).
    void send(std::size_t decided, bool written);
    // Whether the next set to send starts at row `decided` with the id of
    // the row before it: it waits for that row's writes to go out.
    bool waitsForWrites(std::size_t decided) const;

    // Whether the site's answers about row `row` were read (taking the
    // answers the writer read meanwhile). A row whose id is below 1 is
    // never looked up.
    bool known(std::size_t row);
    // What they say; raises the error its set's look-up met.
    Lookup decision(std::size_t row) const;

    // The lock's first ask was answered, not granted: everything sent
    // after it ran without the lock. The walk reads and drops every answer
    // owed, restarts, and waits for the lock; then lockTaken().
    bool lockRefused() const { return m_lockRefused; }
    void lockTaken() { m_lockRefused = false; }

    // Takes the answers the writer read (SiteWriter::takeAnswer: every
    // query the walk sends through it is one of these), oldest first. A
    // look-up that fails is the failure of its set's students when their
    // turn comes (a lost connection raised already, from the read that met
    // it).
    void take();

    // From the first set's look-up sent to its answer read: the site's
    // round trip, about (none until it was read).
    std::optional<std::chrono::steady_clock::duration> firstRoundTrip() const { return m_firstRoundTrip; }

    // The students query moved on by one row.
    void settled() { ++m_base; }
    // Forgets every answer (all read): the rows from `decided` on are
    // looked up anew, the first set again with its questions.
    void restart(std::size_t decided);

    // The most rows a question about meta rows or logins returns; more are
    // asked after them.
    static constexpr std::size_t kCheckRows = 8;
    // The first set's size at most, and the most an ids answer may hold.
    static constexpr std::size_t kFirstSet = 1000;
    static constexpr std::size_t kIdsAnswerBytes = 20 * 1024;
    // Sets sent and not yet decided through, at most.
    static constexpr std::size_t kSetsAhead = 4;

private:
    struct Set {
        std::uint64_t serial = 0;
        std::uint64_t first = 0, end = 0;   // absolute rows [first, end)
        std::vector<std::uint64_t> rows;    // those with an id of 1 or more, in order
        std::vector<int> ids;               // theirs, ascending
        std::vector<int> present;           // answered: on the site, ascending
        bool idsRead = false;
        bool unsent = false;                // made of a set that failed, its look-up still to send
        bool speculative = false;           // its questions went with its ids, for every student
        bool checksDue = false;             // questions to send for its absent students
        unsigned checksOwed = 0;
        std::deque<std::pair<int, std::vector<std::uint64_t>>> more;   // questions to ask after a full answer
        std::map<std::uint64_t, std::string> refused;   // absolute row: why
        std::optional<DatabaseError> error;
    };
    enum class Asked { Lock, Ids, Meta, Logins, Dropped };
    struct Owed {
        Asked asked;
        std::uint64_t serial = 0;
        std::vector<std::uint64_t> rows;    // Meta, Logins: the rows asked about, in the statement's order
    };

    std::size_t rel(std::uint64_t row) const { return std::size_t(row - m_base); }
    Set *setOf(std::uint64_t row);
    const Set *setOf(std::uint64_t row) const;
    Set *bySerial(std::uint64_t serial);
    bool formSet(std::size_t decided, bool written);
    void sendIds(Set &set, std::size_t answer);
    void split(Set &set);
    void ask(Set &set, int what, const std::vector<std::uint64_t> &rows);
    void readIds(Set &set, Result &answer);
    void readChecks(Set &set, const Owed &owed, Result &answer);
    void read(SiteWriter::Answer &answer);
    bool absent(const Set &set, std::uint64_t row) const;

    StudentRows &m_rows;
    SiteWriter &m_site;
    const Shape m_shape;
    SiteLock *m_lock;
    bool m_lockAsked = false;
    bool m_lockRefused = false;

    std::uint64_t m_base = 0;      // rows settled: the current row's number
    std::uint64_t m_next = 0;      // the first row in no set
    std::uint64_t m_serials = 0;
    bool m_firstSet = true;        // the next set is a walk's first
    std::uint64_t m_timedSerial = 0;   // the set whose look-up is timed
    std::chrono::steady_clock::time_point m_timedAt;
    std::optional<std::chrono::steady_clock::duration> m_firstRoundTrip;
    std::deque<Set> m_sets;
    std::deque<Owed> m_owed;
};

}  // namespace korvaden
