#include "error.h"
#include "sqltokens.h"
#include "statements.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable failures: QString and QStringList print as their text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

struct Case {
    const char *what;
    QStringList lines;
    QString sent;             // segments joined with '?' at the markers
    QStringList names;
    std::vector<int> markers;
    QString error;            // non-empty: the message expected instead
};

template <qsizetype N>
QString S(const char16_t (&s)[N])
{
    return QString::fromUtf16(s, N - 1);   // whole literal, NULs included
}

const Case cases[] = {
    {"no colon: sent unchanged with its line breaks",
     {S(u"  select  1 # c"), S(u"/* x */ ")}, S(u"  select  1 # c\r\n/* x */ \r\n"), {}, {}, {}},
    {"comments of all three kinds are dropped, with the colons in them",
     {S(u"select a, # c1 :x"), S(u"-- c2 :y"), S(u"b /* c3 :z */ from t where id = :id")},
     S(u"select a, b from t where id = ?"), {S(u"id")}, {0}, {}},
    {"a comment between two words keeps them apart",
     {S(u"select/**/a from t where x=:p")}, S(u"select a from t where x=?"), {S(u"p")}, {0}, {}},
    {"dash dash without a blank is no comment",
     {S(u"select 1--1, :p")}, S(u"select 1--1, ?"), {S(u"p")}, {0}, {}},
    {"a comment after a double minus leaves no blank, which would start a comment",
     {S(u"select 1--/* c */1, -/**/-1, :p")}, S(u"select 1--1, - -1, ?"), {S(u"p")}, {0}, {}},
    {"control characters are white space",
     {S(u"select\u0001\u0000a, :p\u001f")}, S(u"select a, ?"), {S(u"p")}, {0}, {}},
    {"white space runs become one blank and the text is trimmed",
     {S(u" \tselect\t\t*"), S(u"  from t where a = :p  ")},
     S(u"select * from t where a = ?"), {S(u"p")}, {0}, {}},
    {"colons inside quoted texts and identifiers are no parameters",
     {S(u"select ':a', \":b\", `:c` from t where x=:p")},
     S(u"select ':a', \":b\", `:c` from t where x=?"), {S(u"p")}, {0}, {}},
    {"escaped and doubled quotes stay inside their texts",
     {S(u"select 'it''s :a', 'x\\' :b', \"q\"\":c\", `d``:e` where y=:p")},
     S(u"select 'it''s :a', 'x\\' :b', \"q\"\":c\", `d``:e` where y=?"), {S(u"p")}, {0}, {}},
    {"nested quote styles",
     {S(u"select '\"`:a', \"'`:b\", `'\":c` where x=:p")},
     S(u"select '\"`:a', \"'`:b\", `'\":c` where x=?"), {S(u"p")}, {0}, {}},
    {"quoted parameter names lose their quotes",
     {S(u"values (:'a b', :\"c\"\"d\", :`e``f`, :'g\\'h')")}, S(u"values (?, ?, ?, ?)"),
     {S(u"a b"), S(u"c\"d"), S(u"e`f"), S(u"g'h")}, {0, 1, 2, 3}, {}},
    {"a name used twice, in any case, is one parameter",
     {S(u"where a=:Id or b=:ID or c=:id2 or d=:iD")}, S(u"where a=? or b=? or c=? or d=?"),
     {S(u"Id"), S(u"id2")}, {0, 0, 1, 0}, {}},
    {"keywords and non-ASCII words are names",
     {S(u"select :select, :nómbre_1$")}, S(u"select ?, ?"), {S(u"select"), S(u"nómbre_1$")},
     {0, 1}, {}},
    {":= is an error", {S(u"set @a := 1")}, {}, {}, {},
     S(u"Parameter name expected after ':' at character 8")},
    {"a lone colon at the end is an error", {S(u"select 1, :")}, {}, {}, {},
     S(u"Parameter name expected after ':' at character 11")},
    {"a colon before a blank is an error", {S(u"where a = : p")}, {}, {}, {},
     S(u"Parameter name expected after ':' at character 11")},
    {"a number is not a name", {S(u"where a = :1")}, {}, {}, {},
     S(u"Parameter name expected after ':' at character 11")},
    {"a double colon is an error", {S(u"where a = ::p")}, {}, {}, {},
     S(u"Parameter name expected after ':' at character 11")},
    {"unterminated single-quoted text", {S(u"select 'abc :p")}, {}, {}, {},
     S(u"Unterminated quoted text starting at character 8")},
    {"unterminated double-quoted text ending in a backslash", {S(u"select :p, \"ab\\")}, {}, {}, {},
     S(u"Unterminated quoted text starting at character 12")},
    {"unterminated quoted identifier", {S(u"select `abc``:p")}, {}, {}, {},
     S(u"Unterminated quoted identifier starting at character 8")},
    {"unterminated comment", {S(u"select :p /* x */ /* :q *")}, {}, {}, {},
     S(u"Unterminated comment starting at character 19")},
    {"unterminated quoted parameter name", {S(u"select :'p")}, {}, {}, {},
     S(u"Unterminated quoted text starting at character 9")},
};

TEST(ParameterReader, ReadsStatementTexts)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString text = sqltokens::joinLines(c.lines);
        if (!c.error.isEmpty()) {
            try {
                sqltokens::parseStatement(text);
                ADD_FAILURE() << "no error";
            } catch (const DatabaseError &e) {
                EXPECT_EQ(e.message(), c.error);
            }
            continue;
        }
        const sqltokens::ParsedStatement p = sqltokens::parseStatement(text);
        EXPECT_EQ(p.segments.join(u'?'), c.sent);
        EXPECT_EQ(p.names, c.names);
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
    EXPECT_EQ(qalumnos->preparedText(),
              QStringLiteral("select * from alumnos where activo=1 order by id\r\n"));
    EXPECT_TRUE(qalumnos->params().empty());
    EXPECT_EQ(qalumnos->substituted(),
              QByteArray("select * from alumnos where activo=1 order by id\r\n"));

    const auto qesta = makeQesta(connection);
    qesta->prepare();
    EXPECT_EQ(qesta->preparedText(), QStringLiteral("select * from SBLbUAz9_users where id=?"));
    ASSERT_EQ(qesta->params().size(), 1u);
    EXPECT_EQ(qesta->params()[0]->name(), QStringLiteral("PID"));
    qesta->paramByName(QStringLiteral("pid")).setInteger(-2147483648LL);
    EXPECT_EQ(qesta->substituted(), QByteArray("select * from SBLbUAz9_users where id=-2147483648"));

    const auto qinsertar = makeQinsertar(connection);
    qinsertar->prepare();
    EXPECT_EQ(qinsertar->preparedText(),
              QStringLiteral("insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,"
                             "user_registered,user_status,display_name) values (?,?,?,?,?,?,?)"));
    QStringList names;
    for (const auto &p : qinsertar->params())
        names << p->name();
    EXPECT_EQ(names, (QStringList{"PID", "PLOGIN", "PNICENAME", "PEMAIL", "PREGISTERED", "PSTATUS",
                                  "PDISPLAYNAME"}));
}

TEST(ParameterReader, ErrorsNameTheQuery)
{
    ConnectionSettings settings;
    Connection connection(settings);
    Query q(QStringLiteral("qesta"), connection);
    try {
        q.setSql({QStringLiteral("select * from t where id=:")});
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("qesta: Parameter name expected after ':' at character 26"));
    }
    EXPECT_THROW(q.paramByName(QStringLiteral("PID")), DatabaseError);
}

}  // namespace
