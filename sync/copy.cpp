#include "copy.h"

#include "pipeline.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <vector>

std::time_t systemClock()
{
    return std::time(nullptr);
}

std::tm localTime(std::time_t now)
{
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

DateTime registrationValue(std::time_t now)
{
    const std::tm local = localTime(now);
    return DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0};
}

namespace {

// The registration value is taken afresh for every student, so that a copy
// running past midnight dates the later students with the new day. The
// local date only changes from one second to another, so it is worked out
// once per second of the clock.
class Today {
public:
    explicit Today(Clock clock) : m_clock(clock) {}

    const DateTime &midnight()
    {
        const std::time_t now = m_clock();
        if (!m_valid || now != m_second) {
            m_midnight = registrationValue(now);
            m_second = now;
            m_valid = true;
        }
        return m_midnight;
    }

private:
    Clock m_clock;
    std::time_t m_second = 0;
    bool m_valid = false;
    DateTime m_midnight;
};

// The operator's account of the students that were left out.
std::string skippedMessage(const std::vector<std::string> &ids)
{
    constexpr std::size_t kShown = 20;
    std::string list;
    for (std::size_t i = 0; i < ids.size() && i < kShown; ++i)
        list += (i ? ", " : "") + ids[i];
    if (ids.size() > kShown)
        list += " and " + std::to_string(ids.size() - kShown) + " more";
    return std::to_string(ids.size()) + (ids.size() == 1 ? " student was" : " students were")
           + " not copied: an id below 1 cannot be a site user's id (ids: " + list
           + "). Give them ids of 1 or more in the school database; the next run of the program "
             "copies them.";
}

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

// The site's answers to the lookups of the current student and of the
// students after it, sent ahead of the student being decided.
//
// Why ahead: a site database at a hosting provider is tens of milliseconds
// away, and a lookup sent only once the student before it was decided costs
// one round trip each. Sent ahead on the same connection, the server runs
// them in order while the answers are on their way back, and a re-check of
// students who are all present costs about one round trip per window
// instead of one per student. A lookup only reads, so running ahead changes
// nothing on the site, and an answer read a little early is as good as one
// read just in time (nothing locks the table either way), except for an id
// that this copy itself inserts in between: two students with the same id,
// whose second lookup waits (see send()).
//
// Why 64 (kLookupsAhead): what goes to the server while it may be waiting
// for us to read its answers stays below 8 KB (64 lookups of about 50 bytes
// and one insert), far under any socket's buffer, so neither side can ever
// block the other; the answers waiting for us are about 1 KB each. And at
// 100 ms a window of 64 still checks 640 students a second.
//
// Why the inserts do not run ahead: see copyStudents().
class LookupsAhead {
public:
    LookupsAhead(Query &qalumnos, const Field &id, Query &qesta, Pipeline &site, std::size_t window)
        : m_qalumnos(qalumnos), m_id(id), m_qesta(qesta), m_lookupId(qesta.paramByName("PID")),
          m_site(site), m_window(site.depth(std::max<std::size_t>(window, 1)))
    {
    }

    // Sends the lookups of the students ahead that are not sent yet, in the
    // students' order, until `window` students have their lookup sent and
    // not yet used. Students with an id below 1 get none.
    void send()
    {
        while (m_answers.size() < m_window && m_qalumnos.hasRowAhead(m_nextRow)) {
            const int studentId = m_id.asIntegerAhead(m_nextRow);
            if (studentId < 1) {
                ++m_nextRow;
                continue;
            }
            // The same id as the student before it, who may still be
            // inserted: its lookup waits until that student is decided, so
            // that it sees that insert as it would one at a time.
            if (m_nextRow > 0 && studentId == m_id.asIntegerAhead(m_nextRow - 1))
                break;
            m_lookupId.setInteger(studentId);
            m_site.sendQuery(m_qesta.substituted());
            m_answers.emplace_back();
            ++m_unread;
            ++m_nextRow;
        }
    }

    // The number of site users with the current student's id, from its
    // lookup (sent by send()); its error, if the lookup failed.
    std::uint64_t rowsOfCurrent()
    {
        while (m_unread == m_answers.size())
            readOne();
        const Answer &answer = m_answers.front();
        if (answer.error)
            std::rethrow_exception(answer.error);
        return answer.rows;
    }

    // Reads the answers of every lookup sent so far, keeping them for their
    // students: an insert sent now is answered after them.
    void readAll()
    {
        while (m_unread > 0)
            readOne();
    }

    // The current student is decided: on to the next.
    void next()
    {
        if (m_id.asInteger() >= 1 && !m_answers.empty())
            m_answers.pop_front();
        m_qalumnos.next();
        if (m_nextRow > 0)
            --m_nextRow;
    }

private:
    struct Answer {
        std::uint64_t rows = 0;
        std::exception_ptr error;
    };

    // A lookup that fails is the failure of its student, when its turn
    // comes; the students before it are decided first, as one at a time. A
    // lost connection, though, answers nothing more: it stops the copy at
    // once, at the current student.
    void readOne()
    {
        Answer &answer = m_answers[m_answers.size() - m_unread];
        try {
            answer.rows = m_site.readQuery().rowCount();
        } catch (const DatabaseError &) {
            if (m_qesta.connection().isLost())
                throw;
            answer.error = std::current_exception();
        }
        --m_unread;
    }

    Query &m_qalumnos;
    const Field &m_id;
    Query &m_qesta;
    Param &m_lookupId;
    Pipeline &m_site;
    const std::size_t m_window;
    // One per student from the current one on whose lookup was sent, in
    // order; the last m_unread of them are not read yet.
    std::deque<Answer> m_answers;
    std::size_t m_unread = 0;
    // The first row after the current one whose lookup is not sent yet (0:
    // the current row itself).
    std::size_t m_nextRow = 0;
};

}  // namespace

// The students query is opened once per run of the program and never closed
// here, so it is the only memory between presses: after a complete walk it
// stays at its end and a later call sends nothing; when a lookup or an insert
// raises, the query stays on that student (its next() did not run) and the
// next call starts with the same student again. Every insert is committed
// by the server on its own, so what was inserted before an error stays.
//
// The lookups run ahead (see LookupsAhead); the inserts do not. A student's
// insert is sent as soon as its lookup says the id is free, and the next
// student is decided only once the server has answered that insert: a
// refused insert thus stops the copy at its student before anything of a
// later student is written, exactly as one statement at a time would. What
// was sent ahead and is still unanswered when the copy stops is read and
// dropped (by the pipeline), so the connection is clean for the next press.
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options)
{
    CopyObserver quiet;
    CopyObserver &observer = options.observer ? *options.observer : quiet;
    if (&qinsertar.connection() != &qesta.connection())
        throw DatabaseError(qinsertar.name() + ": not on the connection of " + qesta.name());
    reviveLostConnections(qalumnos, qesta);
    qalumnos.open();
    qesta.prepare();
    qinsertar.prepare();
    // The lookups' answers arrive through the pipeline, not as qesta's own.
    qesta.close();

    const Field &id = qalumnos.fieldByName("id");
    const Field &nombre = qalumnos.fieldByName("nombre");
    const Field &apellidos = qalumnos.fieldByName("apellidos");
    const Field &nombreCompleto = qalumnos.fieldByName("nombre_completo");
    const Field &correo = qalumnos.fieldByName("correo_alumno");

    Param &PID = qinsertar.paramByName("PID");
    Param &PLOGIN = qinsertar.paramByName("PLOGIN");
    Param &PNICENAME = qinsertar.paramByName("PNICENAME");
    Param &PEMAIL = qinsertar.paramByName("PEMAIL");
    Param &PREGISTERED = qinsertar.paramByName("PREGISTERED");
    Param &PSTATUS = qinsertar.paramByName("PSTATUS");
    Param &PDISPLAYNAME = qinsertar.paramByName("PDISPLAYNAME");

    Pipeline site(qesta.connection());
    LookupsAhead lookups(qalumnos, id, qesta, site, options.lookupsAhead);
    Today today(options.clock);
    std::vector<std::string> skipped;
    while (!qalumnos.eof()) {
        // Asked to stop: every insert sent so far was answered, so nothing
        // is left to settle; the lookups sent ahead are dropped by the
        // pipeline, and the students query stays on this student.
        if (options.stop && options.stop->load())
            throw InterruptedError();
        const int studentId = id.asInteger();
        // An id below 1 would let the site's AUTO_INCREMENT column pick an id
        // of its own, very likely another student's: nothing is sent for it,
        // not even the lookup. Such ids sort first, so stopping here would
        // hold back every student.
        if (studentId < 1) {
            skipped.push_back(id.isNull() ? std::string("NULL") : std::to_string(studentId));
            observer.skipped(skipped.back());
            lookups.next();
            continue;
        }

        SiteUser user;
        user.id = studentId;
        const std::string firstName = nombre.asText();
        // Only U+0020 goes: tabs, no-break spaces and other blanks stay.
        // (A blank byte is never part of a longer UTF-8 character.)
        user.login = id.asText() + firstName;
        user.login.erase(std::remove(user.login.begin(), user.login.end(), ' '), user.login.end());
        user.niceName = nombreCompleto.asText();
        user.email = correo.asText();
        user.displayName = apellidos.asText() + ' ' + firstName;
        user.registered = today.midnight();

        lookups.send();
        if (lookups.rowsOfCurrent() != 0) {
            observer.present(studentId);
        } else if (options.preview) {
            observer.added(user);
        } else {
            PID.setInteger(studentId);
            PLOGIN.setText(user.login);
            PNICENAME.setText(user.niceName);
            PEMAIL.setText(user.email);
            PREGISTERED.setDateTime(user.registered);
            PSTATUS.setInteger(0);
            PDISPLAYNAME.setText(user.displayName);
            site.sendStatement(qinsertar.substituted());
            // The insert's answer comes after those of the lookups sent
            // before it.
            lookups.readAll();
            site.readStatement();
            observer.added(user);
        }
        lookups.next();
    }
    if (!skipped.empty())
        throw SkippedStudentsError(skippedMessage(skipped));
}
