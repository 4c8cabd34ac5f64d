// A lock wait timeout in the middle of a chunk: a test session holds the
// lock that one student's insert needs, the site gives up waiting after a
// second. On a server that then rolls back the statement alone, and on one
// that rolls back the whole transaction (innodb_rollback_on_timeout). And
// a lookup on a site whose lookups lock (SERIALIZABLE) that the server
// answers with the rollback of the whole transaction: a deadlock victim, a
// lock wait timeout. And, on that server of this test's own, a copy under
// a max_allowed_packet of 16 KiB (the setting is the server's).
#include "db/error.h"
#include "schema.h"
#include "sync/copy/walk.h"
#include "sync/site/sitecheck.h"
#include "sync/query/statements.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace korvaden;

namespace {

constexpr int kCount = 60;
// Held by the test session: a student inside the copy's transaction.
constexpr int kHeld = 40;

// The copy's sets, statements and transactions small, so that 60 or 160
// students make several of each: sets of 20, statements of 2 KB at most
// (some 29 students), transactions closed at `chunkBytes`.
CopyOptions small(std::size_t chunkBytes = 0)
{
    CopyOptions options;
    options.setSize = 20;
    options.maxAllowedPacket = 4096;
    options.chunkBytes = chunkBytes;
    return options;
}

// How many user rows the inserts among `queries` write, single-row or
// multi-row alike.
int rowsInserted(const std::vector<std::string> &queries)
{
    int rows = 0;
    for (const std::string &q : queries)
        if (q.starts_with("insert into SBLbUAz9_users"))
            for (std::size_t at = q.find(" values ("); at != std::string::npos; at = q.find("),(", at + 1))
                ++rows;
    return rows;
}

// The shared test server (innodb_rollback_on_timeout off) or the one of
// this test that has it on.
TestServer &server(bool rollbackOnTimeout)
{
    static std::unique_ptr<TestServer> own;
    if (!rollbackOnTimeout)
        return TestServer::instance();
    if (!own)
        own = TestServer::fromEnvFile(environment("KORVADEN_ROLLBACKDB"));
    return *own;
}

void makeTables(TestServer &s, int count = kCount)
{
    s.resetDatabases();
    s.exec(alumnosTable());
    s.exec(siteUsersTable());
    std::string sql = "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                      "activo) VALUES ";
    for (int id = 1; id <= count; ++id)
        sql += (id > 1 ? "," : "")
               + studentValues(Student{id, "N" + std::to_string(id), "S", "n", "n@x.org"});
    s.exec(sql);
}

std::vector<int> siteIds(TestServer &s)
{
    std::vector<int> out;
    for (const Row &r : s.rows("SELECT ID FROM wp_8vnal.SBLbUAz9_users ORDER BY ID"))
        out.push_back(std::stoi(r[0].value_or("0")));
    return out;
}

std::vector<int> upTo(int last)
{
    std::vector<int> out;
    for (int id = 1; id <= last; ++id)
        out.push_back(id);
    return out;
}

struct Press {
    DatabaseError error{""};
    int stoppedAt = 0;
    std::vector<int> ids;          // the site's users right after the press
    std::vector<int> idsReleased;  // and once the test session let go of its lock
};

// The ids the copy told as added, in order.
class AddedIds : public CopyObserver {
public:
    void added(const SiteUser &user) override { ids.push_back(user.id); }
    std::vector<int> ids;
};

// Students 1 to kLookupCount; the site already has a user of id kLocked,
// which a test session holds locked (FOR UPDATE). With small sets, kLocked's
// goes out after the first students' inserts, inside their transaction,
// and waits for that lock: on a SERIALIZABLE site with autocommit off a
// look-up is a locking read.
constexpr int kLookupCount = 160;
constexpr int kLocked = 130;

enum class Fault { Deadlock, Timeout };

struct LookupPress {
    DatabaseError error{""};
    int stoppedAt = 0;
    std::vector<int> told;   // told as added
    std::vector<int> ids;    // on the site right after the press
};

// Waits until the site session `id` waits for a lock: bounded, so that a
// copy that never waits fails the test instead of hanging it.
bool waitsForLock(TestServer &s, unsigned long id)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (s.scalar("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT' AND "
                     "trx_mysql_thread_id = "
                     + std::to_string(id))
            == "1")
            return true;
        // The server refreshes what INNODB_TRX shows only when it was not
        // read for 100 ms: a quicker poll would see the same rows forever.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return false;
}

// One run of the program on `s` while a test session holds the lock that
// the insert of student kHeld needs (its own uncommitted row of that id).
// `commit`: the session commits its row once the copy waits for it (an id
// inserted by another session meanwhile); otherwise the copy's wait times
// out.
Press pressWhileHeld(TestServer &s, bool transactions, bool commit = false)
{
    makeTables(s);
    Connection holder(s.rootSettings("wp_8vnal"));
    holder.open();
    holder.runStatement("START TRANSACTION");
    holder.runStatement("INSERT INTO SBLbUAz9_users (ID, user_login) VALUES (" + std::to_string(kHeld)
                        + ", 'held')");

    Connection school(s.dbplova());
    Connection site(s.dbkorvaden());
    school.open();
    site.open();
    site.runStatement(std::string("SET SESSION innodb_lock_wait_timeout = ") + (commit ? "30" : "1"));
    const unsigned long siteId = site.api().thread_id(site.handle());
    auto qalumnos = makeQalumnos(school);
    auto qesta = makeQesta(site);
    auto qinsertar = makeQinsertar(site);
    CopyOptions options = small(1);
    options.transactions = transactions;
    Press out;
    std::thread copy([&] {
        try {
            copyStudents(*qalumnos, *qesta, *qinsertar, options);
            ADD_FAILURE() << "the copy raised nothing";
        } catch (const DatabaseError &e) {
            out.error = e;
        }
    });
    if (commit) {
        const bool waiting = waitsForLock(s, siteId);
        EXPECT_TRUE(waiting) << "the copy's insert never waited for the lock";
        holder.runStatement("COMMIT");
    }
    copy.join();
    out.stoppedAt = qalumnos->fieldByName("id").asInteger();
    out.ids = siteIds(s);
    holder.runStatement("ROLLBACK");
    out.idsReleased = siteIds(s);

    // The next run copies the rest, each student once.
    const std::int64_t mark = s.mark();
    Connection school2(s.dbplova());
    Connection site2(s.dbkorvaden());
    school2.open();
    site2.open();
    auto q1 = makeQalumnos(school2);
    auto q2 = makeQesta(site2);
    auto q3 = makeQinsertar(site2);
    EXPECT_NO_THROW(copyStudents(*q1, *q2, *q3, options));
    EXPECT_EQ(siteIds(s), upTo(kCount));
    EXPECT_EQ(rowsInserted(s.queriesSince(mark)), kCount - static_cast<int>(out.idsReleased.size()));
    return out;
}

// The copy stops with the server's message at the student it waited for.
// Where only the statement is rolled back (the multi-row one, then that
// student's own, written again alone), the site holds exactly what one
// statement at a time leaves; where the whole transaction is, nothing of
// that student's chunk, and the next run starts with the chunk's first
// student. Nothing after the stop is ever committed.
TEST(CopyLocks, LockWaitTimeoutStopsTheCopyAndKeepsNothingAfterIt)
{
    const std::string message = "SQL Error: Lock wait timeout exceeded; try restarting transaction";
    for (const bool rollbackOnTimeout : {false, true}) {
        SCOPED_TRACE(rollbackOnTimeout ? "innodb_rollback_on_timeout on" : "innodb_rollback_on_timeout off");
        TestServer &s = server(rollbackOnTimeout);
        ASSERT_EQ(s.scalar("SELECT @@GLOBAL.innodb_rollback_on_timeout"), rollbackOnTimeout ? "1" : "0");

        const Press alone = pressWhileHeld(s, false);
        EXPECT_EQ(alone.error.code(), 1205);
        EXPECT_EQ(alone.error.message(), message);
        EXPECT_EQ(alone.stoppedAt, kHeld);
        EXPECT_EQ(alone.ids, upTo(kHeld - 1));

        const Press chunked = pressWhileHeld(s, true);
        EXPECT_EQ(chunked.error.code(), 1205);
        EXPECT_EQ(chunked.error.message(), message);
        if (rollbackOnTimeout) {
            // The chunk's first student, one of the students before it.
            EXPECT_LT(chunked.stoppedAt, kHeld);
            EXPECT_GT(chunked.stoppedAt, 1);
            EXPECT_EQ(chunked.ids, upTo(chunked.stoppedAt - 1));
        } else {
            EXPECT_EQ(chunked.stoppedAt, kHeld);
            EXPECT_EQ(chunked.ids, alone.ids);
        }
        EXPECT_EQ(chunked.idsReleased, chunked.ids);
    }
}

// Another session inserts a student's id while the copy is on its way (its
// look-up found none; its insert waits for the other's row, then meets the
// duplicate): the copy stops at that student with the server's message,
// every student before it kept, in a multi-row unit as one at a time.
TEST(CopyLocks, AnIdInsertedByAnotherSessionMeanwhileStopsTheCopyAtThatStudent)
{
    TestServer &s = server(false);
    const Press alone = pressWhileHeld(s, false, true);
    const Press chunked = pressWhileHeld(s, true, true);
    for (const Press *p : {&alone, &chunked}) {
        EXPECT_EQ(p->error.code(), 1062);
        EXPECT_TRUE(p->error.message().starts_with("SQL Error: Duplicate entry '" + std::to_string(kHeld) + "'"))
            << p->error.message();
        EXPECT_EQ(p->stoppedAt, kHeld);
        EXPECT_EQ(p->ids, upTo(kHeld));   // the other session's user among them
    }
    EXPECT_EQ(chunked.error.message(), alone.error.message());
}

// `refused`: a student whose insert the site refuses (a trigger); 0: none.
LookupPress pressWithLockedLookup(TestServer &s, Fault fault, int refused)
{
    makeTables(s, kLookupCount);
    if (refused != 0)
        s.exec("CREATE TRIGGER wp_8vnal.refuse_one BEFORE INSERT ON wp_8vnal.SBLbUAz9_users FOR EACH ROW "
               "IF NEW.ID = " + std::to_string(refused) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
               "'refused here'; END IF");
    s.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (" + std::to_string(kLocked)
           + ", 'locked')");
    // Heavier than the copy's first chunk, so that the server picks the
    // copy's transaction as the deadlock's victim.
    s.exec("CREATE TABLE wp_8vnal.ballast (id INT PRIMARY KEY) ENGINE=InnoDB");
    // READ COMMITTED: the holder locks the row alone, not the gap before
    // it, where the copy inserts.
    Connection holder(s.rootSettings("wp_8vnal"));
    holder.open();
    holder.runStatement("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    holder.runStatement("START TRANSACTION");
    std::string ballast = "INSERT INTO ballast (id) VALUES (1)";
    for (int i = 2; i <= 500; ++i)
        ballast += ",(" + std::to_string(i) + ")";
    holder.runStatement(ballast);
    holder.runQuery("SELECT ID FROM SBLbUAz9_users WHERE ID = " + std::to_string(kLocked) + " FOR UPDATE");

    Connection school(s.dbplova());
    Connection site(s.dbkorvaden());
    school.open();
    site.open();
    site.runStatement("SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE");
    site.runStatement(std::string("SET SESSION innodb_lock_wait_timeout = ")
                      + (fault == Fault::Timeout ? "1" : "30"));
    const unsigned long siteId = site.api().thread_id(site.handle());
    auto qalumnos = makeQalumnos(school);
    auto qesta = makeQesta(site);
    auto qinsertar = makeQinsertar(site);
    AddedIds added;
    CopyOptions options = small();
    options.observer = &added;
    LookupPress out;
    std::thread copy([&] {
        try {
            copyStudents(*qalumnos, *qesta, *qinsertar, options);
        } catch (const DatabaseError &e) {
            out.error = e;
        }
    });
    if (fault == Fault::Deadlock) {
        // The holder asks for a row the copy inserted while the copy's
        // lookup waits for the holder: a deadlock.
        const bool waiting = waitsForLock(s, siteId);
        EXPECT_TRUE(waiting) << "the copy's lookup never waited for the lock";
        holder.runQuery("SELECT ID FROM SBLbUAz9_users WHERE ID = 3 FOR UPDATE");
        // The copy was the victim: the holder lets go at once, as a site's
        // own sessions do, and what the copy sent behind the look-up runs
        // without waiting (in a transaction of its own, which the copy
        // must not commit).
        holder.runStatement("ROLLBACK");
    }
    copy.join();
    out.stoppedAt = qalumnos->fieldByName("id").asInteger();
    out.told = added.ids;
    out.ids = siteIds(s);
    if (fault != Fault::Deadlock)
        holder.runStatement("ROLLBACK");
    if (refused != 0)
        s.exec("DROP TRIGGER wp_8vnal.refuse_one");
    return out;
}

// The server rolls back the whole transaction on a lookup inside a chunk:
// the inserts before it are gone, those after it went on in a new
// transaction. No student is told as added that is not on the site; where
// the whole transaction went, the copy stops at the chunk's first student
// with the server's error, and the next run copies every student once.
TEST(CopyLocks, LookupThatEndsTheTransactionTellsNoStudentAddedThatIsNotOnTheSite)
{
    struct Case {
        const char *name;
        Fault fault;
        bool rollbackOnTimeout;
        int code;
        std::string message;
        int stoppedAt;          // where the copy stops
        int refused = 0;        // a student whose insert the site refuses
    };
    const Case cases[] = {
        {"deadlock victim", Fault::Deadlock, false, 1213,
         "SQL Error: Deadlock found when trying to get lock; try restarting transaction", 1},
        {"lock wait timeout, whole transaction", Fault::Timeout, true, 1205,
         "SQL Error: Lock wait timeout exceeded; try restarting transaction", 1},
        {"lock wait timeout, statement only", Fault::Timeout, false, 1205,
         "SQL Error: Lock wait timeout exceeded; try restarting transaction", kLocked},
        // Student 50's unit goes out after the look-up that waits (see
        // small()): its refusal's savepoint is in the new transaction, so
        // rolling back to it works; the chunk's first one is gone.
        {"deadlock victim, then an insert refused", Fault::Deadlock, false, 1213,
         "SQL Error: Deadlock found when trying to get lock; try restarting transaction", 1, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer &s = server(c.rollbackOnTimeout);
        const LookupPress press = pressWithLockedLookup(s, c.fault, c.refused);
        EXPECT_EQ(press.error.code(), c.code);
        EXPECT_EQ(press.error.message(), c.message);
        EXPECT_EQ(press.stoppedAt, c.stoppedAt);
        // Told: every student before the stop, each on the site.
        EXPECT_EQ(press.told, upTo(c.stoppedAt - 1));
        std::vector<int> expected = upTo(c.stoppedAt - 1);
        expected.push_back(kLocked);
        EXPECT_EQ(press.ids, expected);

        // The next run copies the rest, each once.
        const std::int64_t mark = s.mark();
        Connection school(s.dbplova());
        Connection site(s.dbkorvaden());
        school.open();
        site.open();
        auto q1 = makeQalumnos(school);
        auto q2 = makeQesta(site);
        auto q3 = makeQinsertar(site);
        AddedIds again;
        CopyOptions options = small();
        options.observer = &again;
        EXPECT_NO_THROW(copyStudents(*q1, *q2, *q3, options));
        EXPECT_EQ(siteIds(s), upTo(kLookupCount));
        EXPECT_EQ(rowsInserted(s.queriesSince(mark)), kLookupCount - static_cast<int>(press.ids.size()));
        EXPECT_EQ(static_cast<int>(press.told.size() + again.ids.size()), kLookupCount - 1);
    }
}

// A server whose max_allowed_packet is 16 KiB, where a statement of a
// megabyte is refused and ends the session: the copy asks for it at the
// start and keeps every statement to half of it, look-ups and inserts, a
// role's meta rows among them; every student is copied once.
TEST(CopyLocks, ASmallMaxAllowedPacketKeepsEveryStatementWithinHalfOfIt)
{
    TestServer &s = server(true);
    constexpr int count = 3000;
    makeTables(s, count);
    s.exec(siteUserMetaTable());
    s.exec(siteOptionsTable());
    s.exec("INSERT INTO wp_8vnal.SBLbUAz9_options (option_name, option_value) VALUES ('SBLbUAz9_user_roles', "
           + sqlQuote(serializeRoles(wordpressRoles())) + ")");
    const std::string before = s.scalar("SELECT @@GLOBAL.max_allowed_packet");
    s.exec("SET GLOBAL max_allowed_packet = 16384");
    struct Restore {
        TestServer &s;
        std::string value;
        ~Restore() { s.exec("SET GLOBAL max_allowed_packet = " + value); }
    } restore{s, before};
    Connection school(s.dbplova());
    Connection site(s.dbkorvaden());
    school.open();
    site.open();
    const SiteCheck check = checkSite(site, "subscriber");
    EXPECT_EQ(check.maxAllowedPacket, 16384u);
    auto qalumnos = makeQalumnos(school);
    auto qesta = makeQesta(site);
    auto qinsertar = makeQinsertar(site);
    CopyOptions options;
    check.applyTo(options);
    const std::int64_t mark = s.mark();
    EXPECT_NO_THROW(copyStudents(*qalumnos, *qesta, *qinsertar, options));
    EXPECT_EQ(siteIds(s), upTo(count));
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta"), std::to_string(4 * count));
    std::size_t largest = 0;
    for (const std::string &q : s.queriesSince(mark))
        largest = std::max(largest, q.size());
    EXPECT_LE(largest, 8192u);
    EXPECT_GT(largest, 4096u);   // bounded by the packet, not by much less
}

}  // namespace
