#include "copy.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace {

// The registration value: today's local date at midnight, taken afresh for
// every student so that a copy running past midnight dates the later
// students with the new day. Asking for the local date makes Qt reread the
// time-zone settings each time (two file status calls and a time-zone
// conversion, more than all the rest of our own work for a student), so
// the clock alone is read per student, which costs no system call, and the
// date is worked out again only when the clock has left the local day it
// was worked out for (forward past its end, or back before its start).
class Today {
public:
    const QDateTime &midnight()
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now < m_dayStart || now >= m_dayEnd) {
            const QDate date = QDate::currentDate();
            m_midnight = QDateTime(date, QTime(0, 0));
            m_dayStart = date.startOfDay().toMSecsSinceEpoch();
            m_dayEnd = date.addDays(1).startOfDay().toMSecsSinceEpoch();
        }
        return m_midnight;
    }

private:
    QDateTime m_midnight;
    qint64 m_dayStart = 0;
    qint64 m_dayEnd = 0;   // empty range: the first call works the date out
};

}  // namespace

// The students query is opened once per run of the program and never closed
// here, so it is the only memory between presses: after a complete walk it
// stays at its end and a later call sends nothing; when a lookup or an insert
// raises, the query stays on that student (its next() did not run) and the
// next call starts with the same student again. Every insert is committed
// by the server on its own, so what was inserted before an error stays.
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar)
{
    qalumnos.open();
    qesta.prepare();
    qinsertar.prepare();

    const Field &id = qalumnos.fieldByName(QStringLiteral("id"));
    const Field &nombre = qalumnos.fieldByName(QStringLiteral("nombre"));
    const Field &apellidos = qalumnos.fieldByName(QStringLiteral("apellidos"));
    const Field &nombreCompleto = qalumnos.fieldByName(QStringLiteral("nombre_completo"));
    const Field &correo = qalumnos.fieldByName(QStringLiteral("correo_alumno"));

    Param &lookupId = qesta.paramByName(QStringLiteral("PID"));
    Param &PID = qinsertar.paramByName(QStringLiteral("PID"));
    Param &PLOGIN = qinsertar.paramByName(QStringLiteral("PLOGIN"));
    Param &PNICENAME = qinsertar.paramByName(QStringLiteral("PNICENAME"));
    Param &PEMAIL = qinsertar.paramByName(QStringLiteral("PEMAIL"));
    Param &PREGISTERED = qinsertar.paramByName(QStringLiteral("PREGISTERED"));
    Param &PSTATUS = qinsertar.paramByName(QStringLiteral("PSTATUS"));
    Param &PDISPLAYNAME = qinsertar.paramByName(QStringLiteral("PDISPLAYNAME"));

    Today today;
    while (!qalumnos.eof()) {
        const int studentId = id.asInteger();
        const QString firstName = nombre.asText();
        // Only U+0020 goes: tabs, no-break spaces and other blanks stay.
        QString login = id.asText() + firstName;
        login.remove(QLatin1Char(' '));
        const QString niceName = nombreCompleto.asText();
        const QString email = correo.asText();
        const QString displayName = apellidos.asText() + QLatin1Char(' ') + firstName;
        const QDateTime &registered = today.midnight();

        qesta.close();
        lookupId.setInteger(studentId);
        qesta.open();
        if (qesta.rowCount() == 0) {
            PID.setInteger(studentId);
            PLOGIN.setText(login);
            PNICENAME.setText(niceName);
            PEMAIL.setText(email);
            PREGISTERED.setDateTime(registered);
            PSTATUS.setInteger(0);
            PDISPLAYNAME.setText(displayName);
            qinsertar.execute();
        }
        qalumnos.next();
    }
}
