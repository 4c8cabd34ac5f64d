#include "copy.h"

#include <algorithm>
#include <string>
#include <vector>

std::time_t systemClock()
{
    return std::time(nullptr);
}

DateTime registrationValue(std::time_t now)
{
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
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

}  // namespace

// The students query is opened once per run of the program and never closed
// here, so it is the only memory between presses: after a complete walk it
// stays at its end and a later call sends nothing; when a lookup or an insert
// raises, the query stays on that student (its next() did not run) and the
// next call starts with the same student again. Every insert is committed
// by the server on its own, so what was inserted before an error stays.
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, const CopyOptions &options)
{
    CopyObserver quiet;
    CopyObserver &observer = options.observer ? *options.observer : quiet;
    reviveLostConnections(qalumnos, qesta);
    qalumnos.open();
    qesta.prepare();
    qinsertar.prepare();

    const Field &id = qalumnos.fieldByName("id");
    const Field &nombre = qalumnos.fieldByName("nombre");
    const Field &apellidos = qalumnos.fieldByName("apellidos");
    const Field &nombreCompleto = qalumnos.fieldByName("nombre_completo");
    const Field &correo = qalumnos.fieldByName("correo_alumno");

    Param &lookupId = qesta.paramByName("PID");
    Param &PID = qinsertar.paramByName("PID");
    Param &PLOGIN = qinsertar.paramByName("PLOGIN");
    Param &PNICENAME = qinsertar.paramByName("PNICENAME");
    Param &PEMAIL = qinsertar.paramByName("PEMAIL");
    Param &PREGISTERED = qinsertar.paramByName("PREGISTERED");
    Param &PSTATUS = qinsertar.paramByName("PSTATUS");
    Param &PDISPLAYNAME = qinsertar.paramByName("PDISPLAYNAME");

    Today today(options.clock);
    std::vector<std::string> skipped;
    while (!qalumnos.eof()) {
        const int studentId = id.asInteger();
        // An id below 1 would let the site's AUTO_INCREMENT column pick an id
        // of its own, very likely another student's: nothing is sent for it,
        // not even the lookup. Such ids sort first, so stopping here would
        // hold back every student.
        if (studentId < 1) {
            skipped.push_back(id.isNull() ? std::string("NULL") : std::to_string(studentId));
            observer.skipped(skipped.back());
            qalumnos.next();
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

        qesta.close();
        lookupId.setInteger(studentId);
        qesta.open();
        if (qesta.rowCount() != 0) {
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
            qinsertar.execute();
            observer.added(user);
        }
        qalumnos.next();
    }
    if (!skipped.empty())
        throw SkippedStudentsError(skippedMessage(skipped));
}
