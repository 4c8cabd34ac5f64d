// The program from start to exit, in this process, against the test server:
// what the operator sees when start-up fails, what reaches the servers, and
// a press that runs the real copy.
#include "app/qt/fprincipal.h"
#include "app/qt/startup.h"
#include "boxwatcher.h"
#include "delayproxy.h"
#include "ports.h"
#include "schema.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <future>
#include <thread>

using namespace korvaden;

namespace {

QString moduleName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

QString q(const std::string &s) { return QString::fromStdString(s); }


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

// The box's message when a server took the connection and sent no greeting
// within the time limit.
const QRegularExpression kNoGreeting(QStringLiteral(
    "^SQL Error: Lost connection to .*server at '.*reading initial communication packet'.*\\.$"));

struct Startup : testing::Test {
    TestServer &server = TestServer::instance();
    TempDir dir;

    // Runs the program with these arguments after the program name; a
    // BoxWatcher made before answers its boxes.
    int run(const std::vector<std::string> &arguments, std::function<void()> whileRunning = {})
    {
        QTimer poke;
        if (whileRunning) {
            poke.setInterval(20);
            QObject::connect(&poke, &QTimer::timeout, whileRunning);
            poke.start();
        }
        std::vector<std::string> commandLine{"korvaden"};
        commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
        const int code = runKorvaden(commandLine);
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
    void waitForQuits(std::int64_t mark, int count)
    {
        (void)QTest::qWaitFor([&] {
            int quits = 0;
            for (const TestServer::LogEntry &e : server.entriesSince(mark))
                quits += e.command == "Quit";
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
    const std::uint16_t schoolPort = closedPort();
    ASSERT_NE(schoolPort, 0);
    const std::string file = server.writeSettingsFile(
        dir.path(), {{"HostName", "127.0.0.1"}, {"Port", std::to_string(schoolPort)}},
        {{"HostName", "127.0.0.1"}, {"Port", std::to_string(site.port())}});

    bool windowSeen = false;
    BoxWatcher watcher([&] { windowSeen = Form1 != nullptr; });
    EXPECT_EQ(run({"--settings", file}), 1);

    expectStartupBox(watcher, QStringLiteral("DatabaseError"),
                     QRegularExpression(QStringLiteral("^SQL Error: .*127\\.0\\.0\\.1.*\\.$")));
    EXPECT_FALSE(windowSeen);
    expectNoWindow();
    QTest::qWait(100);
    EXPECT_EQ(site.count(), 0) << "the site server was contacted";
}

// A school server that takes the connection and never answers: with
// ConnectTimeout=2 the start-up box comes within seconds, and the site is
// never contacted.
TEST_F(Startup, SchoolServerThatNeverAnswersIsReportedAfterTheConnectTimeout)
{
    SilentListener school;
    CountingListener site;
    ASSERT_NE(school.port(), 0);
    ASSERT_NE(site.port(), 0);
    const std::string file = server.writeSettingsFile(
        dir.path(),
        {{"HostName", "127.0.0.1"}, {"Port", std::to_string(school.port())}, {"ConnectTimeout", "2"}},
        {{"HostName", "127.0.0.1"}, {"Port", std::to_string(site.port())}});

    BoxWatcher watcher;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--settings", file}), 1);
    const double seconds = secondsSince(start);
    std::cout << "[ measured ] start-up on a silent school server ended after " << seconds << " s\n";
    RecordProperty("silent_school_startup_seconds", std::to_string(seconds));

    expectStartupBox(watcher, QStringLiteral("DatabaseError"),
                     kNoGreeting);
    EXPECT_GE(school.accepted(), 1);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 15.0);
    expectNoWindow();
    EXPECT_EQ(site.count(), 0) << "the site server was contacted";
}

// The same for the site, after the school connection opened on the test
// server: that session is closed again before the box.
TEST_F(Startup, SiteServerThatNeverAnswersIsReportedAfterTheConnectTimeout)
{
    SilentListener site;
    ASSERT_NE(site.port(), 0);
    const std::string file = server.writeSettingsFile(
        dir.path(), {},
        {{"HostName", "127.0.0.1"}, {"Port", std::to_string(site.port())}, {"ConnectTimeout", "2"}});
    const std::int64_t mark = server.mark();

    BoxWatcher watcher;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--settings", file}), 1);
    const double seconds = secondsSince(start);
    std::cout << "[ measured ] start-up on a silent site server ended after " << seconds << " s\n";
    RecordProperty("silent_site_startup_seconds", std::to_string(seconds));

    expectStartupBox(watcher, QStringLiteral("DatabaseError"),
                     kNoGreeting);
    EXPECT_GE(site.accepted(), 1);
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 15.0);
    expectNoWindow();

    waitForQuits(mark, 1);
    std::map<std::int64_t, std::vector<std::string>> sessions;
    for (const TestServer::LogEntry &e : server.entriesSince(mark))
        sessions[e.thread].push_back(e.command == "Connect" ? e.command + " " + e.argument : e.command);
    ASSERT_EQ(sessions.size(), 1u) << server.rawLogSince(mark);
    const std::vector<std::string> &commands = sessions.begin()->second;
    EXPECT_EQ(commands.front().rfind("Connect plova@", 0), 0u) << server.rawLogSince(mark);
    EXPECT_EQ(commands.back(), "Quit") << server.rawLogSince(mark);
}

TEST_F(Startup, SiteRefusingThePasswordClosesTheSchoolConnectionAgain)
{
    const std::string file = server.writeSettingsFile(dir.path(), {}, {{"Password", "wrong"}});
    const std::int64_t mark = server.mark();
    BoxWatcher watcher;
    EXPECT_EQ(run({"--settings", file}), 1);

    expectStartupBox(watcher, QStringLiteral("DatabaseError"),
                     QRegularExpression(QStringLiteral(
                         "^SQL Error: Access denied for user 'wp_fqnbx'@'[^']+' \\(using password: YES\\)\\.$")));
    expectNoWindow();

    // The school connection came and went; nothing else reached the server.
    waitForQuits(mark, 1);
    const std::vector<TestServer::LogEntry> log = server.entriesSince(mark);
    std::vector<std::int64_t> plova;
    for (const TestServer::LogEntry &e : log)
        if (e.command == "Connect" && e.argument.rfind("plova@", 0) == 0)
            plova.push_back(e.thread);
    ASSERT_EQ(plova.size(), 1u) << server.rawLogSince(mark);
    std::vector<std::string> plovaCommands;
    for (const TestServer::LogEntry &e : log)
        if (e.thread == plova.front())
            plovaCommands.push_back(e.command);
    EXPECT_EQ(plovaCommands.front(), "Connect");
    EXPECT_EQ(plovaCommands.back(), "Quit");
    for (const std::string &query : server.queriesSince(mark))
        EXPECT_EQ(query.rfind("SET NAMES", 0), 0u) << query;
}

TEST_F(Startup, FailuresBeforeAnyConnectionUseTheSameBox)
{
    const std::string missingLibrary = dir.filePath("nowhere/libmysql.so");
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        QString type;
        QString message;   // a regular expression
    };
    const Case cases[] = {
        {"missing client library",
         {"--settings", server.writeSettingsFile(dir.path(), {{"LibraryLocation", missingLibrary}})},
         QStringLiteral("LibraryError"),
         QStringLiteral("^None of the dynamic libraries can be found or is not loadable: %1 !\n\r"
                        "Use .+ if the location is invalid\\.$")
             .arg(QRegularExpression::escape(q(missingLibrary)))},
        {"missing settings file",
         {"--settings", dir.filePath("absent.ini")},
         QStringLiteral("SettingsError"),
         QStringLiteral("absent\\.ini.*\\.$")},
        {"unknown option",
         {"--frobnicate"},
         QStringLiteral("CommandLineError"),
         QStringLiteral("^Unknown option 'frobnicate'\\.$")},
        {"one dash before a long option",
         {"-settings", "korvaden.ini"},
         QStringLiteral("CommandLineError"),
         QStringLiteral("^Unknown option '-settings'\\.$")},
        {"stray argument",
         {"extra"},
         QStringLiteral("CommandLineError"),
         QStringLiteral("^Unexpected argument 'extra'\\.$")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t mark = server.mark();
        BoxWatcher watcher;
        EXPECT_EQ(run(c.arguments), 1);
        expectStartupBox(watcher, c.type,
                         QRegularExpression(c.message, QRegularExpression::DotMatchesEverythingOption));
        expectNoWindow();
        EXPECT_TRUE(server.entriesSince(mark).empty()) << server.rawLogSince(mark);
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
    // The site's users table, which the start looks for, whatever the tests
    // before left.
    server.resetDatabases();
    server.exec(siteUsersTable());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = server.writeSettingsFile(dir.path());
        const std::int64_t mark = server.mark();
        BoxWatcher watcher;
        bool shownOpen = false;
        QString caption;
        const int code = run({"--settings", file}, [&] {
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
        const std::vector<TestServer::LogEntry> log = server.entriesSince(mark);
        std::vector<std::string> users;
        std::map<std::int64_t, std::vector<std::string>> commands;
        for (const TestServer::LogEntry &e : log) {
            if (e.command == "Connect")
                users.push_back(e.argument.substr(0, e.argument.find('@')));
            commands[e.thread].push_back(e.command);
        }
        EXPECT_EQ(users, (std::vector<std::string>{"plova", "wp_fqnbx"})) << server.rawLogSince(mark);
        for (const auto &[thread, commandsOfOne] : commands) {
            EXPECT_EQ(commandsOfOne.front(), "Connect");
            EXPECT_EQ(commandsOfOne.back(), "Quit") << server.rawLogSince(mark);
        }
        // The character set on each, and the one flight of the site's
        // look: its catalogue for its tables' engines (and the session's
        // max_allowed_packet), and whether the user meta table can be
        // read; without a role nothing else.
        std::vector<std::string> queries = server.queriesSince(mark);
        ASSERT_EQ(queries.size(), 4u) << server.rawLogSince(mark);
        EXPECT_EQ(queries[0].rfind("SET NAMES", 0), 0u) << queries[0];
        EXPECT_EQ(queries[1].rfind("SET NAMES", 0), 0u) << queries[1];
        EXPECT_EQ(queries[2].rfind("select t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS, @@max_allowed_packet from "
                                   "information_schema.TABLES", 0),
                  0u)
            << queries[2];
        EXPECT_EQ(queries[3], sitePrefixed("select 1 from SBLbUAz9_usermeta limit 0"));
    }
}

// A press runs the copy on the window's own objects; an error it meets is
// shown and the next press tries again.
TEST_F(Startup, PressRunsTheCopyAndShowsItsErrors)
{
    server.resetDatabases();
    server.exec(siteUsersTable());   // no students table yet
    QCoreApplication::setApplicationName(QStringLiteral("Korvaden"));

    Settings settings{dir.filePath("korvaden.ini"), server.dbplova(), server.dbkorvaden()};
    TForm1 form(settings);
    form.logFile = dir.filePath("korvaden.log");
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
    ana.nombre = "Ana María";
    ana.apellidos = "Pérez López";
    ana.nombreCompleto = "Ana María Pérez López";
    ana.correo = "ana@example.org";
    server.exec(insertStudent(ana));
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Space);
        EXPECT_TRUE(watcher.seen().isEmpty());
    }
    EXPECT_EQ(server.scalar("SELECT user_login FROM wp_8vnal.SBLbUAz9_users WHERE ID=123"),
              "123AnaMaría");

    // Each press was told in the run log, the failed one too.
    const QStringList log =
        QString::fromStdString(readFile(form.logFile).value_or("")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString stamp = QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[\\d+\\] ");
    const QString start = QStringLiteral("start korvaden 1\\.0\\.0\\.0 window, settings ")
                          + QRegularExpression::escape(q(settings.file)) + QStringLiteral("$");
    const QString expected[] = {
        start,
        QStringLiteral("client library .+, school server .+, site server .+$"),
        QStringLiteral("stopped 0 added, 0 already on the site, 0 left out, \\d+\\.\\d seconds; SQL Error: "
                       "Table 'tallavent\\.alumnos' doesn't exist \\(the school's connection \\[dbplova\\] to "
                       "[0-9.]+:\\d+\\)$"),
        QStringLiteral("run record: start=\\S+ mode=window exit=2 end=stopped added=0 present=0 left-out=0 "
                       "passed-over=0 roles-removed=0 roles-given-back=0 seconds=\\d+\\.\\d pid=\\d+$"),
        start,
        QStringLiteral("client library .+, school server .+, site server .+$"),
        QStringLiteral("added 123 123AnaMaría$"),
        QStringLiteral("end 1 added, 0 already on the site, 0 left out, \\d+\\.\\d seconds$"),
        QStringLiteral("run record: start=\\S+ mode=window exit=0 end=complete added=1 present=0 left-out=0 "
                       "passed-over=0 roles-removed=0 roles-given-back=0 seconds=\\d+\\.\\d pid=\\d+$"),
    };
    ASSERT_EQ(log.size(), qsizetype(std::size(expected))) << log.join(QLatin1Char('\n')).toStdString();
    for (qsizetype i = 0; i < log.size(); ++i)
        EXPECT_TRUE(QRegularExpression(stamp + expected[i]).match(log[i]).hasMatch())
            << log[i].toStdString();
}

// The site is looked at while the window is built: a users table not in
// the site's database (a table prefix that is not the site's), a role the
// site does not have, or a user meta table that cannot roll back ends the
// start with the "Application Error" box, and no window shows; so does a
// table prefix WordPress would not take, before anything is connected.
TEST_F(Startup, ASiteTheCopyCannotWriteToEndsTheStartWithTheBox)
{
    struct Case {
        const char *name;
        std::string role;
        std::optional<std::string> prefix;   // TablePrefix; nullopt: the test run's
        std::vector<std::string> statements;
        QString error;
        QString message;   // a regular expression
        int connections;   // opened, and so closed again
    };
    const Case cases[] = {
        {"a role the site does not have", "student", std::nullopt, {}, QStringLiteral("SiteCheckError"),
         QStringLiteral("^The site has no role \"student\" \\(Role under \\[copy\\] in the settings "
                        "file\\); its roles are administrator, editor, author, contributor, "
                        "subscriber\\.$"), 2},
        {"no roles stored", "subscriber", std::nullopt, {"DELETE FROM wp_8vnal.SBLbUAz9_options"},
         QStringLiteral("SiteCheckError"),
         QStringLiteral("^The site keeps no roles in its options table .*it defines its roles in "
                        "its configuration file, or has none stored, so the program cannot check "
                        "the role \"subscriber\".*\\.$"), 2},
        {"a MyISAM user meta table", "subscriber", std::nullopt,
         {"ALTER TABLE wp_8vnal.SBLbUAz9_usermeta ENGINE=MyISAM"}, QStringLiteral("SiteCheckError"),
         QString::fromStdString("^The site's table " + sitePrefixed("SBLbUAz9_usermeta")
                                + " is in the engine MyISAM, which has no transactions; .*\\.$"), 2},
        {"another site's table prefix", "", "other_", {}, QStringLiteral("SiteCheckError"),
         QStringLiteral("^The site's database wp_8vnal has no table other_users that its user can see; "
                        "the table prefix \\(TablePrefix under \\[dbkorvaden\\] in the settings file, "
                        "now other_\\) must be the site's own, the \\$table_prefix in the site's "
                        "wp-config\\.php\\.$"), 2},
        {"a table prefix WordPress refuses", "", "wp_'", {}, QStringLiteral("SettingsError"),
         QStringLiteral("^Settings file .*, key TablePrefix: \"wp_'\" is not a table prefix: "
                        "WordPress takes only ASCII letters, digits and underscores .*$"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.resetDatabases();
        server.execAll({siteUsersTable(), siteUserMetaTable(), siteOptionsTable(),
                        insertRolesOption(serializeRoles(wordpressRoles()))});
        server.execAll(c.statements);
        TestServer::Overrides site;
        if (c.prefix)
            site["TablePrefix"] = *c.prefix;
        const std::string file = server.writeSettingsFile(dir.path(), {}, site);
        ASSERT_TRUE(writeFile(file, readFile(file).value_or("") + "[copy]\nRole = " + c.role + "\n"));
        const std::int64_t mark = server.mark();
        BoxWatcher watcher;
        EXPECT_EQ(run({"--settings", file}), 1);
        expectStartupBox(watcher, c.error,
                         QRegularExpression(c.message, QRegularExpression::DotMatchesEverythingOption));
        expectNoWindow();
        // The connections were closed again, and nothing was written.
        if (c.connections > 0)
            waitForQuits(mark, c.connections);
        for (const std::string &query : server.queriesSince(mark))
            EXPECT_EQ(query.find("insert"), std::string::npos) << query;
    }
}

// What the start found is what every press gets: the role and the way of
// writing, named in the run log, and with [updates] the record of what the
// copy wrote.
TEST_F(Startup, EachPressGetsTheRoleAndWriteModeTheStartFound)
{
    struct Case {
        const char *name;
        std::string role;
        const char *alter;   // "" for none
        bool transactions;
        QString logged;
        bool updates = false;
    };
    const Case cases[] = {
        {"a role", "subscriber", "", true, QStringLiteral("role subscriber, in transactions")},
        {"a role and [updates]", "subscriber", "", true, QStringLiteral("role subscriber, in transactions"), true},
        {"no role", "", "", true, QStringLiteral("no role, in transactions")},
        {"no role, MyISAM users table", "", "ALTER TABLE wp_8vnal.SBLbUAz9_users ENGINE=MyISAM", false,
         QStringLiteral("no role, one insert at a time")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.resetDatabases();
        server.execAll({alumnosTable(), siteUsersTable(), siteUserMetaTable(), siteOptionsTable(),
                        insertRolesOption(serializeRoles(wordpressRoles()))});
        if (*c.alter)
            server.exec(c.alter);
        Student ana;
        ana.id = 7;
        ana.nombre = "Ana";
        ana.apellidos = "Pérez";
        server.exec(insertStudent(ana));

        Settings settings{dir.filePath("korvaden.ini"), server.dbplova(), server.dbkorvaden()};
        settings.copy.role = c.role;
        if (c.updates)
            settings.updates.emplace();
        TForm1 form(settings);
        form.logFile = dir.filePath(std::string("press-") + (c.role.empty() ? "none" : c.role)
                                    + (*c.alter ? "-myisam" : "") + (c.updates ? "-updates" : "") + ".log");
        ASSERT_EQ(form.siteCheck().role.has_value(), !c.role.empty());
        if (form.siteCheck().role) {
            EXPECT_EQ(form.siteCheck().role->key, c.role);
            EXPECT_EQ(form.siteCheck().role->level, 0);
        }
        EXPECT_EQ(form.siteCheck().transactions, c.transactions);
        {
            BoxWatcher watcher;
            form.Button1->click();
            EXPECT_TRUE(watcher.seen().isEmpty());
        }
        EXPECT_EQ(server.scalar("SELECT user_login FROM wp_8vnal.SBLbUAz9_users WHERE ID=7"), "7Ana");
        EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                "'_korvaden_wrote' AND user_id = 7"),
                  c.updates ? "1" : "0");
        const QStringList log = QString::fromStdString(readFile(form.logFile).value_or(""))
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_GE(log.size(), 2);
        EXPECT_TRUE(log[1].endsWith(QStringLiteral("; ") + c.logged)) << log[1].toStdString();
    }
}

// Both servers close sessions idle for a second; the operator waits before
// pressing. The press opens both again, without a box, and copies up to a
// student the site refuses (its own box, not a lost connection). Once that
// is fixed and the site's session has been closed again, the next press
// opens the site's again and resumes with that student: the students query,
// held in memory, keeps its place.
TEST_F(Startup, PressesAfterTheServersClosedTheIdleSessionsCopyWithoutLosingTheirPlace)
{
    server.resetDatabases();
    server.exec(siteUsersTable());
    server.exec(alumnosTable());
    for (int id = 1; id <= 3; ++id) {
        Student s;
        s.id = id;
        s.nombre = "S" + std::to_string(id);
        server.exec(insertStudent(s));
    }
    server.exec("CREATE TRIGGER wp_8vnal.refuse_two BEFORE INSERT ON wp_8vnal.SBLbUAz9_users FOR EACH "
                "ROW IF NEW.ID = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused here'; END IF");
    QCoreApplication::setApplicationName(QStringLiteral("Korvaden"));
    GlobalSetting idle(server, "wait_timeout", "1");

    Settings settings{dir.filePath("korvaden.ini"), server.dbplova(), server.dbkorvaden()};
    TForm1 form(settings);
    form.logFile = dir.filePath("korvaden.log");
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    const auto sessionsOf = [&](const std::string &users) {
        return server.scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE user IN (" + users + ")");
    };
    const auto waitUntilClosed = [&](const std::string &users) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sessionsOf(users) != "0") {
            if (std::chrono::steady_clock::now() > until)
                return false;
            QTest::qWait(100);
        }
        return true;
    };
    ASSERT_EQ(sessionsOf("'plova', 'wp_fqnbx'"), "2");
    ASSERT_TRUE(waitUntilClosed("'plova', 'wp_fqnbx'"));
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        ASSERT_EQ(watcher.seen().size(), 1);
        EXPECT_EQ(watcher.seen().first().text, QStringLiteral("SQL Error: refused here."));
    }
    EXPECT_EQ(server.scalar("SELECT GROUP_CONCAT(ID ORDER BY ID) FROM wp_8vnal.SBLbUAz9_users"), "1");

    server.exec("DROP TRIGGER wp_8vnal.refuse_two");
    ASSERT_TRUE(waitUntilClosed("'wp_fqnbx'"));
    const std::int64_t mark = server.mark();
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        EXPECT_TRUE(watcher.seen().isEmpty());
    }
    EXPECT_EQ(server.scalar("SELECT GROUP_CONCAT(ID ORDER BY ID) FROM wp_8vnal.SBLbUAz9_users"), "1,2,3");
    // Nothing went to the school: its students were in memory.
    for (const TestServer::LogEntry &e : server.entriesSince(mark))
        EXPECT_EQ(e.argument.find("alumnos"), std::string::npos) << e.argument;
    const std::string log = readFile(form.logFile).value_or("");
    EXPECT_EQ(log.find("gone away"), std::string::npos) << log;
    EXPECT_EQ(log.find("Lost connection"), std::string::npos) << log;
}

// Another copy into the site holds its lock past the bound (shortened for
// the test): the press shows the box that says so and writes nothing; once
// the other copy ends, the next press copies.
TEST_F(Startup, PressWhileAnotherCopyHoldsTheSiteShowsTheBoxAndWritesNothing)
{
    server.resetDatabases();
    server.exec(siteUsersTable());
    server.exec(alumnosTable());
    Student ana;
    ana.id = 7;
    ana.nombre = "Ana";
    server.exec(insertStudent(ana));
    QCoreApplication::setApplicationName(QStringLiteral("Korvaden"));
    CopyLockHolder other(server);
    ASSERT_TRUE(other.held());
    qputenv("KORVADEN_TEST_LOCK_BOUND", "1");

    Settings settings{dir.filePath("korvaden.ini"), server.dbplova(), server.dbkorvaden()};
    TForm1 form(settings);
    form.logFile = dir.filePath("korvaden.log");
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        ASSERT_EQ(watcher.seen().size(), 1);
        EXPECT_EQ(watcher.seen().first().title, QStringLiteral("Korvaden"));
        EXPECT_EQ(watcher.seen().first().text,
                  QStringLiteral("Another copy into this site (database wp_8vnal) is still running; nothing "
                                 "was copied after waiting 1 second for it to end."));
    }
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users"), "0");
    other.release();
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        EXPECT_TRUE(watcher.seen().isEmpty());
    }
    qunsetenv("KORVADEN_TEST_LOCK_BOUND");
    EXPECT_EQ(server.scalar("SELECT user_login FROM wp_8vnal.SBLbUAz9_users WHERE ID=7"), "7Ana");
}

// The site's link breaks while the window waits, and the site stays
// unreachable for the next press: that press shows the failure and writes
// nothing. Once the site is back, the press after it opens the site's
// connection again and copies, rather than failing for good with a
// connection left without its handle.
TEST_F(Startup, APressAfterAFailedReopenOpensTheSiteAgainOnceItIsBack)
{
    server.resetDatabases();
    server.exec(siteUsersTable());
    server.exec(alumnosTable());
    for (int id = 1; id <= 3; ++id) {
        Student s;
        s.id = id;
        s.nombre = "S" + std::to_string(id);
        server.exec(insertStudent(s));
    }
    QCoreApplication::setApplicationName(QStringLiteral("Korvaden"));
    DelayProxy link(server.port, std::chrono::microseconds(0));
    ASSERT_NE(link.port(), 0);
    ConnectionSettings site = server.dbkorvaden();
    site.port = link.port();
    Settings settings{dir.filePath("korvaden.ini"), server.dbplova(), site};
    TForm1 form(settings);
    form.logFile = dir.filePath("korvaden.log");
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    link.setDown(true);
    link.cut();
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        ASSERT_EQ(watcher.seen().size(), 1);
        EXPECT_TRUE(watcher.seen().first().text.startsWith(QStringLiteral("SQL Error: ")))
            << watcher.seen().first().text.toStdString();
    }
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users"), "0");
    link.setDown(false);
    {
        BoxWatcher watcher;
        QTest::keyClick(form.windowHandle(), Qt::Key_Return);
        EXPECT_TRUE(watcher.seen().isEmpty()) << watcher.seen().first().text.toStdString();
    }
    EXPECT_EQ(server.scalar("SELECT GROUP_CONCAT(ID ORDER BY ID) FROM wp_8vnal.SBLbUAz9_users"), "1,2,3");
}

} // namespace
