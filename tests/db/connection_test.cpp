// The connection against the test server: what reaches the server on open
// and close, the errors the operator sees, running SQL and escaping text.
#include "connection.h"
#include "error.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

#if defined(Q_OS_UNIX)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using LogEntry = TestServer::LogEntry;

QString logText(const QList<LogEntry> &entries)
{
    QStringList lines;
    for (const LogEntry &e : entries)
        lines << QStringLiteral("%1 %2 %3").arg(e.thread).arg(e.command, e.argument);
    return lines.join(QLatin1Char('\n'));
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { server.root(); }

    // The close of a handle does not wait for the server, so its "Quit" may
    // reach the log a moment later.
    QList<LogEntry> entriesAfterQuit(qint64 mark, const QList<qint64> &threads)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            const QList<LogEntry> entries = entriesOf(mark, threads);
            int quits = 0;
            for (const LogEntry &e : entries)
                quits += e.command == QLatin1String("Quit") && threads.contains(e.thread);
            if (quits >= threads.size() || timer.elapsed() > 5000)
                return entries;
            QThread::msleep(20);
        }
    }

    // The entries of the given server threads only: a connection closed by
    // an earlier test may log its Quit after the mark.
    QList<LogEntry> entriesOf(qint64 mark, const QList<qint64> &threads)
    {
        QList<LogEntry> out = server.entriesSince(mark);
        out.removeIf([&](const LogEntry &e) { return !threads.contains(e.thread); });
        return out;
    }

    static qint64 threadOf(Connection &c)
    {
        return static_cast<qint64>(c.api().thread_id(c.handle()));
    }

    TestServer &server = TestServer::instance();
};

TEST_F(ConnectionTest, OpenSendsOnlyTheCharacterSetStepAndCloseSendsNothing)
{
    server.resetDatabases();
    server.exec(QStringLiteral("CREATE TABLE wp_8vnal.t (v int)"));

    const qint64 openMark = server.mark();
    Connection dbplova(server.dbplova());
    Connection dbkorvaden(server.dbkorvaden());
    dbplova.open();
    dbkorvaden.open();
    dbplova.open();   // already open: nothing happens
    ASSERT_TRUE(dbplova.isOpen());
    ASSERT_TRUE(dbkorvaden.isOpen());
    const qint64 school = threadOf(dbplova);
    const qint64 site = threadOf(dbkorvaden);

    // libmariadb's default character set is utf8mb4, so "utf8" is set with
    // the library's call, which names the set by its canonical name.
    const QList<LogEntry> expected{
        {school, QStringLiteral("Connect"), QStringLiteral("plova@127.0.0.1 on tallavent using TCP/IP")},
        {school, QStringLiteral("Query"), QStringLiteral("SET NAMES utf8mb3")},
        {site, QStringLiteral("Connect"), QStringLiteral("wp_fqnbx@127.0.0.1 on wp_8vnal using TCP/IP")},
        {site, QStringLiteral("Query"), QStringLiteral("SET NAMES utf8mb3")},
    };
    EXPECT_EQ(logText(entriesOf(openMark, {school, site})), logText(expected));
    qsizetype connects = 0;
    for (const LogEntry &e : server.entriesSince(openMark))
        connects += e.command == QLatin1String("Connect");
    EXPECT_EQ(connects, 2);
    // The library escapes for the set it switched to.
    EXPECT_STREQ(dbplova.api().character_set_name(dbplova.handle()), "utf8mb3");

    EXPECT_EQ(dbkorvaden.runStatement("insert into t values (1), (2)"), 2u);
    const qint64 closeMark = server.mark();
    dbkorvaden.close();
    dbplova.close();
    dbplova.close();   // already closed: nothing happens
    EXPECT_FALSE(dbplova.isOpen());
    EXPECT_FALSE(dbkorvaden.isOpen());
    // Each server thread logs its own Quit: their order is the server's.
    QList<LogEntry> closing = entriesAfterQuit(closeMark, {site, school});
    std::sort(closing.begin(), closing.end(),
              [](const LogEntry &a, const LogEntry &b) { return a.thread < b.thread; });
    const QList<LogEntry> quits{{std::min(site, school), QStringLiteral("Quit"), QString()},
                                {std::max(site, school), QStringLiteral("Quit"), QString()}};
    EXPECT_EQ(logText(closing), logText(quits));
}

TEST_F(ConnectionTest, CodepageEqualToTheLibraryDefaultSendsNoStatement)
{
    ConnectionSettings s = server.dbplova();
    s.clientCodepage = QStringLiteral("utf8mb4");
    const qint64 mark = server.mark();
    Connection c(s);
    c.open();
    const QList<LogEntry> expected{{threadOf(c), QStringLiteral("Connect"),
                                    QStringLiteral("plova@127.0.0.1 on tallavent using TCP/IP")}};
    EXPECT_EQ(logText(entriesOf(mark, {threadOf(c)})), logText(expected));
}

#if defined(Q_OS_UNIX)
// A TCP port on the loopback that nothing listens on, for as long as it lives.
class UnusedPort {
public:
    UnusedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), len) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~UnusedPort() { ::close(m_fd); }
    UnusedPort(const UnusedPort &) = delete;
    UnusedPort &operator=(const UnusedPort &) = delete;
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

TEST_F(ConnectionTest, FailedOpenRaisesTheLibrarysTextAndStaysClosed)
{
    UnusedPort unused;
    ASSERT_NE(unused.port(), 0);
    struct Case {
        const char *name;
        ConnectionSettings settings;
        QString message;   // a regular expression, matched whole
        int code;
    };
    ConnectionSettings wrongPassword = server.dbkorvaden();
    wrongPassword.password = QStringLiteral("not-the-password");
    ConnectionSettings noRights = server.dbplova();
    noRights.database = QStringLiteral("wp_8vnal");
    ConnectionSettings unknownDatabase = server.rootSettings(QStringLiteral("nosuchdb"));
    ConnectionSettings nothingListening = server.dbplova();
    nothingListening.port = unused.port();
    ConnectionSettings unknownCharset = server.dbplova();
    unknownCharset.clientCodepage = QStringLiteral("nosuchset");
    const Case cases[] = {
        {"wrong password", wrongPassword,
         QStringLiteral(R"(SQL Error: Access denied for user 'wp_fqnbx'@'127\.0\.0\.1' \(using password: YES\))"),
         1045},
        {"database without rights", noRights,
         QStringLiteral(R"(SQL Error: Access denied for user 'plova'@'%' to database 'wp_8vnal')"), 1044},
        {"unknown database", unknownDatabase, QStringLiteral(R"(SQL Error: Unknown database 'nosuchdb')"),
         1049},
        // The number in brackets is the system's error number.
        {"nothing listening", nothingListening,
         QStringLiteral(R"(SQL Error: Can't connect to server on '127\.0\.0\.1' \(\d+\))"), 2002},
        {"unknown character set", unknownCharset,
         QStringLiteral(R"(SQL Error: Can't initialize character set nosuchset \(path: compiled_in\))"),
         2019},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(c.settings);
        try {
            conn.open();
            ADD_FAILURE() << "opened";
        } catch (const DatabaseError &e) {
            EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(c.message))
                            .match(e.message())
                            .hasMatch())
                << e.what();
            EXPECT_EQ(e.code(), c.code);
            EXPECT_FALSE(e.message().contains(c.settings.password));
        }
        EXPECT_FALSE(conn.isOpen());
        EXPECT_EQ(conn.handle(), nullptr);
    }
}
#endif

TEST_F(ConnectionTest, HandleIsClosedWhenTheCharacterSetStepFails)
{
    ConnectionSettings s = server.dbplova();
    s.clientCodepage = QStringLiteral("nosuchset");
    const qint64 mark = server.mark();
    Connection c(s);
    EXPECT_THROW(c.open(), DatabaseError);
    qint64 thread = -1;
    for (const LogEntry &e : server.entriesSince(mark))
        if (e.command == QLatin1String("Connect") && thread < 0)
            thread = e.thread;
    ASSERT_GE(thread, 0) << server.rawLogSince(mark).constData();
    // The library refuses the unknown set itself: the server sees the
    // connection and then its close, nothing in between.
    const QList<LogEntry> expected{
        {thread, QStringLiteral("Connect"), QStringLiteral("plova@127.0.0.1 on tallavent using TCP/IP")},
        {thread, QStringLiteral("Quit"), QString()},
    };
    EXPECT_EQ(logText(entriesAfterQuit(mark, {thread})), logText(expected));
}

TEST_F(ConnectionTest, RunQueryBuffersTheWholeResult)
{
    Connection c(server.dbplova());
    c.open();
    Result r = c.runQuery("select 1 as n, 'd\xc3\xa9j\xc3\xa0' as t, null as z "
                          "union all select 2, 'x', null");
    ASSERT_FALSE(r.isNull());
    EXPECT_EQ(r.rowCount(), 2u);
    ASSERT_EQ(r.fieldCount(), 3u);
    EXPECT_STREQ(r.fields()[1].name, "t");

    // Buffered: the rows stay readable with the connection gone.
    const qint64 mark = server.mark();
    c.close();
    ASSERT_TRUE(r.fetch());
    EXPECT_EQ(QByteArray(r.value(0), static_cast<qsizetype>(r.length(0))), "1");
    EXPECT_EQ(QString::fromUtf8(r.value(1), static_cast<qsizetype>(r.length(1))), QStringLiteral(u"déjà"));
    EXPECT_EQ(r.length(1), 6u);   // bytes, not characters
    EXPECT_EQ(r.value(2), nullptr);
    ASSERT_TRUE(r.fetch());
    EXPECT_EQ(QByteArray(r.value(1), static_cast<qsizetype>(r.length(1))), "x");
    EXPECT_FALSE(r.fetch());
    for (const LogEntry &e : server.entriesSince(mark))
        EXPECT_NE(e.command, QStringLiteral("Query")) << e.argument.toStdString();
}

TEST_F(ConnectionTest, StatementErrorsAndStatementsWithoutResult)
{
    server.resetDatabases();
    server.exec(QStringLiteral("CREATE TABLE wp_8vnal.t (v int)"));
    Connection c(server.dbkorvaden());
    c.open();

    // The message as UTF-8, so that a mismatch prints readably.
    using Outcome = std::pair<std::string, int>;
    const auto outcomeOf = [](auto &&call) -> Outcome {
        try {
            call();
        } catch (const DatabaseError &e) {
            return {e.message().toStdString(), e.code()};
        }
        return {"(no error)", 0};
    };
    EXPECT_EQ(outcomeOf([&] { c.runQuery("insert into t values (1)"); }),
              Outcome("Can not open a Resultset", 0));
    EXPECT_EQ(outcomeOf([&] { c.runQuery("selec 1"); }),
              Outcome("SQL Error: You have an error in your SQL syntax; check the manual that "
                      "corresponds to your MariaDB server version for the right syntax to use "
                      "near 'selec 1' at line 1",
                      1064));
    // The server's text arrives as UTF-8.
    EXPECT_EQ(outcomeOf([&] { c.runQuery("select * from `t\xc3\xa0" "bl\xc3\xa9`"); }),
              Outcome("SQL Error: Table 'wp_8vnal.t\xc3\xa0" "bl\xc3\xa9' doesn't exist", 1146));
    EXPECT_EQ(outcomeOf([&] { c.runStatement("delete from t"); }),
              Outcome("SQL Error: DELETE command denied to user 'wp_fqnbx'@'127.0.0.1' for table "
                      "`wp_8vnal`.`t`",
                      1142));

    EXPECT_EQ(c.runStatement("insert into t values (2), (3)"), 2u);
    // A statement that does return rows leaves the connection usable.
    EXPECT_EQ(c.runStatement("select * from t"), 3u);
    Result r = c.runQuery("select count(*) from t");
    ASSERT_TRUE(r.fetch());
    EXPECT_EQ(QByteArray(r.value(0)), "3");
}

TEST_F(ConnectionTest, LostConnectionIsReportedByTheNextStatement)
{
    Connection c(server.dbplova());
    c.open();
    server.exec(QStringLiteral("KILL %1").arg(threadOf(c)));
    // Whether the library sees the loss while sending or while reading
    // depends on timing; either way it names it with its own number.
    const QMap<int, QString> lost{{2006, QStringLiteral("SQL Error: Server has gone away")},
                                  {2013, QStringLiteral("SQL Error: Lost connection to server during query")}};
    try {
        c.runQuery("select 1");
        FAIL() << "the statement ran on a killed connection";
    } catch (const DatabaseError &e) {
        ASSERT_TRUE(lost.contains(e.code())) << e.code() << " " << e.what();
        EXPECT_EQ(e.message(), lost[e.code()]);
    }
    EXPECT_THROW(c.runStatement("do 1"), DatabaseError);
    EXPECT_TRUE(c.isOpen());   // nothing notices but the statements
    c.close();
    EXPECT_FALSE(c.isOpen());
}

TEST_F(ConnectionTest, ClosedConnectionRefusesStatements)
{
    Connection c(server.dbplova());
    EXPECT_THROW(c.runQuery("select 1"), DatabaseError);
    EXPECT_THROW(c.runStatement("do 1"), DatabaseError);
    EXPECT_THROW(c.escape(u"x"), DatabaseError);
}

struct EscapeCase {
    const char *name;
    const char *clientCodepage;
    const char *sqlMode;   // session sql_mode, or null to leave it
};

class EscapeRoundTrip : public ConnectionTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeRoundTrip, EveryCharacterIsStoredAndReadBackUnchanged)
{
    const EscapeCase &p = GetParam();
    const bool fourByte = QByteArray(p.clientCodepage) == "utf8mb4";
    server.resetDatabases();
    server.exec(QStringLiteral("CREATE TABLE wp_8vnal.t (id int primary key, v text "
                               "CHARACTER SET utf8mb4 COLLATE utf8mb4_bin)"));
    ConnectionSettings s = server.dbkorvaden();
    s.clientCodepage = QString::fromLatin1(p.clientCodepage);
    Connection c(s);
    c.open();
    if (p.sqlMode)
        c.runStatement(QByteArray("SET SESSION sql_mode = '") + p.sqlMode + "'");

    QStringList values{
        QStringLiteral("O'Brien"),
        QStringLiteral("it''s"),
        QStringLiteral("back\\slash\\"),
        QStringLiteral("\\'"),
        QStringLiteral("double \" quote"),
        QString(QChar(0)) + QStringLiteral("nul") + QChar(0),
        QStringLiteral("cr\rlf\n\r\n"),
        QStringLiteral("ctrl-z\x1a"),
        QStringLiteral(u"àéíóú ñ ü Ç ß"),
        QStringLiteral("'); drop table t; --"),
        QStringLiteral("%_ like wildcards"),
        QString(),
        QString(5000, QLatin1Char('\'')),
    };
    if (fourByte)
        values << QStringLiteral(u"emoji 😀 and 𝄞");

    QByteArray insert = "insert into t values ";
    for (qsizetype i = 0; i < values.size(); ++i) {
        insert += (i ? ", (" : "(") + QByteArray::number(i) + ", '";
        c.appendEscaped(insert, values[i]);
        insert += "')";
    }
    ASSERT_EQ(c.runStatement(insert), static_cast<quint64>(values.size()));
    EXPECT_EQ(c.escape(values[0]), c.escape(QStringLiteral("O'Brien")));

    Result r = c.runQuery("select v from t order by id");
    for (const QString &expected : values) {
        SCOPED_TRACE(expected.left(40).toStdString());
        ASSERT_TRUE(r.fetch());
        EXPECT_EQ(QString::fromUtf8(r.value(0), static_cast<qsizetype>(r.length(0))), expected);
    }
    EXPECT_FALSE(r.fetch());
}

INSTANTIATE_TEST_SUITE_P(
    Connection, EscapeRoundTrip,
    ::testing::Values(EscapeCase{"utf8mb4", "utf8mb4", nullptr},
                      EscapeCase{"utf8", "utf8", nullptr},
                      // Backslash is then an ordinary character and the
                      // library must double the quotes instead.
                      EscapeCase{"utf8mb4_no_backslash_escapes", "utf8mb4", "NO_BACKSLASH_ESCAPES"}),
    [](const ::testing::TestParamInfo<EscapeCase> &c) { return std::string(c.param.name); });

TEST_F(ConnectionTest, AppendEscapedKeepsWhatIsAlreadyThere)
{
    Connection c(server.dbplova());
    c.open();
    QByteArray out = "head:";
    c.appendEscaped(out, u"a'b");
    c.appendEscaped(out, u"");
    c.appendEscaped(out, QStringLiteral(u"ñ\\"));
    EXPECT_EQ(out, QByteArray("head:a\\'b\xc3\xb1\\\\"));
}

} // namespace
