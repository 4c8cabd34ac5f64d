// libFuzzer target for substitution and value reading, through the test
// server: each input, read as UTF-8, is bound as a text parameter of
// "select :P as v", sent, and read back through a declared text field. What
// comes back must be the text itself, ended at its first U+0000 and cut to
// the field's size in characters (sizes vary with the input's first byte).
// The same holds over the default "utf8" connection: a literal is not
// converted on its way back, so even characters beyond the 3-byte range
// return as sent (the server only warns). A difference there, or a server
// error on either connection, means that the escaping and the server's
// reading of the literal disagree: the value changed the statement.
//
// The server is the `testdb` fixture's, named by KORVADEN_TESTDB.

#include "connection.h"
#include "error.h"
#include "query.h"
#include "settings.h"

#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

[[noreturn]] void die(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "fuzz_roundtrip: %s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

ConnectionSettings serverSettings(const char *codepage)
{
    QFile f(qEnvironmentVariable("KORVADEN_TESTDB"));
    if (!f.open(QIODevice::ReadOnly))
        die("KORVADEN_TESTDB does not name the test server's file (run it with ctest)");
    ConnectionSettings s = ConnectionSettings::defaults(QStringLiteral("dbplova"));
    for (const QByteArray &line : f.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = line.left(eq);
        const QString value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "KVDB_HOST") s.hostName = value;
        else if (key == "KVDB_PORT") s.port = value.toUShort();
        else if (key == "KVDB_LIBRARY") s.libraryLocation = value;
        else if (key == "KVDB_PLOVA_PASSWORD") s.password = value;
    }
    s.clientCodepage = QString::fromLatin1(codepage);
    return s;
}

struct Side {
    std::unique_ptr<Connection> connection;
    std::map<int, std::unique_ptr<Query>> queries;   // by field size

    explicit Side(const char *codepage)
        : connection(std::make_unique<Connection>(serverSettings(codepage)))
    {
        connection->open();
    }

    Query &query(int size)
    {
        auto &q = queries[size];
        if (!q) {
            q = std::make_unique<Query>(QStringLiteral("qfuzz"), *connection);
            q->setSql({QStringLiteral("select :P as v")});
            q->declareField(QStringLiteral("v"), Field::Kind::Text, size);
        }
        return *q;
    }

    QString roundTrip(const QString &text, int size)
    {
        Query &q = query(size);
        q.close();
        q.paramByName(QStringLiteral("P")).setText(text);
        q.open();
        if (q.rowCount() != 1)
            die("not one row");
        return q.fieldByName(QStringLiteral("v")).asText();
    }
};

// The first `size` characters (code points) of `text`; all of it for 0.
QString firstCharacters(const QString &text, int size)
{
    const QList<uint> ucs4 = text.toUcs4();
    if (size <= 0 || ucs4.size() <= size)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(ucs4.constData()), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Side utf8mb4("utf8mb4");
    static Side utf8("utf8");
    static const int sizes[] = {0, 1, 2, 3, 5, 8, 13, 100};

    const int fieldSize = size ? sizes[data[0] % 8] : 0;
    QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    QString expected = text;
    if (const qsizetype nul = expected.indexOf(QChar(0)); nul >= 0)
        expected.truncate(nul);

    try {
        const QString whole = utf8mb4.roundTrip(text, fieldSize);
        if (whole != firstCharacters(expected, fieldSize))
            die("utf8mb4 round trip changed the text:", text);
        const QString narrowed = utf8.roundTrip(text, fieldSize);
        if (narrowed != whole)
            die("utf8 round trip changed the text:", text);
    } catch (const Error &e) {
        die("error:", e.message());
    }
    return 0;
}
