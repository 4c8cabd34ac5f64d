#include "sync/copy/walk.h"

#include "db/pipeline.h"
#include "sync/copy/lookupsahead.h"
#include "sync/copy/namemarkup.h"
#include "sync/copy/refusals.h"
#include "sync/copy/registration.h"
#include "sync/interrupted.h"
#include "sync/site/sitetables.h"
#include "sync/syncmessages.h"
#include "sync/writer/sitewriter.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

namespace {

// A connection lost in an earlier press (a restarted server, an idle
// session the server closed, a link that went silent) is opened again, with
// the same statements as at start-up. The lookup before every insert keeps
// the copy exactly-once across it. The students' buffered result does not
// need its connection: the school connection is only reopened while the
// students query is closed, and the site's lookup result is dropped first.
void reviveLostConnections(Query &qalumnos, Query &qesta)
{
    if (qalumnos.connection().isLost() && !qalumnos.isOpen())
        qalumnos.connection().reopen();
    if (qesta.connection().isLost()) {
        qesta.close();
        qesta.connection().reopen();
    }
}


// The copy's walk: each student decided in the order of the students
// query (left out, present, or to add), the students to add written
// through the chunked writer (see SiteWriter), one unit each: a savepoint,
// its user row and, with a role, its meta rows. A student is settled (told,
// logged, counted) in the students' order, an added one once the writer
// knows its unit committed.
//
// The students query's current row is kept at the oldest student not yet
// settled; the students being decided are read ahead of it. So a copy that
// stops, however it stops, leaves it on the first student whose writing is
// not known to be committed, and the next press starts there.
class CopyWalk : private SiteWriter::Listener {
public:
    CopyWalk(Query &qalumnos, Query &qesta, Query &qinsertar, Query *qmeta, const CopyOptions &options,
             CopyObserver &observer)
        : m_qalumnos(qalumnos), m_qinsertar(qinsertar), m_qmeta(qmeta), m_options(options),
          m_observer(observer), m_writer(qesta.connection(), options.transactions, *this),
          m_id(qalumnos.fieldByName("id")), m_nombre(qalumnos.fieldByName("nombre")),
          m_apellidos(qalumnos.fieldByName("apellidos")),
          m_nombreCompleto(qalumnos.fieldByName("nombre_completo")),
          m_correo(qalumnos.fieldByName("correo_alumno")),
          m_lookups(qalumnos, m_id, qesta, m_writer, options.lookupsAhead), m_today(options.clock),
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
        }
    }

    WalkOutcome run()
    {
        try {
            tellProgress();
            walk();
        } catch (...) {
            m_writer.finish(true);
            throw;
        }
        m_writer.finish(false);
        return std::move(m_outcome);
    }

private:
    // A student decided and not yet settled.
    struct Pending {
        enum class Kind { Skipped, Present, Added } kind = Kind::Present;
        SiteUser user;           // Added (Present: its id)
        std::string idText;      // Skipped: its id's text, "NULL" for NULL
        SiteWriter::Unit unit = 0;   // Added: its unit (0: none, a preview)
    };
    // The unit of a student that is never settled: the one the copy stops
    // at, whose statements were undone.
    static constexpr SiteWriter::Unit kNever = ~SiteWriter::Unit(0);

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
            const std::size_t row = m_pending.size();
            if (!m_qalumnos.hasRowAhead(row)) {
                if (settleOpenWork(false))
                    return;
                continue;
            }
            const int studentId = m_id.asIntegerAhead(row);
            // An id below 1 would let the site's AUTO_INCREMENT column pick an
            // id of its own, very likely another student's: nothing is sent for
            // it, not even the lookup. Such ids sort first, so stopping here
            // would hold back every student.
            if (studentId < 1) {
                Pending skipped;
                skipped.kind = Pending::Kind::Skipped;
                skipped.idText = m_id.isNullAhead(row) ? std::string("NULL") : std::to_string(studentId);
                m_pending.push_back(std::move(skipped));
                m_lookups.decided(studentId);
                continue;
            }

            Pending student;
            student.user = userAt(row);
            m_lookups.send(row);
            while (!m_lookups.decidedIsRead())
                m_writer.readOne();
            std::uint64_t rows = 0;
            try {
                rows = m_lookups.rowsOfDecided();
            } catch (const DatabaseError &error) {
                // The students before it are settled first; a refusal among
                // them is where the copy stops instead.
                const DatabaseError lookupError = error;
                if (!settleOpenWork(false))
                    continue;
                throw lookupError;
            }
            m_lookups.decided(studentId);
            if (rows != 0) {
                student.kind = Pending::Kind::Present;
                m_pending.push_back(std::move(student));
            } else if (m_options.preview) {
                student.kind = Pending::Kind::Added;
                m_pending.push_back(std::move(student));
            } else if (const std::optional<CopyRefusal> refusal = copyRefusal(student.user)) {
                refuseOwn(std::move(student), *refusal);
            } else {
                write(std::move(student));
            }
        }
    }

    SiteUser userAt(std::size_t row)
    {
        SiteUser user;
        user.id = m_id.asIntegerAhead(row);
        const std::string firstName = m_nombre.asTextAhead(row);
        // Only U+0020 goes: tabs, no-break spaces and other blanks stay.
        // (A blank byte is never part of a longer UTF-8 character.)
        user.login = m_id.asTextAhead(row) + firstName;
        user.login.erase(std::remove(user.login.begin(), user.login.end(), ' '), user.login.end());
        user.niceName = m_nombreCompleto.asTextAhead(row);
        user.email = m_correo.asTextAhead(row);
        user.displayName = m_apellidos.asTextAhead(row) + ' ' + firstName;
        user.registered = m_today.midnight();
        // The values the copy writes that the students query read cut.
        for (const Field *field : {&m_nombre, &m_apellidos, &m_nombreCompleto, &m_correo})
            if (field->isCutAhead(row))
                user.cuts.push_back(CutValue{field->fieldName(), field->fullLengthAhead(row),
                                             static_cast<std::size_t>(field->size())});
        return user;
    }

    // Sends the statements of a student to add: one unit of the writer.
    void write(Pending student)
    {
        student.kind = Pending::Kind::Added;
        student.unit = m_writer.begin();
        m_pending.push_back(std::move(student));
        const SiteUser &user = m_pending.back().user;
        m_PID.setInteger(user.id);
        m_PLOGIN.setText(user.login);
        m_PNICENAME.setText(user.niceName);
        m_PEMAIL.setText(user.email);
        m_PREGISTERED.setDateTime(user.registered);
        m_PSTATUS.setInteger(0);
        m_PDISPLAYNAME.setText(user.displayName);
        m_writer.send(m_qinsertar.substituted());
        // The user row first, then its meta rows, in WordPress's own order.
        if (m_qmeta) {
            m_metaPID->setInteger(user.id);
            m_metaPLOGIN->setText(user.login);
            m_writer.send(m_qmeta->substituted());
        }
        if (const auto refusal = m_writer.end())
            refused(*refusal, false);
    }

    // A student the copy itself refuses (see copyRefusal: a name that would
    // become markup on the site, a cut e-mail or login): refused before any
    // statement of it is sent, as the site refuses a value it cannot take.
    // The students before it are settled first, so that it is the one the
    // copy stops at, or passes over.
    void refuseOwn(Pending student, const CopyRefusal &markup)
    {
        student.kind = Pending::Kind::Added;
        student.unit = kNever;
        m_pending.push_back(std::move(student));
        if (!settleOpenWork(false))
            return;   // one before it was passed over: it is decided anew
        const SiteUser &user = m_pending.front().user;
        if (!m_options.keepGoing)
            throw DatabaseError(render(msg::kStudentRefused, {std::to_string(user.id), user.login, markup.reason}));
        m_outcome.passedOver.push_back(PassedOver{user.id, markup.column, markup.reason});
        m_observer.passedOver(user, markup.reason);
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
        settleReady();
    }

    // Ends the open chunk (see SiteWriter::closeChunk). Returns false when
    // the students after a refused one are to be decided anew (one passed
    // over).
    bool closeChunk(bool stopping)
    {
        if (const auto refusal = m_writer.closeChunk())
            return refused(*refusal, stopping);
        return true;
    }

    // Ends what was sent: the open chunk closed, every answer read, the
    // students committed settled. Returns false when the walk must go on
    // (a student passed over): the students after it are decided anew.
    bool settleOpenWork(bool stopping)
    {
        if (!closeChunk(stopping))
            return false;
        m_writer.readAll();
        settleReady();
        return true;
    }

    // The writer undid a refused student's unit and every later one (every
    // unit of the chunk when the server had rolled back the whole
    // transaction): the copy stops at the first student undone, or passes
    // the refused one over and decides the students after it anew.
    bool refused(const SiteWriter::Refusal &refusal, bool stopping)
    {
        forgetAfter(firstFrom(refusal.undoneFrom));
        settleReady();
        const DatabaseError &error = *refusal.error;
        if (refusal.wholeTransaction)
            throw error;
        if (stopping)
            return true;
        if (!m_options.keepGoing || !isStudentsOwnData(error))
            throw error;
        passOver(error);
        return false;
    }

    // The oldest unsettled student, refused for its own data: told, and
    // the walk goes on after it.
    void passOver(const DatabaseError &error)
    {
        const Pending &p = m_pending.front();
        const std::string message = serverText(error.message());
        m_outcome.passedOver.push_back(PassedOver{p.user.id, columnOf(message), message});
        m_observer.walked(p.user);
        m_observer.passedOver(p.user, message);
        settleFront();
    }

    // Forgets what was decided after student `ref`, whose statements and
    // those of every student after it are undone: it stays unsettled
    // (where the copy stops, or the one passed over), the students after it
    // are decided anew, with new lookups. Every answer owed was read.
    void forgetAfter(std::uint64_t ref)
    {
        const std::size_t index = ref - m_settled;
        m_pending.resize(index + 1);
        m_pending[index].unit = kNever;
        m_lookups.restart(m_pending.size());
    }

    // The first student added whose unit is `unit` or later.
    std::uint64_t firstFrom(SiteWriter::Unit unit) const
    {
        for (std::size_t i = 0; i < m_pending.size(); ++i)
            if (m_pending[i].kind == Pending::Kind::Added && m_pending[i].unit >= unit)
                return m_settled + i;
        return m_settled + m_pending.size();
    }

    // An added student whose unit is not known committed (a preview's
    // have none: nothing is written for them).
    bool waitsForCommit(const Pending &p) const
    {
        return p.kind == Pending::Kind::Added && p.unit != 0 && !m_writer.committed(p.unit);
    }

    // Tells and passes the students that are settled, oldest first: up to
    // the first one added whose unit is not known committed.
    void settleReady()
    {
        while (!m_pending.empty()) {
            const Pending &p = m_pending.front();
            if (waitsForCommit(p))
                return;
            switch (p.kind) {
            case Pending::Kind::Skipped:
                m_outcome.leftOut.push_back(p.idText);
                m_observer.skipped(p.idText);
                break;
            case Pending::Kind::Present:
                m_observer.walked(p.user);
                m_observer.present(p.user.id);
                break;
            case Pending::Kind::Added:
                m_observer.walked(p.user);
                m_observer.added(p.user);
                ++m_added;
                break;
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

    Query &m_qalumnos;
    Query &m_qinsertar;
    Query *m_qmeta;
    const CopyOptions &m_options;
    CopyObserver &m_observer;
    SiteWriter m_writer;
    const Field &m_id;
    const Field &m_nombre;
    const Field &m_apellidos;
    const Field &m_nombreCompleto;
    const Field &m_correo;
    LookupsAhead m_lookups;
    Today m_today;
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

    // From the students query's current row on: decided, not settled.
    std::deque<Pending> m_pending;
    std::uint64_t m_settled = 0;       // students settled by this call: the current row's number

    std::size_t m_added = 0;           // students told as added by this call
    WalkOutcome m_outcome;
};

}  // namespace

// The students query is opened once per run of the program and never closed
// here, so it is the only memory between presses: after a complete walk it
// stays at its end and a later call sends nothing; when the copy stops, the
// query stays on the oldest student not settled (see CopyWalk) and the
// next call starts with that student again. What was sent ahead and is
// still unanswered when the copy stops is read and dropped (by the
// pipeline), so the connection is clean for the next press.
std::string WalkOutcome::message() const
{
    std::string message;
    if (!passedOver.empty())
        message = passedOverMessage(passedOver);
    if (!leftOut.empty())
        message += (message.empty() ? "" : "\n") + skippedMessage(leftOut);
    return message;
}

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
    // there are told as present; a re-check costs one round trip per 64.
    const bool siteReopened = qesta.connection().takeReopened();
    qalumnos.open();
    if (siteReopened)
        qalumnos.first();
    qesta.prepare();
    qinsertar.prepare();
    // The lookups' answers arrive through the pipeline, not as qesta's own.
    qesta.close();

    std::unique_ptr<Query> qmeta;
    if (options.role && !options.preview) {
        qmeta = std::make_unique<Query>("qmeta", qesta.connection());
        const SiteTables site = siteTablesOf(qesta.connection());
        qmeta->setSql({"insert into " + site.userMeta() + " (user_id,meta_key,meta_value) values (:PID,'"
                       + site.capabilitiesKey() + "',:PCAPABILITIES),(:PID,'" + site.userLevelKey()
                       + "',:PLEVEL),(:PID,'nickname',:PLOGIN),(:PID,'_korvaden_role',:PROLE)"});
    }
    CopyWalk walk(qalumnos, qesta, qinsertar, qmeta.get(), options, observer);
    return walk.run();
}

}  // namespace korvaden
