#pragma once

#include "db/error.h"
#include "db/pipeline.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

namespace korvaden {

class Connection;

// The chunked writer: how a pass over the site's users (the copy's walk,
// a pass that changes users' roles) sends its writes. A unit of work is
// what must be kept whole: one savepoint's statements (a user row with its
// meta rows, or a user's role change). Units are sent without waiting for
// their answers and gathered into chunks, one transaction each; a chunk's
// COMMIT goes out only once every answer of its statements was read OK, so
// that a refused statement never leaves part of a unit, or a unit after
// it, committed. The pass's own reads (sendQuery) travel in order with the
// writes; the writer reads their answers in their turn and keeps them for
// the pass to take (takeAnswer()). Whatever is sent, nothing more goes out
// while the answers owed may hold more than kOwedBytes (see sitewriter.cpp
// for why). A unit is
// told back only once settled: committed (committed() is true for it once
// the COMMIT that holds it was answered OK) or refused (a Refusal, with
// what was undone). The writer decides nothing about the users themselves:
// which unit to send, whether a refusal stops the pass or passes the unit
// over, and what to tell whom are the pass's. Where the site's table
// cannot roll back (`transactions` false), each unit is one statement that
// the server commits on its own, answered before the next one is sent.
class SiteWriter {
public:
    // Units are numbered from 1 in the order they are begun; 0 is none.
    using Unit = std::uint64_t;

    // What the pass that sends through the writer is told while the
    // writer reads the site's answers.
    class Listener {
    public:
        virtual ~Listener() = default;
        // The server refused a COMMIT and the writer rolled back: every
        // unit after committedThrough() is undone. Called before the
        // COMMIT's error is raised.
        virtual void rolledBack() = 0;
    };

    // The answer to one of the pass's own queries (sendQuery): its rows,
    // or the error the server answered. Inside an open chunk the writer
    // takes such an error for a possible rollback of the whole transaction
    // (see closeChunk()); a lost connection answers nothing more and
    // raises instead, from the read that met it.
    struct Answer {
        Result result;
        std::optional<DatabaseError> error;
    };

    // A unit the site refused, and what of it and after it was undone.
    struct Refusal {
        Unit unit = 0;                // the first unit refused
        std::optional<DatabaseError> error;   // the first of its statements' errors
        // Every unit from this one on is undone; the units before it are
        // committed. `unit` itself, or, when the server had already rolled
        // back the whole transaction, the chunk's first unit.
        Unit undoneFrom = 0;
        bool wholeTransaction = false;
    };

    // A chunk is closed once it holds this many units or its units'
    // statements this many bytes; the answers owed may hold at most
    // kOwedBytes before the writer reads some of them (see sitewriter.cpp
    // for why these). A statement's answer when it writes: an OK packet,
    // or an error's.
    static constexpr std::size_t kChunkUnits = 4096;
    static constexpr std::size_t kChunkBytes = 1024 * 1024;
    static constexpr std::size_t kOwedBytes = 48 * 1024;
    static constexpr std::size_t kWriteAnswerBytes = 600;

    // Units whose COMMIT (one at a time: whose own statement) went out and
    // whose answer was lost with the connection: the site holds all of
    // them or none, and cannot be asked until the connection is opened
    // again.
    struct InDoubt {
        Unit from = 0;
        Unit through = 0;
    };

    // `sendAhead` false: every statement waits for its answer (see
    // Pipeline). `chunkBytes`, `chunkUnits`: where a chunk closes (a pass
    // whose units are small may want them closed sooner; a test, many).
    SiteWriter(Connection &site, bool transactions, Listener &listener, bool sendAhead = true,
               std::size_t chunkBytes = kChunkBytes, std::size_t chunkUnits = kChunkUnits);
    SiteWriter(const SiteWriter &) = delete;
    SiteWriter &operator=(const SiteWriter &) = delete;

    // Where the chunks opened from now on close (see the constructor).
    void setChunkBytes(std::size_t bytes) { m_chunkBytesBound = std::max<std::size_t>(bytes, 1); }

    Pipeline &pipeline() { return m_site; }
    Connection &connection() { return m_connection; }

    // A query of the pass (a lookup), sent in order with the writes;
    // `answerBytes`: the most its answer can hold.
    void sendQuery(std::string_view sql, std::size_t answerBytes);
    // The oldest answer to the pass's queries that was read and not taken
    // yet, in the order they were sent; none while it is still owed.
    std::optional<Answer> takeAnswer();

    // Begins a unit (and a chunk when none is open): in transactions,
    // autocommit off once, then the unit's savepoint.
    Unit begin();
    // A statement of the unit begun last.
    void send(std::string_view sql);
    // How a check's answer is judged, when it is read: why the unit must
    // not stay (the check found it so, or the server refused the check),
    // or nothing when it may. The unit is then refused as a refused
    // statement is, with that error.
    using CheckJudge = std::function<std::optional<DatabaseError>(Answer &answer)>;
    // A query of the unit begun last that looks at what its statements
    // did: `judge` decides from its answer whether the unit may stay.
    void sendCheck(std::string_view sql, std::size_t answerBytes, CheckJudge judge);
    // The unit begun last is whole. A full chunk (one at a time: every
    // unit) is closed, which may meet a refusal.
    std::optional<Refusal> end();

    // Reads every answer owed and ends the open chunk: its COMMIT sent
    // (not read) when all were OK, the refused unit undone otherwise. An
    // error answered inside the chunk to one of the pass's queries may have
    // been the server rolling back the whole transaction (a deadlock victim,
    // a lock wait timeout with innodb_rollback_on_timeout, a Galera abort):
    // the chunk's first savepoint is asked for, and where it is gone the
    // chunk is rolled back and refused whole, with that error. Raises a
    // COMMIT that an earlier read found refused.
    std::optional<Refusal> closeChunk();
    // Whether an answer read so far refused a statement of the open chunk
    // (closeChunk() then deals with it).
    bool refusalPending() const { return m_firstRefused.has_value(); }

    // Reads the oldest answer owed. Raises only for a lost connection,
    // which answers nothing more.
    void readOne();
    // The next owed answer, a query's: its rows or its error; a lost
    // connection raised.
    Answer readAnswer();
    bool owes() const { return !m_owed.empty(); }
    // Reads every answer owed, then raises a refused COMMIT (after its
    // ROLLBACK and Listener::rolledBack()).
    void readAll();

    // Units up to this one are known committed.
    Unit committedThrough() const { return m_committedThrough; }
    bool committed(Unit unit) const { return unit != 0 && unit <= m_committedThrough; }
    // Set once the connection was lost with such units.
    const std::optional<InDoubt> &inDoubt() const { return m_inDoubt; }

    // Puts the site session back as the writer found it: autocommit on
    // again, anything not settled rolled back first. After a pass that
    // went through, with every answer read, autocommit goes back without
    // waiting for the server's answer (Connection::sendUnanswered). A
    // connection found lost is left alone: a session of it still alive at
    // the server is ended by the next SiteLock, once the server names it as
    // the lock's holder (`failed`: the pass stopped on an error).
    void finish(bool failed) noexcept;

private:
    struct Owed {
        enum class Kind { Query, Unit, Check, Commit, Control } kind;
        // Unit: the unit; Commit: the last unit it commits; Query: the open
        // chunk's first unit when it was sent (0: none open).
        Unit unit = 0;
        std::size_t answerBytes = kWriteAnswerBytes;
    };

    void sendOwed(std::string_view sql, const Owed &owed);
    void lostWith(const Owed *reading) noexcept;
    void sendUnit(std::string_view sql);
    bool firstSavepointStands();
    Refusal refusedWhole(DatabaseError error);
    void sendControl(std::string_view sql);
    void drainAnswers();
    Refusal refused();
    [[noreturn]] void failCommit();
    void commit(Unit through);

    Connection &m_connection;
    Pipeline m_site;
    const bool m_transactions;
    std::size_t m_chunkBytesBound;
    const std::size_t m_chunkUnitsBound;
    Listener &m_listener;

    std::deque<Owed> m_owed;
    std::size_t m_owedBytes = 0;       // the most the answers owed can hold
    std::optional<InDoubt> m_inDoubt;
    std::size_t m_unanswered = 0;      // units' statements and checks whose answers are not read
    std::optional<Unit> m_firstRefused;
    std::optional<DatabaseError> m_refusal;   // the first error of unit m_firstRefused
    std::optional<DatabaseError> m_commitError;
    std::optional<DatabaseError> m_controlError;
    // The first error answered to a pass's query sent inside the open chunk.
    std::optional<DatabaseError> m_doubt;
    // The answers to the pass's queries read and not taken yet.
    std::deque<Answer> m_answers;
    // The judges of the checks owed, in their order.
    std::deque<CheckJudge> m_judges;

    Unit m_units = 0;                  // units begun
    Unit m_chunkFirst = 0;             // the open chunk's first unit; 0: none open
    Unit m_committedThrough = 0;
    std::size_t m_chunkUnits = 0;
    std::size_t m_chunkBytes = 0;
    bool m_autocommitOff = false;
    bool m_writesOpen = false;         // statements sent since the last COMMIT or ROLLBACK
};

}  // namespace korvaden
