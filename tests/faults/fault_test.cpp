// The copy under faults, on servers of its own: a site server or session
// lost in the middle of a copy, a school server gone after the students were
// read, a site that stops accepting inserts, a value that does not fit. Each
// test ends with the exact content of the site table and an unchanged school
// table.
#include "db/text.h"
#include "faultrig.h"
#include "packets.h"
#include "ports.h"
#include "sync/run/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace korvaden;

namespace {

// Site users that exist before the copy and belong to someone else: the copy
// must leave them as they are and write nothing for their ids.
const std::vector<std::string> otherUsers = {
    "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_nicename, user_email, "
    "user_registered, display_name) VALUES (5, 'admin', 'admin', 'webmaster@example.org', "
    "'2020-01-02 03:04:05', 'Site admin'), (1500, 'editor', 'ed', 'ed@example.org', "
    "'2021-02-03 04:05:06', 'Editor')",
};

std::ptrdiff_t insertsIn(const std::vector<std::string> &queries)
{
    return std::ranges::count_if(
        queries, [](const std::string &q) { return text::startsWith(q, sitePrefixed("insert into SBLbUAz9_users")); });
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// The checksum of one table, "" when `checksums` did not list it.
std::string checksumOf(TestServer &server, const std::string &database, const std::string &table)
{
    const std::map<std::string, std::string> all = checksums(server, database);
    const auto it = all.find(table);
    return it == all.end() ? std::string() : it->second;
}

struct LostCase {
    const char *name;
    // Breaks the program's site session (its id given) from the watcher's thread.
    std::function<void(unsigned long siteThread, Connection &admin)> breakIt;
    bool serverDown;   // the site server must be started again afterwards
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class LostSite : public testing::TestWithParam<LostCase> {};

// Records the ids a copy told as added.
struct AddedIds : CopyObserver {
    std::vector<int> ids;
    void added(const SiteUser &user) override { ids.push_back(user.id); }
};

const SiteRole kSubscriber{"subscriber", 0, "a:1:{s:10:\"subscriber\";b:1;}"};

// With a role: every user the copy wrote has exactly its four meta rows, one
// of them this program's marker, and no meta row is without its user
// (nothing half written: no marker without its user, no user without it).
testing::AssertionResult wholeStudents(TestServer &site, const Rows &existing)
{
    const std::string users = site.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users");
    const std::string metaUsers = site.scalar("SELECT COUNT(DISTINCT user_id) FROM wp_8vnal.SBLbUAz9_usermeta");
    const std::string metaRows = site.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta");
    const std::string orphans = site.scalar(
        "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta m LEFT JOIN wp_8vnal.SBLbUAz9_users u ON u.ID = "
        "m.user_id WHERE u.ID IS NULL");
    const std::string markers = site.scalar(
        "SELECT COUNT(DISTINCT user_id) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = '_korvaden_role'");
    const long long copied = std::stoll(users) - std::ssize(existing);
    if (std::stoll(metaUsers) == copied && std::stoll(metaRows) == 4 * copied && std::stoll(markers) == copied
        && orphans == "0")
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << copied << " users copied, meta rows for " << metaUsers << " users, "
                                       << metaRows << " meta rows, " << markers << " markers, " << orphans
                                       << " without their user";
}

// The site lost in the middle of a copy of a few thousand students, in
// chunks, with and without a role: one error with the lost-connection text;
// what was committed stays: every student before the one the copy stands
// on, and perhaps the chunk whose COMMIT was answered into the void, never
// half a student; every student told as added is there. The next press
// once the site is back opens the site connection again and completes the
// copy without writing anyone twice.
TEST_P(LostSite, MidCopyLosesNothingAndWritesNoOneTwice)
{
    const LostCase &c = GetParam();
    for (const bool withRole : {false, true}) {
        SCOPED_TRACE(withRole ? "with a role" : "without a role");
        const std::vector<Student> students = manyStudents(3000);
        std::vector<std::string> setup = otherUsers;
        if (withRole)
            setup.push_back(siteUserMetaTable());
        makeTables(students, setup);
        TestServer &site = siteServer();
        TestServer &school = schoolServer();
        const Rows existing = siteTable(site);
        const std::string schoolBefore = checksumOf(school, "tallavent", "tallavent.alumnos");

        Program program;
        AddedIds told;
        program.options.observer = &told;
        if (withRole)
            program.options.role = &kSubscriber;
        const unsigned long siteThread = program.siteThread();
        {
            Watcher watcher(site, 1000, [&](Connection &admin) { c.breakIt(siteThread, admin); });
            const DatabaseError e = program.pressFails();
            watcher.stop();
            ASSERT_TRUE(watcher.fired()) << "the copy ended before the site was lost";
            EXPECT_EQ(watcher.failure(), std::string());
            EXPECT_TRUE(text::startsWith(e.message(), "SQL Error: ")) << e.message();
            EXPECT_TRUE(isLostConnection(e) || (e.code() == 1927 && e.message() == "SQL Error: Connection was killed"))
                << e.code() << " " << e.message();
        }
        const int failing = program.currentStudent();
        if (c.serverDown) {
            // While the site is down, a press only says so, and writes nothing.
            const DatabaseError down = program.pressFails();
            EXPECT_EQ(down.code(), 2002) << down.message();
            EXPECT_EQ(program.currentStudent(), failing);
            site.restartServer();
        }

        // Everyone before the failing student is there, and of the students
        // from it on at most one chunk (32 to add), its COMMIT done but its
        // answer lost.
        const Rows afterLoss = siteTable(site);
        int through = failing;
        while (through < failing + 64 && !sameTable(afterLoss, expectedTable(students, existing, through)))
            ++through;
        EXPECT_TRUE(sameTable(afterLoss, expectedTable(students, existing, through)))
            << "failing student " << failing << ": "
            << sameTable(afterLoss, expectedTable(students, existing, failing)).message();
        RecordProperty(withRole ? "in_doubt_committed_with_role" : "in_doubt_committed",
                       through > failing ? "yes" : "no");
        ASSERT_FALSE(told.ids.empty());
        EXPECT_LT(told.ids.back(), failing);
        for (const int id : told.ids)
            EXPECT_LT(id, through);
        if (withRole) {
            EXPECT_TRUE(wholeStudents(site, existing));
        }

        // The next press of the same program: a new site session, the same
        // statements as at start-up, then the copy from the failing student on.
        const std::int64_t mark = site.mark();
        EXPECT_NO_THROW(program.press());
        const Rows expected = expectedTable(students, existing);
        EXPECT_TRUE(sameTable(siteTable(site), expected));
        // Inserts only for those still missing: nobody is inserted twice.
        EXPECT_EQ(insertsIn(site.queriesSince(mark)), std::ssize(expected) - std::ssize(afterLoss));
        EXPECT_EQ(checksumOf(school, "tallavent", "tallavent.alumnos"), schoolBefore);
        if (withRole) {
            EXPECT_TRUE(wholeStudents(site, existing));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostSite,
    testing::Values(LostCase{"ServerKilled", [](unsigned long, Connection &) { killHard(siteServer()); }, true},
                    LostCase{"SessionKilled",
                             [](unsigned long siteThread, Connection &admin) {
                                 admin.runStatement("KILL CONNECTION " + std::to_string(siteThread));
                             },
                             false}),
    [](const testing::TestParamInfo<LostCase> &p) { return p.param.name; });

#if !defined(_WIN32)
// The program killed (SIGKILL) in the middle of a copy with a role: the
// server rolls back what was not committed, so the site holds whole
// students only (every user with its four meta rows, no meta row without
// its user), a run of the students from the first on; every student the
// log tells as added is there. The next run completes the copy, writing
// each missing student once.
TEST(Faults, ProgramKilledMidChunkLeavesWholeStudentsAndTheNextRunCompletes)
{
    const std::vector<Student> students = manyStudents(3000);
    std::vector<std::string> setup = otherUsers;
    setup.push_back(siteUserMetaTable());
    makeTables(students, setup);
    TestServer &site = siteServer();
    const Rows existing = siteTable(site);
    TempDir dir;
    const std::string logFile = dir.filePath("korvaden.log");

    const pid_t child = fork();
    if (child == 0) {
        // The program: nothing of the test's own (no assertion) runs here.
        try {
            Program program;
            program.options.role = &kSubscriber;
            RunLog log(logFile);
            loggedCopy(log, *program.qalumnos, *program.qesta, *program.qinsertar, program.options);
        } catch (...) {
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    bool killed = false;
    {
        Connection admin(site.rootSettings("wp_8vnal"));
        admin.open();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            Result r = admin.runQuery(sitePrefixed("SELECT COUNT(*) FROM SBLbUAz9_users"));
            r.fetch();
            if (std::stoi(std::string(r.value(0), r.length(0))) >= 1000) {
                killed = ::kill(child, SIGKILL) == 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(killed && WIFSIGNALED(status)) << "the copy was over before the program could be killed";
    // The server notices the closed session and rolls back its transaction.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (site.scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'wp_fqnbx'") != "0"
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const Rows afterKill = siteTable(site);
    int through = 1;
    while (through <= 3001 && !sameTable(afterKill, expectedTable(students, existing, through)))
        ++through;
    EXPECT_TRUE(sameTable(afterKill, expectedTable(students, existing, through)));
    EXPECT_TRUE(wholeStudents(site, existing));
    std::vector<long long> logged;
    const std::string log = readFile(logFile).value_or("");
    for (std::size_t at = log.find("] added "); at != std::string::npos; at = log.find("] added ", at + 1))
        logged.push_back(std::atoll(log.c_str() + at + 8));
    ASSERT_FALSE(logged.empty()) << log;
    for (const long long id : logged)
        EXPECT_LT(id, through);

    const std::int64_t mark = site.mark();
    Program again;
    again.options.role = &kSubscriber;
    EXPECT_NO_THROW(again.press());
    const Rows expected = expectedTable(students, existing);
    EXPECT_TRUE(sameTable(siteTable(site), expected));
    EXPECT_EQ(insertsIn(site.queriesSince(mark)), std::ssize(expected) - std::ssize(afterKill));
    EXPECT_TRUE(wholeStudents(site, existing));
}
#endif

// Sets a global variable of a server for the length of a test and puts the
// value it had back at the end, also when the test fails.
class GlobalVariable {
public:
    GlobalVariable(TestServer &server, std::string name, const std::string &value)
        : m_server(server), m_name(std::move(name)), m_previous(server.scalar("SELECT @@GLOBAL." + m_name))
    {
        m_server.exec("SET GLOBAL " + m_name + " = " + value);
    }
    ~GlobalVariable()
    {
        try {
            m_server.exec("SET GLOBAL " + m_name + " = " + m_previous);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "cannot set " << m_name << " back to " << m_previous << ": " << e.what();
        }
    }
    GlobalVariable(const GlobalVariable &) = delete;
    GlobalVariable &operator=(const GlobalVariable &) = delete;

private:
    TestServer &m_server;
    std::string m_name;
    std::string m_previous;
};

bool isLookup(const std::string &query)
{
    return text::startsWith(query, sitePrefixed("select * from SBLbUAz9_users where id="));
}

// What a site session sent before its first lookup: its Connect and the
// statements that set it up, as "command argument".
std::vector<std::string> sessionStart(const std::vector<TestServer::LogEntry> &entries)
{
    std::vector<std::string> out;
    for (const TestServer::LogEntry &e : entries) {
        if (e.command == "Query" && isLookup(e.argument))
            break;
        out.push_back(e.command + " " + e.argument);
    }
    return out;
}

struct BetweenCase {
    const char *name;
    const char *waitTimeout;   // the site's wait_timeout while the test runs; nullptr: unchanged
    // Makes the program's site session (its id given) go away between presses.
    std::function<void(TestServer &site, unsigned long siteThread)> loseIt;
};

void PrintTo(const BetweenCase &c, std::ostream *os) { *os << c.name; }

class SiteLostBetweenPresses : public testing::TestWithParam<BetweenCase> {};

// The site session goes away while the program waits for the operator, in
// the middle of a copy that an error stopped: the next press meets the loss
// and says so, writing nothing; the press after it opens the site
// connection again, as at start-up, and looks again from the first
// student (the new session may be on another server), writing each
// student once.
TEST_P(SiteLostBetweenPresses, NextPressReportsItAndThePressAfterResumes)
{
    const BetweenCase &c = GetParam();
    constexpr int refused = 40;
    const std::vector<Student> students = manyStudents(60);
    std::vector<std::string> setup = otherUsers;
    setup.push_back("CREATE TRIGGER wp_8vnal.refuse_one BEFORE INSERT ON wp_8vnal.SBLbUAz9_users "
                    "FOR EACH ROW IF NEW.ID = " + std::to_string(refused) + " THEN SIGNAL SQLSTATE '45000' "
                    "SET MESSAGE_TEXT = 'refused here'; END IF");
    makeTables(students, setup);
    TestServer &site = siteServer();
    const Rows existing = siteTable(site);
    std::optional<GlobalVariable> idleLimit;
    if (c.waitTimeout)
        idleLimit.emplace(site, "wait_timeout", c.waitTimeout);

    const std::int64_t startMark = site.mark();
    Program program;
    const unsigned long firstSession = program.siteThread();
    const std::vector<std::string> started = sessionStart(site.entriesSince(startMark));
    ASSERT_FALSE(started.empty());
    EXPECT_TRUE(text::startsWith(started.front(), "Connect wp_fqnbx@")) << started.front();

    // A first press, stopped partway by the site.
    const DatabaseError refusal = program.pressFails();
    EXPECT_EQ(refusal.code(), 1644);
    EXPECT_EQ(refusal.message(), "SQL Error: refused here");
    ASSERT_EQ(program.currentStudent(), refused);
    site.exec("DROP TRIGGER wp_8vnal.refuse_one");
    const Rows stopped = siteTable(site);
    ASSERT_TRUE(sameTable(stopped, expectedTable(students, existing, refused)));

    c.loseIt(site, firstSession);

    std::int64_t mark = site.mark();
    const DatabaseError lost = program.pressFails();
    EXPECT_TRUE(isLostConnection(lost)) << lost.code() << " " << lost.message();
    EXPECT_TRUE(program.dbkorvaden->isLost());
    EXPECT_EQ(program.currentStudent(), refused);
    EXPECT_EQ(insertsIn(site.queriesSince(mark)), 0) << site.rawLogSince(mark);
    EXPECT_TRUE(sameTable(siteTable(site), stopped));

    mark = site.mark();
    EXPECT_NO_THROW(program.press());
    EXPECT_FALSE(program.dbkorvaden->isLost());
    const Rows expected = expectedTable(students, existing);
    EXPECT_TRUE(sameTable(siteTable(site), expected));
    // One new session: set up as at start-up, then the lookups from the
    // first student on (a new session may be on another server, which
    // lacks what the lost one committed), and an insert for each student
    // still missing.
    const std::vector<TestServer::LogEntry> entries = site.entriesSince(mark);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().command, "Connect") << site.rawLogSince(mark);
    EXPECT_TRUE(std::ranges::all_of(entries, [&](const TestServer::LogEntry &e) {
        return e.thread == entries.front().thread;
    })) << site.rawLogSince(mark);
    EXPECT_EQ(sessionStart(entries), started);
    const std::vector<std::string> sent = site.queriesSince(mark);
    const auto firstLookup = std::ranges::find_if(sent, isLookup);
    ASSERT_NE(firstLookup, sent.end());
    EXPECT_EQ(*firstLookup, sitePrefixed("select * from SBLbUAz9_users where id=") + std::to_string(students.front().id));
    EXPECT_EQ(insertsIn(sent), std::ssize(expected) - std::ssize(stopped));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SiteLostBetweenPresses,
    testing::Values(
        // The server closes a session idle for longer than wait_timeout.
        BetweenCase{"IdleSessionClosedByTheServer", "2",
                    [](TestServer &site, unsigned long siteThread) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                        while (site.scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE id = "
                                           + std::to_string(siteThread)) != "0") {
                            if (std::chrono::steady_clock::now() > until) {
                                ADD_FAILURE() << "the server did not close the idle session";
                                return;
                            }
                            std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        }
                    }},
        BetweenCase{"ServerRestarted", nullptr,
                    [](TestServer &site, unsigned long) { site.restartServer(); }}),
    [](const testing::TestParamInfo<BetweenCase> &p) { return p.param.name; });

#if !defined(_WIN32)
// A packet that inserts a site user: a COM_QUERY that starts a command.
bool insertsSiteUser(const WirePacket &packet)
{
    return text::startsWith(packet.query(), sitePrefixed("insert into SBLbUAz9_users"));
}

// Stands between the program and the site server and passes everything on,
// except the server's answer to one statement (its text containing
// `marker`; one insert, or a COMMIT): that answer is awaited (so the
// statement did happen) and then, instead of passing it on, the proxy drops
// both connections. To the program the connection is lost in the middle of
// a statement that did happen.
class AnswerDroppingProxy {
public:
    AnswerDroppingProxy(const TestServer &site, std::string marker) : m_marker(std::move(marker))
    {
        const Listening listening = listenOnLoopback(1);
        if (listening.socket == kNoSocket)
            throw std::runtime_error("the proxy cannot listen");
        m_listener = listening.socket;
        port = listening.port;
        m_thread = std::thread([this, sitePort = site.port] { run(sitePort); });
    }
    ~AnswerDroppingProxy()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port = 0;
    std::atomic<bool> dropped{false};

private:
    void run(std::uint16_t sitePort)
    {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        if (const int server = connectToLoopback(sitePort); server != kNoSocket) {
            relay(client, server);
            closeSocket(server);
        }
        closeSocket(client);
    }

    void relay(int client, int server)
    {
        std::string fromClient;
        bool dropAnswer = false;
        char buffer[65536];
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 10000) <= 0)
                return;
            if (fds[0].revents) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                fromClient.append(buffer, static_cast<std::size_t>(n));
                while (const std::optional<WirePacket> packet = wholePacket(fromClient)) {
                    if ((insertsSiteUser(*packet) || packet->payload == std::string_view("\x03" "COMMIT"))
                        && contains(packet->payload, m_marker))
                        dropAnswer = true;
                    if (::write(server, fromClient.data(), packet->size) != static_cast<ssize_t>(packet->size))
                        return;
                    fromClient.erase(0, packet->size);
                }
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(server, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                if (dropAnswer) {
                    dropped = true;
                    return;
                }
                if (::write(client, buffer, static_cast<std::size_t>(n)) != n)
                    return;
            }
        }
    }

    std::string m_marker;
    int m_listener = -1;
    std::thread m_thread;
};

// The worst moment to lose the site: one at a time, an insert committed
// and its answer lost. The error is the lost connection; the program
// started again finds that student by the lookup and does not insert it a
// second time.
TEST(Faults, InsertCommittedButItsAnswerLostIsNotRepeated)
{
    const std::vector<Student> students = manyStudents(10);
    makeTables(students);
    TestServer &site = siteServer();
    {
        AnswerDroppingProxy proxy(site, "values (6,");
        ConnectionSettings viaProxy = site.dbkorvaden();
        viaProxy.port = proxy.port;
        Program program(schoolServer().dbplova(), viaProxy);
        program.options.transactions = false;
        const DatabaseError e = program.pressFails();
        EXPECT_TRUE(proxy.dropped);
        EXPECT_TRUE(isLostConnection(e)) << e.code() << " " << e.message();
        EXPECT_EQ(program.currentStudent(), 6);
    }
    // Student 6 is in: the server committed it before the answer was lost.
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, {}, 7)));

    const std::int64_t mark = site.mark();
    Program again;
    EXPECT_NO_THROW(again.press());
    const std::vector<std::string> sent = site.queriesSince(mark);
    EXPECT_NE(std::ranges::find(sent, sitePrefixed("select * from SBLbUAz9_users where id=6")), sent.end());
    for (const std::string &q : sent)
        EXPECT_FALSE(text::startsWith(q, "insert") && contains(q, "values (6,")) << q;
    EXPECT_EQ(insertsIn(sent), 4);
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, {})));
}

// The same in transactions: a chunk's COMMIT done, its answer lost. The
// copy stands on the chunk's first student and told none of them as added;
// the next run finds them all by their lookups and inserts none again.
TEST(Faults, CommitDoneButItsAnswerLostIsNotRepeated)
{
    const std::vector<Student> students = manyStudents(10);
    makeTables(students);
    TestServer &site = siteServer();
    {
        AnswerDroppingProxy proxy(site, "COMMIT");
        ConnectionSettings viaProxy = site.dbkorvaden();
        viaProxy.port = proxy.port;
        Program program(schoolServer().dbplova(), viaProxy);
        AddedIds told;
        program.options.observer = &told;
        const DatabaseError e = program.pressFails();
        EXPECT_TRUE(proxy.dropped);
        EXPECT_TRUE(isLostConnection(e)) << e.code() << " " << e.message();
        EXPECT_EQ(program.currentStudent(), 1);
        EXPECT_TRUE(told.ids.empty());
    }
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, {})));

    const std::int64_t mark = site.mark();
    Program again;
    EXPECT_NO_THROW(again.press());
    EXPECT_EQ(insertsIn(site.queriesSince(mark)), 0);
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, {})));
}

// Stands between the program and the site server and passes everything on
// until `inserts` inserts have gone to the server; right after that one the
// link goes silent: both sockets of that connection stay open, and nothing
// more passes in either direction (not even the insert's answer). After
// resume(), new connections pass normally. A silent link is dropped after
// 30 s, so that a program without a time limit fails the test instead of
// hanging it.
class SilencingProxy {
public:
    SilencingProxy(const TestServer &site, int inserts) : m_sitePort(site.port), m_inserts(inserts)
    {
        const Listening listening = listenOnLoopback(4);
        if (listening.socket == kNoSocket)
            throw std::runtime_error("the proxy cannot listen");
        m_listener = listening.socket;
        port = listening.port;
        m_acceptor = std::thread([this] { acceptAll(); });
    }
    ~SilencingProxy()
    {
        m_stop = true;
        m_acceptor.join();
        for (std::thread &t : m_relays)
            t.join();
        ::close(m_listener);
    }
    SilencingProxy(const SilencingProxy &) = delete;
    SilencingProxy &operator=(const SilencingProxy &) = delete;

    void resume() { m_resumed = true; }
    bool silenced() const { return m_silenced; }
    int connections() const { return m_connections; }

    std::uint16_t port = 0;

private:
    void acceptAll()
    {
        while (!m_stop) {
            pollfd fd{m_listener, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            ++m_connections;
            const bool mayGoSilent = !m_resumed;
            m_relays.emplace_back([this, client, mayGoSilent] { relay(client, mayGoSilent); });
        }
    }

    void relay(int client, bool mayGoSilent)
    {
        if (const int server = connectToLoopback(m_sitePort); server != kNoSocket) {
            pass(client, server, mayGoSilent);
            closeSocket(server);
        }
        closeSocket(client);
    }

    void pass(int client, int server, bool mayGoSilent)
    {
        std::string fromClient;
        char buffer[65536];
        std::optional<std::chrono::steady_clock::time_point> silentSince;
        while (!m_stop) {
            if (m_silenced && mayGoSilent) {
                // Silent, sockets open.
                const auto now = std::chrono::steady_clock::now();
                if (!silentSince)
                    silentSince = now;
                if (now - *silentSince > std::chrono::seconds(30))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                fromClient.append(buffer, static_cast<std::size_t>(n));
                while (!(m_silenced && mayGoSilent)) {
                    const std::optional<WirePacket> packet = wholePacket(fromClient);
                    if (!packet)
                        break;
                    const bool insert = insertsSiteUser(*packet);
                    if (::write(server, fromClient.data(), packet->size) != static_cast<ssize_t>(packet->size))
                        return;
                    fromClient.erase(0, packet->size);
                    if (insert && mayGoSilent && ++m_passed == m_inserts)
                        m_silenced = true;
                }
                continue;
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(server, buffer, sizeof buffer);
                if (n <= 0 || ::write(client, buffer, static_cast<std::size_t>(n)) != n)
                    return;
            }
        }
    }

    std::uint16_t m_sitePort;
    int m_inserts;
    std::atomic<int> m_passed{0};
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_resumed{false};
    std::atomic<bool> m_silenced{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_relays;   // the acceptor's alone until it is joined
};

// The link to the site stops carrying anything in the middle of a copy,
// without closing: with ReadTimeout=3 the press ends with the lost
// connection within a few seconds instead of hanging. One at a time, the
// insert whose answer never came was committed; in transactions, nothing of
// the chunk was (its COMMIT never went). Once the link carries again, the
// next press opens a new connection, looks again from the first student,
// finds what is there and writes the rest.
TEST(Faults, SilentSiteLinkEndsThePressAfterTheReadTimeoutAndTheNextPressResumes)
{
    for (const bool transactions : {false, true}) {
    SCOPED_TRACE(transactions ? "in transactions" : "one at a time");
    constexpr int passing = 20;
    const std::vector<Student> students = manyStudents(60);
    makeTables(students);
    TestServer &site = siteServer();
    SilencingProxy proxy(site, passing);
    ConnectionSettings viaProxy = site.dbkorvaden();
    viaProxy.port = proxy.port;
    viaProxy.readTimeout = 3;
    Program program(schoolServer().dbplova(), viaProxy);
    program.options.transactions = transactions;
    // Through the run as the program runs it, holding the site's lock: the
    // session lost behind the silent link still holds it (and, in
    // transactions, the chunk's row locks), and the next press ends that
    // session, which the server names as the lock's holder, before it
    // writes.
    TempDir dir;
    RunLog log(dir.filePath("korvaden.log"));
    const auto press = [&] {
        loggedCopy(log, *program.qalumnos, *program.qesta, *program.qinsertar, program.options);
    };
    // The student the next press starts with.
    const int resume = transactions ? 1 : passing;

    const auto start = std::chrono::steady_clock::now();
    DatabaseError e("no error");
    try {
        press();
        ADD_FAILURE() << "the press over the silent link went through";
    } catch (const DatabaseError &error) {
        e = error;
    }
    const double seconds = secondsSince(start);
    std::cout << "[ measured ] the press over the silent link ended after " << seconds << " s\n";
    RecordProperty("silent_link_press_seconds", std::to_string(seconds));
    EXPECT_TRUE(proxy.silenced());
    EXPECT_EQ(e.code(), 2013) << e.message();
    EXPECT_TRUE(isLostConnection(e)) << e.code() << " " << e.message();
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 15.0);
    EXPECT_TRUE(program.dbkorvaden->isLost());
    // One at a time, students 1..20 went in, the last one's answer lost on
    // the way; in transactions, none.
    ASSERT_EQ(program.currentStudent(), resume);
    const Rows afterLoss = siteTable(site);
    EXPECT_TRUE(sameTable(afterLoss, expectedTable(students, {}, transactions ? 1 : passing + 1)));

    proxy.resume();
    const std::int64_t mark = site.mark();
    EXPECT_NO_THROW(press());
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_NE(readFile(log.file()).value_or("").find("ended this copy's own session"), std::string::npos)
        << readFile(log.file()).value_or("");
    const std::vector<std::string> sent = site.queriesSince(mark);
    const auto firstLookup = std::ranges::find_if(sent, isLookup);
    ASSERT_NE(firstLookup, sent.end());
    EXPECT_EQ(*firstLookup, sitePrefixed("select * from SBLbUAz9_users where id=1"));
    if (!transactions) {
        for (const std::string &q : sent)
            EXPECT_FALSE(text::startsWith(q, "insert") && contains(q, "values (" + std::to_string(passing) + ","))
                << q;
    }
    const Rows expected = expectedTable(students, {});
    EXPECT_EQ(insertsIn(sent), std::ssize(expected) - std::ssize(afterLoss));
    EXPECT_TRUE(sameTable(siteTable(site), expected));
    }
}
#endif

// The students are read whole before the first lookup: the school server may
// go away afterwards and the copy still completes; a later press sends
// nothing to either server and reports nothing.
TEST(Faults, SchoolServerGoneAfterTheStudentsWereReadDoesNotStopTheCopy)
{
    const std::vector<Student> students = manyStudents(2000);
    makeTables(students, otherUsers);
    TestServer &site = siteServer();
    TestServer &school = schoolServer();
    const Rows existing = siteTable(site);

    Program program;
    std::atomic<int> countAfterKill{0};
    Watcher watcher(site, 200, [&](Connection &admin) {
        killHard(school);
        Result r = admin.runQuery(sitePrefixed("SELECT COUNT(*) FROM SBLbUAz9_users"));
        r.fetch();
        countAfterKill = std::stoi(std::string(r.value(0), r.length(0)));
    });
    EXPECT_NO_THROW(program.press());
    watcher.stop();
    ASSERT_TRUE(watcher.fired());
    EXPECT_EQ(watcher.failure(), std::string());
    const Rows expected = expectedTable(students, existing);
    ASSERT_LT(countAfterKill.load(), std::ssize(expected)) << "the copy was over before the school server went";

    const std::int64_t mark = site.mark();
    EXPECT_NO_THROW(program.press());
    EXPECT_EQ(site.queriesSince(mark), std::vector<std::string>());
    EXPECT_TRUE(sameTable(siteTable(site), expected));
    school.restartServer();
}

#if !defined(_WIN32)
// Stands between the program and a server and passes everything on, except
// that the answer to the first statement whose text holds `marker` is cut
// off after `keep` bytes, both connections then closed: the link lost in
// the middle of a result. Later connections pass whole.
class ResultCuttingProxy {
public:
    ResultCuttingProxy(std::uint16_t serverPort, std::string marker, std::size_t keep)
        : m_marker(std::move(marker)), m_keep(keep)
    {
        const Listening listening = listenOnLoopback(4);
        if (listening.socket == kNoSocket)
            throw std::runtime_error("the proxy cannot listen");
        m_listener = listening.socket;
        port = listening.port;
        m_thread = std::thread([this, serverPort] {
            for (;;) {
                const int client = ::accept(m_listener, nullptr, nullptr);
                if (client < 0)
                    return;
                if (const int server = connectToLoopback(serverPort); server != kNoSocket) {
                    relay(client, server);
                    closeSocket(server);
                }
                closeSocket(client);
            }
        });
    }
    ~ResultCuttingProxy()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port = 0;
    std::atomic<bool> cut{false};

private:
    void relay(int client, int server)
    {
        std::string fromClient;
        bool cutting = false;
        std::size_t passed = 0;
        char buffer[65536];
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 10000) <= 0)
                return;
            if (fds[0].revents) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                fromClient.append(buffer, static_cast<std::size_t>(n));
                while (const std::optional<WirePacket> packet = wholePacket(fromClient)) {
                    if (!cut && contains(packet->query(), m_marker))
                        cutting = true;
                    if (::write(server, fromClient.data(), packet->size) != static_cast<ssize_t>(packet->size))
                        return;
                    fromClient.erase(0, packet->size);
                }
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(server, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                std::size_t pass = static_cast<std::size_t>(n);
                if (cutting)
                    pass = std::min(pass, m_keep - passed);
                if (pass > 0 && ::write(client, buffer, pass) != static_cast<ssize_t>(pass))
                    return;
                passed += cutting ? pass : 0;
                if (cutting && passed >= m_keep) {
                    cut = true;
                    return;
                }
            }
        }
    }

    std::string m_marker;
    std::size_t m_keep;
    int m_listener = -1;
    std::thread m_thread;
};

// The school's link lost while the students' result comes in: the press
// reports the lost connection, naming the school's section (not a result
// that never was), nothing is written, and the next press opens the
// connection again and copies everyone.
TEST(Faults, SchoolLinkLostInTheMiddleOfTheStudentsIsALostConnection)
{
    const std::vector<Student> students = manyStudents(3000);
    makeTables(students);
    TestServer &site = siteServer();
    ResultCuttingProxy proxy(schoolServer().port, "from alumnos", 20000);
    ConnectionSettings viaProxy = schoolServer().dbplova();
    viaProxy.port = proxy.port;
    Program program(viaProxy, site.dbkorvaden());
    const DatabaseError e = program.pressFails();
    EXPECT_TRUE(proxy.cut);
    EXPECT_EQ(e.code(), 2013);   // CR_SERVER_LOST
    EXPECT_EQ(e.message(), "SQL Error: Lost connection to server during query (the connection of section "
                           "[dbplova], in the middle of a result)");
    EXPECT_TRUE(siteTable(site).empty());

    EXPECT_NO_THROW(program.press());
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, {})));
}
#endif

struct RefusalCase {
    const char *name;
    std::vector<std::string> setup;     // as root on the site, before the copy
    std::string breakIt;                // as root, in the middle of the copy
    std::string mend;                   // as root, after the error
    std::vector<std::string> restore;   // as root, at the end, whatever happened
    int code;
    std::string message;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class SiteRefuses : public testing::TestWithParam<RefusalCase> {};

// The site stops taking inserts in the middle of a copy: one error with the
// server's text; once mended, the next press of the same program resumes
// with the student that failed.
TEST_P(SiteRefuses, MidCopyThenResumesWithTheFailingStudent)
{
    const RefusalCase &c = GetParam();
    const std::vector<Student> students = manyStudents(1500);
    TestServer &site = siteServer();
    std::vector<std::string> setup = otherUsers;
    setup.insert(setup.end(), c.setup.begin(), c.setup.end());
    makeTables(students, setup);
    struct Restore {
        const std::vector<std::string> &statements;
        ~Restore() { siteServer().execAll(statements); }
    } restore{c.restore};
    const Rows existing = siteTable(site);

    Program program;
    Watcher watcher(site, 300, [&](Connection &admin) { admin.runStatement(sitePrefixed(c.breakIt)); });
    const DatabaseError e = program.pressFails();
    watcher.stop();
    ASSERT_TRUE(watcher.fired());
    EXPECT_EQ(watcher.failure(), std::string());
    EXPECT_EQ(e.message(), sitePrefixed(c.message));
    EXPECT_EQ(e.code(), c.code);
    const int failing = program.currentStudent();
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, existing, failing)));

    site.exec(c.mend);
    const std::int64_t mark = site.mark();
    EXPECT_NO_THROW(program.press());
    const std::vector<std::string> sent = site.queriesSince(mark);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], sitePrefixed("select * from SBLbUAz9_users where id=") + std::to_string(failing));
    const auto firstInsert = std::ranges::find_if(
        sent, [](const std::string &q) { return text::startsWith(q, sitePrefixed("insert into SBLbUAz9_users")); });
    ASSERT_NE(firstInsert, sent.end());
    EXPECT_TRUE(contains(*firstInsert, "values (" + std::to_string(failing) + ",")) << *firstInsert;
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, existing)));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SiteRefuses,
    testing::Values(
        RefusalCase{"ReadOnly",
                    {},
                    "SET GLOBAL read_only = 1",
                    "SET GLOBAL read_only = 0",
                    {"SET GLOBAL read_only = 0"},
                    1290,
                    "SQL Error: The MariaDB server is running with the --read-only option so it "
                    "cannot execute this statement"},
        // A right on the database is read by a session when it selects the
        // database; one on the table is checked at every statement. Moving
        // the insert right onto the table makes its loss felt mid-copy.
        RefusalCase{"InsertRevoked",
                    {"REVOKE INSERT ON wp_8vnal.* FROM 'wp_fqnbx'@'%'",
                     "GRANT INSERT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'"},
                    "REVOKE INSERT ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'",
                    "GRANT INSERT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
                    {"REVOKE ALL PRIVILEGES ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'",
                     "GRANT SELECT, INSERT ON wp_8vnal.* TO 'wp_fqnbx'@'%'"},
                    1142,
                    "SQL Error: INSERT command denied to user 'wp_fqnbx'@'127.0.0.1' for table "
                    "`wp_8vnal`.`SBLbUAz9_users`"},
        // The lookups run ahead of the student being decided: the first one
        // refused belongs to a student after it, whose turn must still come
        // before the copy stops, with every student before it decided.
        RefusalCase{"SelectRevoked",
                    {"REVOKE SELECT ON wp_8vnal.* FROM 'wp_fqnbx'@'%'",
                     "GRANT SELECT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'"},
                    "REVOKE SELECT ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'",
                    "GRANT SELECT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
                    {"REVOKE ALL PRIVILEGES ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'",
                     "GRANT SELECT, INSERT ON wp_8vnal.* TO 'wp_fqnbx'@'%'"},
                    1142,
                    "SQL Error: SELECT command denied to user 'wp_fqnbx'@'127.0.0.1' for table "
                    "`wp_8vnal`.`SBLbUAz9_users`"}),
    [](const testing::TestParamInfo<RefusalCase> &p) { return p.param.name; });

// A full name longer than the site's user_nicename (50 characters) in strict
// mode: one error with the server's text, no part of that student written,
// the same error on the next press; once the school's data is fixed, a new
// run of the program copies that student and the rest.
TEST(Faults, FullNameTooLongForTheSiteIsRefusedWholeAndResumedOnceFixed)
{
    std::string fifty;   // ñ: 50 characters, 100 bytes, still fits
    for (int i = 0; i < 50; ++i)
        fifty += "\u00F1";
    const std::string fiftyOne(51, 'x');
    std::vector<Student> students = manyStudents(6);
    students[1].nombreCompleto = fifty;
    students[3].nombreCompleto = fiftyOne;
    std::vector<Student> fitting = students;
    fitting[3].nombreCompleto = "x";
    makeTables(fitting);
    TestServer &school = schoolServer();
    TestServer &site = siteServer();
    ASSERT_TRUE(contains(site.scalar("SELECT @@GLOBAL.sql_mode"), "STRICT_TRANS_TABLES"));
    // The school may allow longer names than the site does.
    school.exec("ALTER TABLE tallavent.alumnos MODIFY nombre_completo VARCHAR(60)");
    school.exec("UPDATE tallavent.alumnos SET nombre_completo = " + sqlQuote(fiftyOne) + " WHERE id = 4");

    Program program;
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        const DatabaseError e = program.pressFails();
        EXPECT_EQ(e.message(), "SQL Error: Data too long for column 'user_nicename' at row 1");
        EXPECT_EQ(e.code(), 1406);
        EXPECT_EQ(program.currentStudent(), 4);
        EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, {}, 4)));
    }

    students[3].nombreCompleto = fiftyOne.substr(0, 50);
    school.exec("UPDATE tallavent.alumnos SET nombre_completo = " + sqlQuote(*students[3].nombreCompleto)
                + " WHERE id = 4");
    Program again;
    EXPECT_NO_THROW(again.press());
    EXPECT_TRUE(sameTable(siteTable(site), expectedTable(students, {})));
}

} // namespace

#if !defined(_WIN32)
// The site server killed while the leavers' roles are being removed, a few
// thousand of them: every leaver is changed whole (capabilities emptied,
// level 0, the removal recorded) or not at all; once the server is back the
// next run removes exactly the rest, each once, and nothing else changed.
TEST(LeaversFaults, ASiteServerKilledDuringTheRemovalsLeavesEveryUserWholeAndTheNextRunEndsExact)
{
    constexpr int count = 3000;
    constexpr int staying = 10;
    const std::string roles = serializeRoles(wordpressRoles());
    makeTables(manyStudents(count, count + 1),
               {siteUserMetaTable(), siteOptionsTable(), insertRolesOption(roles)});
    TestServer &site = siteServer();
    TestServer &school = schoolServer();
    // Removing needs UPDATE and DELETE on the user meta table; the grant
    // goes with the test (a table grant outlives the table's new copy).
    struct Grant {
        TestServer &site;
        ~Grant()
        {
            ensureRunning(site);
            site.exec("REVOKE UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'");
        }
    } grant{site};
    site.exec("GRANT UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'");
    {
        Program program;
        program.options.role = &kSubscriber;
        program.press();
    }
    school.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id > " + std::to_string(staying));
    const int leavers = count - staying;
    TempDir dir;
    const auto leaverOptions = [&] {
        LeaverOptions options;
        options.action = LeaverSettings::Action::RemoveRole;
        options.limit = static_cast<std::size_t>(count);
        options.role = &kSubscriber;
        options.siteRoles = roles;
        return options;
    };
    const auto removed = [&] {
        return std::stoi(site.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                     "'_korvaden_role_removed'"));
    };
    // Users whose removal record and capabilities disagree: a record
    // exactly where the capabilities are emptied (the subscriber's level is
    // 0 before and after).
    const auto torn = [&] {
        return site.scalar(
            "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u "
            "JOIN wp_8vnal.SBLbUAz9_usermeta c ON c.user_id = u.ID AND c.meta_key = 'SBLbUAz9_capabilities' "
            "LEFT JOIN wp_8vnal.SBLbUAz9_usermeta r ON r.user_id = u.ID AND r.meta_key = '_korvaden_role_removed' "
            "WHERE (r.umeta_id IS NULL) <> (c.meta_value = '" + kSubscriber.capabilities + "') "
            "OR (r.umeta_id IS NOT NULL) <> (c.meta_value = 'a:0:{}')");
    };

    {
        Program program;
        program.options.role = &kSubscriber;
        const LeaverOptions removing = leaverOptions();
        RunLog log(dir.filePath("run.log"));
        std::atomic<bool> done{false};
        std::atomic<bool> fired{false};
        std::thread watcher([&] {
            Connection admin(site.rootSettings());
            admin.open();
            while (!done) {
                Result r = admin.runQuery(sitePrefixed("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                          "'_korvaden_role_removed'"));
                r.fetch();
                if (std::stoi(r.value(0)) >= 64) {
                    killHard(site);
                    fired = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        try {
            loggedCopy(log, *program.qalumnos, *program.qesta, *program.qinsertar, program.options, &removing);
            ADD_FAILURE() << "the removals ended before the site was lost";
        } catch (const DatabaseError &e) {
            EXPECT_TRUE(isLostConnection(e)) << e.code() << " " << e.message();
        }
        done = true;
        watcher.join();
        ASSERT_TRUE(fired);
    }
    ensureRunning(site);
    const int before = removed();
    EXPECT_GE(before, 64);
    EXPECT_LT(before, leavers);   // the server was killed during the removals
    EXPECT_EQ(torn(), "0");

    Program program;
    program.options.role = &kSubscriber;
    const LeaverOptions options = leaverOptions();
    RunLog log(dir.filePath("run.log"));
    const LoggedCopy run = loggedCopy(log, *program.qalumnos, *program.qesta, *program.qinsertar, program.options,
                                      &options);
    ASSERT_TRUE(run.leavers);
    EXPECT_EQ(run.leavers->done(LeaverEntry::Kind::Leaver), static_cast<std::size_t>(leavers - before));
    EXPECT_EQ(removed(), leavers);
    EXPECT_EQ(torn(), "0");
    EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                          "'SBLbUAz9_capabilities' AND meta_value = '" + kSubscriber.capabilities + "'"),
              std::to_string(staying));
    EXPECT_EQ(site.scalar("SELECT COUNT(*) FROM (SELECT user_id FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                          "'_korvaden_role_removed' GROUP BY user_id HAVING COUNT(*) > 1) twice"),
              "0");
}
#endif
