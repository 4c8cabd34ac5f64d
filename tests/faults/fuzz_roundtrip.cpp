// libFuzzer target for substitution and value reading, through the test
// server: each input, read as UTF-8 (each byte that is not becomes U+FFFD),
// is bound as a text parameter of "select :P as v", sent, and read back
// through a declared text field. What comes back must be the text itself,
// ended at its first U+0000 and cut to the field's size in characters (sizes
// vary with the input's first byte).
// The same holds over the default "utf8" connection: a literal is not
// converted on its way back, so even characters beyond the 3-byte range
// return as sent (the server only warns). A difference there, or a server
// error on either connection, means that the escaping and the server's
// reading of the literal disagree: the value changed the statement.
//
// The server is the `testdb` fixture's, named by KORVADEN_TESTDB.

#include "db/connection.h"
#include "db/error.h"
#include "db/settings.h"
#include "db/text.h"
#include "sync/query/query.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

using namespace korvaden;

namespace {

[[noreturn]] void die(const char *what, const std::string &detail = {})
{
    std::fprintf(stderr, "fuzz_roundtrip: %s %s\n", what, detail.c_str());
    std::abort();
}

ConnectionSettings serverSettings(const char *codepage)
{
    const char *envFile = std::getenv("KORVADEN_TESTDB");
    std::ifstream f(envFile ? envFile : "", std::ios::binary);
    if (!envFile || !f)
        die("KORVADEN_TESTDB does not name the test server's file (run it with ctest)");
    ConnectionSettings s = ConnectionSettings::defaults("dbplova");
    for (std::string line; std::getline(f, line);) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "KVDB_HOST") s.hostName = value;
        else if (key == "KVDB_PORT") s.port = static_cast<std::uint16_t>(std::stoul(value));
        else if (key == "KVDB_LIBRARY") s.libraryLocation = value;
        else if (key == "KVDB_PLOVA_PASSWORD") s.password = value;
    }
    s.clientCodepage = codepage;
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
            q = std::make_unique<Query>("qfuzz", *connection);
            q->setSql({"select :P as v"});
            q->declareField("v", Field::Kind::Text, size);
        }
        return *q;
    }

    std::string roundTrip(const std::string &value, int size)
    {
        Query &q = query(size);
        q.close();
        q.paramByName("P").setText(value);
        q.open();
        if (q.rowCount() != 1)
            die("not one row");
        return q.fieldByName("v").asText();
    }
};

// The first `size` characters (code points) of well-formed `value`; all of
// it for 0.
std::string firstCharacters(std::string value, int size)
{
    if (size > 0)
        text::truncateCharacters(value, static_cast<std::size_t>(size));
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Side utf8mb4("utf8mb4");
    static Side utf8("utf8");
    static const int sizes[] = {0, 1, 2, 3, 5, 8, 13, 100};

    const int fieldSize = size ? sizes[data[0] % 8] : 0;
    // Bytes that are not UTF-8 become U+FFFD here, before binding: what is
    // bound is well-formed and must come back unchanged.
    const std::string input =
        text::fromUtf8Lossy(std::string_view(reinterpret_cast<const char *>(data), size));
    std::string expected = input;
    if (const std::size_t nul = expected.find('\0'); nul != std::string::npos)
        expected.resize(nul);

    try {
        const std::string whole = utf8mb4.roundTrip(input, fieldSize);
        if (whole != firstCharacters(expected, fieldSize))
            die("utf8mb4 round trip changed the text:", input);
        const std::string narrowed = utf8.roundTrip(input, fieldSize);
        if (narrowed != whole)
            die("utf8 round trip changed the text:", input);
    } catch (const Error &e) {
        die("error:", e.message());
    }
    return 0;
}
