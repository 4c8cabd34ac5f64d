// The connection against the test server: what reaches the server on open
// and close, the errors the operator sees, running SQL and escaping text.
#include "db/connection.h"
#include "db/error.h"
#include "db/servererrors.h"
#include "packets.h"
#include "ports.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#include "db/text.h"

#include <winsock2.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/socket.h>
#endif

using namespace korvaden;

namespace {

using LogEntry = TestServer::LogEntry;
using Threads = std::vector<std::int64_t>;

std::string logText(const std::vector<LogEntry> &entries)
{
    std::string lines;
    for (const LogEntry &e : entries) {
        if (!lines.empty())
            lines += '\n';
        lines += std::to_string(e.thread) + " " + e.command + " " + e.argument;
    }
    return lines;
}

bool contains(const Threads &threads, std::int64_t thread)
{
    return std::find(threads.begin(), threads.end(), thread) != threads.end();
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { server.root(); }

    // The close of a handle does not wait for the server, so its "Quit" may
    // reach the log a moment later.
    std::vector<LogEntry> entriesAfterQuit(std::int64_t mark, const Threads &threads)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            const std::vector<LogEntry> entries = entriesOf(mark, threads);
            std::size_t quits = 0;
            for (const LogEntry &e : entries)
                quits += e.command == "Quit" && contains(threads, e.thread);
            if (quits >= threads.size() || std::chrono::steady_clock::now() > deadline)
                return entries;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The entries of the given server threads only: a connection closed by
    // an earlier test may log its Quit after the mark.
    std::vector<LogEntry> entriesOf(std::int64_t mark, const Threads &threads)
    {
        std::vector<LogEntry> out = server.entriesSince(mark);
        std::erase_if(out, [&](const LogEntry &e) { return !contains(threads, e.thread); });
        return out;
    }

    static std::int64_t threadOf(Connection &c)
    {
        return static_cast<std::int64_t>(c.api().thread_id(c.handle()));
    }

    TestServer &server = TestServer::instance();
};

TEST_F(ConnectionTest, OpenSendsOnlyTheCharacterSetStepAndCloseSendsNothing)
{
    server.resetDatabases();
    server.exec("CREATE TABLE wp_8vnal.t (v int)");

    const std::int64_t openMark = server.mark();
    Connection dbplova(server.dbplova());
    Connection dbkorvaden(server.dbkorvaden());
    dbplova.open();
    dbkorvaden.open();
    dbplova.open();   // already open: nothing happens
    ASSERT_TRUE(dbplova.isOpen());
    ASSERT_TRUE(dbkorvaden.isOpen());
    const std::int64_t school = threadOf(dbplova);
    const std::int64_t site = threadOf(dbkorvaden);

    // libmariadb's default character set is utf8mb4, so "utf8" is set with
    // the library's call, which names the set by its canonical name.
    const std::vector<LogEntry> expected{
        {school, "Connect", "plova@127.0.0.1 on tallavent using TCP/IP"},
        {school, "Query", "SET NAMES utf8mb3"},
        {site, "Connect", "wp_fqnbx@127.0.0.1 on wp_8vnal using TCP/IP"},
        {site, "Query", "SET NAMES utf8mb3"},
    };
    EXPECT_EQ(logText(entriesOf(openMark, {school, site})), logText(expected));
    int connects = 0;
    for (const LogEntry &e : server.entriesSince(openMark))
        connects += e.command == "Connect";
    EXPECT_EQ(connects, 2);
    // The library escapes for the set it switched to.
    EXPECT_STREQ(dbplova.api().character_set_name(dbplova.handle()), "utf8mb3");

    EXPECT_EQ(dbkorvaden.runStatement("insert into t values (1), (2)"), 2u);
    const std::int64_t closeMark = server.mark();
    dbkorvaden.close();
    dbplova.close();
    dbplova.close();   // already closed: nothing happens
    EXPECT_FALSE(dbplova.isOpen());
    EXPECT_FALSE(dbkorvaden.isOpen());
    // Each server thread logs its own Quit: their order is the server's.
    std::vector<LogEntry> closing = entriesAfterQuit(closeMark, {site, school});
    std::sort(closing.begin(), closing.end(),
              [](const LogEntry &a, const LogEntry &b) { return a.thread < b.thread; });
    const std::vector<LogEntry> quits{{std::min(site, school), "Quit", ""},
                                      {std::max(site, school), "Quit", ""}};
    EXPECT_EQ(logText(closing), logText(quits));
}

// Even a set equal to the library's default is set with the library's
// call: the login's handshake names it too, but a server may ignore that
// (see CharacterSet.IsMadeEvenWhereTheServerIgnoresTheHandshake), and then
// reads every escaped statement in a set the escaping did not know. This
// statement was left out once; the safe form wins over the saved one.
TEST_F(ConnectionTest, CodepageEqualToTheLibraryDefaultIsSetAllTheSame)
{
    ConnectionSettings s = server.dbplova();
    s.clientCodepage = "utf8mb4";
    const std::int64_t mark = server.mark();
    Connection c(s);
    c.open();
    const std::vector<LogEntry> expected{
        {threadOf(c), "Connect", "plova@127.0.0.1 on tallavent using TCP/IP"},
        {threadOf(c), "Query", "SET NAMES utf8mb4"}};
    EXPECT_EQ(logText(entriesOf(mark, {threadOf(c)})), logText(expected));
}

TEST_F(ConnectionTest, FailedOpenRaisesTheLibrarysTextAndStaysClosed)
{
    const std::uint16_t unused = closedPort();
    ASSERT_NE(unused, 0);
    struct Case {
        const char *name;
        ConnectionSettings settings;
        const char *message;   // a regular expression, matched whole
        int code;
    };
    ConnectionSettings wrongPassword = server.dbkorvaden();
    wrongPassword.password = "not-the-password";
    ConnectionSettings noRights = server.dbplova();
    noRights.database = "wp_8vnal";
    ConnectionSettings unknownDatabase = server.rootSettings("nosuchdb");
    ConnectionSettings nothingListening = server.dbplova();
    nothingListening.port = unused;
    ConnectionSettings unknownCharset = server.dbplova();
    unknownCharset.clientCodepage = "nosuchset";
    const Case cases[] = {
        {"wrong password", wrongPassword,
         R"(SQL Error: Access denied for user 'wp_fqnbx'@'127\.0\.0\.1' \(using password: YES\))", 1045},
        {"database without rights", noRights,
         R"(SQL Error: Access denied for user 'plova'@'%' to database 'wp_8vnal')", 1044},
        {"unknown database", unknownDatabase, R"(SQL Error: Unknown database 'nosuchdb')", 1049},
        // The number in brackets is the system's error number.
        {"nothing listening", nothingListening,
         R"(SQL Error: Can't connect to server on '127\.0\.0\.1' \(\d+\))", 2002},
        {"unknown character set", unknownCharset,
         R"(SQL Error: Can't initialize character set nosuchset \(path: compiled_in\))", 2019},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn(c.settings);
        try {
            conn.open();
            ADD_FAILURE() << "opened";
        } catch (const DatabaseError &e) {
            EXPECT_TRUE(std::regex_match(e.message(), std::regex(c.message))) << e.what();
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.message().find(c.settings.password), std::string::npos);
        }
        EXPECT_FALSE(conn.isOpen());
        EXPECT_EQ(conn.handle(), nullptr);
    }
}

TEST_F(ConnectionTest, HandleIsClosedWhenTheCharacterSetStepFails)
{
    ConnectionSettings s = server.dbplova();
    s.clientCodepage = "nosuchset";
    const std::int64_t mark = server.mark();
    Connection c(s);
    EXPECT_THROW(c.open(), DatabaseError);
    std::int64_t thread = -1;
    for (const LogEntry &e : server.entriesSince(mark))
        if (e.command == "Connect" && thread < 0)
            thread = e.thread;
    ASSERT_GE(thread, 0) << server.rawLogSince(mark);
    // The library refuses the unknown set itself: the server sees the
    // connection and then its close, nothing in between.
    const std::vector<LogEntry> expected{
        {thread, "Connect", "plova@127.0.0.1 on tallavent using TCP/IP"},
        {thread, "Quit", ""},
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
    const std::int64_t mark = server.mark();
    c.close();
    ASSERT_TRUE(r.fetch());
    EXPECT_EQ(std::string(r.value(0), r.length(0)), "1");
    EXPECT_EQ(std::string(r.value(1), r.length(1)), "déjà");
    EXPECT_EQ(r.length(1), 6u);   // bytes, not characters
    EXPECT_EQ(r.value(2), nullptr);
    ASSERT_TRUE(r.fetch());
    EXPECT_EQ(std::string(r.value(1), r.length(1)), "x");
    EXPECT_FALSE(r.fetch());
    for (const LogEntry &e : server.entriesSince(mark))
        EXPECT_NE(e.command, "Query") << e.argument;
}

TEST_F(ConnectionTest, StatementErrorsAndStatementsWithoutResult)
{
    server.resetDatabases();
    server.exec("CREATE TABLE wp_8vnal.t (v int)");
    Connection c(server.dbkorvaden());
    c.open();

    using Outcome = std::pair<std::string, int>;
    const auto outcomeOf = [](auto &&call) -> Outcome {
        try {
            call();
        } catch (const DatabaseError &e) {
            return {e.message(), e.code()};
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
    EXPECT_STREQ(r.value(0), "3");
}

TEST_F(ConnectionTest, LostConnectionIsReportedByTheNextStatement)
{
    Connection c(server.dbplova());
    c.open();
    server.exec("KILL " + std::to_string(threadOf(c)));
    // Whether the library sees the loss while sending or while reading
    // depends on timing; either way it names it with its own number.
    const std::map<int, std::string> lost{{2006, "SQL Error: Server has gone away"},
                                          {2013, "SQL Error: Lost connection to server during query"}};
    try {
        c.runQuery("select 1");
        FAIL() << "the statement ran on a killed connection";
    } catch (const DatabaseError &e) {
        ASSERT_TRUE(lost.count(e.code())) << e.code() << " " << e.what();
        EXPECT_EQ(e.message(), lost.at(e.code()));
    }
    EXPECT_THROW(c.runStatement("do 1"), DatabaseError);
    EXPECT_TRUE(c.isOpen());   // nothing notices but the statements
    c.close();
    EXPECT_FALSE(c.isOpen());
}

// "localhost" too goes over TCP/IP to the configured port: the library's
// local socket file would be another server's, or none at all.
TEST_F(ConnectionTest, LocalhostGoesOverTcpIpToThePort)
{
    ConnectionSettings s = server.dbplova();
    s.hostName = "localhost";
    const std::int64_t mark = server.mark();
    Connection c(s);
    ASSERT_NO_THROW(c.open());
    // The session is in this server's log, so it reached the configured port.
    const std::vector<LogEntry> entries = entriesOf(mark, {threadOf(c)});
    ASSERT_FALSE(entries.empty()) << server.rawLogSince(mark);
    EXPECT_EQ(entries[0].command, "Connect");
    EXPECT_TRUE(std::regex_match(entries[0].argument,
                                 std::regex(R"(plova@(localhost|127\.0\.0\.1|::1) on tallavent using TCP/IP)")))
        << entries[0].argument;
}

// The time limits the settings give are the ones the library works with.
TEST_F(ConnectionTest, TimeLimitsAndProtocolReachTheLibrary)
{
    // The library the connections load, asked through its own call for
    // reading options back.
    using GetOption = int(STDCALL *)(MYSQL *, enum mysql_option, void *);
#if defined(_WIN32)
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module(
        LoadLibraryW(text::toWide(server.library).c_str()), &FreeLibrary);
    ASSERT_NE(module, nullptr);
    const auto getOption = reinterpret_cast<GetOption>(
        reinterpret_cast<void (*)()>(GetProcAddress(module.get(), "mysql_get_option")));
#else
    struct Unload {
        void operator()(void *handle) const { dlclose(handle); }
    };
    const std::unique_ptr<void, Unload> module(dlopen(server.library.c_str(), RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(module, nullptr) << dlerror();
    const auto getOption = reinterpret_cast<GetOption>(dlsym(module.get(), "mysql_get_option"));
#endif
    if (!getOption)
        GTEST_SKIP() << server.library << " cannot give its options back (no mysql_get_option)";

    struct Case {
        const char *name;
        unsigned connect, read, write;
        bool setThem;
    };
    const Case cases[] = {
        {"defaults", 30, 60, 60, false},
        {"from the settings", 7, 8, 9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionSettings s = server.dbplova();
        if (c.setThem) {
            s.connectTimeout = c.connect;
            s.readTimeout = c.read;
            s.writeTimeout = c.write;
        }
        Connection conn(s);
        conn.open();
        const auto option = [&](enum mysql_option which) {
            unsigned value = 0;
            EXPECT_EQ(getOption(conn.handle(), which, &value), 0);
            return value;
        };
        EXPECT_EQ(option(MYSQL_OPT_CONNECT_TIMEOUT), c.connect);
        EXPECT_EQ(option(MYSQL_OPT_READ_TIMEOUT), c.read);
        EXPECT_EQ(option(MYSQL_OPT_WRITE_TIMEOUT), c.write);
        EXPECT_EQ(option(MYSQL_OPT_PROTOCOL), static_cast<unsigned>(MYSQL_PROTOCOL_TCP));
    }
}

// A server that accepts the connection and never greets is given up after
// ConnectTimeout, not after ReadTimeout (60 s here) or never.
TEST_F(ConnectionTest, SilentServerIsGivenUpAfterTheConnectTimeout)
{
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    ConnectionSettings s = server.dbplova();
    s.port = silent.port();
    s.connectTimeout = 2;
    Connection c(s);
    const auto start = std::chrono::steady_clock::now();
    try {
        c.open();
        ADD_FAILURE() << "opened";
    } catch (const DatabaseError &e) {
        const double seconds = secondsSince(start);
        std::cout << "silent server: " << e.code() << " " << e.message() << " after " << seconds
                  << " s" << std::endl;
        RecordProperty("silent_server_open_seconds", std::to_string(seconds));
        // The library's own words: the greeting never came.
        EXPECT_EQ(e.code(), 2013);
        EXPECT_TRUE(e.message().starts_with("SQL Error: Lost connection to server")) << e.message();
        EXPECT_GE(seconds, 1.5);
        EXPECT_LT(seconds, 10.0);
    }
    EXPECT_FALSE(c.isOpen());
    EXPECT_GE(silent.accepted(), 1);   // it was this listener that kept silent
}

// A statement whose answer takes longer than ReadTimeout loses the
// connection; reopen() brings up a new session as open() does at start.
TEST_F(ConnectionTest, ReadTimeoutLosesTheConnectionAndReopenRestoresIt)
{
    ConnectionSettings s = server.dbplova();
    s.readTimeout = 2;
    Connection c(s);
    c.open();
    EXPECT_THROW(c.runQuery("selec 1"), DatabaseError);
    EXPECT_FALSE(c.isLost()) << "an ordinary error is not a lost connection";
    const std::int64_t oldThread = threadOf(c);

    const auto start = std::chrono::steady_clock::now();
    try {
        c.runQuery("select sleep(5)");
        ADD_FAILURE() << "the answer came in time";
    } catch (const DatabaseError &e) {
        const double seconds = secondsSince(start);
        std::cout << "read timeout: " << e.code() << " " << e.message() << " after " << seconds
                  << " s" << std::endl;
        RecordProperty("read_timeout_seconds", std::to_string(seconds));
        EXPECT_EQ(e.code(), 2013);
        EXPECT_EQ(e.message(), "SQL Error: Lost connection to server during query");
        EXPECT_GE(seconds, 1.5);
        EXPECT_LT(seconds, 4.5);
    }
    EXPECT_TRUE(c.isLost());
    EXPECT_TRUE(c.isOpen());

    const std::int64_t mark = server.mark();
    ASSERT_NO_THROW(c.reopen());
    EXPECT_TRUE(c.isOpen());
    EXPECT_FALSE(c.isLost());
    const std::int64_t newThread = threadOf(c);
    EXPECT_NE(newThread, oldThread);
    Result r = c.runQuery("select 'back'");
    ASSERT_TRUE(r.fetch());
    EXPECT_EQ(std::string(r.value(0), r.length(0)), "back");
    const std::vector<LogEntry> expected{
        {newThread, "Connect", "plova@127.0.0.1 on tallavent using TCP/IP"},
        {newThread, "Query", "SET NAMES utf8mb3"},
        {newThread, "Query", "select 'back'"},
    };
    EXPECT_EQ(logText(entriesOf(mark, {newThread})), logText(expected));
}

// A session the server ended while it sat idle is seen without sending
// anything (the client library shows its socket): closed by the server's
// idle limit, or killed by an administrator. An open one is left alone, also
// without a word to the server. reopenIfClosed() then brings up a session
// as at start.
TEST_F(ConnectionTest, ASessionEndedWhileIdleIsSeenWithoutARoundTripAndOpenedAgain)
{
    struct Case {
        const char *name;
        std::function<void(TestServer &, std::int64_t thread)> endIt;
    };
    const auto waitGone = [](TestServer &s, std::int64_t thread) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (s.scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE id = "
                        + std::to_string(thread)) != "0"
               && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const Case cases[] = {
        {"idle limit", [&](TestServer &s, std::int64_t thread) { waitGone(s, thread); }},
        {"killed", [&](TestServer &s, std::int64_t thread) {
             s.exec("KILL CONNECTION " + std::to_string(thread));
             waitGone(s, thread);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.dbplova());
        connection.open();
        connection.runStatement("SET SESSION wait_timeout = 1");
        const std::int64_t thread = threadOf(connection);

        std::int64_t mark = server.mark();
        EXPECT_FALSE(connection.closedWhileIdle());
        EXPECT_FALSE(connection.reopenIfClosed());
        EXPECT_EQ(threadOf(connection), thread);

        c.endIt(server, thread);
        // The server's log ends with the session's end; the look sent nothing.
        mark = server.mark();
        EXPECT_TRUE(connection.closedWhileIdle());
        EXPECT_TRUE(connection.isLost());
        EXPECT_EQ(logText(entriesOf(mark, {thread})), "");
        ASSERT_TRUE(connection.reopenIfClosed());
        EXPECT_FALSE(connection.isLost());
        const std::int64_t newThread = threadOf(connection);
        EXPECT_NE(newThread, thread);
        EXPECT_NO_THROW(connection.runStatement("do 1"));
        const std::vector<LogEntry> expected{
            {newThread, "Connect", "plova@127.0.0.1 on tallavent using TCP/IP"},
            {newThread, "Query", "SET NAMES utf8mb3"},
            {newThread, "Query", "do 1"},
        };
        EXPECT_EQ(logText(entriesOf(mark, {thread, newThread})), logText(expected));
    }
}

// Stands between a client and the server and passes everything on, until
// armed: then it answers the client's next statement itself, as MySQL 8.0.24
// and later do for a session they closed for idleness (error 4031), and
// closes the connection. One connection at a time.
class IdleClosingLink {
public:
    explicit IdleClosingLink(std::uint16_t serverPort) : m_serverPort(serverPort), m_listening(listenOnLoopback(4))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~IdleClosingLink()
    {
        m_stop = true;
        m_thread.join();
        closeSocket(m_listening.socket);
    }
    IdleClosingLink(const IdleClosingLink &) = delete;
    IdleClosingLink &operator=(const IdleClosingLink &) = delete;

    std::uint16_t port() const { return m_listening.port; }
    void arm() { m_armed = true; }
    bool fired() const { return m_fired; }

private:
    void run()
    {
        while (!m_stop) {
            if (!readable(m_listening.socket, 20))
                continue;
            const Socket client = accept(m_listening.socket, nullptr, nullptr);
            if (client == kNoSocket)
                continue;
            const Socket server = connectToLoopback(m_serverPort);
            if (server != kNoSocket) {
                pass(client, server);
                closeSocket(server);
            }
            closeSocket(client);
        }
    }

    void pass(Socket client, Socket server)
    {
        std::string pending;
        char buffer[65536];
        while (!m_stop) {
            if (readable(client, 10)) {
                const auto n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                pending.append(buffer, static_cast<std::size_t>(n));
                // Whole packets only: 3 bytes of length, the sequence number.
                while (const std::optional<WirePacket> whole = wholePacket(pending)) {
                    const std::size_t size = whole->size;
                    if (m_armed && whole->sequence == 0) {
                        const std::string text = "The client was disconnected by the server because of "
                                                 "inactivity. See wait_timeout and interactive_timeout for "
                                                 "configuring this behavior.";
                        std::string payload = "\xff";
                        payload += static_cast<char>(kMySqlIdleSessionClosed & 0xff);
                        payload += static_cast<char>(kMySqlIdleSessionClosed >> 8);
                        payload += "#HY000" + text;
                        std::string packet;
                        packet += static_cast<char>(payload.size() & 0xff);
                        packet += static_cast<char>((payload.size() >> 8) & 0xff);
                        packet += '\0';
                        packet += '\1';
                        packet += payload;
                        // Marked before the answer goes: the client may
                        // read it, throw and have the test ask fired()
                        // before this thread runs again after send().
                        m_armed = false;
                        m_fired = true;
                        send(client, packet.data(), static_cast<int>(packet.size()), 0);
                        return;
                    }
                    if (send(server, pending.data(), static_cast<int>(size), 0) != static_cast<int>(size))
                        return;
                    pending.erase(0, size);
                }
            }
            if (readable(server, 10)) {
                const auto n = recv(server, buffer, sizeof buffer, 0);
                if (n <= 0 || send(client, buffer, static_cast<int>(n), 0) != static_cast<int>(n))
                    return;
            }
        }
    }

    std::uint16_t m_serverPort;
    Listening m_listening;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

// MySQL 8.0.24 and later tell a session they closed for idleness with error
// 4031 on its next statement: that is a lost connection like the others,
// which the next press opens again.
TEST_F(ConnectionTest, ClosedForIdlenessByMySqlIsALostConnection)
{
    IdleClosingLink link(server.port);
    ASSERT_NE(link.port(), 0);
    ConnectionSettings s = server.dbplova();
    s.port = link.port();
    Connection c(s);
    c.open();
    EXPECT_NO_THROW(c.runStatement("do 1"));
    link.arm();
    try {
        c.runStatement("do 1");
        ADD_FAILURE() << "the statement went through";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.code(), kMySqlIdleSessionClosed) << e.message();
    }
    EXPECT_TRUE(link.fired());
    EXPECT_TRUE(c.isLost());
    EXPECT_TRUE(c.closedWhileIdle());
    ASSERT_NO_THROW(c.reopen());
    EXPECT_NO_THROW(c.runStatement("do 1"));
}

// A reopen that fails leaves the connection lost, without a handle, so that
// the next attempt opens it again: the look between presses
// (closedWhileIdle) still answers that it must be opened again.
TEST_F(ConnectionTest, FailedReopenStaysLost)
{
    ConnectionSettings s = server.dbplova();
    s.readTimeout = 1;
    Connection c(s);
    c.open();
    EXPECT_THROW(c.runQuery("select sleep(3)"), DatabaseError);
    ASSERT_TRUE(c.isLost());
    server.exec("ALTER USER plova IDENTIFIED BY 'changed-for-a-moment'");
    EXPECT_THROW(c.reopen(), DatabaseError);
    server.exec("ALTER USER plova IDENTIFIED BY " + sqlQuote(server.plovaPassword));
    EXPECT_FALSE(c.isOpen());
    EXPECT_TRUE(c.isLost());
    EXPECT_TRUE(c.closedWhileIdle());
    ASSERT_TRUE(c.reopenIfClosed());
    EXPECT_FALSE(c.isLost());
    EXPECT_FALSE(c.closedWhileIdle());
    EXPECT_NO_THROW(c.runStatement("do 1"));

    // Closed on purpose, it is not to be opened again behind its owner's back.
    c.close();
    EXPECT_FALSE(c.closedWhileIdle());
}

TEST_F(ConnectionTest, ClosedConnectionRefusesStatements)
{
    Connection c(server.dbplova());
    EXPECT_THROW(c.runQuery("select 1"), DatabaseError);
    EXPECT_THROW(c.runStatement("do 1"), DatabaseError);
    EXPECT_THROW(c.escape("x"), DatabaseError);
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
    const bool fourByte = std::string_view(p.clientCodepage) == "utf8mb4";
    server.resetDatabases();
    server.exec("CREATE TABLE wp_8vnal.t (id int primary key, v text "
                "CHARACTER SET utf8mb4 COLLATE utf8mb4_bin)");
    ConnectionSettings s = server.dbkorvaden();
    s.clientCodepage = p.clientCodepage;
    Connection c(s);
    c.open();
    if (p.sqlMode)
        c.runStatement(std::string("SET SESSION sql_mode = '") + p.sqlMode + "'");

    std::vector<std::string> values{
        "O'Brien",
        "it''s",
        "back\\slash\\",
        "\\'",
        "double \" quote",
        std::string("\0nul\0", 5),
        "cr\rlf\n\r\n",
        "ctrl-z\x1a",
        "àéíóú ñ ü Ç ß",
        "'); drop table t; --",
        "%_ like wildcards",
        "",
        std::string(5000, '\''),
    };
    if (fourByte)
        values.push_back("emoji 😀 and 𝄞");

    std::string insert = "insert into t values ";
    for (std::size_t i = 0; i < values.size(); ++i) {
        insert += (i ? ", (" : "(") + std::to_string(i) + ", '";
        c.appendEscaped(insert, values[i]);
        insert += "')";
    }
    ASSERT_EQ(c.runStatement(insert), values.size());
    EXPECT_EQ(c.escape(values[0]), c.escape("O'Brien"));

    Result r = c.runQuery("select v from t order by id");
    for (const std::string &expected : values) {
        SCOPED_TRACE(expected.substr(0, 40));
        ASSERT_TRUE(r.fetch());
        EXPECT_EQ(std::string(r.value(0), r.length(0)), expected);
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
    std::string out = "head:";
    c.appendEscaped(out, "a'b");
    c.appendEscaped(out, "");
    c.appendEscaped(out, "ñ\\");
    EXPECT_EQ(out, "head:a\\'b\xc3\xb1\\\\");
}

} // namespace
