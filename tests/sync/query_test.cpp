/*
 * Checks how queries put parameter values into their text, bind declared fields to the columns of
 * a result and walk through its rows. Each test starts from reset databases, builds its tables
 * through the shared test server, then works through a Connection of its own. Two things are
 * compared: the values read back, and the exact statements the server received since a mark. A
 * mark therefore has to be taken after the set-up statements and right before the call under test,
 * or the lists would hold more than that call sent.
 */
#include "db/error.h"
#include "sync/query/statements.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace korvaden;

namespace {

using Strings = std::vector<std::string>;

class QueryTest : public ::testing::Test {
protected:
    // The server object is shared by the tests, so tables left by one would otherwise make the
    // CREATE TABLE of the next fail.
    void SetUp() override { server.resetDatabases(); }

    // "<value>" or "NULL": tells an empty text from NULL after the round trip.
    std::string stored(const std::string &column, const std::string &table)
    {
        // CONCAT gives NULL as soon as one argument is NULL, and IFNULL then turns that into the
        // bare word. An empty text comes back as "<>", and a text that reads NULL would be
        // "<NULL>", so the three cannot be confused.
        return server.scalar("SELECT IFNULL(CONCAT('<', " + column + ", '>'), 'NULL') FROM " + table);
    }

    TestServer &server = TestServer::instance();
};

TEST_F(QueryTest, SubstitutesParameterValues)
{
    // Every column accepts NULL because each case fills just one of them and leaves the others out
    // of its INSERT.
    server.exec("CREATE TABLE wp_8vnal.kv_values (i BIGINT NULL, t VARCHAR(50) NULL, "
                "d DATETIME NULL) CHARACTER SET utf8mb4");
    // The statements under test name kv_values without a database, so they rely on the one this
    // connection selects; the set-up statements go another way and spell out wp_8vnal.
    Connection db(server.dbkorvaden());
    db.open();

    // A value is checked twice, as the literal in the statement and as the column's content, so an
    // escaping error cannot hide behind a server that happens to accept it.
    struct Case {
        const char *what;
        const char *column;
        std::function<void(Param &)> set;
        std::string sent;      // the literal as it reached the server
        std::string stored;    // read back, as stored() gives it
    };
    // The integer -9000000000 lies below the 32-bit minimum of -2147483648, so a narrowing on the
    // way would show. The text with a NUL is built with an explicit length, since a plain literal
    // would end at the NUL. In the UTF-8 case the literal is split after \xAD because the
    // following "a" is a hex digit and would be taken into the escape. Year 987 must go out padded
    // to four digits.
    const Case cases[] = {
        {"no value", "t", [](Param &p) { p.clear(); }, "NULL", "NULL"},
        {"negative integer", "i", [](Param &p) { p.setInteger(-42); }, "-42", "<-42>"},
        {"64-bit integer", "i", [](Param &p) { p.setInteger(-9000000000LL); }, "-9000000000",
         "<-9000000000>"},
        {"empty text is no NULL", "t", [](Param &p) { p.setText(""); }, "''", "<>"},
        {"quote, backslash and double quote", "t",
         [](Param &p) { p.setText("O'Brien \\ \"x\""); },
         "'O\\'Brien \\\\ \\\"x\\\"'", "<O'Brien \\ \"x\">"},
        {"NUL", "t", [](Param &p) { p.setText(std::string("a\0b", 3)); }, "'a\\0b'",
         std::string("<a\0b>", 5)},
        {"non-ASCII text goes as UTF-8", "t",
         [](Param &p) { p.setText("Ana María"); }, "'Ana Mar\xC3\xAD" "a'",
         "<Ana María>"},
        {"date at midnight", "d",
         [](Param &p) { p.setDateTime(DateTime{2022, 5, 17, 0, 0, 0}); },
         "'2022-05-17 00:00:00'", "<2022-05-17 00:00:00>"},
        {"date and time with whole seconds", "d",
         [](Param &p) { p.setDateTime(DateTime{987, 1, 2, 3, 4, 5}); },
         "'0987-01-02 03:04:05'", "<0987-01-02 03:04:05>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves the table with a single row per case, the one stored() then reads.
        server.exec("TRUNCATE wp_8vnal.kv_values");
        Query q("qinsertar", db);
        // The marker is written :V and looked up below as "v", so the lookup has to ignore case.
        q.setSql({std::string("insert into kv_values (") + c.column + ") values (:V)"});
        c.set(q.paramByName("v"));
        const std::int64_t mark = server.mark();
        q.execute();
        // For the negative integer this gives "insert into kv_values (i) values (-42)": the value
        // is already in the text when it reaches the server, with no placeholder left.
        const std::string expected =
            std::string("insert into kv_values (") + c.column + ") values (" + c.sent + ")";
        // Comparing the whole list also proves that execute sent one statement and nothing around
        // it.
        EXPECT_EQ(server.queriesSince(mark), Strings{expected});
        EXPECT_EQ(stored(c.column, "wp_8vnal.kv_values"), c.stored);
    }

    // A character beyond the 16-bit plane leaves as its four UTF-8 bytes.
    Query q("qesta", db);
    // This check needs no table, as it looks at the finished text and does not run it.
    q.setSql({"select :T"});
    q.paramByName("T").setText("\U0001F600");
    EXPECT_EQ(q.substituted(), "select '\xF0\x9F\x98\x80'");

    // Every marker needs a value; nothing is sent without one.
    Query missing("qinsertar", db);
    // :T is left untouched on purpose. That differs from the "no value" case above, where clear()
    // counts as a value and sends NULL.
    missing.setSql({"insert into kv_values (i, t) values (:I, :T)"});
    missing.paramByName("I").setInteger(1);
    const std::int64_t mark = server.mark();
    try {
        missing.execute();
        // Reached only when execute returns normally; without it a missing error would let the
        // test pass.
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), "Input parameter count is less then expected");
    }
    EXPECT_TRUE(server.queriesSince(mark).empty());
}

// The columns of alumnos in the types the declared fields accept.
const std::vector<std::pair<const char *, const char *>> alumnosColumns = {
    {"id", "INT NOT NULL PRIMARY KEY"}, {"ide", "INT"}, {"idc", "INT"},
    {"nombre", "VARCHAR(50)"}, {"apellidos", "VARCHAR(50)"}, {"nombre_completo", "VARCHAR(50)"},
    {"fecha_nacimiento", "DATE"}, {"ob_medicas", "VARCHAR(255)"}, {"ob_varias", "VARCHAR(255)"},
    {"direccion", "VARCHAR(50)"}, {"poblacion", "VARCHAR(50)"}, {"cod_post", "VARCHAR(5)"},
    {"provincia", "VARCHAR(50)"}, {"centroescolar", "VARCHAR(50)"}, {"fecha_alta", "DATE"},
    {"prueba_nivel", "VARCHAR(50)"}, {"telefono1", "VARCHAR(15)"}, {"ob_telefono1", "VARCHAR(50)"},
    {"telefono2", "VARCHAR(15)"}, {"ob_telefono2", "VARCHAR(50)"},
    {"nombre_padre_madre", "VARCHAR(50)"}, {"persona_autorizada", "VARCHAR(50)"},
    {"descuento", "DOUBLE"}, {"activo", "INT NOT NULL DEFAULT 1"}, {"etiqueta", "INT"},
    {"promociona", "VARCHAR(20)"}, {"telefono_alumno", "VARCHAR(20)"},
    {"correo_alumno", "VARCHAR(50)"}, {"automatico", "INT"},
};

// CREATE TABLE alumnos with `column` declared as `declaration` instead
// (empty: left out); a null column adds `declaration` at the end.
std::string alumnosVariant(const char *column, const char *declaration)
{
    // Collects the column definitions in the order of alumnosColumns, so a replaced column keeps
    // its position.
    std::string parts;
    // Puts the comma before every part but the first, so leaving a column out cannot produce a
    // stray one.
    const auto add = [&](const std::string &part) { parts += (parts.empty() ? "" : ", ") + part; };
    for (const auto &[name, type] : alumnosColumns) {
        // The comparison is exact, case included: `column` must be spelled as in the list, while
        // the declaration may use another case, as "NOMBRE VARCHAR(50)" does. A name that is not
        // in the list changes nothing and its declaration is dropped. With a column given, the
        // declaration must not be null, because it is dereferenced next.
        if (column && std::strcmp(column, name) == 0) {
            if (*declaration)
                add(declaration);
        } else {
            add(std::string("`") + name + "` " + type);
        }
    }
    if (!column && declaration)
        add(declaration);
    return "CREATE TABLE tallavent.alumnos (" + parts + ") CHARACTER SET utf8mb4";
}

// Rebuilds alumnos once per case with a single column changed and opens the same students query on
// it. The outcome is either an open query or one exact error, and in both cases the statements
// sent are compared.
TEST_F(QueryTest, BindsDeclaredFieldsByNameAndType)
{
    struct Case {
        const char *column;
        const char *declaration;
        const char *error;   // null: opens
    };
    // An integer field takes exactly the Integer kind, not a narrower or wider one. SMALLINT
    // UNSIGNED reaches 65535, beyond a signed 16-bit number, and so counts as Integer while
    // SMALLINT does not. A signed DECIMAL without decimals goes by its digits: nine (at most
    // 999999999) fit in 32 bits and give Integer, ten give LargeInt. Unsigned or with decimals it
    // is a Float. An ENUM is Boolean only with exactly the values 'Y' and 'N', in either order; a
    // third value, lower case or a SET makes it text.
    const Case cases[] = {
        {nullptr, nullptr, nullptr},   // the schema as it is
        // integer fields
        {"ide", "ide INTEGER", nullptr},
        {"ide", "ide MEDIUMINT", nullptr},
        {"ide", "ide MEDIUMINT UNSIGNED", nullptr},
        {"ide", "ide SMALLINT UNSIGNED", nullptr},
        {"ide", "ide DECIMAL(9,0)", nullptr},
        {"ide", "ide DECIMAL(1)", nullptr},
        {"activo", "activo TINYINT(1) NOT NULL DEFAULT 1",
         "Type mismatch for field 'activo', expecting: Integer actual: SmallInt"},
        {"ide", "ide TINYINT UNSIGNED", "Type mismatch for field 'ide', expecting: Integer actual: SmallInt"},
        {"ide", "ide SMALLINT", "Type mismatch for field 'ide', expecting: Integer actual: SmallInt"},
        {"ide", "ide YEAR", "Type mismatch for field 'ide', expecting: Integer actual: SmallInt"},
        {"ide", "ide BIT(1)", "Type mismatch for field 'ide', expecting: Integer actual: SmallInt"},
        {"ide", "ide BIT(64)", "Type mismatch for field 'ide', expecting: Integer actual: SmallInt"},
        {"ide", "ide INT UNSIGNED", "Type mismatch for field 'ide', expecting: Integer actual: LargeInt"},
        {"ide", "ide BIGINT", "Type mismatch for field 'ide', expecting: Integer actual: LargeInt"},
        {"ide", "ide BIGINT UNSIGNED", "Type mismatch for field 'ide', expecting: Integer actual: LargeInt"},
        {"ide", "ide DECIMAL(10,0)", "Type mismatch for field 'ide', expecting: Integer actual: LargeInt"},
        {"ide", "ide DECIMAL(9,0) UNSIGNED", "Type mismatch for field 'ide', expecting: Integer actual: Float"},
        {"ide", "ide DECIMAL(9,2)", "Type mismatch for field 'ide', expecting: Integer actual: Float"},
        {"ide", "ide VARCHAR(10)", "Type mismatch for field 'ide', expecting: Integer actual: WideString"},
        {"ide", "ide ENUM('Y','N')", "Type mismatch for field 'ide', expecting: Integer actual: Boolean"},
        // text fields
        {"nombre", "nombre CHAR(50)", nullptr},
        {"nombre", "nombre VARCHAR(50) COLLATE utf8mb4_bin", nullptr},
        {"nombre", "nombre VARCHAR(50) CHARACTER SET latin1", nullptr},
        {"nombre", "nombre ENUM('a','b')", nullptr},
        {"nombre", "nombre ENUM('Y','N','X')", nullptr},
        {"nombre", "nombre ENUM('y','n')", nullptr},
        {"nombre", "nombre SET('Y','N')", nullptr},
        {"nombre", "nombre ENUM('Y','N')", "Type mismatch for field 'nombre', expecting: WideString actual: Boolean"},
        {"nombre", "nombre ENUM('N','Y')", "Type mismatch for field 'nombre', expecting: WideString actual: Boolean"},
        {"nombre", "nombre VARBINARY(50)", "Type mismatch for field 'nombre', expecting: WideString actual: Bytes"},
        {"nombre", "nombre BINARY(50)", "Type mismatch for field 'nombre', expecting: WideString actual: Bytes"},
        {"nombre", "nombre CHAR(50) CHARACTER SET binary", "Type mismatch for field 'nombre', expecting: WideString actual: Bytes"},
        {"nombre", "nombre TINYTEXT", "Type mismatch for field 'nombre', expecting: WideString actual: WideMemo"},
        {"nombre", "nombre TEXT", "Type mismatch for field 'nombre', expecting: WideString actual: WideMemo"},
        {"nombre", "nombre MEDIUMTEXT", "Type mismatch for field 'nombre', expecting: WideString actual: WideMemo"},
        {"nombre", "nombre LONGTEXT", "Type mismatch for field 'nombre', expecting: WideString actual: WideMemo"},
        {"nombre", "nombre JSON", "Type mismatch for field 'nombre', expecting: WideString actual: WideMemo"},
        {"nombre", "nombre TINYBLOB", "Type mismatch for field 'nombre', expecting: WideString actual: Blob"},
        {"nombre", "nombre BLOB", "Type mismatch for field 'nombre', expecting: WideString actual: Blob"},
        {"nombre", "nombre MEDIUMBLOB", "Type mismatch for field 'nombre', expecting: WideString actual: Blob"},
        {"nombre", "nombre LONGBLOB", "Type mismatch for field 'nombre', expecting: WideString actual: Blob"},
        {"nombre", "nombre INT", "Type mismatch for field 'nombre', expecting: WideString actual: Integer"},
        {"nombre", "nombre POINT", "Type mismatch for field 'nombre', expecting: WideString actual: Geometry"},
        {"nombre", "nombre GEOMETRY", "Type mismatch for field 'nombre', expecting: WideString actual: Geometry"},
        {"nombre", "nombre INET6", "Type mismatch for field 'nombre', expecting: WideString actual: Inet6"},
        {"nombre", "nombre UUID", "Type mismatch for field 'nombre', expecting: WideString actual: Uuid"},
        {"nombre", "nombre INET4", "Type mismatch for field 'nombre', expecting: WideString actual: Inet4"},
        // date fields
        {"fecha_alta", "fecha_alta DATETIME", "Type mismatch for field 'fecha_alta', expecting: Date actual: DateTime"},
        {"fecha_alta", "fecha_alta TIMESTAMP NULL", "Type mismatch for field 'fecha_alta', expecting: Date actual: DateTime"},
        {"fecha_alta", "fecha_alta TIME", "Type mismatch for field 'fecha_alta', expecting: Date actual: Time"},
        // floating-point fields
        {"descuento", "descuento FLOAT", nullptr},
        {"descuento", "descuento REAL", nullptr},
        {"descuento", "descuento DECIMAL(5,2)", nullptr},
        {"descuento", "descuento DECIMAL(9,0) UNSIGNED", nullptr},
        {"descuento", "descuento DECIMAL(30,0) UNSIGNED", nullptr},
        {"descuento", "descuento DECIMAL(9,0)", "Type mismatch for field 'descuento', expecting: Float actual: Integer"},
        {"descuento", "descuento DECIMAL(30,0)", "Type mismatch for field 'descuento', expecting: Float actual: LargeInt"},
        // names
        {"nombre", "", "Field 'nombre' not found"},
        {"correo_alumno", "", "Field 'correo_alumno' not found"},
        {"nombre", "NOMBRE VARCHAR(50)", nullptr},
        {"id", "Id INT NOT NULL PRIMARY KEY", nullptr},
        {nullptr, "extra LONGBLOB", nullptr},
    };

    // One connection serves all the cases, so nothing learned about alumnos in one case may be
    // reused in the next.
    Connection db(server.dbplova());
    db.open();
    for (const Case &c : cases) {
        const std::string create = alumnosVariant(c.column, c.declaration);
        SCOPED_TRACE(create);
        // IF EXISTS is for the first pass, when no case has created the table yet.
        server.exec("DROP TABLE IF EXISTS tallavent.alumnos");
        server.exec(create);
        // The failing cases run on an empty table, so the mismatch must be found from the column's
        // type and not from a value.
        if (!c.error)
            server.exec("INSERT INTO tallavent.alumnos (id, activo) VALUES (7, 1)");

        // A new query object for each case, so that no binding or open state carries over.
        const auto qalumnos = makeQalumnos(db);
        const std::int64_t mark = server.mark();
        if (c.error) {
            try {
                qalumnos->open();
                ADD_FAILURE() << "opened";
            } catch (const DatabaseError &e) {
                // The error is prefixed with the name of the query that raised it.
                EXPECT_EQ(e.message(), std::string("qalumnos: ") + c.error);
            }
            EXPECT_FALSE(qalumnos->isOpen());
        } else {
            qalumnos->open();
            EXPECT_TRUE(qalumnos->isOpen());
            // Looks up "ID" for a column called id, and in one case Id, so field names match
            // without regard to case.
            EXPECT_EQ(qalumnos->fieldByName("ID").asInteger(), 7);
        }
        // The students query, and the catalogue only when an ENUM is bound.
        // (The server drops the trailing line break before it logs a text.)
        Strings expected{"select * from alumnos where activo=1 order by id"};
        // Applies to failing cases too: the column type is fetched after the students query and
        // before the mismatch is raised. Without that list of values a Y/N ENUM could not be told
        // from other ENUMs. A SET causes no such lookup.
        if (c.declaration && std::string_view(c.declaration).find("ENUM(") != std::string_view::npos)
            expected.push_back(
                "select COLUMN_TYPE from information_schema.COLUMNS where TABLE_SCHEMA='tallavent' "
                "and TABLE_NAME='alumnos' and COLUMN_NAME='" + std::string(c.column) + "'");
        EXPECT_EQ(server.queriesSince(mark), expected);
    }
}

// Two rows are read through the same Field objects: the first holds NULLs, the second holds texts
// that need cutting or repair.
TEST_F(QueryTest, ReadsValuesOfTheCurrentRow)
{
    // The id has to accept NULL here. The students query orders by id, and the server sorts NULL
    // first in ascending order, which makes the NULL row the first one.
    server.exec(alumnosVariant("id", "id INT NULL"));
    // The name column is widened so that the server stores the long name whole and the cut happens
    // when the field is read.
    server.exec("ALTER TABLE tallavent.alumnos MODIFY nombre VARCHAR(200), "
                "MODIFY poblacion VARCHAR(50) CHARACTER SET latin1");
    // That is 101 characters in 104 bytes. Cut to 100 characters it keeps the emoji and loses the
    // "b", which leaves 103 bytes; a cut at 100 bytes would split the emoji after its first byte.
    const std::string longName = std::string(99, 'a') + "\U0001F600b";
    server.exec("INSERT INTO tallavent.alumnos (id, nombre, activo) VALUES (NULL, NULL, 1)");
    // x'61E9' is "a" followed by a latin1 e with an acute accent, and the surname carries a NUL
    // between "ab" and "cd".
    server.exec("INSERT INTO tallavent.alumnos (id, ide, nombre, apellidos, poblacion, "
                "activo) VALUES (5, -7, " + sqlQuote(longName) + ", 'ab\\0cd', _latin1 x'61E9', 1)");

    Connection db(server.dbplova());
    db.open();
    // The server then sends the latin1 column's bytes as they are stored,
    // which are not UTF-8.
    db.runStatement("SET character_set_results = NULL");
    // Opened after the character set change, since that setting affects the results of later
    // statements on the connection.
    const auto qalumnos = makeQalumnos(db);
    qalumnos->open();
    // These references are taken once and read again after next(), so a Field shows the current
    // row and is not a copy of a value.
    Field &id = qalumnos->fieldByName("id");
    Field &ide = qalumnos->fieldByName("ide");
    Field &nombre = qalumnos->fieldByName("nombre");
    Field &apellidos = qalumnos->fieldByName("apellidos");
    Field &poblacion = qalumnos->fieldByName("poblacion");

    ASSERT_FALSE(qalumnos->eof());
    EXPECT_TRUE(id.isNull());
    // NULL reads as 0 or as empty text, so isNull() is the way to tell it from a real 0 or "".
    EXPECT_EQ(id.asInteger(), 0);
    EXPECT_EQ(id.asText(), "");
    EXPECT_TRUE(nombre.isNull());
    EXPECT_EQ(nombre.asText(), "");

    qalumnos->next();
    ASSERT_FALSE(qalumnos->eof());
    EXPECT_EQ(id.asInteger(), 5);
    EXPECT_EQ(id.asText(), "5");
    EXPECT_EQ(ide.asText(), "-7");
    // Size 100 counts characters: the emoji's four bytes stay whole.
    EXPECT_EQ(nombre.asText(), std::string(99, 'a') + "\U0001F600");
    // The text of a field ends at the first NUL, although the server stores all five characters.
    EXPECT_EQ(apellidos.asText(), "ab");
    // The lone byte E9 would begin a three-byte UTF-8 sequence that never follows, so it is
    // replaced by U+FFFD, written EF BF BD.
    EXPECT_EQ(poblacion.asText(), "a\xEF\xBF\xBD");
}

// Follows one query through its states: not yet opened, prepared, open, at the end, closed, opened
// again and open without rows. Later checks depend on the position and parameter values that
// earlier ones left behind.
TEST_F(QueryTest, OpenCloseNextAndEndOfRows)
{
    server.execAll({"CREATE TABLE wp_8vnal.kv_rows (id INT, name VARCHAR(10), n INT)",
                    "INSERT INTO wp_8vnal.kv_rows VALUES (1,'one',10),(2,'two',20),(3,'three',30)"});
    Connection db(server.dbkorvaden());
    db.open();

    Query q("qesta", db);
    q.setSql({"select id from kv_rows where id >= :PMIN order by id"});
    Field &id = q.declareField("id", Field::Kind::Integer);
    // Before the first open the query already answers like an empty result, so callers may ask
    // without checking isOpen().
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(q.rowCount(), 0u);
    EXPECT_TRUE(id.isNull());

    std::int64_t mark = server.mark();
    // Preparing twice must be harmless, and it stays on the client: the log shows no statement.
    q.prepare();
    q.prepare();
    EXPECT_TRUE(q.isPrepared());
    EXPECT_TRUE(server.queriesSince(mark).empty());

    q.paramByName("pmin").setInteger(1);
    q.open();
    EXPECT_EQ(q.rowCount(), 3u);
    int seen[4] = {};
    // Four reads over three rows: the third next() reaches the end, and the fourth read still sees
    // the last row, which gives 1, 2, 3, 3.
    for (int i = 0; i < 4; ++i) {
        seen[i] = id.asInteger();
        q.next();
    }
    EXPECT_EQ(std::vector<int>(seen, seen + 4), (std::vector<int>{1, 2, 3, 3}));
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(id.asInteger(), 3);   // the last row stays current

    // Opening an open query, and counting its rows, send nothing.
    mark = server.mark();
    q.open();
    EXPECT_EQ(q.rowCount(), 3u);
    // A second open does not rewind: the query was at the end and stays there.
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(id.asInteger(), 3);
    EXPECT_TRUE(server.queriesSince(mark).empty());

    // Close keeps the parameter values; the next open runs the text again.
    q.close();
    EXPECT_FALSE(q.isOpen());
    EXPECT_EQ(q.rowCount(), 0u);
    EXPECT_TRUE(id.isNull());
    mark = server.mark();
    q.open();
    EXPECT_EQ(server.queriesSince(mark),
              Strings{"select id from kv_rows where id >= 1 order by id"});
    // In contrast to opening an open query, opening after close starts again at the first row.
    EXPECT_FALSE(q.eof());
    EXPECT_EQ(id.asInteger(), 1);

    // Back to the first row, from the middle with rows read ahead and from
    // the end, sending nothing; the rows ahead are read again in order.
    for (const int steps : {1, 3}) {
        SCOPED_TRACE(steps);
        // Asking for a row ahead comes before the moves, so that first() is tried with rows
        // already fetched beyond the current one.
        ASSERT_TRUE(q.hasRowAhead(1));
        for (int i = 0; i < steps; ++i)
            q.next();
        // One step stops on id 2; three steps pass the last of the three rows.
        EXPECT_EQ(q.eof(), steps == 3);
        mark = server.mark();
        q.first();
        EXPECT_TRUE(server.queriesSince(mark).empty());
        EXPECT_FALSE(q.eof());
        EXPECT_EQ(id.asInteger(), 1);
        // Distances count from the current row: from id 1, one ahead is 2, two ahead is 3, and
        // three ahead does not exist.
        ASSERT_TRUE(q.hasRowAhead(2));
        EXPECT_EQ(id.asIntegerAhead(1), 2);
        EXPECT_EQ(id.asIntegerAhead(2), 3);
        EXPECT_FALSE(q.hasRowAhead(3));
        // Looking ahead must not have moved the current row, so a single step from id 1 lands on 2
        // and not behind the rows looked at.
        q.next();
        EXPECT_EQ(id.asInteger(), 2);
        // Returns to the first row so that the next pass starts from the same place.
        q.first();
    }

    q.close();
    // No id reaches 9, so the result is empty: the query is open and at its end at once, and
    // next() and first() leave it there without an error.
    q.paramByName("PMIN").setInteger(9);
    q.open();
    EXPECT_TRUE(q.isOpen());
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(q.rowCount(), 0u);
    EXPECT_TRUE(id.isNull());
    EXPECT_EQ(id.asInteger(), 0);
    q.next();
    EXPECT_TRUE(q.eof());
    q.first();
    EXPECT_TRUE(q.eof());

    // Execute runs a statement; opening one fails and leaves the query closed.
    Query insert("qinsertar", db);
    insert.setSql({"insert into kv_rows (id) values (:PID)"});
    insert.paramByName("PID").setInteger(4);
    insert.execute();
    EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.kv_rows"), "4");
    insert.paramByName("PID").setInteger(5);
    // The inner catch checks the message and throws again, so that the outer macro can check the
    // type and notice a missing error as well.
    EXPECT_THROW(
        {
            try {
                insert.open();
            } catch (const DatabaseError &e) {
                EXPECT_EQ(e.message(), "Can not open a Resultset");
                throw;
            }
        },
        DatabaseError);
    EXPECT_FALSE(insert.isOpen());

    Query bad("qesta", db);
    bad.setSql({"select nope from kv_rows"});
    try {
        bad.open();
        ADD_FAILURE() << "opened";
    } catch (const DatabaseError &e) {
        // Compares just the beginning, because the server's message goes on after the column name.
        EXPECT_TRUE(e.message().starts_with("SQL Error: Unknown column 'nope'"))
            << e.what();
    }
    EXPECT_FALSE(bad.isOpen());
    EXPECT_TRUE(bad.eof());

    // Repeated column names are listed with a suffix.
    Query repeated("qesta", db);
    // All three columns are called id when case is ignored. The second is listed as ID_1 and the
    // third as id_2, each keeping the case it was written in. Ordering by the first column makes
    // the row 1, 'one', 10 the current one after the open.
    repeated.setSql({"select id, name as ID, n as id from kv_rows order by 1"});
    Field &first = repeated.declareField("id", Field::Kind::Integer);
    Field &second = repeated.declareField("ID_1", Field::Kind::Text, 2);
    Field &third = repeated.declareField("id_2", Field::Kind::Integer);
    repeated.open();
    EXPECT_EQ(first.asInteger(), 1);
    // The declared size of 2 cuts "one" to "on".
    EXPECT_EQ(second.asText(), "on");
    EXPECT_EQ(third.asInteger(), 10);
}

}  // namespace
