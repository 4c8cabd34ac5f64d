#include "error.h"
#include "statements.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable failures: QString and QStringList print as their text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

#include <functional>

namespace {

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override { server.resetDatabases(); }

    // "<value>" or "NULL": tells an empty text from NULL after the round trip.
    QString stored(const QString &column, const QString &table)
    {
        return server.scalar(QStringLiteral("SELECT IFNULL(CONCAT('<', %1, '>'), 'NULL') FROM %2")
                                 .arg(column, table));
    }

    TestServer &server = TestServer::instance();
};

TEST_F(QueryTest, SubstitutesParameterValues)
{
    server.exec(QStringLiteral("CREATE TABLE wp_8vnal.kv_values (i BIGINT NULL, t VARCHAR(50) NULL, "
                               "d DATETIME NULL) CHARACTER SET utf8mb4"));
    Connection db(server.dbkorvaden());
    db.open();

    struct Case {
        const char *what;
        const char *column;
        std::function<void(Param &)> set;
        QByteArray sent;      // the literal as it reached the server
        QString stored;       // read back, as stored() gives it
    };
    const Case cases[] = {
        {"no value", "t", [](Param &p) { p.clear(); }, "NULL", "NULL"},
        {"negative integer", "i", [](Param &p) { p.setInteger(-42); }, "-42", "<-42>"},
        {"64-bit integer", "i", [](Param &p) { p.setInteger(-9000000000LL); }, "-9000000000",
         "<-9000000000>"},
        {"empty text is no NULL", "t", [](Param &p) { p.setText(QString()); }, "''", "<>"},
        {"quote, backslash and double quote", "t",
         [](Param &p) { p.setText(QStringLiteral("O'Brien \\ \"x\"")); },
         "'O\\'Brien \\\\ \\\"x\\\"'", QStringLiteral("<O'Brien \\ \"x\">")},
        {"NUL", "t", [](Param &p) { p.setText(QString::fromUtf16(u"a\u0000b", 3)); }, "'a\\0b'",
         QString::fromUtf16(u"<a\u0000b>", 5)},
        {"non-ASCII text goes as UTF-8", "t",
         [](Param &p) { p.setText(QString::fromUtf16(u"Ana María")); }, "'Ana Mar\xC3\xAD" "a'",
         QString::fromUtf16(u"<Ana María>")},
        {"date at midnight", "d",
         [](Param &p) { p.setDateTime(QDateTime(QDate(2022, 5, 17), QTime(0, 0))); },
         "'2022-05-17 00:00:00'", "<2022-05-17 00:00:00>"},
        {"date and time with whole seconds", "d",
         [](Param &p) { p.setDateTime(QDateTime(QDate(987, 1, 2), QTime(3, 4, 5, 999))); },
         "'0987-01-02 03:04:05'", "<0987-01-02 03:04:05>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.exec(QStringLiteral("TRUNCATE wp_8vnal.kv_values"));
        Query q(QStringLiteral("qinsertar"), db);
        q.setSql({QStringLiteral("insert into kv_values (%1) values (:V)").arg(QLatin1String(c.column))});
        c.set(q.paramByName(QStringLiteral("v")));
        const qint64 mark = server.mark();
        q.execute();
        const QByteArray expected = "insert into kv_values (" + QByteArray(c.column) + ") values (" + c.sent + ")";
        EXPECT_EQ(server.queriesSince(mark), QStringList{QString::fromUtf8(expected)});
        EXPECT_EQ(stored(QLatin1String(c.column), QStringLiteral("wp_8vnal.kv_values")), c.stored);
    }

    // A character beyond the 16-bit plane leaves as its four UTF-8 bytes.
    Query q(QStringLiteral("qesta"), db);
    q.setSql({QStringLiteral("select :T")});
    q.paramByName(QStringLiteral("T")).setText(QString::fromUtf16(u"\U0001F600"));
    EXPECT_EQ(q.substituted(), QByteArray("select '\xF0\x9F\x98\x80'"));

    // Every marker needs a value; nothing is sent without one.
    Query missing(QStringLiteral("qinsertar"), db);
    missing.setSql({QStringLiteral("insert into kv_values (i, t) values (:I, :T)")});
    missing.paramByName(QStringLiteral("I")).setInteger(1);
    const qint64 mark = server.mark();
    try {
        missing.execute();
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Input parameter count is less then expected"));
    }
    EXPECT_TRUE(server.queriesSince(mark).isEmpty());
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
QString alumnosVariant(const char *column, const char *declaration)
{
    QStringList parts;
    for (const auto &[name, type] : alumnosColumns) {
        if (column && qstrcmp(column, name) == 0) {
            if (*declaration)
                parts << QString::fromUtf8(declaration);
        } else {
            parts << QStringLiteral("`%1` %2").arg(QLatin1String(name), QLatin1String(type));
        }
    }
    if (!column && declaration)
        parts << QString::fromUtf8(declaration);
    return QStringLiteral("CREATE TABLE tallavent.alumnos (%1) CHARACTER SET utf8mb4")
        .arg(parts.join(QStringLiteral(", ")));
}

TEST_F(QueryTest, BindsDeclaredFieldsByNameAndType)
{
    struct Case {
        const char *column;
        const char *declaration;
        const char *error;   // null: opens
    };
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

    Connection db(server.dbplova());
    db.open();
    for (const Case &c : cases) {
        const QString create = alumnosVariant(c.column, c.declaration);
        SCOPED_TRACE(create.toStdString());
        server.exec(QStringLiteral("DROP TABLE IF EXISTS tallavent.alumnos"));
        server.exec(create);
        if (!c.error)
            server.exec(QStringLiteral("INSERT INTO tallavent.alumnos (id, activo) VALUES (7, 1)"));

        const auto qalumnos = makeQalumnos(db);
        const qint64 mark = server.mark();
        if (c.error) {
            try {
                qalumnos->open();
                ADD_FAILURE() << "opened";
            } catch (const DatabaseError &e) {
                EXPECT_EQ(e.message(), QStringLiteral("qalumnos: ") + QString::fromUtf8(c.error));
            }
            EXPECT_FALSE(qalumnos->isOpen());
        } else {
            qalumnos->open();
            EXPECT_TRUE(qalumnos->isOpen());
            EXPECT_EQ(qalumnos->fieldByName(QStringLiteral("ID")).asInteger(), 7);
        }
        // The students query, and the catalogue only when an ENUM is bound.
        // (The server drops the trailing line break before it logs a text.)
        QStringList expected{QStringLiteral("select * from alumnos where activo=1 order by id")};
        if (c.declaration && QByteArray(c.declaration).contains("ENUM("))
            expected << QStringLiteral(
                "select COLUMN_TYPE from information_schema.COLUMNS where TABLE_SCHEMA='tallavent' "
                "and TABLE_NAME='alumnos' and COLUMN_NAME='%1'").arg(QLatin1String(c.column));
        EXPECT_EQ(server.queriesSince(mark), expected);
    }
}

TEST_F(QueryTest, ReadsValuesOfTheCurrentRow)
{
    server.exec(alumnosVariant("id", "id INT NULL"));
    server.exec(QStringLiteral("ALTER TABLE tallavent.alumnos MODIFY nombre VARCHAR(200), "
                               "MODIFY poblacion VARCHAR(50) CHARACTER SET latin1"));
    const QString longName = QString(99, u'a') + QString::fromUtf16(u"\U0001F600b");
    server.exec(QStringLiteral("INSERT INTO tallavent.alumnos (id, nombre, activo) VALUES (NULL, NULL, 1)"));
    server.exec(QStringLiteral("INSERT INTO tallavent.alumnos (id, ide, nombre, apellidos, poblacion, "
                               "activo) VALUES (5, -7, %1, 'ab\\0cd', _latin1 x'61E9', 1)")
                    .arg(sqlQuote(longName)));

    Connection db(server.dbplova());
    db.open();
    // The server then sends the latin1 column's bytes as they are stored,
    // which are not UTF-8.
    db.runStatement("SET character_set_results = NULL");
    const auto qalumnos = makeQalumnos(db);
    qalumnos->open();
    Field &id = qalumnos->fieldByName(QStringLiteral("id"));
    Field &ide = qalumnos->fieldByName(QStringLiteral("ide"));
    Field &nombre = qalumnos->fieldByName(QStringLiteral("nombre"));
    Field &apellidos = qalumnos->fieldByName(QStringLiteral("apellidos"));
    Field &poblacion = qalumnos->fieldByName(QStringLiteral("poblacion"));

    ASSERT_FALSE(qalumnos->eof());
    EXPECT_TRUE(id.isNull());
    EXPECT_EQ(id.asInteger(), 0);
    EXPECT_EQ(id.asText(), QString());
    EXPECT_TRUE(nombre.isNull());
    EXPECT_EQ(nombre.asText(), QString());

    qalumnos->next();
    ASSERT_FALSE(qalumnos->eof());
    EXPECT_EQ(id.asInteger(), 5);
    EXPECT_EQ(id.asText(), QStringLiteral("5"));
    EXPECT_EQ(ide.asText(), QStringLiteral("-7"));
    // Size 100 counts characters: the pair of the emoji stays whole.
    EXPECT_EQ(nombre.asText(), longName.left(101));
    EXPECT_EQ(apellidos.asText(), QStringLiteral("ab"));
    EXPECT_EQ(poblacion.asText(), QString::fromUtf16(u"a\uFFFD"));
}

TEST_F(QueryTest, OpenCloseNextAndEndOfRows)
{
    server.execAll({QStringLiteral("CREATE TABLE wp_8vnal.kv_rows (id INT, name VARCHAR(10), n INT)"),
                    QStringLiteral("INSERT INTO wp_8vnal.kv_rows VALUES (1,'one',10),(2,'two',20),(3,'three',30)")});
    Connection db(server.dbkorvaden());
    db.open();

    Query q(QStringLiteral("qesta"), db);
    q.setSql({QStringLiteral("select id from kv_rows where id >= :PMIN order by id")});
    Field &id = q.declareField(QStringLiteral("id"), Field::Kind::Integer);
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(q.rowCount(), 0u);
    EXPECT_TRUE(id.isNull());

    qint64 mark = server.mark();
    q.prepare();
    q.prepare();
    EXPECT_TRUE(q.isPrepared());
    EXPECT_TRUE(server.queriesSince(mark).isEmpty());

    q.paramByName(QStringLiteral("pmin")).setInteger(1);
    q.open();
    EXPECT_EQ(q.rowCount(), 3u);
    int seen[4] = {};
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
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(id.asInteger(), 3);
    EXPECT_TRUE(server.queriesSince(mark).isEmpty());

    // Close keeps the parameter values; the next open runs the text again.
    q.close();
    EXPECT_FALSE(q.isOpen());
    EXPECT_EQ(q.rowCount(), 0u);
    EXPECT_TRUE(id.isNull());
    mark = server.mark();
    q.open();
    EXPECT_EQ(server.queriesSince(mark),
              QStringList{QStringLiteral("select id from kv_rows where id >= 1 order by id")});
    EXPECT_FALSE(q.eof());
    EXPECT_EQ(id.asInteger(), 1);

    q.close();
    q.paramByName(QStringLiteral("PMIN")).setInteger(9);
    q.open();
    EXPECT_TRUE(q.isOpen());
    EXPECT_TRUE(q.eof());
    EXPECT_EQ(q.rowCount(), 0u);
    EXPECT_TRUE(id.isNull());
    EXPECT_EQ(id.asInteger(), 0);
    q.next();
    EXPECT_TRUE(q.eof());

    // Execute runs a statement; opening one fails and leaves the query closed.
    Query insert(QStringLiteral("qinsertar"), db);
    insert.setSql({QStringLiteral("insert into kv_rows (id) values (:PID)")});
    insert.paramByName(QStringLiteral("PID")).setInteger(4);
    insert.execute();
    EXPECT_EQ(server.scalar(QStringLiteral("SELECT COUNT(*) FROM wp_8vnal.kv_rows")), QStringLiteral("4"));
    insert.paramByName(QStringLiteral("PID")).setInteger(5);
    EXPECT_THROW(
        {
            try {
                insert.open();
            } catch (const DatabaseError &e) {
                EXPECT_EQ(e.message(), QStringLiteral("Can not open a Resultset"));
                throw;
            }
        },
        DatabaseError);
    EXPECT_FALSE(insert.isOpen());

    Query bad(QStringLiteral("qesta"), db);
    bad.setSql({QStringLiteral("select nope from kv_rows")});
    try {
        bad.open();
        ADD_FAILURE() << "opened";
    } catch (const DatabaseError &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("SQL Error: Unknown column 'nope'")))
            << e.what();
    }
    EXPECT_FALSE(bad.isOpen());
    EXPECT_TRUE(bad.eof());

    // Repeated column names are listed with a suffix.
    Query repeated(QStringLiteral("qesta"), db);
    repeated.setSql({QStringLiteral("select id, name as ID, n as id from kv_rows order by 1")});
    Field &first = repeated.declareField(QStringLiteral("id"), Field::Kind::Integer);
    Field &second = repeated.declareField(QStringLiteral("ID_1"), Field::Kind::Text, 2);
    Field &third = repeated.declareField(QStringLiteral("id_2"), Field::Kind::Integer);
    repeated.open();
    EXPECT_EQ(first.asInteger(), 1);
    EXPECT_EQ(second.asText(), QStringLiteral("on"));
    EXPECT_EQ(third.asInteger(), 10);
}

}  // namespace
