#include "faultrig.h"

#include "copy.h"
#include "statements.h"

#include <QDate>
#include <QFile>

#include <chrono>
#include <map>
#include <csignal>
#include <stdexcept>

#include <sys/types.h>

namespace {

TestServer &serverOf(const char *variable)
{
    // One object per fixture server for the whole test program.
    static std::map<std::string, std::unique_ptr<TestServer>> servers;
    auto &s = servers[variable];
    if (!s)
        s = TestServer::fromEnvFile(qEnvironmentVariable(variable));
    return *s;
}

pid_t serverPid(const TestServer &server)
{
    QFile f(server.dir + QStringLiteral("/mysqld.pid"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return static_cast<pid_t>(f.readAll().trimmed().toLong());
}

// Alive and not a zombie (nothing may reap the killed server here).
bool processAlive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = stat.readAll();
    const qsizetype close = s.lastIndexOf(')');
    return close > 0 && s.size() > close + 2 && s[close + 2] != 'Z' && s[close + 2] != 'X';
}

} // namespace

TestServer &schoolServer() { return serverOf("KORVADEN_FAULTDB_SCHOOL"); }
TestServer &siteServer() { return serverOf("KORVADEN_FAULTDB_SITE"); }
TestServer &tlsServer() { return serverOf("KORVADEN_TLSDB"); }
TestServer &tlsOtherServer() { return serverOf("KORVADEN_TLSDB_OTHER"); }

void ensureRunning(TestServer &server)
{
    const pid_t pid = serverPid(server);
    if (pid > 0 && processAlive(pid))
        return;
    server.restartServer();
}

void killHard(TestServer &server)
{
    const pid_t pid = serverPid(server);
    if (pid <= 0)
        throw std::runtime_error("the server has no pid file");
    ::kill(pid, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (processAlive(pid)) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("the killed server did not go");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void makeTables(const QList<Student> &students, const QStringList &siteSetup)
{
    TestServer &school = schoolServer();
    TestServer &site = siteServer();
    ensureRunning(school);
    ensureRunning(site);
    school.resetDatabases();
    site.resetDatabases();
    school.exec(alumnosTable());
    site.exec(siteUsersTable());
    insertStudents(school, students);
    site.execAll(siteSetup);
}

void insertStudents(TestServer &school, const QList<Student> &students)
{
    const auto orNull = [](const QString &s) { return s.isNull() ? QStringLiteral("NULL") : sqlQuote(s); };
    constexpr qsizetype batch = 1000;
    for (qsizetype from = 0; from < students.size(); from += batch) {
        QStringList values;
        for (qsizetype i = from; i < qMin(from + batch, students.size()); ++i) {
            const Student &s = students[i];
            values << QStringLiteral("(%1, %2, %3, %4, %5, %6)")
                          .arg(s.id)
                          .arg(orNull(s.nombre), orNull(s.apellidos), orNull(s.nombreCompleto), orNull(s.correo))
                          .arg(s.activo);
        }
        school.exec(QStringLiteral("INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, "
                                   "correo_alumno, activo) VALUES ")
                    + values.join(QLatin1Char(',')));
    }
}

QList<Student> manyStudents(int count, int inactiveEvery)
{
    QList<Student> out;
    out.reserve(count);
    for (int id = 1; id <= count; ++id)
        out << Student{id, QStringLiteral("Ana %1").arg(id), QStringLiteral("Pérez Díaz"),
                       QStringLiteral("ana-%1").arg(id), QStringLiteral("ana%1@example.org").arg(id),
                       id % inactiveEvery == 0 ? 0 : 1};
    return out;
}

// ------------------------------------------------------------------ Program

Program::Program() : Program(schoolServer().dbplova(), siteServer().dbkorvaden()) {}

Program::Program(const ConnectionSettings &school, const ConnectionSettings &site)
{
    dbplova = std::make_unique<Connection>(school);
    dbkorvaden = std::make_unique<Connection>(site);
    dbplova->open();
    dbkorvaden->open();
    qalumnos = makeQalumnos(*dbplova);
    qesta = makeQesta(*dbkorvaden);
    qinsertar = makeQinsertar(*dbkorvaden);
}

Program::~Program() = default;

void Program::press()
{
    copyStudents(*qalumnos, *qesta, *qinsertar);
}

DatabaseError Program::pressFails()
{
    try {
        press();
    } catch (const DatabaseError &e) {
        return e;
    }
    throw std::runtime_error("the press raised no error");
}

int Program::currentStudent() const
{
    return qalumnos->fieldByName(QStringLiteral("id")).asInteger();
}

unsigned long Program::siteThread() const
{
    return dbkorvaden->api().thread_id(dbkorvaden->handle());
}

// ------------------------------------------------------------------- tables

QList<QStringList> siteTable(TestServer &site)
{
    return site.rows(QStringLiteral("SELECT * FROM wp_8vnal.SBLbUAz9_users ORDER BY ID"));
}

QString todayMidnight()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
}

QStringList expectedUser(const Student &s)
{
    const QString first = s.nombre.isNull() ? QStringLiteral("") : s.nombre;
    QString login = QString::number(s.id) + first;
    login.remove(QLatin1Char(' '));
    const auto text = [](const QString &v) { return v.isNull() ? QStringLiteral("") : v; };
    // ID, user_login, user_pass, user_nicename, user_email, user_url,
    // user_registered, user_activation_key, user_status, display_name
    return {QString::number(s.id), login, QStringLiteral(""), text(s.nombreCompleto), text(s.correo),
            QStringLiteral(""), todayMidnight(), QStringLiteral(""), QStringLiteral("0"),
            text(s.apellidos) + QLatin1Char(' ') + first};
}

QList<QStringList> expectedTable(const QList<Student> &students, const QList<QStringList> &existing, int below)
{
    QMap<qint64, QStringList> rows;
    for (const QStringList &r : existing)
        rows.insert(r[0].toLongLong(), r);
    for (const Student &s : students)
        if (s.activo == 1 && !rows.contains(s.id) && (below < 0 || s.id < below))
            rows.insert(s.id, expectedUser(s));
    return rows.values();
}

testing::AssertionResult sameTable(const QList<QStringList> &actual, const QList<QStringList> &expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << actual.size() << " rows, expected " << expected.size() << ".";
    int shown = 0;
    for (qsizetype i = 0; i < qMax(actual.size(), expected.size()) && shown < 5; ++i) {
        const QStringList a = actual.value(i), e = expected.value(i);
        if (a == e)
            continue;
        ++shown;
        failure << "\n  row " << i << ": got [" << a.join(QStringLiteral(" | ")).toStdString()
                << "]\n         expected [" << e.join(QStringLiteral(" | ")).toStdString() << "]";
    }
    return failure;
}

QMap<QString, QString> checksums(TestServer &server, const QString &database)
{
    QMap<QString, QString> out;
    const QList<QStringList> tables = server.rows(
        QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = %1")
            .arg(sqlQuote(database)));
    for (const QStringList &t : tables) {
        const QString name = database + QLatin1Char('.') + t[0];
        out.insert(name, server.rows(QStringLiteral("CHECKSUM TABLE %1 EXTENDED").arg(name)).value(0).value(1));
    }
    return out;
}

// ------------------------------------------------------------------ Watcher

Watcher::Watcher(TestServer &site, int threshold, std::function<void(Connection &admin)> action)
    : m_thread([this, &site, threshold, action = std::move(action)] { run(site, threshold, action); })
{
}

Watcher::~Watcher()
{
    stop();
}

void Watcher::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

QString Watcher::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void Watcher::run(TestServer &site, int threshold, const std::function<void(Connection &)> &action)
{
    try {
        Connection admin(site.rootSettings(QStringLiteral("wp_8vnal")));
        admin.open();
        while (!m_stop) {
            Result r = admin.runQuery("SELECT COUNT(*) FROM SBLbUAz9_users");
            r.fetch();
            const int count = QByteArray(r.value(0), static_cast<qsizetype>(r.length(0))).toInt();
            if (count >= threshold) {
                m_count = count;
                action(admin);
                m_fired = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::exception &e) {
        std::lock_guard lock(m_mutex);
        m_failure = QString::fromUtf8(e.what());
    }
}

bool isLostConnection(const DatabaseError &e)
{
    return (e.code() == 2013 && e.message() == QStringLiteral("SQL Error: Lost connection to server during query"))
        || (e.code() == 2006 && e.message() == QStringLiteral("SQL Error: Server has gone away"));
}
