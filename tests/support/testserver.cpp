#include "testserver.h"

#include "error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <stdexcept>

namespace {
QString iniQuote(const QString &value)
{
    QString out = QStringLiteral("\"");
    for (QChar c : value) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}
} // namespace

QString sqlQuote(const QString &text)
{
    QString out = QStringLiteral("'");
    for (QChar c : text) {
        if (c == QLatin1Char('\''))
            out += QLatin1String("''");
        else if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QChar(0))
            out += QLatin1String("\\0");
        else
            out += c;
    }
    return out + QLatin1Char('\'');
}

TestServer &TestServer::instance()
{
    static TestServer *server = [] {
        const QString env = qEnvironmentVariable("KORVADEN_TESTDB");
        if (env.isEmpty())
            throw std::runtime_error("no test server: KORVADEN_TESTDB does not name a readable file "
                                     "(run the tests with ctest, which starts the server)");
        return fromEnvFile(env).release();
    }();
    return *server;
}

std::unique_ptr<TestServer> TestServer::fromEnvFile(const QString &env)
{
    QFile f(env);
    if (env.isEmpty() || !f.open(QIODevice::ReadOnly))
        throw std::runtime_error("no test server: " + env.toStdString() + " is not a readable file "
                                 "(run the tests with ctest, which starts the server)");
    std::unique_ptr<TestServer> s(new TestServer);
    s->envFile = env;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "KVDB_HOST") s->host = value;
        else if (key == "KVDB_PORT") s->port = value.toUShort();
        else if (key == "KVDB_SOCKET") s->socket = value;
        else if (key == "KVDB_DIR") s->dir = value;
        else if (key == "KVDB_GENERAL_LOG") s->generalLog = value;
        else if (key == "KVDB_ERROR_LOG") s->errorLog = value;
        else if (key == "KVDB_LIBRARY") s->library = value;
        else if (key == "KVDB_ROOT_USER") s->rootUser = value;
        else if (key == "KVDB_ROOT_PASSWORD") s->rootPassword = value;
        else if (key == "KVDB_PLOVA_PASSWORD") s->plovaPassword = value;
        else if (key == "KVDB_WP_PASSWORD") s->wpPassword = value;
    }
    return s;
}

ConnectionSettings TestServer::dbplova() const
{
    ConnectionSettings s = ConnectionSettings::defaults(QStringLiteral("dbplova"));
    s.hostName = host;
    s.port = port;
    s.password = plovaPassword;
    s.libraryLocation = library;
    return s;
}

ConnectionSettings TestServer::dbkorvaden() const
{
    ConnectionSettings s = ConnectionSettings::defaults(QStringLiteral("dbkorvaden"));
    s.hostName = host;
    s.port = port;
    s.password = wpPassword;
    s.libraryLocation = library;
    return s;
}

ConnectionSettings TestServer::rootSettings(const QString &database) const
{
    ConnectionSettings s = ConnectionSettings::defaults(QStringLiteral("dbplova"));
    s.name = QStringLiteral("testroot");
    s.hostName = host;
    s.port = port;
    s.user = rootUser;
    s.password = rootPassword;
    s.database = database;
    s.clientCodepage = QStringLiteral("utf8mb4");
    s.libraryLocation = library;
    return s;
}

Connection &TestServer::root()
{
    if (m_root && m_root->isOpen()) {
        try {
            m_root->runQuery("select 1");
            return *m_root;
        } catch (const Error &) {
            m_root.reset();
        }
    }
    m_root = std::make_unique<Connection>(rootSettings());
    m_root->open();
    m_rootThread = m_root->api().thread_id(m_root->handle());
    return *m_root;
}

void TestServer::exec(const QString &sql)
{
    Connection &c = root();
    const QByteArray bytes = sql.toUtf8();
    if (c.api().real_query(c.handle(), bytes.constData(), static_cast<unsigned long>(bytes.size())) != 0)
        c.check();
    // Drain a result the statement may have produced.
    if (MYSQL_RES *res = c.api().store_result(c.handle()))
        c.api().free_result(res);
}

void TestServer::execAll(const QStringList &statements)
{
    for (const QString &s : statements)
        exec(s);
}

QList<QStringList> TestServer::rows(const QString &sql)
{
    Result r = root().runQuery(sql.toUtf8());
    QList<QStringList> out;
    while (r.fetch()) {
        QStringList row;
        for (unsigned i = 0; i < r.fieldCount(); ++i)
            row << (r.value(i) ? QString::fromUtf8(r.value(i), static_cast<qsizetype>(r.length(i)))
                               : QString());
        out << row;
    }
    return out;
}

QString TestServer::scalar(const QString &sql)
{
    const QList<QStringList> r = rows(sql);
    return r.isEmpty() || r.first().isEmpty() ? QString() : r.first().first();
}

void TestServer::resetDatabases()
{
    execAll({QStringLiteral("DROP DATABASE IF EXISTS tallavent"),
             QStringLiteral("DROP DATABASE IF EXISTS wp_8vnal"),
             QStringLiteral("CREATE DATABASE tallavent CHARACTER SET utf8mb4"),
             QStringLiteral("CREATE DATABASE wp_8vnal CHARACTER SET utf8mb4")});
}

qint64 TestServer::mark() const
{
    return QFileInfo(generalLog).size();
}

QByteArray TestServer::rawLogSince(qint64 mark) const
{
    QFile f(generalLog);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    f.seek(mark);
    return f.readAll();
}

QList<TestServer::LogEntry> TestServer::entriesSince(qint64 mark, bool includeRoot) const
{
    // Each entry starts with an optional "YYMMDD HH:MM:SS" stamp, then tabs,
    // the thread id, the command and a tab; a statement with line breaks
    // continues on the following lines.
    static const QRegularExpression head(
        QStringLiteral("^(?:\\d{6}\\s+\\d{1,2}:\\d{2}:\\d{2})?\\t+\\s*(\\d+) "
                       "(Connect|Query|Quit|Init DB|Field List|Prepare|Execute|Close stmt|"
                       "Change user|Shutdown|Statistics|Processlist|Kill|Ping|Refresh|Set option)"
                       "\\t?(.*)$"));
    QList<LogEntry> out;
    const QString text = QString::fromUtf8(rawLogSince(mark));
    const QStringList lines = text.split(QLatin1Char('\n'));
    bool inEntry = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines[i];
        const auto m = head.match(line);
        if (m.hasMatch()) {
            out.append(LogEntry{m.captured(1).toLongLong(), m.captured(2), m.captured(3)});
            inEntry = true;
        } else if (inEntry && !(i == lines.size() - 1 && line.isEmpty())) {
            out.last().argument += QLatin1Char('\n') + line;
        }
    }
    if (!includeRoot && m_rootThread) {
        out.removeIf([this](const LogEntry &e) {
            return e.thread == static_cast<qint64>(m_rootThread);
        });
    }
    return out;
}

QStringList TestServer::queriesSince(qint64 mark) const
{
    QStringList out;
    for (const LogEntry &e : entriesSince(mark))
        if (e.command == QLatin1String("Query"))
            out << e.argument;
    return out;
}

QString TestServer::writeSettingsFile(const QString &folder, const Overrides &dbplovaOverrides,
                                      const Overrides &dbkorvadenOverrides) const
{
    const QString path = QDir(folder).filePath(QStringLiteral("korvaden.ini"));
    QString text;
    const auto section = [&](const QString &name, const QString &password, const Overrides &overrides) {
        Overrides keys{{QStringLiteral("HostName"), host},
                       {QStringLiteral("Port"), QString::number(port)},
                       {QStringLiteral("Password"), password},
                       {QStringLiteral("LibraryLocation"), library}};
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            keys[it.key()] = it.value();
        text += QLatin1Char('[') + name + QStringLiteral("]\n");
        for (auto it = keys.begin(); it != keys.end(); ++it)
            if (!it.value().isNull())
                text += it.key() + QStringLiteral(" = ") + iniQuote(it.value()) + QLatin1Char('\n');
        text += QLatin1Char('\n');
    };
    section(QStringLiteral("dbplova"), plovaPassword, dbplovaOverrides);
    section(QStringLiteral("dbkorvaden"), wpPassword, dbkorvadenOverrides);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write the settings file");
    f.write(text.toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return path;
}

void TestServer::runScript(const QString &command)
{
    const QString script = qEnvironmentVariable("KORVADEN_SOURCE_DIR") + QStringLiteral("/scripts/testdb");
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(script, {command, envFile});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        throw std::runtime_error("testdb " + command.toStdString() + " failed");
}

void TestServer::killServer()
{
    m_root.reset();
    runScript(QStringLiteral("kill"));
}

void TestServer::restartServer()
{
    m_root.reset();
    runScript(QStringLiteral("restart"));
}
