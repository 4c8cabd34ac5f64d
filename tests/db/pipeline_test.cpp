// Statements sent ahead of their answers, against the test server: with the
// client library's send and read halves, and one statement at a time.
#include "db/error.h"
#include "db/pipeline.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvaden;

namespace {

std::string firstValue(Result result)
{
    if (!result.fetch() || !result.value(0))
        return "(none)";
    return std::string(result.value(0), result.length(0));
}

// Answers come back in the order their statements went, an error in its
// place; drain() leaves the connection clean for the next statement.
TEST(Pipeline, HandsBackAnswersInOrderWithAnErrorInItsPlaceAndDrainsWhatIsOwed)
{
    TestServer &server = TestServer::instance();
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "sent ahead" : "one at a time");
        Connection connection(server.dbkorvaden());
        connection.open();
        Pipeline pipeline(connection, ahead);
        EXPECT_EQ(pipeline.sendsAhead(), ahead);
        EXPECT_EQ(pipeline.depth(64), ahead ? 64u : 1u);

        const std::int64_t mark = server.mark();
        pipeline.sendQuery("SELECT 1");
        pipeline.sendQuery("SELECT * FROM no_such_table");
        pipeline.sendQuery("SELECT 2");
        pipeline.sendStatement("DO 3");
        EXPECT_EQ(pipeline.owed(), 4u);

        EXPECT_EQ(firstValue(pipeline.readQuery()), "1");
        try {
            pipeline.readQuery();
            ADD_FAILURE() << "the missing table raised nothing";
        } catch (const DatabaseError &e) {
            EXPECT_EQ(e.code(), 1146) << e.message();
            EXPECT_EQ(e.message(), "SQL Error: Table 'wp_8vnal.no_such_table' doesn't exist");
        }
        EXPECT_EQ(firstValue(pipeline.readQuery()), "2");
        EXPECT_EQ(pipeline.readStatement(), 0u);
        EXPECT_EQ(pipeline.owed(), 0u);

        pipeline.sendQuery("SELECT 4");
        pipeline.sendQuery("SELECT * FROM no_such_table");
        pipeline.sendStatement("DO 5");
        pipeline.drain();
        EXPECT_EQ(pipeline.owed(), 0u);
        EXPECT_EQ(firstValue(connection.runQuery("SELECT 6")), "6");
        EXPECT_EQ(server.queriesSince(mark),
                  (std::vector<std::string>{"SELECT 1", "SELECT * FROM no_such_table", "SELECT 2",
                                            "DO 3", "SELECT 4", "SELECT * FROM no_such_table",
                                            "DO 5", "SELECT 6"}));
    }
}

} // namespace
