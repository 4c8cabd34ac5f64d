/*
 * Feeds statement texts to the reader that finds named parameters and checks what comes out: the
 * text segments to send, the distinct parameter names, and which name each marker stands for. A
 * table drives the first test, each row giving either a result or an error message. The second
 * test takes the copy's own queries through prepare() on a connection that is not opened, so the
 * prepared and substituted texts are compared without a server. The last one checks that Query
 * puts its own name before the reader's message.
 */
#include "db/error.h"
#include "sync/query/sqltokens.h"
#include "sync/query/statements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvaden;

namespace {

using namespace std::string_literals;

// A row checks either the three results or the error, since a text that fails yields no result.
// Rows with an error leave sent, names and markers empty, and the loop does not look at them.
struct Case {
    const char *what;
    std::vector<std::string> lines;
    std::string sent;         // segments joined with '?' at the markers
    std::vector<std::string> names;
    // One index into names for each marker: a=:Id, b=:ID, c=:id2, d=:iD gives the names Id and id2
    // and the markers 0, 0, 1, 0.
    std::vector<std::size_t> markers;
    std::string error;        // non-empty: the message expected instead
};

// n segments show n - 1 separators, so a text that ends in a parameter must come with an empty
// last segment, or its last '?' would be missing here.
std::string joined(const std::vector<std::string> &segments, char separator)
{
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i)
            out += separator;
        out += segments[i];
    }
    return out;
}

// The first row has no colon and is expected back untouched, comments included; the rows with a
// parameter lose comments and surplus blanks. Error positions start at 1 and point at the colon,
// or at the opening quote or comment sign: in "set @a := 1" the colon is character 8.
const Case cases[] = {
    {"no colon: sent unchanged with its line breaks",
     {"  select  1 # c", "/* x */ "}, "  select  1 # c\r\n/* x */ \r\n", {}, {}, {}},
    {"comments of all three kinds are dropped, with the colons in them",
     {"select a, # c1 :x", "-- c2 :y", "b /* c3 :z */ from t where id = :id"},
     "select a, b from t where id = ?", {"id"}, {0}, {}},
    {"a comment between two words keeps them apart",
     {"select/**/a from t where x=:p"}, "select a from t where x=?", {"p"}, {0}, {}},
    {"dash dash without a blank is no comment",
     {"select 1--1, :p"}, "select 1--1, ?", {"p"}, {0}, {}},
    {"a comment after a double minus leaves no blank, which would start a comment",
     {"select 1--/* c */1, -/**/-1, :p"}, "select 1--1, - -1, ?", {"p"}, {0}, {}},
    {"control characters are white space",
     {"select\x01\0a, :p\x1f"s}, "select a, ?", {"p"}, {0}, {}},
    {"white space runs become one blank and the text is trimmed",
     {" \tselect\t\t*", "  from t where a = :p  "},
     "select * from t where a = ?", {"p"}, {0}, {}},
    {"colons inside quoted texts and identifiers are no parameters",
     {"select ':a', \":b\", `:c` from t where x=:p"},
     "select ':a', \":b\", `:c` from t where x=?", {"p"}, {0}, {}},
    {"escaped and doubled quotes stay inside their texts",
     {"select 'it''s :a', 'x\\' :b', \"q\"\":c\", `d``:e` where y=:p"},
     "select 'it''s :a', 'x\\' :b', \"q\"\":c\", `d``:e` where y=?", {"p"}, {0}, {}},
    {"nested quote styles",
     {"select '\"`:a', \"'`:b\", `'\":c` where x=:p"},
     "select '\"`:a', \"'`:b\", `'\":c` where x=?", {"p"}, {0}, {}},
    {"quoted parameter names lose their quotes",
     {"values (:'a b', :\"c\"\"d\", :`e``f`, :'g\\'h')"}, "values (?, ?, ?, ?)",
     {"a b", "c\"d", "e`f", "g'h"}, {0, 1, 2, 3}, {}},
    {"a name used twice, in any case, is one parameter",
     {"where a=:Id or b=:ID or c=:id2 or d=:iD"}, "where a=? or b=? or c=? or d=?",
     {"Id", "id2"}, {0, 0, 1, 0}, {}},
    {"keywords and non-ASCII words are names",
     {"select :select, :nómbre_1$"}, "select ?, ?", {"select", "nómbre_1$"},
     {0, 1}, {}},
    {":= is an error", {"set @a := 1"}, {}, {}, {},
     "Parameter name expected after ':' at character 8"},
    {"a lone colon at the end is an error", {"select 1, :"}, {}, {}, {},
     "Parameter name expected after ':' at character 11"},
    {"a colon before a blank is an error", {"where a = : p"}, {}, {}, {},
     "Parameter name expected after ':' at character 11"},
    {"a number is not a name", {"where a = :1"}, {}, {}, {},
     "Parameter name expected after ':' at character 11"},
    {"a double colon is an error", {"where a = ::p"}, {}, {}, {},
     "Parameter name expected after ':' at character 11"},
    {"unterminated single-quoted text", {"select 'abc :p"}, {}, {}, {},
     "Unterminated quoted text starting at character 8"},
    {"unterminated double-quoted text ending in a backslash", {"select :p, \"ab\\"}, {}, {}, {},
     "Unterminated quoted text starting at character 12"},
    {"unterminated quoted identifier", {"select `abc``:p"}, {}, {}, {},
     "Unterminated quoted identifier starting at character 8"},
    {"unterminated comment", {"select :p /* x */ /* :q *"}, {}, {}, {},
     "Unterminated comment starting at character 19"},
    {"unterminated quoted parameter name", {"select :'p"}, {}, {}, {},
     "Unterminated quoted text starting at character 9"},
    // é takes two bytes and the emoji four: the position is the 14th
    // character, the 18th byte.
    {"positions count characters, not bytes", {"select 'é😀', :"}, {}, {}, {},
     "Parameter name expected after ':' at character 14"},
};


TEST(ParameterReader, ReadsStatementTexts)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each line gets CR LF at its end, the last one too, as the first row shows; that break is
        // what ends a # or -- comment.
        const std::string text = sqltokens::joinLines(c.lines);
        if (!c.error.empty()) {
            try {
                // The result is dropped because only the exception matters. If none comes,
                // ADD_FAILURE marks the test failed and the later rows still run.
                sqltokens::parseStatement(text);
                ADD_FAILURE() << "no error";
            } catch (const DatabaseError &e) {
                EXPECT_EQ(e.message(), c.error);
            }
            continue;
        }
        const sqltokens::ParsedStatement p = sqltokens::parseStatement(text);
        EXPECT_EQ(joined(p.segments, '?'), c.sent);
        EXPECT_EQ(p.names, c.names);
        // The joined text shows each parameter as the same '?', so this comparison is the one that
        // notices a marker tied to the wrong name.
        EXPECT_EQ(p.markers, c.markers);
    }
}

// The three statements of the copy, as they will be sent.
TEST(ParameterReader, CopyStatements)
{
    ConnectionSettings settings;
    Connection connection(settings);   // never opened: preparing sends nothing

    const auto qalumnos = makeQalumnos(connection);
    qalumnos->prepare();
    // Without a parameter the line break at the end stays in the text; qesta below has one and is
    // trimmed.
    EXPECT_EQ(qalumnos->preparedText(), "select * from alumnos where activo=1 order by id\r\n");
    EXPECT_TRUE(qalumnos->params().empty());
    EXPECT_EQ(qalumnos->substituted(), "select * from alumnos where activo=1 order by id\r\n");

    const auto qesta = makeQesta(connection);
    qesta->prepare();
    EXPECT_EQ(qesta->preparedText(), "select * from SBLbUAz9_users where id=?");
    ASSERT_EQ(qesta->params().size(), 1u);
    EXPECT_EQ(qesta->params()[0]->name(), "PID");
    // Found in lower case although the parameter is called PID. The value is the least 32-bit
    // integer, and LL makes the literal 64 bits wide before the minus applies.
    qesta->paramByName("pid").setInteger(-2147483648LL);
    EXPECT_EQ(qesta->substituted(), "select * from SBLbUAz9_users where id=-2147483648");

    const auto qinsertar = makeQinsertar(connection);
    qinsertar->prepare();
    EXPECT_EQ(qinsertar->preparedText(),
              "insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,"
              "user_registered,user_status,display_name) values (?,?,?,?,?,?,?)");
    std::vector<std::string> names;
    for (const auto &p : qinsertar->params())
        names.push_back(p->name());
    // Parameters are listed by first use, which here is the order of the insert's column list.
    EXPECT_EQ(names, (std::vector<std::string>{"PID", "PLOGIN", "PNICENAME", "PEMAIL", "PREGISTERED", "PSTATUS",
                                                "PDISPLAYNAME"}));
}

TEST(ParameterReader, ErrorsNameTheQuery)
{
    ConnectionSettings settings;
    Connection connection(settings);
    Query q("qesta", connection);
    try {
        // Setting the text already reads it, so the error comes without a prepare(). The colon is
        // the 26th character.
        q.setSql({"select * from t where id=:"});
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), "qesta: Parameter name expected after ':' at character 26");
    }
    EXPECT_THROW(q.paramByName("PID"), DatabaseError);
}

}  // namespace
