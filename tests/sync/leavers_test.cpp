// The leavers' units of statements, written all or nothing through the
// chunked writer, 32 to a transaction, against the test server.
#include "db/connection.h"
#include "db/error.h"
#include "sync/leavers/leavers.h"
#include "sync/writer/units.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvaden;

namespace {

std::vector<WriteUnit> inserts(int count, int refused)
{
    std::vector<WriteUnit> units;
    for (int i = 0; i < count; ++i) {
        // The refused unit repeats the first unit's key; each unit's second
        // statement makes it two rows, so half a unit would show.
        const int key = i == refused ? 1 : i + 1;
        units.push_back(WriteUnit{{"insert into t (id) values (" + std::to_string(key) + ")",
                                   "insert into t (id) values (" + std::to_string(1000 + i) + ")"}});
    }
    return units;
}

}  // namespace

// A refused statement undoes its unit and every later one; the units before
// it stay committed, each whole, and the session is handed back with
// autocommit on. One round trip per chunk: the statements of a chunk go out
// before any of their answers is read.
TEST(LeaverWriter, ARefusedUnitKeepsTheUnitsBeforeItWholeAndNothingAfterIt)
{
    TestServer &server = TestServer::instance();
    server.resetDatabases();
    server.exec("CREATE TABLE wp_8vnal.t (id INT PRIMARY KEY) ENGINE=InnoDB");
    Connection site(server.dbkorvaden());
    site.open();

    struct Case {
        int count;
        int refused;           // -1: none
        std::size_t committed; // units kept
    };
    for (const Case c : {Case{70, 39, 39}, Case{70, 0, 0}, Case{32, 31, 31}, Case{70, -1, 70}}) {
        SCOPED_TRACE(std::to_string(c.count) + " units, refused " + std::to_string(c.refused));
        server.exec("DELETE FROM wp_8vnal.t");
        std::vector<std::uint64_t> changed;
        if (c.refused >= 0) {
            // The first unit's key taken already, for the case where it is the refused one.
            if (c.refused == 0)
                server.exec("INSERT INTO wp_8vnal.t (id) VALUES (1)");
            EXPECT_THROW(writeUnits(site, inserts(c.count, c.refused), changed), DatabaseError);
        } else {
            writeUnits(site, inserts(c.count, c.refused), changed);
        }
        EXPECT_EQ(changed, std::vector<std::uint64_t>(c.committed, 1));
        const std::string units = server.scalar("SELECT COUNT(*) FROM wp_8vnal.t WHERE id >= 1000");
        EXPECT_EQ(units, std::to_string(c.committed));
        // The first statements of the units kept (and the row taken before).
        EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.t WHERE id < 1000"),
                  std::to_string(c.refused == 0 ? 1 : c.committed));
        EXPECT_TRUE(site.autocommit());
    }

    // The statements of 70 units: three chunks, each COMMIT sent in front of
    // the next chunk's statements.
    server.exec("DELETE FROM wp_8vnal.t");
    const std::int64_t mark = server.mark();
    std::vector<std::uint64_t> changed;
    writeUnits(site, inserts(70, -1), changed);
    std::vector<std::string> shape;
    for (const std::string &q : server.queriesSince(mark))
        shape.push_back(q.starts_with("insert") ? "insert" : q.starts_with("SAVEPOINT") ? "savepoint" : q);
    std::vector<std::string> expected = {"SET autocommit=0"};
    for (int i = 0; i < 70; ++i) {
        if (i == 32 || i == 64)
            expected.push_back("COMMIT");
        expected.insert(expected.end(), {"savepoint", "insert", "set @korvaden_changed = row_count()",
                                         "select @korvaden_changed", "insert"});
    }
    expected.insert(expected.end(), {"COMMIT", "SET autocommit=1"});
    EXPECT_EQ(shape, expected);
    server.exec("DROP TABLE wp_8vnal.t");
}
