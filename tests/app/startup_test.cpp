// The program from start to exit, in this process, against the test server:
// what the operator sees when start-up fails, what reaches the servers, and
// a press that runs the real copy.
#include "boxwatcher.h"
#include "fprincipal.h"
#include "schema.h"
#include "startup.h"
#include "testserver.h"
#include "ports.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>

namespace {

QString moduleName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}


// A loopback port that counts the connections made to it and closes each at
// once, from a thread of its own (the program blocks this one while it
// connects).
class CountingListener {
public:
    CountingListener()
    {
        std::promise<quint16> bound;
        std::future<quint16> port = bound.get_future();
        m_thread = std::thread([this, &bound] {
            QTcpServer server;
            bound.set_value(server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0);
            while (!m_stop) {
                if (server.waitForNewConnection(20)) {
                    while (QTcpSocket *s = server.nextPendingConnection()) {
                        ++m_count;
                        s->abort();
                        delete s;
                    }
                }
            }
        });
        m_port = port.get();
    }
    ~CountingListener()
    {
        m_stop = true;
        m_thread.join();
    }
    quint16 port() const { return m_port; }
    int count() const { return m_count; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    quint16 m_port = 0;
    std::thread m_thread;
};

struct Startup : testing::Test {
    TestServer &server = TestServer::instance();
    QTemporaryDir dir;

    // Runs the program with these arguments after the program name; a
    // BoxWatcher made before answers its boxes.
    int run(const QStringList &arguments, std::function<void()> whileRunning = {})
    {
        QTimer poke;
        if (whileRunning) {
            poke.setInterval(20);
            QObject::connect(&poke, &QTimer::timeout, whileRunning);
            poke.start();
        }
        const int code = runKorvaden(QStringList{QStringLiteral("korvaden")} + arguments);
        // Destroying the last window after the loop ended posts one more
        // request to quit; a process would end here, but this one goes on
        // and must not let it end the next test's boxes.
        QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
        return code;
    }

    // The one "Application Error" box, showing a message that matches.
    void expectStartupBox(const BoxWatcher &watcher, const QString &type, const QRegularExpression &message)
    {
        ASSERT_EQ(watcher.seen().size(), 1);
        const BoxWatcher::Seen &box = watcher.seen().first();
        EXPECT_EQ(box.title, QStringLiteral("Application Error"));
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.buttons, QMessageBox::Ok);
        EXPECT_FALSE(box.hadOwner);
        EXPECT_EQ(box.modality, Qt::ApplicationModal);
        // First line, line break, the message with its period, line break.
        const qsizetype headEnd = box.text.indexOf(QLatin1Char('\n'));
        ASSERT_GT(headEnd, 0) << box.text.toStdString();
        const QString head = box.text.left(headEnd);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^Exception %1 in module %2 at [0-9A-F]{8}\\.$")
                                           .arg(type, QRegularExpression::escape(moduleName())))
                        .match(head).hasMatch())
            << head.toStdString();
        ASSERT_TRUE(box.text.endsWith(QLatin1Char('\n')));
        const QString shown = box.text.mid(headEnd + 1).chopped(1);
        EXPECT_TRUE(message.match(shown).hasMatch()) << shown.toStdString();
    }

    // The server logs a Quit a moment after the client sent it.
    void waitForQuits(qint64 mark, int count)
    {
        (void)QTest::qWaitFor([&] {
            int quits = 0;
            for (const TestServer::LogEntry &e : server.entriesSince(mark))
                quits += e.command == QLatin1String("Quit");
            return quits >= count;
        }, 5000);
    }

    // No main window was ever shown, and none is left.
    void expectNoWindow()
    {
        EXPECT_EQ(Form1, nullptr);
        for (QWidget *w : QApplication::topLevelWidgets())
            EXPECT_EQ(qobject_cast<TForm1 *>(w), nullptr);
    }
};

TEST_F(Startup, SchoolServerUnreachableStopsBeforeTheSite)
{
    CountingListener site;
    ASSERT_NE(site.port(), 0);
    const quint16 schoolPort = closedPort();
    ASSERT_NE(schoolPort, 0);
    const QString file = server.writeSettingsFile(
        dir.path(),
        {{QStringLiteral("HostName"), QStringLiteral("127.0.0.1")},
         {QStringLiteral("Port"), QString::number(schoolPort)}},
        {{QStringLiteral("HostName"), QStringLiteral("127.0.0.1")},
         {QStringLiteral("Port"), QString::number(site.port())}});

    bool windowSeen = false;
    BoxWatcher watcher([&] { windowSeen = Form1 != nullptr; });
    EXPECT_EQ(run({QStringLiteral("--settings"), file}), 1);

    expectStartupBox(watcher, QStringLiteral("DatabaseError"),
                     QRegularExpression(QStringLiteral("^SQL Error: .*127\\.0\\.0\\.1.*\\.$")));
    EXPECT_FALSE(windowSeen);
    expectNoWindow();
    QTest::qWait(100);
    EXPECT_EQ(site.count(), 0) << "the site server was contacted";
}

TEST_F(Startup, SiteRefusingThePasswordClosesTheSchoolConnectionAgain)
{
    const QString file = server.writeSettingsFile(dir.path(), {},
                                                  {{QStringLiteral("Password"), QStringLiteral("wrong")}});
    const qint64 mark = server.mark();
    BoxWatcher watcher;
    EXPECT_EQ(run({QStringLiteral("--settings"), file}), 1);

    expectStartupBox(watcher, QStringLiteral("DatabaseError"),
                     QRegularExpression(QStringLiteral(
                         "^SQL Error: Access denied for user 'wp_fqnbx'@'[^']+' \\(using password: YES\\)\\.$")));
    expectNoWindow();

    // The school connection came and went; nothing else reached the server.
    waitForQuits(mark, 1);
    const QList<TestServer::LogEntry> log = server.entriesSince(mark);
    QList<qint64> plova;
    for (const TestServer::LogEntry &e : log)
        if (e.command == QLatin1String("Connect") && e.argument.startsWith(QLatin1String("plova@")))
            plova << e.thread;
    ASSERT_EQ(plova.size(), 1) << server.rawLogSince(mark).toStdString();
    QStringList plovaCommands;
    for (const TestServer::LogEntry &e : log)
        if (e.thread == plova.first())
            plovaCommands << e.command;
    EXPECT_EQ(plovaCommands.first(), QStringLiteral("Connect"));
    EXPECT_EQ(plovaCommands.last(), QStringLiteral("Quit"));
    for (const QString &q : server.queriesSince(mark))
        EXPECT_TRUE(q.startsWith(QLatin1String("SET NAMES"))) << q.toStdString();
}

TEST_F(Startup, FailuresBeforeAnyConnectionUseTheSameBox)
{
    const QString missingLibrary = dir.filePath(QStringLiteral("nowhere/libmysql.so"));
    struct Case {
        const char *name;
        QStringList arguments;
        QString type;
        QString message;   // a regular expression
    };
    const Case cases[] = {
        {"missing client library",
         {QStringLiteral("--settings"),
          server.writeSettingsFile(dir.path(), {{QStringLiteral("LibraryLocation"), missingLibrary}})},
         QStringLiteral("LibraryError"),
         QStringLiteral("^None of the dynamic libraries can be found or is not loadable: %1 !\n\r"
                        "Use .+ if the location is invalid\\.$")
             .arg(QRegularExpression::escape(missingLibrary))},
        {"missing settings file",
         {QStringLiteral("--settings"), dir.filePath(QStringLiteral("absent.ini"))},
         QStringLiteral("SettingsError"),
         QStringLiteral("absent\\.ini.*\\.$")},
        {"unknown option",
         {QStringLiteral("--frobnicate")},
         QStringLiteral("CommandLineError"),
         QStringLiteral("^Unknown option 'frobnicate'\\.$")},
        {"stray argument",
         {QStringLiteral("extra")},
         QStringLiteral("CommandLineError"),
         QStringLiteral("^Unexpected argument 'extra'\\.$")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 mark = server.mark();
        BoxWatcher watcher;
        EXPECT_EQ(run(c.arguments), 1);
        expectStartupBox(watcher, c.type,
                         QRegularExpression(c.message, QRegularExpression::DotMatchesEverythingOption));
        expectNoWindow();
        EXPECT_TRUE(server.entriesSince(mark).isEmpty()) << server.rawLogSince(mark).toStdString();
    }
}

// Closing the window, or the application quitting as it does when the
// session ends, closes both connections and exits with 0.
TEST_F(Startup, EndingClosesBothConnectionsAndExitsWithZero)
{
    struct Case {
        const char *name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"window closed", [] { Form1->close(); }},
        {"application quits", [] { QCoreApplication::quit(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = server.writeSettingsFile(dir.path());
        const qint64 mark = server.mark();
        BoxWatcher watcher;
        bool shownOpen = false;
        QString caption;
        const int code = run({QStringLiteral("--settings"), file}, [&] {
            if (Form1 && Form1->isVisible() && caption.isEmpty()) {
                shownOpen = Form1->dbplova->isOpen() && Form1->dbkorvaden->isOpen();
                caption = Form1->windowTitle();
                c.end();
            }
        });
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(watcher.seen().isEmpty());
        EXPECT_TRUE(shownOpen);
        EXPECT_EQ(caption, QStringLiteral("Form1"));
        expectNoWindow();

        // School first, then the site; each connection ends with Quit and
        // sends nothing on the way out.
        waitForQuits(mark, 2);
        const QList<TestServer::LogEntry> log = server.entriesSince(mark);
        QStringList users;
        QMap<qint64, QStringList> commands;
        for (const TestServer::LogEntry &e : log) {
            if (e.command == QLatin1String("Connect"))
                users << e.argument.section(QLatin1Char('@'), 0, 0);
            commands[e.thread] << e.command;
        }
        EXPECT_EQ(users, (QStringList{QStringLiteral("plova"), QStringLiteral("wp_fqnbx")}))
            << server.rawLogSince(mark).toStdString();
        for (const QStringList &commandsOfOne : commands) {
            EXPECT_EQ(commandsOfOne.first(), QStringLiteral("Connect"));
            EXPECT_EQ(commandsOfOne.last(), QStringLiteral("Quit")) << server.rawLogSince(mark).toStdString();
        }
        for (const QString &q : server.queriesSince(mark))
            EXPECT_TRUE(q.startsWith(QLatin1String("SET NAMES"))) << q.toStdString();
    }
}

// A press runs the copy on the window's own objects; an error it meets is
// shown and the next press tries again.
TEST_F(Startup, PressRunsTheCopyAndShowsItsErrors)
{
    server.resetDatabases();
    server.exec(siteUsersTable());   // no students table yet
    QCoreApplication::setApplicationName(QStringLiteral("Korvaden"));

    Settings settings{QString(), server.dbplova(), server.dbkorvaden()};
    TForm1 form(settings);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        ASSERT_EQ(watcher.seen().size(), 1);
        EXPECT_EQ(watcher.seen().first().title, QStringLiteral("Korvaden"));
        EXPECT_EQ(watcher.seen().first().text,
                  QStringLiteral("SQL Error: Table 'tallavent.alumnos' doesn't exist."));
    }
    server.exec(alumnosTable());
    Student ana;
    ana.id = 123;
    ana.nombre = QStringLiteral("Ana María");
    ana.apellidos = QStringLiteral("Pérez López");
    ana.nombreCompleto = QStringLiteral("Ana María Pérez López");
    ana.correo = QStringLiteral("ana@example.org");
    server.exec(insertStudent(ana));
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Space);
        EXPECT_TRUE(watcher.seen().isEmpty());
    }
    EXPECT_EQ(server.scalar(QStringLiteral("SELECT user_login FROM wp_8vnal.SBLbUAz9_users WHERE ID=123")),
              QStringLiteral("123AnaMaría"));
}

} // namespace
