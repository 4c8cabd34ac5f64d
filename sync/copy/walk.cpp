#include "sync/copy/walk.h"

#include "db/pipeline.h"
#include "sync/copy/lookupsahead.h"
#include "sync/copy/namemarkup.h"
#include "sync/copy/refusals.h"
#include "sync/copy/registration.h"
#include "sync/copy/studentrows.h"
#include "sync/interrupted.h"
#include "sync/site/sitelock.h"
#include "sync/site/sitetables.h"
#include "sync/syncmessages.h"
#include "sync/updates/written.h"
#include "sync/writer/sitewriter.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

namespace {

// A connection lost in an earlier press (a restarted server, an idle
// session the server closed, a link that went silent) is opened again, with
// the same statements as at start-up. The look-up before every insert keeps
// the copy exactly-once across it. The students' rows do not need their
// connection: the school connection is only reopened while the students
// query is closed, and the site's look-up result is dropped first.
void reviveLostConnections(Query &qalumnos, Query &qesta)
{
    if (qalumnos.connection().isLost() && !qalumnos.isOpen())
        qalumnos.connection().reopen();
    if (qesta.connection().isLost()) {
        qesta.close();
        qesta.connection().reopen();
    }
}

// A statement's size at most: a quarter of a megabyte holds some 1,200
// students' rows, enough that a statement's own cost (its round trip's
// share, the server's parsing and its answer) is a small part of theirs;
// and never more than half the server's max_allowed_packet, which it
// refuses outright (and closes the session on).
std::size_t statementBytesFor(std::uint64_t maxAllowedPacket)
{
    if (maxAllowedPacket == 0)
        return kStatementBytes;
    return std::size_t(std::clamp<std::uint64_t>(maxAllowedPacket / 2, 512, kStatementBytes));
}

// Where a chunk closes on a site `roundTrip` away. A chunk costs a round
// trip of its own: its answers are read before its COMMIT goes, and the
// server has nothing of the walk's to do meanwhile. On a near site 1 MiB
// (some 40 ms of a server's work) leaves that small; a far one gets
// chunks as many times larger as its round trip is 4 ms, up to 4 MiB, so
// that the wait stays a small part of a chunk's time (a tenth at 10 ms,
// where a first copy of 10,000 students is one chunk instead of three),
// and what a lost connection leaves to write again, or in doubt, stays
// some 16,000 students at most.
std::size_t chunkBytesFor(std::chrono::steady_clock::duration roundTrip)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(roundTrip).count();
    return SiteWriter::kChunkBytes * std::size_t(std::clamp<long long>((ms + 3) / 4, 1, 4));
}

// "insert into T (columns) values " and "(...)" of a single-row insert: a
// multi-row insert is its head and the values of each row, the same bytes
// each row's single-row insert would carry.
constexpr std::string_view kValues = " values (";
std::string_view headOf(std::string_view insert)
{
    return insert.substr(0, insert.find(kValues) + kValues.size() - 1);
}
std::string_view valuesOf(std::string_view insert)
{
    return insert.substr(insert.find(kValues) + kValues.size() - 1);
}

// A registration date packed in 32 bits: what an added student keeps of
// it until it is settled.
std::uint32_t packDay(const DateTime &d)
{
    return std::uint32_t(d.year) * 10000u + std::uint32_t(d.month) * 100u + std::uint32_t(d.day);
}
DateTime unpackDay(std::uint32_t day)
{
    return DateTime{int(day / 10000u), int(day / 100u % 100u), int(day % 100u), 0, 0, 0};
}


// The copy's walk: each student decided in the order of the students
// query (left out, present, refused or to add) on the site's answers to
// its set's look-up (LookupsAhead), the students to add written through
// the chunked writer (see SiteWriter): in transactions, many students to a
// unit (a savepoint, one multi-row insert of their user rows and, with a
// role, one of their meta rows); one at a time, one each. A student is
// settled (told, logged, counted) in the students' order, an added one
// once the writer knows its unit committed.
//
// A multi-row unit the site refuses (a value it cannot take, an id that
// appeared meanwhile) is undone, and its students and those after it in
// the chunk are written again one to a unit, with the decisions already
// made: the walk then stops at the same student, with the same message, as
// one insert at a time would.
//
// The students query's current row is kept at the oldest student not yet
// settled; the students being decided are read ahead of it. So a copy that
// stops, however it stops, leaves it on the first student whose writing is
// not known to be committed, and the next press starts there. What a
// student needs once it is settled is read again from its row then: only
// its kind, its unit and its registration date wait with it.
class CopyWalk : private SiteWriter::Listener {
public:
    CopyWalk(Query &qalumnos, Query &qesta, Query &qinsertar, Query *qmeta, const CopyOptions &options,
             CopyObserver &observer)
        : m_qalumnos(qalumnos), m_qinsertar(qinsertar), m_qmeta(qmeta), m_options(options),
          m_observer(observer), m_site(qesta.connection()),
          m_writer(qesta.connection(), options.transactions, *this, options.sendAhead,
                   options.chunkBytes ? options.chunkBytes : SiteWriter::kChunkBytes), m_rows(qalumnos),
          m_lookups(m_rows, m_writer, shapeOf(qesta.connection(), options), options.preview ? nullptr : options.lock),
          m_today(options.clock), m_statementBytes(statementBytesFor(options.maxAllowedPacket)),
          m_PID(qinsertar.paramByName("PID")), m_PLOGIN(qinsertar.paramByName("PLOGIN")),
          m_PNICENAME(qinsertar.paramByName("PNICENAME")), m_PEMAIL(qinsertar.paramByName("PEMAIL")),
          m_PREGISTERED(qinsertar.paramByName("PREGISTERED")), m_PSTATUS(qinsertar.paramByName("PSTATUS")),
          m_PDISPLAYNAME(qinsertar.paramByName("PDISPLAYNAME"))
    {
        // The role is the same for every student: its values are set once.
        if (m_qmeta) {
            m_qmeta->paramByName("PCAPABILITIES").setText(options.role->capabilities);
            m_qmeta->paramByName("PLEVEL").setText(std::to_string(options.role->level));
            m_qmeta->paramByName("PROLE").setText(options.role->key);
            m_metaPID = &m_qmeta->paramByName("PID");
            m_metaPLOGIN = &m_qmeta->paramByName("PLOGIN");
            if (options.recordWritten)
                m_metaPWROTE = &m_qmeta->paramByName("PWROTE");
        }
    }

    WalkOutcome run()
    {
        try {
            tellProgress();
            walk();
        } catch (...) {
            leaveInDoubt();
            m_writer.finish(true);
            throw;
        }
        m_writer.finish(false);
        return std::move(m_outcome);
    }

private:
    // A student decided and not yet settled.
    // 16 bytes: a chunk of a far site may hold some 16,000.
    struct Pending {
        enum class Kind : std::uint8_t { Skipped, Present, Added, Refused } kind = Kind::Present;
        // Added: its unit (0: none, nothing written: a preview's, or a
        // student found on the site whose COMMIT was in doubt). Refused (a
        // preview's): the key of why in m_reasons.
        SiteWriter::Unit unit = 0;
        std::uint32_t day = 0;       // Added, Refused: its registration date
    };
    // The units of a student never settled (the one the copy stops at,
    // whose statements were undone), of one in the multi-row unit not yet
    // sent, and of one to write again alone.
    static constexpr SiteWriter::Unit kNever = ~SiteWriter::Unit(0);
    static constexpr SiteWriter::Unit kOpen = kNever - 1;
    static constexpr SiteWriter::Unit kAgain = kNever - 2;
    static bool sent(SiteWriter::Unit unit) { return unit != 0 && unit < kAgain; }

    static LookupsAhead::Shape shapeOf(const Connection &site, const CopyOptions &options)
    {
        LookupsAhead::Shape shape;
        shape.setSize = std::max<std::size_t>(options.setSize, 1);
        shape.statementBytes = statementBytesFor(options.maxAllowedPacket);
        // A walk that writes in transactions checks its students inside
        // their units (see checkUnit()); one that cannot roll back, and a
        // preview, ask before.
        const bool before = options.preview || !options.transactions;
        shape.userMeta = before && options.userMeta;
        shape.logins = before;
        shape.tables = siteTablesOf(site);
        return shape;
    }

    void walk()
    {
        for (;;) {
            if (m_options.stop && m_options.stop->load()) {
                settleOpenWork(true);
                throw InterruptedError();
            }
            if (m_writer.refusalPending())
                closeChunk(false);
            settleReady();
            if (m_lookups.lockRefused()) {
                // Everything sent behind the lock's ask ran without it:
                // dropped, and asked again once the lock is held.
                m_writer.readAll();
                m_lookups.restart(m_pending.size());
                m_options.lock->take();
                m_lookups.lockTaken();
                continue;
            }
            if (writeAgain())
                continue;
            const std::size_t row = m_pending.size();
            if (!m_rows.has(row)) {
                if (settleOpenWork(false))
                    return;
                continue;
            }
            const int studentId = m_rows.id(row);
            // An id below 1 would let the site's AUTO_INCREMENT column pick an
            // id of its own, very likely another student's: nothing is sent for
            // it, not even the look-up. Such ids sort first, so stopping here
            // would hold back every student.
            if (studentId < 1) {
                m_pending.push_back(Pending{Pending::Kind::Skipped, 0, 0});
                continue;
            }
            if (m_lookups.waitsForWrites(row))
                flushUnit();
            m_lookups.send(row, m_unitCount == 0);
            if (m_lookups.lockRefused())
                continue;
            if (!m_lookups.known(row)) {
                // The server works on what was decided while the answer
                // comes.
                flushUnit();
                m_lookups.send(row, true);
                if (m_writer.owes())
                    m_writer.readOne();
                continue;
            }
            if (!m_chunkSized && m_options.chunkBytes == 0) {
                if (const auto roundTrip = m_lookups.firstRoundTrip()) {
                    m_writer.setChunkBytes(chunkBytesFor(*roundTrip));
                    m_chunkSized = true;
                }
            }
            Lookup lookup;
            try {
                lookup = m_lookups.decision(row);
            } catch (const DatabaseError &error) {
                // The students before it are settled first; a refusal among
                // them is where the copy stops instead.
                const DatabaseError lookupError = error;
                if (!settleOpenWork(false))
                    continue;
                throw lookupError;
            }
            decide(row, studentId, lookup);
        }
    }

    void decide(std::size_t row, int studentId, const Lookup &lookup)
    {
        std::vector<int> &doubt = m_site.inDoubt();
        const auto doubted = std::lower_bound(doubt.begin(), doubt.end(), studentId);
        const bool wasInDoubt = doubted != doubt.end() && *doubted == studentId;
        if (wasInDoubt && !m_options.preview)
            doubt.erase(doubted);
        const std::uint32_t day = packDay(m_today.midnight());
        if (lookup.kind == Lookup::Kind::Present) {
            // A user whose COMMIT's answer was lost, found on the site: the
            // walk that wrote it could not tell it as added; this one does.
            if (wasInDoubt && !m_options.preview)
                m_pending.push_back(Pending{Pending::Kind::Added, 0, day});
            else
                m_pending.push_back(Pending{Pending::Kind::Present, 0, 0});
            return;
        }
        // What the copy refuses in the student itself comes first, as
        // where the site holds nothing in its way.
        const SiteUser user = m_rows.user(row, unpackDay(day));
        const std::optional<CopyRefusal> own = copyRefusal(user);
        if (m_options.preview) {
            // The preview's judge names the copy's own refusals.
            if (lookup.kind == Lookup::Kind::Refused && !own) {
                m_reasons.emplace(++m_reasonKeys, lookup.reason);
                m_pending.push_back(Pending{Pending::Kind::Refused, m_reasonKeys, day});
            } else {
                m_pending.push_back(Pending{Pending::Kind::Added, 0, day});
            }
            return;
        }
        if (own) {
            refuse(day, own->column, own->reason);
            return;
        }
        if (lookup.kind == Lookup::Kind::Refused) {
            refuse(day, std::string(), lookup.reason);
            return;
        }
        add(row, day, user);
    }

    // A student to add. Alone (one at a time, or written again after its
    // multi-row unit was refused): a unit of its own. Otherwise its rows go
    // into the open multi-row unit, which is sent first when they would
    // take it past the statement's size.
    void add(std::size_t row, std::uint32_t day, const SiteUser &user)
    {
        const std::string single = insertOf(user);
        const std::string meta = m_qmeta ? metaOf(user) : std::string();
        if (alone(row)) {
            m_pending.push_back(Pending{Pending::Kind::Added, kOpen, day});
            writeAlone(m_pending.size() - 1, single, meta);
            return;
        }
        const std::string_view values = valuesOf(single);
        const std::string_view metaValues = m_qmeta ? valuesOf(meta) : std::string_view();
        if (m_unitCount > 0
            && (m_unitUsers.size() + 1 + values.size() > m_statementBytes
                || (m_qmeta && m_unitMeta.size() + 1 + metaValues.size() > m_statementBytes)))
            flushUnit();
        if (m_again > 0) {
            // The unit just sent was refused: this student comes after the
            // ones written again, alone like them.
            m_pending.push_back(Pending{Pending::Kind::Added, kAgain, day});
            ++m_again;
            m_aloneEnd = std::max(m_aloneEnd, m_settled + m_pending.size());
            return;
        }
        if (m_unitCount == 0) {
            m_unitUsers.assign(headOf(single));
            if (m_qmeta)
                m_unitMeta.assign(headOf(meta));
        } else {
            m_unitUsers += ',';
            if (m_qmeta)
                m_unitMeta += ',';
        }
        m_unitUsers += values;
        if (m_qmeta)
            m_unitMeta += metaValues;
        ++m_unitCount;
        m_pending.push_back(Pending{Pending::Kind::Added, kOpen, day});
    }

    bool alone(std::size_t row) const
    {
        return !m_options.transactions || m_settled + row < m_aloneEnd;
    }

    std::string insertOf(const SiteUser &user)
    {
        m_PID.setInteger(user.id);
        m_PLOGIN.setText(user.login);
        m_PNICENAME.setText(user.niceName);
        m_PEMAIL.setText(user.email);
        m_PREGISTERED.setDateTime(user.registered);
        m_PSTATUS.setInteger(0);
        m_PDISPLAYNAME.setText(user.displayName);
        return m_qinsertar.substituted();
    }

    std::string metaOf(const SiteUser &user)
    {
        m_metaPID->setInteger(user.id);
        m_metaPLOGIN->setText(user.login);
        if (m_metaPWROTE)
            m_metaPWROTE->setText(writtenOf(user).text());
        return m_qmeta->substituted();
    }

    // The student at `index` as one unit: its user row, then its meta rows,
    // in WordPress's own order.
    void writeAlone(std::size_t index, const std::string &single, const std::string &meta)
    {
        m_pending[index].unit = m_writer.begin();
        m_writer.send(single);
        if (m_options.transactions)
            checkUnit({index});
        if (m_qmeta)
            m_writer.send(meta);
        if (const auto refusal = m_writer.end())
            refused(*refusal, false);
    }

    // The checks of the unit begun last, its user rows written and its
    // meta rows not yet: the site must hold no meta row at their ids but
    // theirs to come (a deleted user's would give its rights to the new
    // user), and no other user with their logins, as the site's column
    // compares them (WordPress signs in by login). A unit they find wanting
    // is refused, as a refused statement is: a multi-row one is written
    // again one to a unit, whose checks name the student and why.
    void checkUnit(const std::vector<std::size_t> &students)
    {
        const SiteTables t = siteTablesOf(m_site);
        const bool alone = students.size() == 1;
        std::string ids, logins;
        for (const std::size_t i : students) {
            ids += (ids.empty() ? "" : ",") + std::to_string(m_rows.id(i));
            logins += logins.empty() ? "'" : ",'";
            m_site.appendEscaped(logins, m_rows.login(i));
            logins += '\'';
        }
        const SiteWriter::Unit unit = m_pending[students.front()].unit;
        if (m_options.userMeta)
            m_writer.sendCheck(alone ? "select user_id,count(*),max(case when meta_key='" + t.capabilitiesKey()
                                           + "' then left(meta_value,100) end) from " + t.userMeta()
                                           + " where user_id in (" + ids + ") group by user_id"
                                     : "select user_id from " + t.userMeta() + " where user_id in (" + ids
                                           + ") limit 1",
                               1024, [this, unit, alone](SiteWriter::Answer &answer) {
                                   return judgeCheck(answer, unit, alone, true);
                               });
        m_writer.sendCheck(alone ? "select ID,left(user_login,60) from " + t.users() + " where user_login in ("
                                       + logins + ") and ID<>" + ids + " limit 1"
                                 : "select left(user_login,60) from " + t.users() + " where user_login in ("
                                       + logins + ") group by user_login having count(*)>1 limit 1",
                           1024, [this, unit, alone](SiteWriter::Answer &answer) {
                               return judgeCheck(answer, unit, alone, false);
                           });
    }

    // The answer to a check of `unit` (`meta`: its meta rows', else its
    // logins'): why the unit must not stay, if it must not. A multi-row
    // unit is only told to go: its students, written again alone, are
    // checked one by one.
    std::optional<DatabaseError> judgeCheck(SiteWriter::Answer &answer, SiteWriter::Unit unit, bool alone, bool meta)
    {
        if (answer.error) {
            // A login the site's column cannot compare (nor, in strict mode,
            // store: its insert is refused before this) is no other user's.
            if (alone && isCollationMix(*answer.error))
                return std::nullopt;
            return answer.error;
        }
        Result &rows = answer.result;
        if (!rows.fetch())
            return std::nullopt;
        if (!alone)
            return siteRowsRefusal(std::string());
        const auto text = [&](unsigned c) {
            return rows.value(c) ? std::string(rows.value(c), rows.length(c)) : std::string();
        };
        // The student's row is where its pending entry is: it is not
        // settled, as its unit is not committed.
        const std::size_t row = std::size_t(std::find_if(m_pending.begin(), m_pending.end(),
                                                         [&](const Pending &p) {
                                                             return p.kind == Pending::Kind::Added && p.unit == unit;
                                                         })
                                            - m_pending.begin());
        if (meta)
            return siteRowsRefusal(
                staleMetaReason(text(1), m_rows.id(row), rows.value(2), rows.value(2) ? rows.length(2) : 0));
        return siteRowsRefusal(loginTakenReason(m_rows.login(row), text(0), text(1)));
    }

    // Sends the open multi-row unit, if any.
    void flushUnit()
    {
        if (m_unitCount == 0)
            return;
        const SiteWriter::Unit unit = m_writer.begin();
        std::vector<std::size_t> students;
        for (std::size_t i = 0; i < m_pending.size(); ++i)
            if (m_pending[i].kind == Pending::Kind::Added && m_pending[i].unit == kOpen) {
                m_pending[i].unit = unit;
                students.push_back(i);
            }
        m_unitCount = 0;
        m_writer.send(m_unitUsers);
        checkUnit(students);
        if (m_qmeta)
            m_writer.send(m_unitMeta);
        m_unitUsers.clear();
        m_unitMeta.clear();
        if (const auto refusal = m_writer.end())
            refused(*refusal, false);
    }

    // Writes the next student to write again alone, if there is one.
    bool writeAgain()
    {
        if (m_again == 0)
            return false;
        for (std::size_t i = 0; i < m_pending.size(); ++i) {
            if (m_pending[i].kind != Pending::Kind::Added || m_pending[i].unit != kAgain)
                continue;
            --m_again;
            const SiteUser user = m_rows.user(i, unpackDay(m_pending[i].day));
            const std::string single = insertOf(user);
            writeAlone(i, single, m_qmeta ? metaOf(user) : std::string());
            return true;
        }
        m_again = 0;
        return false;
    }

    // A student the copy must not write as the site stands (its name would
    // become markup, its id's meta rows or its login are another user's):
    // refused before any statement of it is sent, as the site refuses a
    // value it cannot take. The students before it are settled first, so
    // that it is the one the copy stops at, or passes over.
    void refuse(std::uint32_t day, const std::string &column, const std::string &reason)
    {
        m_pending.push_back(Pending{Pending::Kind::Added, kNever, day});
        const std::size_t index = m_pending.size() - 1;
        flushUnit();
        if (!settleOpenWork(false)) {
            // One before it was passed over, or is written again: it is
            // decided anew after them.
            if (m_pending.size() == index + 1)
                m_pending.pop_back();
            return;
        }
        const SiteUser user = m_rows.user(0, unpackDay(m_pending.front().day));
        if (!m_options.keepGoing)
            throw DatabaseError(render(msg::kStudentRefused, {std::to_string(user.id), user.login, reason}));
        m_outcome.passedOver.push_back(PassedOver{user.id, column, reason});
        m_observer.passedOver(user, reason);
        settleFront();
    }

    // SiteWriter::Listener: a COMMIT was refused and rolled back. The
    // students before the first one it undid are told; the copy stops there.
    void rolledBack() override
    {
        for (std::size_t i = 0; i < m_pending.size(); ++i)
            if (waitsForCommit(m_pending[i])) {
                m_pending.resize(i);
                break;
            }
        m_unitCount = 0;
        m_unitUsers.clear();
        m_unitMeta.clear();
        m_again = 0;
        settleReady();
    }

    // Ends the open chunk (see SiteWriter::closeChunk). Returns false when
    // the students after a refused one are to be decided anew (one passed
    // over), or written again.
    bool closeChunk(bool stopping)
    {
        if (const auto refusal = m_writer.closeChunk())
            return refused(*refusal, stopping);
        return true;
    }

    // Ends what was sent: the open unit sent, the open chunk closed, every
    // answer read, the students committed settled. Returns false when the
    // walk must go on (a student passed over, students to write again).
    bool settleOpenWork(bool stopping)
    {
        if (!stopping)
            flushUnit();
        if (!closeChunk(stopping))
            return false;
        m_writer.readAll();
        settleReady();
        return m_again == 0;
    }

    // The writer undid a refused unit and every later one (every unit of
    // the chunk when the server had rolled back the whole transaction). A
    // multi-row unit's students, and every one after them, are written
    // again one to a unit. A student alone: the copy stops at the first
    // student undone, or passes the refused one over and decides the
    // students after it anew.
    bool refused(const SiteWriter::Refusal &refusal, bool stopping)
    {
        const std::size_t first = firstFrom(refusal.undoneFrom);
        if (!refusal.wholeTransaction && !stopping && first < m_pending.size()
            && unitSize(refusal.unit) > 1) {
            std::size_t last = first;
            m_again = 0;
            for (std::size_t i = first; i < m_pending.size(); ++i)
                if (m_pending[i].kind == Pending::Kind::Added && m_pending[i].unit != 0
                    && m_pending[i].unit != kNever && m_pending[i].unit >= refusal.undoneFrom) {
                    m_pending[i].unit = kAgain;
                    ++m_again;
                    last = i;
                }
            m_unitCount = 0;
            m_unitUsers.clear();
            m_unitMeta.clear();
            m_aloneEnd = std::max(m_aloneEnd, m_settled + last + 1);
            settleReady();
            return false;
        }
        forgetAfter(first);
        settleReady();
        const DatabaseError &error = *refusal.error;
        if (refusal.wholeTransaction)
            throw error;
        if (stopping)
            return true;
        if (error.code() == kSiteRowsRefused) {
            // Named as a student the copy refuses itself (see refuse()).
            const SiteUser user = m_rows.user(0, unpackDay(m_pending.front().day));
            if (!m_options.keepGoing)
                throw DatabaseError(render(msg::kStudentRefused, {std::to_string(user.id), user.login, error.message()}));
            m_outcome.passedOver.push_back(PassedOver{user.id, std::string(), error.message()});
            m_observer.walked(user);
            m_observer.passedOver(user, error.message());
            settleFront();
            return false;
        }
        if (!m_options.keepGoing || !isStudentsOwnData(error))
            throw error;
        passOver(error);
        return false;
    }

    // How many students unit `unit` holds.
    std::size_t unitSize(SiteWriter::Unit unit) const
    {
        return std::size_t(std::count_if(m_pending.begin(), m_pending.end(), [&](const Pending &p) {
            return p.kind == Pending::Kind::Added && p.unit == unit;
        }));
    }

    // The oldest unsettled student, refused for its own data: told, and
    // the walk goes on after it.
    void passOver(const DatabaseError &error)
    {
        const SiteUser user = m_rows.user(0, unpackDay(m_pending.front().day));
        const std::string message = serverText(error.message());
        m_outcome.passedOver.push_back(PassedOver{user.id, columnOf(message), message});
        m_observer.walked(user);
        m_observer.passedOver(user, message);
        settleFront();
    }

    // Forgets what was decided after the student at `index`, whose
    // statements and those of every student after it are undone: it stays
    // unsettled (where the copy stops, or the one passed over), the students
    // after it are decided anew, with new look-ups. Every answer owed was
    // read.
    void forgetAfter(std::size_t index)
    {
        m_pending.resize(index + 1);
        m_pending[index].unit = kNever;
        m_again = 0;
        m_unitCount = 0;
        m_unitUsers.clear();
        m_unitMeta.clear();
        m_lookups.restart(m_pending.size());
    }

    // The first student added whose unit is `unit` or later (or not sent).
    std::size_t firstFrom(SiteWriter::Unit unit) const
    {
        for (std::size_t i = 0; i < m_pending.size(); ++i)
            if (m_pending[i].kind == Pending::Kind::Added && m_pending[i].unit != 0 && m_pending[i].unit >= unit)
                return i;
        return m_pending.size();
    }

    // An added student whose unit is not known committed (one with none
    // has nothing of it written).
    bool waitsForCommit(const Pending &p) const
    {
        return p.kind == Pending::Kind::Added && p.unit != 0 && (!sent(p.unit) || !m_writer.committed(p.unit));
    }

    // Tells and passes the students that are settled, oldest first: up to
    // the first one added whose unit is not known committed.
    void settleReady()
    {
        std::size_t told = 0;
        struct Run {
            CopyObserver &observer;
            const std::size_t &told;
            ~Run()
            {
                if (told > 0)
                    observer.toldRun();
            }
        } run{m_observer, told};
        while (!m_pending.empty()) {
            const Pending &p = m_pending.front();
            if (waitsForCommit(p))
                return;
            ++told;
            switch (p.kind) {
            case Pending::Kind::Skipped: {
                const std::string id = m_rows.idText(0);
                m_outcome.leftOut.push_back(id);
                m_observer.skipped(id);
                break;
            }
            case Pending::Kind::Present:
                m_observer.walked(m_rows.user(0, m_today.midnight()));
                m_observer.present(m_rows.id(0));
                break;
            case Pending::Kind::Added: {
                const SiteUser user = m_rows.user(0, unpackDay(p.day));
                m_observer.walked(user);
                m_observer.added(user);
                ++m_added;
                break;
            }
            case Pending::Kind::Refused: {
                const SiteUser user = m_rows.user(0, unpackDay(p.day));
                m_observer.walked(user);
                const auto reason = m_reasons.find(p.unit);
                m_observer.refused(user, reason->second);
                m_reasons.erase(reason);
                break;
            }
            }
            settleFront();
        }
    }

    void settleFront()
    {
        m_pending.pop_front();
        m_qalumnos.next();
        ++m_settled;
        m_lookups.settled();
        tellProgress();
    }

    void tellProgress()
    {
        m_observer.progress(WalkProgress{m_qalumnos.rowNumber(), m_qalumnos.rowCount(), m_added});
    }

    // The connection was lost with a COMMIT unanswered: its students are
    // told as in doubt and kept on the connection for the next walk to
    // find out (see decide()).
    void leaveInDoubt() noexcept
    {
        const auto &doubt = m_writer.inDoubt();
        if (!doubt)
            return;
        try {
            std::vector<int> &kept = m_site.inDoubt();
            for (std::size_t i = 0; i < m_pending.size(); ++i) {
                const Pending &p = m_pending[i];
                if (p.kind != Pending::Kind::Added || !sent(p.unit) || p.unit < doubt->from
                    || p.unit > doubt->through)
                    continue;
                const SiteUser user = m_rows.user(i, unpackDay(p.day));
                kept.insert(std::upper_bound(kept.begin(), kept.end(), user.id), user.id);
                m_observer.inDoubt(user);
            }
        } catch (...) {
            // Out of memory while stopping: the stop's own error goes on.
        }
    }

    Query &m_qalumnos;
    Query &m_qinsertar;
    Query *m_qmeta;
    const CopyOptions &m_options;
    CopyObserver &m_observer;
    Connection &m_site;
    SiteWriter m_writer;
    StudentRows m_rows;
    LookupsAhead m_lookups;
    Today m_today;
    const std::size_t m_statementBytes;
    // The insert's parameters, and those of the meta rows that change from
    // one student to the next, found once.
    Param &m_PID;
    Param &m_PLOGIN;
    Param &m_PNICENAME;
    Param &m_PEMAIL;
    Param &m_PREGISTERED;
    Param &m_PSTATUS;
    Param &m_PDISPLAYNAME;
    Param *m_metaPID = nullptr;
    Param *m_metaPLOGIN = nullptr;
    Param *m_metaPWROTE = nullptr;

    // From the students query's current row on: decided, not settled.
    std::deque<Pending> m_pending;
    std::uint64_t m_settled = 0;       // students settled by this call: the current row's number
    // The multi-row unit not sent yet: its statements and how many
    // students they hold (those of m_pending whose unit is kOpen).
    std::string m_unitUsers;
    std::string m_unitMeta;
    std::size_t m_unitCount = 0;
    // Rows before this one (counted from the first row of the call) are
    // written one to a unit: their multi-row unit was refused. Of those
    // decided, m_again wait to be written again (their unit is kAgain).
    std::uint64_t m_aloneEnd = 0;
    std::size_t m_again = 0;

    // The checks sent and not answered, in order (see checkUnit()).

    std::size_t m_added = 0;           // students told as added by this call
    bool m_chunkSized = false;         // the chunks' bound set for the site's round trip
    std::map<SiteWriter::Unit, std::string> m_reasons;   // why, of the refused students pending
    SiteWriter::Unit m_reasonKeys = 0;
    WalkOutcome m_outcome;
};

}  // namespace

std::string WalkOutcome::message() const
{
    std::string message;
    if (!passedOver.empty())
        message = passedOverMessage(passedOver);
    if (!leftOut.empty())
        message += (message.empty() ? "" : "\n") + skippedMessage(leftOut);
    return message;
}

// The students query is opened once per run of the program and never closed
// here, so it is the only memory between presses, with the site
// connection's record of users in doubt: after a complete walk it stays at
// its end and a later call sends nothing; when the copy stops, the query
// stays on the oldest student not settled (see CopyWalk) and the next call
// starts with that student again. What was sent ahead and is still
// unanswered when the copy stops is read and dropped (by the pipeline), so
// the connection is clean for the next press.
WalkOutcome copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options)
{
    CopyObserver quiet;
    CopyObserver &observer = options.observer ? *options.observer : quiet;
    if (&qinsertar.connection() != &qesta.connection())
        throw DatabaseError(qinsertar.name() + ": not on the connection of " + qesta.name());
    // A role's meta rows are only ever written with their user row in one
    // transaction.
    if (options.role && !options.transactions && !options.preview)
        throw DatabaseError("A site role needs a users table that can roll back");
    reviveLostConnections(qalumnos, qesta);
    // A site session opened again since the last walk (here or before the
    // call) may be on another server, one that lacks chunks the lost one
    // had committed (a failover to a replica some chunks behind): the walk
    // looks again from the first student of its list. The students found
    // there are told as present; a re-check costs one round trip per set.
    const bool siteReopened = qesta.connection().takeReopened();
    qalumnos.open();
    if (siteReopened)
        qalumnos.first();
    qesta.prepare();
    qinsertar.prepare();
    // The look-ups' answers arrive through the pipeline, not as qesta's own.
    qesta.close();

    std::unique_ptr<Query> qmeta;
    if (options.role && !options.preview) {
        qmeta = std::make_unique<Query>("qmeta", qesta.connection());
        const SiteTables site = siteTablesOf(qesta.connection());
        qmeta->setSql({"insert into " + site.userMeta() + " (user_id,meta_key,meta_value) values (:PID,'"
                       + site.capabilitiesKey() + "',:PCAPABILITIES),(:PID,'" + site.userLevelKey()
                       + "',:PLEVEL),(:PID,'nickname',:PLOGIN),(:PID,'_korvaden_role',:PROLE)"
                       + (options.recordWritten ? ",(:PID,'" + std::string(kWrittenKey) + "',:PWROTE)" : "")});
    }
    CopyWalk walk(qalumnos, qesta, qinsertar, qmeta.get(), options, observer);
    return walk.run();
}

}  // namespace korvaden
