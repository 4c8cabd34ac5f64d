// A lock wait timeout in the middle of a chunk: a test session holds the
// lock that one student's insert needs, the site gives up waiting after a
// second. On a server that then rolls back the statement alone, and on one
// that rolls back the whole transaction (innodb_rollback_on_timeout).
#include "copy.h"
#include "error.h"
#include "schema.h"
#include "statements.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kCount = 60;
// Held by the test session: the second chunk holds the students from 33
// (the first chunk is 1 to 32) to the last.
constexpr int kHeld = 40;
constexpr int kSecondChunk = 33;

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

void makeTables(TestServer &s)
{
    s.resetDatabases();
    s.exec(alumnosTable());
    s.exec(siteUsersTable());
    std::string sql = "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                      "activo) VALUES ";
    for (int id = 1; id <= kCount; ++id)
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

// One run of the program on `s` while a test session holds the lock that
// the insert of student kHeld needs (its own uncommitted row of that id).
Press pressWhileHeld(TestServer &s, bool transactions)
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
    site.runStatement("SET SESSION innodb_lock_wait_timeout = 1");
    auto qalumnos = makeQalumnos(school);
    auto qesta = makeQesta(site);
    auto qinsertar = makeQinsertar(site);
    CopyOptions options;
    options.transactions = transactions;
    Press out;
    try {
        copyStudents(*qalumnos, *qesta, *qinsertar, options);
        ADD_FAILURE() << "the copy raised nothing";
    } catch (const DatabaseError &e) {
        out.error = e;
    }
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
    int inserts = 0;
    for (const std::string &q : s.queriesSince(mark))
        inserts += q.starts_with("insert into SBLbUAz9_users");
    EXPECT_EQ(inserts, kCount - static_cast<int>(out.idsReleased.size()));
    return out;
}

// The copy stops with the server's message at the student it waited for.
// Where only the statement is rolled back, the site holds exactly what one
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
            EXPECT_EQ(chunked.stoppedAt, kSecondChunk);
            EXPECT_EQ(chunked.ids, upTo(kSecondChunk - 1));
        } else {
            EXPECT_EQ(chunked.stoppedAt, kHeld);
            EXPECT_EQ(chunked.ids, alone.ids);
        }
        EXPECT_EQ(chunked.idsReleased, chunked.ids);
    }
}

} // namespace
