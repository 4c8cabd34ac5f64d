// The floor of the copy: the statements korvaden sends, byte for byte, sent
// straight through the client library, with nothing of ours in between. What
// korvaden's copy costs above this is the cost of its own code.
//
//   korvaden_floor --env ENVFILE              one statement at a time
//   korvaden_floor --env ENVFILE --pipelined  lookups sent ahead
//   korvaden_floor --env ENVFILE --chunked [--chunk C] [--chunk-bytes B] [--role KEY]
//                                             several students per transaction
//   korvaden_floor --env ENVFILE --set [--set-size S] [--statement-bytes B] [--role KEY]
//                                             ranges of ids, multi-row inserts
//
// --pipelined sends what korvaden sent before its inserts went in
// transactions, in the same order: the lookups of up to 64 students ahead of
// the student being decided (mysql_send_query, answers read in order with
// mysql_read_query_result), each insert as soon as its lookup says the id is
// free, and the next insert only once the server has answered that one.
// Without it, every statement waits for its answer before the next one goes:
// what a copy cost before the lookups ran ahead.
//
// --chunked sends the statements of a copy that writes several students per
// transaction, nothing waiting for its answer unless something must be
// decided on it. Lookups run ahead as with --pipelined. Once the first
// student needs writing, "SET autocommit=0" goes out; each new student gets
// "SAVEPOINT s<id>" and then its insert (the same text as above), and with
// --role KEY one insert of its four user meta rows (the role KEY at level
// 0, its level, the login as nickname and the marker naming the role).
// After C students (default 32),
// or once the chunk's statements reach B bytes (default 16384), every answer
// owed up to there is read and "COMMIT" is sent ahead of the next
// statements; its answer is read with theirs. At the end: the last COMMIT,
// every answer read, then "SET autocommit=1", answered. A present student
// sends nothing but its lookup, so a re-check sends no transaction statement
// at all.
//
// --set is what a plain program that thinks in sets sends, the same users
// left: the students taken S at a time (default 5,000), in id order; for
// each set one look-up of the ids of the site's users in the range from its
// first student's id to its last one's ("select ID from ... where ID between
// A and B"), its answer awaited; then the set's students that are not there
// as multi-row inserts of at most B bytes each (default 1 MiB, far below
// the server's max_allowed_packet), with --role KEY their meta rows
// likewise, after "SET autocommit=0" the first time, and "COMMIT" behind
// them, every answer read before the next set. At the end "SET
// autocommit=1", answered. No savepoint, no look-up sent ahead.
//
// Connects like korvaden does (library initialised once, default character
// set read, connect, then the library's own call to switch to utf8), then
// times the copy: the students query, one lookup per student and one insert
// per new student (each committed on its own by the server's autocommit, or
// per chunk with --chunked). Values are the raw UTF-8
// bytes of the result, escaped with the library's escaping function; the
// registration date is today's, read per student. Prints one line of
// key=value pairs; see printCopy() and the result_* keys below.
#include "benchutil.h"
#include "sync/site/sitetables.h"

#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

[[noreturn]] void fail(MYSQL *h, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, h ? mysql_error(h) : "no handle");
    std::exit(1);
}

MYSQL *connect(const std::map<std::string, std::string> &env, const char *user,
               const std::string &password, const char *database)
{
    MYSQL *h = mysql_init(nullptr);
    if (!h)
        fail(nullptr, "mysql_init");
    const std::string defaultCharset = mysql_character_set_name(h);
    const std::string &host = bench::need(env, "KVDB_HOST");
    const auto port = static_cast<unsigned>(std::stoul(bench::need(env, "KVDB_PORT")));
    // The program's connection options: TCP/IP and its default time limits.
    const unsigned tcp = MYSQL_PROTOCOL_TCP, connectTimeout = 30, readTimeout = 60, writeTimeout = 60;
    if (mysql_options(h, MYSQL_OPT_PROTOCOL, &tcp) != 0
        || mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) != 0
        || mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &readTimeout) != 0
        || mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout) != 0)
        fail(h, "options");
    if (!mysql_real_connect(h, host.c_str(), user, password.c_str(), database, port, nullptr, 0))
        fail(h, "connect");
    if (defaultCharset != "utf8" && mysql_set_character_set(h, "utf8") != 0)
        fail(h, "set character set");
    return h;
}

int column(MYSQL_RES *res, const char *name)
{
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD *fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i)
        if (strcasecmp(fields[i].name, name) == 0)
            return static_cast<int>(i);
    std::fprintf(stderr, "column %s missing\n", name);
    std::exit(1);
}

// 'value', escaped for the connection.
void appendQuoted(std::string &out, MYSQL *h, const char *data, unsigned long length)
{
    out += '\'';
    const std::size_t at = out.size();
    out.resize(at + 2 * length + 1);
    const unsigned long n = mysql_real_escape_string(h, out.data() + at, data ? data : "", length);
    out.resize(at + n);
    out += '\'';
}

// One student as the loop needs it: its row, and the lengths of its values
// (the library keeps those of the row fetched last only).
struct Student {
    MYSQL_ROW row;
    std::vector<unsigned long> len;
};

constexpr std::size_t kLookupsAhead = 64;

// How the chunked floor closes its chunks, how the set floor cuts its sets
// and statements, and the role both give.
struct Chunking {
    std::size_t students = 32;      // students per transaction at most
    std::size_t bytes = 16 * 1024;  // the chunk's statements, sent and unanswered
    std::size_t setSize = 5000;             // --set: students per look-up
    std::size_t statementBytes = 1 << 20;   // --set: bytes per insert at most
    std::string role;               // empty: the user rows alone
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: korvaden_floor --env ENVFILE [--pipelined | --chunked [--chunk C]"
                         " [--chunk-bytes B] [--role KEY] | --set [--set-size S] [--statement-bytes B]"
                         " [--role KEY]]\n");
    std::exit(2);
}

std::size_t positive(const char *text)
{
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || v == 0)
        usage();
    return static_cast<std::size_t>(v);
}

// The capabilities meta value that gives role `key`, as WordPress
// serializes it: a:1:{s:10:"subscriber";b:1;}.
std::string capabilitiesOf(const std::string &key)
{
    return "a:1:{s:" + std::to_string(key.size()) + ":\"" + key + "\";b:1;}";
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--env") != 0)
        usage();
    bool pipelined = false, chunked = false, chunkOption = false, sets = false, setOption = false;
    Chunking chunking;
    for (int a = 3; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--pipelined")
            pipelined = true;
        else if (arg == "--chunked")
            chunked = true;
        else if (arg == "--chunk" && a + 1 < argc)
            chunking.students = positive(argv[++a]), chunkOption = true;
        else if (arg == "--chunk-bytes" && a + 1 < argc)
            chunking.bytes = positive(argv[++a]), chunkOption = true;
        else if (arg == "--set")
            sets = true;
        else if (arg == "--set-size" && a + 1 < argc)
            chunking.setSize = positive(argv[++a]), setOption = true;
        else if (arg == "--statement-bytes" && a + 1 < argc)
            chunking.statementBytes = positive(argv[++a]), setOption = true;
        else if (arg == "--role" && a + 1 < argc && argv[a + 1][0] != '\0')
            chunking.role = argv[++a];
        else
            usage();
    }
    if (int(pipelined) + int(chunked) + int(sets) > 1 || (chunkOption && !chunked) || (setOption && !sets)
        || (!chunking.role.empty() && !chunked && !sets))
        usage();
    const auto env = bench::readEnvFile(argv[2]);

    static char embedded[] = "embedded", server[] = "server";
    static char *groups[] = {embedded, server, nullptr};
    if (mysql_server_init(0, nullptr, groups) != 0)
        fail(nullptr, "mysql_server_init");
    MYSQL *plova = connect(env, "plova", bench::need(env, "KVDB_PLOVA_PASSWORD"), "tallavent");
    MYSQL *site = connect(env, "wp_fqnbx", bench::need(env, "KVDB_WP_PASSWORD"), "wp_8vnal");

    const bench::Usage before = bench::Usage::now();
    const auto t0 = bench::Clock::now();

    static const char students[] = "select * from alumnos where activo=1 order by id\r\n";
    if (mysql_real_query(plova, students, sizeof students - 1) != 0)
        fail(plova, "students query");
    // What the buffered result costs: the growth of the heap in use across
    // the call that reads the whole result into client memory.
    const long long heapBefore = bench::heapInUse();
    MYSQL_RES *res = mysql_store_result(plova);
    const long long resultHeap = bench::heapInUse() - heapBefore;
    if (!res)
        fail(plova, "students result");

    const int cId = column(res, "id");
    const int cNombre = column(res, "nombre");
    const int cApellidos = column(res, "apellidos");
    const int cNombreCompleto = column(res, "nombre_completo");
    const int cCorreo = column(res, "correo_alumno");
    const unsigned nFields = mysql_num_fields(res);

    // The site's tables under the default prefix, as the bench's site has them.
    const SiteTables tables;
    const std::string insertHead = "insert into " + tables.users()
                                   + " (id,user_login,user_nicename,user_email,user_registered,"
                                     "user_status,display_name) values (";
    const std::string lookupHead = "select * from " + tables.users() + " where id=";
    std::string login, display, sql;
    long long payload = 0;
    long long count = 0;
    // The values of the student in `row`, dated `local`, after "values (".
    const auto appendValues = [&](std::string &out, MYSQL_ROW row, const unsigned long *len,
                                  const std::string &idText, const std::tm &local) {
        out += idText;
        out += ',';
        appendQuoted(out, site, login.data(), login.size());
        out += ',';
        appendQuoted(out, site, row[cNombreCompleto], row[cNombreCompleto] ? len[cNombreCompleto] : 0);
        out += ',';
        appendQuoted(out, site, row[cCorreo], row[cCorreo] ? len[cCorreo] : 0);
        char registered[64];
        std::snprintf(registered, sizeof registered, ",'%04d-%02d-%02d 00:00:00',0,",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        out += registered;
        appendQuoted(out, site, display.data(), display.size());
        out += ')';
    };
    // The insert of the student in `row` into `sql`, dated `local`.
    const auto buildInsert = [&](MYSQL_ROW row, const unsigned long *len, const std::string &idText,
                                 const std::tm &local) {
        sql.assign(insertHead);
        appendValues(sql, row, len, idText, local);
    };
    // The role's four meta rows of a user, after "values (".
    const std::string capabilities = capabilitiesOf(chunking.role);
    const auto appendMeta = [&](std::string &into, const std::string &idText) {
        into += idText;
        into += ",'" + tables.capabilitiesKey() + "',";
        appendQuoted(into, site, capabilities.data(), capabilities.size());
        into += "),(";
        into += idText;
        into += ",'" + tables.userLevelKey() + "',";
        appendQuoted(into, site, "0", 1);
        into += "),(";
        into += idText;
        into += ",'nickname',";
        appendQuoted(into, site, login.data(), login.size());
        into += "),(";
        into += idText;
        into += ",'_korvaden_role',";
        appendQuoted(into, site, chunking.role.data(), chunking.role.size());
        into += ')';
    };
    const auto derive = [&](MYSQL_ROW row, const unsigned long *len, const std::string &idText) {
        login.assign(idText);
        if (row[cNombre])
            login.append(row[cNombre], len[cNombre]);
        std::erase(login, ' ');
        display.clear();
        if (row[cApellidos])
            display.append(row[cApellidos], len[cApellidos]);
        display += ' ';
        if (row[cNombre])
            display.append(row[cNombre], len[cNombre]);
    };
    const auto idOf = [&](MYSQL_ROW row) { return row[cId] ? std::atoi(row[cId]) : 0; };

    std::vector<Student> all;
    if (pipelined || chunked || sets) {
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            const unsigned long *len = mysql_fetch_lengths(res);
            for (unsigned i = 0; i < nFields; ++i)
                payload += static_cast<long long>(len[i]);
            all.push_back(Student{row, std::vector<unsigned long>(len, len + nFields)});
        }
        count = static_cast<long long>(all.size());
    }
    if (pipelined) {
        std::vector<my_ulonglong> found(all.size());
        std::size_t sent = 0, read = 0;   // lookups sent, answers read
        const auto readLookup = [&] {
            if (mysql_read_query_result(site) != 0)
                fail(site, "lookup");
            MYSQL_RES *answer = mysql_store_result(site);
            if (!answer)
                fail(site, "lookup result");
            found[read++] = mysql_num_rows(answer);
            mysql_free_result(answer);
        };
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Student &st = all[i];
            const std::string idText = std::to_string(idOf(st.row));
            derive(st.row, st.len.data(), idText);
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);

            while (sent < all.size() && sent - i < kLookupsAhead) {
                sql.assign(lookupHead);
                sql += std::to_string(idOf(all[sent].row));
                if (mysql_send_query(site, sql.data(), sql.size()) != 0)
                    fail(site, "lookup");
                ++sent;
            }
            while (read <= i)
                readLookup();
            if (found[i] != 0)
                continue;
            buildInsert(st.row, st.len.data(), idText, local);
            if (mysql_send_query(site, sql.data(), sql.size()) != 0)
                fail(site, "insert");
            while (read < sent)
                readLookup();
            if (mysql_read_query_result(site) != 0)
                fail(site, "insert");
            (void)mysql_affected_rows(site);
        }
    }
    if (chunked) {
        // What was sent on the site connection and is still to be answered,
        // in the order it was sent: the answers come back in that order.
        struct Owed {
            bool lookup;
            std::size_t student;   // of a lookup
        };
        std::deque<Owed> owed;
        std::size_t writesOwed = 0;   // statements other than lookups among them
        std::vector<my_ulonglong> found(all.size());
        std::vector<bool> answered(all.size());
        const auto readOne = [&] {
            const Owed o = owed.front();
            owed.pop_front();
            if (mysql_read_query_result(site) != 0)
                fail(site, o.lookup ? "lookup" : "write");
            if (o.lookup) {
                MYSQL_RES *answer = mysql_store_result(site);
                if (!answer)
                    fail(site, "lookup result");
                found[o.student] = mysql_num_rows(answer);
                answered[o.student] = true;
                mysql_free_result(answer);
            } else {
                (void)mysql_affected_rows(site);
                --writesOwed;
            }
        };
        const auto sendWrite = [&](const std::string &statement) {
            if (mysql_send_query(site, statement.data(), statement.size()) != 0)
                fail(site, "write");
            owed.push_back(Owed{false, 0});
            ++writesOwed;
        };
        // Every answer owed up to the last statement that is not a lookup.
        const auto settle = [&] {
            while (writesOwed > 0)
                readOne();
        };
        std::string meta;
        bool inTransaction = false;   // autocommit switched off
        std::size_t chunkStudents = 0, chunkBytes = 0;
        std::size_t sent = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Student &st = all[i];
            const std::string idText = std::to_string(idOf(st.row));
            derive(st.row, st.len.data(), idText);
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);

            while (sent < all.size() && sent - i < kLookupsAhead) {
                sql.assign(lookupHead);
                sql += std::to_string(idOf(all[sent].row));
                if (mysql_send_query(site, sql.data(), sql.size()) != 0)
                    fail(site, "lookup");
                owed.push_back(Owed{true, sent});
                ++sent;
            }
            while (!answered[i])
                readOne();
            if (found[i] != 0)
                continue;
            if (!inTransaction) {
                sendWrite("SET autocommit=0");
                inTransaction = true;
            }
            const std::string savepoint = "SAVEPOINT s" + idText;
            sendWrite(savepoint);
            buildInsert(st.row, st.len.data(), idText, local);
            sendWrite(sql);
            chunkBytes += savepoint.size() + sql.size();
            if (!chunking.role.empty()) {
                meta.assign("insert into " + tables.userMeta() + " (user_id,meta_key,meta_value) values (");
                appendMeta(meta, idText);
                sendWrite(meta);
                chunkBytes += meta.size();
            }
            if (++chunkStudents >= chunking.students || chunkBytes >= chunking.bytes) {
                settle();
                sendWrite("COMMIT");
                chunkStudents = chunkBytes = 0;
            }
        }
        if (chunkStudents > 0) {
            settle();
            sendWrite("COMMIT");
        }
        while (!owed.empty())
            readOne();
        static const char autocommitOn[] = "SET autocommit=1";
        if (inTransaction && mysql_real_query(site, autocommitOn, sizeof autocommitOn - 1) != 0)
            fail(site, "autocommit");
    }
    if (sets) {
        const std::string rangeHead = "select ID from " + tables.users() + " where ID between ";
        const std::string metaHead = "insert into " + tables.userMeta() + " (user_id,meta_key,meta_value) values ";
        const std::string usersHead = insertHead.substr(0, insertHead.size() - 1);   // without its "("
        std::vector<std::string> writes;
        std::string row, users, meta;
        std::vector<int> present;
        bool inTransaction = false;
        const auto run = [&](const std::string &statement, const char *what) {
            if (mysql_send_query(site, statement.data(), statement.size()) != 0)
                fail(site, what);
        };
        const auto read = [&](const char *what) {
            if (mysql_read_query_result(site) != 0)
                fail(site, what);
        };
        // Adds `tuple` to the statement in `into`, which is sent first when
        // the tuple would take it past the bound.
        const auto add = [&](std::string &into, const std::string &head, const std::string &tuple) {
            if (!into.empty() && into.size() + 1 + tuple.size() > chunking.statementBytes) {
                writes.push_back(std::move(into));
                into.clear();
            }
            into += into.empty() ? head : ",";
            into += tuple;
        };
        for (std::size_t from = 0; from < all.size(); from += chunking.setSize) {
            const std::size_t to = std::min(all.size(), from + chunking.setSize);
            sql.assign(rangeHead);
            sql += std::to_string(idOf(all[from].row));
            sql += " and ";
            sql += std::to_string(idOf(all[to - 1].row));
            run(sql, "range");
            read("range");
            MYSQL_RES *answer = mysql_store_result(site);
            if (!answer)
                fail(site, "range result");
            present.clear();
            while (MYSQL_ROW r = mysql_fetch_row(answer))
                present.push_back(r[0] ? std::atoi(r[0]) : 0);
            mysql_free_result(answer);
            std::sort(present.begin(), present.end());
            writes.clear();
            users.clear();
            meta.clear();
            for (std::size_t i = from; i < to; ++i) {
                const Student &st = all[i];
                const int id = idOf(st.row);
                if (std::binary_search(present.begin(), present.end(), id))
                    continue;
                const std::string idText = std::to_string(id);
                derive(st.row, st.len.data(), idText);
                const std::time_t now = std::time(nullptr);
                std::tm local{};
                localtime_r(&now, &local);
                row.assign("(");
                appendValues(row, st.row, st.len.data(), idText, local);
                add(users, usersHead, row);
                if (!chunking.role.empty()) {
                    row.assign("(");
                    appendMeta(row, idText);
                    add(meta, metaHead, row);
                }
            }
            if (!users.empty())
                writes.push_back(std::move(users));
            if (!meta.empty())
                writes.push_back(std::move(meta));
            users.clear();
            meta.clear();
            if (writes.empty())
                continue;
            const bool first = !inTransaction;
            if (first)
                run("SET autocommit=0", "autocommit");
            inTransaction = true;
            for (const std::string &w : writes)
                run(w, "insert");
            run("COMMIT", "commit");
            if (first)
                read("autocommit");
            for (std::size_t k = 0; k <= writes.size(); ++k)
                read(k < writes.size() ? "insert" : "commit");
        }
        static const char autocommitOn[] = "SET autocommit=1";
        if (inTransaction && mysql_real_query(site, autocommitOn, sizeof autocommitOn - 1) != 0)
            fail(site, "autocommit");
    }
    while (MYSQL_ROW row = pipelined || chunked || sets ? nullptr : mysql_fetch_row(res)) {
        const unsigned long *len = mysql_fetch_lengths(res);
        for (unsigned i = 0; i < nFields; ++i)
            payload += static_cast<long long>(len[i]);
        ++count;

        const std::string idText = std::to_string(idOf(row));
        derive(row, len, idText);
        // Today's date, read per student; written out only for an insert.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);

        sql.assign(lookupHead);
        sql += idText;
        if (mysql_real_query(site, sql.data(), sql.size()) != 0)
            fail(site, "lookup");
        MYSQL_RES *found = mysql_store_result(site);
        if (!found)
            fail(site, "lookup result");
        const my_ulonglong rows = mysql_num_rows(found);
        mysql_free_result(found);
        if (rows != 0)
            continue;

        buildInsert(row, len, idText, local);
        if (mysql_real_query(site, sql.data(), sql.size()) != 0)
            fail(site, "insert");
        (void)mysql_affected_rows(site);
    }

    const auto t1 = bench::Clock::now();
    const bench::Usage after = bench::Usage::now();
    bench::printCopy(count, bench::seconds(t0, t1), before, after);
    // result_heap_bytes: see above; result_payload_bytes: the sum of the
    // values' lengths, what the rows hold without any bookkeeping.
    std::printf(" result_heap_bytes=%lld result_payload_bytes=%lld\n", resultHeap, payload);

    mysql_free_result(res);
    mysql_close(site);
    mysql_close(plova);
    mysql_server_end();
    return 0;
}
