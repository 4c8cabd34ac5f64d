#include "sync/writer/sitewriter.h"

#include "db/connection.h"
#include "db/error.h"

#include <string>

namespace korvaden {

// How the writer sends.
//
// One at a time (`transactions` false: the users table cannot roll back):
// a unit's statement is sent as soon as the pass decides it, and the pass
// decides the next one only once the server answered it (end() closes the
// chunk of one). A refused statement thus stops the pass at its unit before
// anything of a later unit is written. Every statement is committed by the
// server on its own.
//
// In transactions: the site session runs with autocommit off. Each unit
// gets a savepoint, then its statements (a student's user row, and with a
// role its meta rows); they are sent without waiting, and the pass decides
// the units after it meanwhile. A chunk of units is closed by reading every
// answer of its statements; only then, with all of them OK, its COMMIT goes
// out, in front of the next chunk's statements, so it costs no round trip
// of its own. A unit is committed (the copy tells, logs and counts its
// student as added) once the COMMIT that holds it was answered.
//
// Why the COMMIT waits for the chunk's answers: the server runs every
// statement it was sent, also those after one it refused, so a COMMIT sent
// in the same flight as the statements could commit the units after a
// refused one, or half of a unit. With the answers read first, a refusal of
// unit k is undone by ROLLBACK TO k's savepoint, which also undoes every
// later unit of the chunk; the COMMIT then keeps exactly the units before
// k, as one statement at a time would have left.
//
// When the server rolls back the whole transaction by itself (a deadlock,
// a lock wait timeout with innodb_rollback_on_timeout), k's savepoint is
// gone, and the statements still in flight ran in a new transaction, as
// autocommit is off: a ROLLBACK ends it, nothing of the chunk stays, and
// the next run writes those units again, each once.
//
// The statement the server rolls back on need not be a write: with
// autocommit off the pass's reads (the copy's lookups) run inside the same
// transaction, and where they lock (SERIALIZABLE, a locking read) one of
// them can be the deadlock victim, or time out with
// innodb_rollback_on_timeout, or carry a Galera abort meant for the
// transaction. Its error is only the answer to that read; the units before
// it are gone and those after it went on in a new transaction, whose
// COMMIT would be answered OK. So a read's error inside a chunk is a doubt
// the chunk must clear before its COMMIT: every answer is read first, then
// RELEASE SAVEPOINT of the chunk's first unit says whether the transaction
// still holds the chunk (it costs a round trip on that rare road only).
// Where it does not, the chunk is rolled back and refused whole with the
// read's error: the pass stops at its first unit.
//
// Why 32 units and 16 KB (kChunkUnits, kChunkBytes): what is sent without
// its answers read (the copy's lookups ahead, about 3 KB, and one chunk's
// statements) stays far below any socket's buffers (64 KB at the least), so
// the server, whose answers we are not reading, never stops reading what
// we send while we wait to send it: neither side can block the other.
// 16 KB holds 32 students with their meta rows, so a role does not make
// the chunks smaller. A chunk costs one round trip, so at 10 ms a thousand
// students take about a third of a second of waiting. A chunk lost with its
// connection (a link that drops, a server or a program killed) is rolled
// back by the server: at most 32 units are written again by the next run,
// whose lookups find the ones that were committed.

SiteWriter::SiteWriter(Connection &site, bool transactions, Listener &listener)
    : m_connection(site), m_site(site), m_transactions(transactions), m_listener(listener)
{
}

void SiteWriter::sendQuery(std::string_view sql)
{
    m_site.sendQuery(sql);
    m_owed.push_back(Owed{Owed::Kind::Query, m_transactions ? m_chunkFirst : 0});
}

std::optional<SiteWriter::Answer> SiteWriter::takeAnswer()
{
    if (m_answers.empty())
        return std::nullopt;
    Answer answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

SiteWriter::Unit SiteWriter::begin()
{
    const Unit unit = ++m_units;
    if (m_chunkFirst == 0) {
        m_chunkFirst = unit;
        m_chunkUnits = 0;
        m_chunkBytes = 0;
    }
    if (m_transactions) {
        // Autocommit off once, before the first statement that writes: a
        // pass with nothing to write sends none of this.
        if (!m_autocommitOff && m_connection.autocommit()) {
            sendUnit("SET autocommit=0");
            m_autocommitOff = true;
        }
        sendUnit("SAVEPOINT s" + std::to_string(unit));
    }
    return unit;
}

void SiteWriter::send(std::string_view sql)
{
    sendUnit(sql);
}

std::optional<SiteWriter::Refusal> SiteWriter::end()
{
    ++m_chunkUnits;
    if (!m_transactions || m_chunkUnits >= kChunkUnits || m_chunkBytes >= kChunkBytes)
        return closeChunk();
    return std::nullopt;
}

void SiteWriter::sendUnit(std::string_view sql)
{
    m_site.sendStatement(sql);
    m_owed.push_back(Owed{Owed::Kind::Unit, m_units});
    ++m_unanswered;
    m_chunkBytes += sql.size();
    m_writesOpen = true;
}

void SiteWriter::sendControl(std::string_view sql)
{
    m_controlError.reset();
    m_site.sendStatement(sql);
    m_owed.push_back(Owed{Owed::Kind::Control, 0});
}

void SiteWriter::commit(Unit through)
{
    m_site.sendStatement("COMMIT");
    m_owed.push_back(Owed{Owed::Kind::Commit, through});
}

void SiteWriter::readOne()
{
    const Owed owed = m_owed.front();
    m_owed.pop_front();
    if (owed.kind == Owed::Kind::Query) {
        Answer answer;
        try {
            answer.result = m_site.readQuery();
        } catch (const DatabaseError &error) {
            if (m_connection.isLost())
                throw;
            answer.error = error;
            if (owed.unit != 0 && owed.unit == m_chunkFirst && !m_doubt)
                m_doubt = error;
        }
        m_answers.push_back(std::move(answer));
        return;
    }
    try {
        m_site.readStatement();
        if (owed.kind == Owed::Kind::Commit) {
            m_committedThrough = owed.unit;
            if (m_chunkFirst == 0)
                m_writesOpen = false;
        }
    } catch (const DatabaseError &error) {
        if (m_connection.isLost())
            throw;
        if (owed.kind == Owed::Kind::Unit) {
            if (!m_firstRefused || owed.unit < *m_firstRefused) {
                m_firstRefused = owed.unit;
                m_refusal = error;
            }
        } else if (owed.kind == Owed::Kind::Commit) {
            m_commitError = error;
        } else {
            m_controlError = error;
        }
    }
    if (owed.kind == Owed::Kind::Unit)
        --m_unanswered;
}

void SiteWriter::drainAnswers()
{
    while (!m_owed.empty())
        readOne();
}

void SiteWriter::readAll()
{
    drainAnswers();
    if (m_commitError)
        failCommit();
}

std::optional<SiteWriter::Refusal> SiteWriter::closeChunk()
{
    // Every answer, not only those of the units: a query sent after the
    // chunk's last statement may still tell of a rollback, and once the
    // COMMIT is sent it would be too late to ask.
    if (m_transactions && m_chunkFirst != 0)
        drainAnswers();
    else
        while (m_unanswered > 0)
            readOne();
    if (m_commitError)
        failCommit();
    if (m_firstRefused)
        return refused();
    if (m_chunkFirst != 0) {
        if (m_transactions) {
            if (m_doubt && !firstSavepointStands())
                return refusedWhole(*m_doubt);
            m_doubt.reset();
            commit(m_units);
        } else {
            m_committedThrough = m_units;
        }
        m_chunkFirst = 0;
    }
    return std::nullopt;
}

// Whether the transaction still holds the open chunk: its first savepoint
// is still there. After a rollback of the whole transaction the statements
// that followed ran in a new one, where it is not (ER_SP_DOES_NOT_EXIST). Releasing it
// changes nothing else: the chunk's COMMIT or ROLLBACK comes next.
bool SiteWriter::firstSavepointStands()
{
    sendControl("RELEASE SAVEPOINT s" + std::to_string(m_chunkFirst));
    drainAnswers();
    return !m_controlError;
}

// Nothing of the open chunk is known to stand: a ROLLBACK ends whatever
// ran after the server's own rollback, and the chunk is refused whole.
SiteWriter::Refusal SiteWriter::refusedWhole(DatabaseError error)
{
    sendControl("ROLLBACK");
    drainAnswers();
    m_writesOpen = false;
    Refusal out;
    out.unit = m_chunkFirst;
    out.error = std::move(error);
    out.undoneFrom = m_chunkFirst;
    out.wholeTransaction = true;
    m_chunkFirst = 0;
    m_firstRefused.reset();
    m_refusal.reset();
    m_doubt.reset();
    return out;
}

// A statement of unit `m_firstRefused` was refused; every answer of its
// chunk is read.
SiteWriter::Refusal SiteWriter::refused()
{
    Refusal out;
    out.unit = *m_firstRefused;
    out.error = m_refusal;
    out.undoneFrom = out.unit;
    if (m_transactions) {
        // The savepoint undoes the unit and every later one of the chunk;
        // the COMMIT keeps the units before it.
        sendControl("ROLLBACK TO SAVEPOINT s" + std::to_string(out.unit));
        drainAnswers();
        // The savepoint does not exist (ER_SP_DOES_NOT_EXIST): the server rolled back the
        // whole transaction (see above). So too where an earlier query's
        // error may have, and the chunk's first savepoint is gone.
        if (m_controlError)
            return refusedWhole(*m_refusal);
        if (m_doubt && out.unit != m_chunkFirst && !firstSavepointStands())
            return refusedWhole(*m_doubt);
        m_firstRefused.reset();
        m_refusal.reset();
        m_doubt.reset();
        commit(out.unit - 1);
        readAll();
        m_writesOpen = false;
    } else {
        m_firstRefused.reset();
        m_refusal.reset();
        drainAnswers();
    }
    m_chunkFirst = 0;
    return out;
}

// A COMMIT the server refused: whatever it held is rolled back with the
// rest, and the pass stops with the server's error.
void SiteWriter::failCommit()
{
    const DatabaseError error = *m_commitError;
    drainAnswers();
    sendControl("ROLLBACK");
    drainAnswers();
    m_writesOpen = false;
    m_doubt.reset();
    m_listener.rolledBack();
    throw error;
}

void SiteWriter::finish(bool failed) noexcept
{
    (void)failed;   // a lost session is ended, when proven ours, by SiteLock
    if (!m_autocommitOff || m_connection.isLost())
        return;
    try {
        m_site.drain();
        m_owed.clear();
        if (m_writesOpen)
            m_site.sendStatement("ROLLBACK");
        m_site.sendStatement("SET autocommit=1");
        m_site.drain();
        m_autocommitOff = false;
    } catch (...) {
        // The next pass sets it again when it writes.
    }
}

}  // namespace korvaden
