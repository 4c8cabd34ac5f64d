#include "sync/writer/sitewriter.h"

#include "db/connection.h"
#include "db/error.h"

#include <algorithm>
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
// Why nothing more is sent while the answers owed may hold more than
// kOwedBytes: the server reads a statement, runs it and writes its answer
// before it reads the next one. While we send, we read nothing; if the
// answers we have not read filled our socket's receive buffer and the
// server's send buffer, the server would stop in its write, stop reading,
// and our send would wait for it for ever: each side waiting for the
// other. Answers that fit in those buffers (64 KB at the least on every
// system the program runs on, with the server's own behind them) can
// always be written, so the server always reads on, and what we send may
// be as large as it likes: a statement of a quarter of a megabyte goes out
// while the answers of the ones before it wait. So every statement is sent
// with the most its answer can hold (a write's OK or error packet, a
// look-up's rows, bounded by the look-up itself), and before it goes the
// oldest answers are read until the sum fits.
//
// Why chunks of 1 MiB of statements (kChunkBytes): a chunk costs one round
// trip of its own, when its answers are read before its COMMIT; a chunk
// lost with its connection (a link that drops, a server or a program
// killed) is rolled back by the server and written again by the next run,
// whose look-ups find what was committed; and a chunk whose COMMIT's answer
// is lost leaves its units in doubt until they are asked for (inDoubt()).
// 1 MiB holds some 5,000 students, or 2,000 with a role: at 10 ms a first
// copy of 100,000 waits about 20 round trips for its chunks, and what one
// failure leaves to write again stays small.

SiteWriter::SiteWriter(Connection &site, bool transactions, Listener &listener, bool sendAhead,
                       std::size_t chunkBytes, std::size_t chunkUnits)
    : m_connection(site), m_site(site, sendAhead), m_transactions(transactions),
      m_chunkBytesBound(std::max<std::size_t>(chunkBytes, 1)),
      m_chunkUnitsBound(std::max<std::size_t>(chunkUnits, 1)), m_listener(listener)
{
}

// Sends `sql` once the answers owed leave room for its own, and owes its
// answer. A connection lost on the way raises, after noting what it leaves
// in doubt.
void SiteWriter::sendOwed(std::string_view sql, const Owed &owed)
{
    while (!m_owed.empty() && m_owedBytes + owed.answerBytes > kOwedBytes)
        readOne();
    try {
        if (owed.kind == Owed::Kind::Query || owed.kind == Owed::Kind::Check)
            m_site.sendQuery(sql);
        else
            m_site.sendStatement(sql);
    } catch (const DatabaseError &) {
        if (m_connection.isLost())
            lostWith(nullptr);
        throw;
    }
    m_owed.push_back(owed);
    m_owedBytes += owed.answerBytes;
}

// The connection was lost while `reading`'s answer was read (or while
// sending): a COMMIT sent and not answered (one at a time, a unit's own
// statement) may or may not have been committed.
void SiteWriter::lostWith(const Owed *reading) noexcept
{
    Unit from = 0, through = 0;
    const auto doubt = [&](const Owed &owed) {
        if (m_transactions && owed.kind == Owed::Kind::Commit && owed.unit > m_committedThrough) {
            from = m_committedThrough + 1;
            through = std::max(through, owed.unit);
        } else if (!m_transactions && owed.kind == Owed::Kind::Unit && owed.unit > m_committedThrough) {
            from = from == 0 ? owed.unit : std::min(from, owed.unit);
            through = std::max(through, owed.unit);
        }
    };
    if (reading)
        doubt(*reading);
    for (const Owed &owed : m_owed)
        doubt(owed);
    if (through != 0)
        m_inDoubt = InDoubt{from, through};
    m_owed.clear();
    m_judges.clear();
    m_owedBytes = 0;
}

void SiteWriter::sendQuery(std::string_view sql, std::size_t answerBytes)
{
    sendOwed(sql, Owed{Owed::Kind::Query, m_transactions ? m_chunkFirst : 0, answerBytes});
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

void SiteWriter::sendCheck(std::string_view sql, std::size_t answerBytes, CheckJudge judge)
{
    sendOwed(sql, Owed{Owed::Kind::Check, m_units, answerBytes});
    m_judges.push_back(std::move(judge));
    ++m_unanswered;
    m_chunkBytes += sql.size();
}

std::optional<SiteWriter::Refusal> SiteWriter::end()
{
    ++m_chunkUnits;
    if (!m_transactions || m_chunkUnits >= m_chunkUnitsBound || m_chunkBytes >= m_chunkBytesBound)
        return closeChunk();
    return std::nullopt;
}

void SiteWriter::sendUnit(std::string_view sql)
{
    sendOwed(sql, Owed{Owed::Kind::Unit, m_units});
    ++m_unanswered;
    m_chunkBytes += sql.size();
    m_writesOpen = true;
}

void SiteWriter::sendControl(std::string_view sql)
{
    m_controlError.reset();
    sendOwed(sql, Owed{Owed::Kind::Control, 0});
}

void SiteWriter::commit(Unit through)
{
    sendOwed("COMMIT", Owed{Owed::Kind::Commit, through});
}

SiteWriter::Answer SiteWriter::readAnswer()
{
    Answer answer;
    try {
        answer.result = m_site.readQuery();
    } catch (const DatabaseError &error) {
        if (m_connection.isLost()) {
            lostWith(nullptr);
            throw;
        }
        answer.error = error;
    }
    return answer;
}

void SiteWriter::readOne()
{
    const Owed owed = m_owed.front();
    m_owed.pop_front();
    m_owedBytes -= owed.answerBytes;
    if (owed.kind == Owed::Kind::Query) {
        Answer answer = readAnswer();
        if (answer.error && owed.unit != 0 && owed.unit == m_chunkFirst && !m_doubt)
            m_doubt = answer.error;
        m_answers.push_back(std::move(answer));
        return;
    }
    if (owed.kind == Owed::Kind::Check) {
        CheckJudge judge = std::move(m_judges.front());
        m_judges.pop_front();
        Answer answer = readAnswer();
        std::optional<DatabaseError> error = judge(answer);
        if (error && (!m_firstRefused || owed.unit < *m_firstRefused)) {
            m_firstRefused = owed.unit;
            m_refusal = std::move(error);
        }
        --m_unanswered;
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
        if (m_connection.isLost()) {
            lostWith(&owed);
            throw;
        }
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
        if (m_owed.empty() && m_site.owed() == 0 && !m_writesOpen) {
            m_connection.sendUnanswered("SET autocommit=1");
            m_autocommitOff = false;
            return;
        }
        m_site.drain();
        m_owed.clear();
        m_judges.clear();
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
