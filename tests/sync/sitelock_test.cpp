// The site lock against the test server: who holds it decides whether the
// copy waits, ends the holder, or gives up; a wait the server cuts short is
// asked again, never taken for a server without named locks.
#include "db/connection.h"
#include "sync/run/runlog.h"
#include "sync/site/sitelock.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace korvaden;

namespace {

using namespace std::chrono_literals;

const std::string kTake = "SELECT GET_LOCK('korvaden:wp_8vnal', 0)";

void setEnv(const char *name, const std::string &value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());   // "" removes it
#else
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
#endif
}

void setWaits(int bound, int idle)
{
    setEnv("KORVADEN_TEST_LOCK_BOUND", std::to_string(bound));
    setEnv("KORVADEN_TEST_LOCK_IDLE", std::to_string(idle));
}

// Back to the program's own waits.
void unsetWaits()
{
    setEnv("KORVADEN_TEST_LOCK_BOUND", "");
    setEnv("KORVADEN_TEST_LOCK_IDLE", "");
}

bool sessionAlive(TestServer &server, unsigned long id)
{
    return server.scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id))
           == "1";
}

struct HolderCase {
    const char *name;
    bool siteUser;      // the holder logs in as the site's user (else as root)
    bool busy;          // the holder is running a statement, not idle
    int idleLimit;      // seconds idle after which a holder is taken for dead
    int bound;          // seconds the copy waits in all
    bool ended;         // the copy ends the holder and takes the lock
};

void PrintTo(const HolderCase &c, std::ostream *os) { *os << c.name; }

class SiteLockHolder : public testing::TestWithParam<HolderCase> {};

// A holder is ended only when it is a session of the site's user idle past
// the limit: no live copy is, while it holds the lock. A busy one, one idle
// for less, or another user's is waited for, and past the bound the copy
// gives up with "another copy".
TEST_P(SiteLockHolder, OnlyADeadCopysSessionIsEnded)
{
    const HolderCase &c = GetParam();
    TestServer &server = TestServer::instance();
    setWaits(c.bound, c.idleLimit);
    Connection holder(c.siteUser ? server.dbkorvaden() : server.rootSettings());
    holder.open();
    const unsigned long holderId = holder.api().thread_id(holder.handle());
    if (c.busy) {
        // Takes the lock and goes on running for longer than the copy waits.
        holder.send("SELECT GET_LOCK('korvaden:wp_8vnal', 0) + SLEEP(" + std::to_string(c.bound + 4) + ")");
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (server.scalar("SELECT IS_FREE_LOCK('korvaden:wp_8vnal')") != "0"
               && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    } else {
        Result taken = holder.runQuery(kTake);
        ASSERT_TRUE(taken.fetch() && taken.value(0) && std::string(taken.value(0)) == "1");
    }
    ASSERT_EQ(server.scalar("SELECT IS_FREE_LOCK('korvaden:wp_8vnal')"), "0");

    TempDir dir;
    RunLog log(dir.filePath("korvaden.log"));
    Connection site(server.dbkorvaden());
    site.open();
    const auto started = std::chrono::steady_clock::now();
    if (c.ended) {
        std::optional<SiteLock> lock;
        ASSERT_NO_THROW(lock.emplace(site, log));
        EXPECT_TRUE(lock->held());
        const double seconds = secondsSince(started);
        EXPECT_GE(seconds, c.idleLimit - 1.0);
        EXPECT_LT(seconds, c.idleLimit + 4.0);
        EXPECT_FALSE(sessionAlive(server, holderId));
        log.close();
        const std::string logged = readFile(log.file()).value_or("");
        EXPECT_NE(logged.find("ended the session " + std::to_string(holderId) + " of an earlier copy, idle for "),
                  std::string::npos)
            << logged;
    } else {
        try {
            SiteLock lock(site, log);
            ADD_FAILURE() << "the lock was taken";
        } catch (const SiteBusyError &e) {
            EXPECT_EQ(e.message(), "Another copy into this site (database wp_8vnal) is still running; nothing "
                                   "was copied after waiting "
                                       + std::to_string(c.bound) + " seconds for it to end");
        }
        EXPECT_GE(secondsSince(started), c.bound - 0.5);
        EXPECT_TRUE(sessionAlive(server, holderId));
        // A busy holder would go on holding the lock after its client closes.
        server.exec("KILL " + std::to_string(holderId));
    }
    unsetWaits();
}

INSTANTIATE_TEST_SUITE_P(Lock, SiteLockHolder,
                         testing::Values(HolderCase{"IdlePastTheLimit", true, false, 2, 20, true},
                                         HolderCase{"IdleLessThanTheLimit", true, false, 30, 3, false},
                                         HolderCase{"Busy", true, true, 1, 3, false},
                                         HolderCase{"AnotherUsers", false, false, 1, 3, false}),
                         [](const testing::TestParamInfo<HolderCase> &p) { return std::string(p.param.name); });

// A lock wait that the server cuts short (max_statement_time here; KILL
// QUERY, a query killer) is no "named locks are not supported": the copy
// asks again within the bound and past it gives up, naming the server's
// error, without going on unlocked.
TEST(Lock, AWaitCutShortByTheServerIsAskedAgainAndPastTheBoundNamesItsError)
{
    TestServer &server = TestServer::instance();
    CopyLockHolder other(server);
    ASSERT_TRUE(other.held());
    setWaits(4, 60);
    GlobalSetting limit(server, "max_statement_time", "1");
    TempDir dir;
    RunLog log(dir.filePath("korvaden.log"));
    Connection site(server.dbkorvaden());
    site.open();
    const std::int64_t mark = server.mark();
    try {
        SiteLock lock(site, log);
        ADD_FAILURE() << "SiteLock went on, held: " << lock.held();
    } catch (const SiteBusyError &e) {
        // MariaDB answers NULL to a GET_LOCK that max_statement_time cuts
        // short (MySQL's max_execution_time answers an error, named the same way).
        EXPECT_EQ(e.message(), "The site server did not give this copy its lock on database wp_8vnal (GET_LOCK "
                               "answered NULL: the wait was cut short); nothing was copied after trying for 4 "
                               "seconds");
    }
    int asks = 0;
    for (const std::string &q : server.queriesSince(mark))
        asks += q.starts_with("SELECT GET_LOCK(");
    EXPECT_GE(asks, 2);
    log.close();
    const std::string logged = readFile(log.file()).value_or("");
    EXPECT_NE(logged.find("the site server did not give the lock (GET_LOCK answered NULL: the wait was cut short); "
                          "asking again"),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("goes on without"), std::string::npos) << logged;
    unsetWaits();
}

// The wait killed by an administrator (KILL QUERY) while another copy holds
// the lock: the copy asks again and takes the lock once the other lets go.
TEST(Lock, AWaitKilledByAnAdministratorIsAskedAgain)
{
    TestServer &server = TestServer::instance();
    auto other = std::make_unique<CopyLockHolder>(server);
    ASSERT_TRUE(other->held());
    setWaits(30, 60);
    TempDir dir;
    RunLog log(dir.filePath("korvaden.log"));
    Connection site(server.dbkorvaden());
    site.open();
    const unsigned long siteId = site.api().thread_id(site.handle());
    bool held = false;
    std::string failure;
    std::thread copy([&] {
        try {
            SiteLock lock(site, log);
            held = lock.held();
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = "
                                + std::to_string(siteId) + " AND INFO LIKE 'SELECT GET_LOCK(%'";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (server.scalar(waiting) != "1" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    server.exec("KILL QUERY " + std::to_string(siteId));
    std::this_thread::sleep_for(300ms);
    other.reset();
    copy.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(held);
    unsetWaits();
}

}  // namespace
