// The leavers' pass beside the copy, at N students of whom M are marked: the
// same two connections and three query objects as korvaden_bench, the copy
// as a run of the program walks it (all students present: the nightly
// re-check), then the pass on the site connection, each step timed on its
// own.
//
//   korvaden_leavers_bench --env ENVFILE --tables SQL --setup N M L [C]
//       as root: N active students and their N site users (each with the
//       copy's capabilities, level and nickname), the first M of them
//       marked, and L of those marked made leavers (inactive); with C, every
//       marked user also has the record of what the copy wrote ([updates]),
//       and the C marked students after the leavers a new e-mail in the
//       school database
//   korvaden_leavers_bench --env ENVFILE --restore
//       as root: the leavers' roles as the copy wrote them (after --run
//       remove), and the users updated as they were (after --run updates)
//   korvaden_leavers_bench --env ENVFILE --run copy|report|remove|updates|updates-report
//       copy: the copy alone; report: the copy, then the pass reporting;
//       remove: the copy, then the pass removing the leavers' roles;
//       updates: the copy, the leavers' pass reporting with the records
//       read, then the updates' pass applying the new e-mails (updates-report:
//       reporting them)
//
// Prints one line of key=value pairs: the copy's and the passes' wall
// time, the peak resident memory after each (VmHWM), and the heap the
// leavers' pass took.
#include "benchutil.h"

#include "db/error.h"
#include "sync/copy/walk.h"
#include "sync/leavers/leavers.h"
#include "sync/query/statements.h"
#include "sync/run/run.h"
#include "sync/run/runlog.h"
#include "sync/site/sitelock.h"
#include "sync/updates/updates.h"
#include "sync/updates/written.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

using namespace korvaden;

namespace {

const std::string kCaps = "a:1:{s:10:\"subscriber\";b:1;}";

ConnectionSettings settingsFor(const std::map<std::string, std::string> &env, const char *name,
                               const char *user, const char *passwordKey)
{
    ConnectionSettings s = ConnectionSettings::defaults(name);
    s.hostName = bench::need(env, "KVDB_HOST");
    s.port = static_cast<std::uint16_t>(std::stoul(bench::need(env, "KVDB_PORT")));
    if (user)
        s.user = user;
    s.password = bench::need(env, passwordKey);
    s.libraryLocation = bench::need(env, "KVDB_LIBRARY");
    return s;
}

// The CREATE TABLE statements of the tests' tables file, in its order.
std::vector<std::string> tableStatements(const char *file)
{
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = text.find("CREATE TABLE ", at)) != std::string::npos;) {
        const std::size_t end = text.find(";\n", at);
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// Multi-row inserts of `count` rows made by `row(i)`, 2,000 to a statement.
template <typename Row>
void insertRows(Connection &root, const std::string &head, int count, Row row)
{
    for (int from = 1; from <= count; from += 2000) {
        std::string sql = head;
        for (int i = from; i < from + 2000 && i <= count; ++i)
            sql += (i > from ? "," : "") + row(i);
        root.runStatement(sql);
    }
}

// What the copy wrote for the user of student `i`: its record.
std::string writtenFor(int i)
{
    const std::string id = std::to_string(i);
    return writtenOf(SiteUser{i, id + "S" + id, "N", "a" + id + "@example.org", "Apellidos S" + id, {}}).text();
}

void setup(Connection &root, const char *tables, int n, int marked, int leavers, int changed)
{
    root.runStatement("DROP DATABASE IF EXISTS tallavent");
    root.runStatement("DROP DATABASE IF EXISTS wp_8vnal");
    root.runStatement("CREATE DATABASE tallavent");
    root.runStatement("CREATE DATABASE wp_8vnal");
    for (const std::string &create : tableStatements(tables))
        root.runStatement(create);
    root.runStatement("GRANT SELECT, INSERT, UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'");
    const auto id = [](int i) { return std::to_string(i); };
    insertRows(root, "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                     "activo) VALUES ", n, [&](int i) {
        return "(" + id(i) + ",'S" + id(i) + "','Apellidos','N','a" + id(i) + "@example.org',1)";
    });
    insertRows(root, "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_nicename, user_email, "
                     "user_registered, display_name) VALUES ", n, [&](int i) {
        return "(" + id(i) + ",'" + id(i) + "S" + id(i) + "','N','a" + id(i)
               + "@example.org','2026-09-01 00:00:00','Apellidos S" + id(i) + "')";
    });
    insertRows(root, "INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES ", n,
               [&](int i) {
                   return "(" + id(i) + ",'SBLbUAz9_capabilities','" + kCaps + "'),(" + id(i)
                          + ",'SBLbUAz9_user_level','0'),(" + id(i) + ",'nickname','" + id(i) + "S" + id(i)
                          + "')";
               });
    insertRows(root, "INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES ", marked,
               [&](int i) { return "(" + id(i) + ",'_korvaden_role','subscriber')"; });
    root.runStatement("UPDATE tallavent.alumnos SET activo = 0 WHERE id <= " + id(leavers));
    if (changed < 0)
        return;
    root.runStatement("GRANT UPDATE ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'");
    insertRows(root, "INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES ", marked,
               [&](int i) { return "(" + id(i) + ",'" + std::string(kWrittenKey) + "','" + writtenFor(i) + "')"; });
    root.runStatement("UPDATE tallavent.alumnos SET correo_alumno = CONCAT('new', id, '@example.org') WHERE id > "
                      + id(leavers) + " AND id <= " + id(leavers + changed));
}

void restore(Connection &root)
{
    root.runStatement("UPDATE wp_8vnal.SBLbUAz9_usermeta m JOIN wp_8vnal.SBLbUAz9_usermeta r ON r.user_id = "
                      "m.user_id AND r.meta_key = '_korvaden_role_removed' SET m.meta_value = '" + kCaps
                      + "' WHERE m.meta_key = 'SBLbUAz9_capabilities'");
    root.runStatement("DELETE FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = '_korvaden_role_removed'");
    // The users updated: their e-mail and record as the copy wrote them.
    std::vector<int> updated;
    Result rows = root.runQuery("SELECT ID FROM wp_8vnal.SBLbUAz9_users WHERE user_email LIKE 'new%'");
    while (rows.fetch())
        updated.push_back(std::atoi(rows.value(0)));
    for (const int i : updated) {
        const std::string id = std::to_string(i);
        root.runStatement("UPDATE wp_8vnal.SBLbUAz9_users SET user_email = 'a" + id + "@example.org' WHERE ID = " + id);
        root.runStatement("UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = '" + writtenFor(i) + "' WHERE user_id = "
                          + id + " AND meta_key = '" + std::string(kWrittenKey) + "'");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::strcmp(argv[1], "--env") != 0) {
        std::fprintf(stderr, "usage: korvaden_leavers_bench --env ENVFILE (--tables SQL --setup N M L [C] | "
                             "--restore | --run copy|report|remove|updates|updates-report)\n");
        return 2;
    }
    const auto env = bench::readEnvFile(argv[2]);
    const std::string what = argv[3];
    try {
        if (what == "--tables" && (argc == 9 || argc == 10) && std::strcmp(argv[5], "--setup") == 0) {
            Connection root(settingsFor(env, "dbkorvaden", bench::need(env, "KVDB_ROOT_USER").c_str(),
                                        "KVDB_ROOT_PASSWORD"));
            root.open();
            setup(root, argv[4], std::stoi(argv[6]), std::stoi(argv[7]), std::stoi(argv[8]),
                  argc == 10 ? std::stoi(argv[9]) : -1);
            return 0;
        }
        if (what == "--restore") {
            Connection root(settingsFor(env, "dbkorvaden", bench::need(env, "KVDB_ROOT_USER").c_str(),
                                        "KVDB_ROOT_PASSWORD"));
            root.open();
            restore(root);
            return 0;
        }
        if (what != "--run" || argc != 5)
            throw Error("unknown arguments");
        const std::string mode = argv[4];
        Connection dbplova(settingsFor(env, "dbplova", nullptr, "KVDB_PLOVA_PASSWORD"));
        Connection dbkorvaden(settingsFor(env, "dbkorvaden", nullptr, "KVDB_WP_PASSWORD"));
        dbplova.open();
        dbkorvaden.open();
        const auto qalumnos = makeQalumnos(dbplova);
        const auto qesta = makeQesta(dbkorvaden);
        const auto qinsertar = makeQinsertar(dbkorvaden);
        const SiteRole role{"subscriber", 0, kCaps};
        CopyOptions options;
        options.role = &role;
        const std::filesystem::path logFile =
            std::filesystem::temp_directory_path() / ("korvaden_leavers_bench-" + std::to_string(::getpid()) + ".log");
        RunLog log(logFile.string());

        const long baseRss = bench::Usage::now().maxRssKb;
        // As loggedCopy runs them: the lock, the walk with the active
        // students kept, then the pass under the same lock.
        SiteLock lock(dbkorvaden, log);
        ActiveStudents active;
        if (mode != "copy")
            options.observer = &active;
        const auto t0 = bench::Clock::now();
        copyStudents(*qalumnos, *qesta, *qinsertar, options);
        const auto t1 = bench::Clock::now();
        const long copyRss = bench::Usage::now().maxRssKb;
        const long long heapBefore = bench::heapInUse();
        double passS = 0, updatesS = 0;
        long long passHeap = 0;
        std::size_t marked = 0, leavers = 0, removed = 0, updated = 0;
        std::vector<MarkedUser> markedUsers;
        if (mode != "copy") {
            LeaverOptions lo;
            lo.action = mode == "remove" ? LeaverSettings::Action::RemoveRole : LeaverSettings::Action::Report;
            lo.limit = 1000000;
            lo.role = &role;
            lo.readWritten = mode.starts_with("updates");
            const auto t2 = bench::Clock::now();
            const LeaverOutcome out = runLeavers(dbkorvaden, active, lo, log, lo.readWritten ? &markedUsers : nullptr);
            const auto t3 = bench::Clock::now();
            passS = bench::seconds(t2, t3);
            passHeap = bench::heapInUse() - heapBefore;
            marked = out.entries.size();
            leavers = out.count(LeaverEntry::Kind::Leaver);
            removed = out.done(LeaverEntry::Kind::Leaver);
        }
        const long passRss = bench::Usage::now().maxRssKb;
        if (mode.starts_with("updates")) {
            // As the run follows the leavers' pass with it, on the users it read.
            UpdateOptions uo;
            uo.settings.action = mode == "updates" ? UpdateSettings::Action::Apply : UpdateSettings::Action::Report;
            uo.settings.limit = 1000000;
            const auto t4 = bench::Clock::now();
            const UpdateOutcome out = runUpdates(dbkorvaden, markedUsers, active, uo, log);
            updatesS = bench::seconds(t4, bench::Clock::now());
            updated = out.users(UpdateEntry::Kind::Update, true);
        }
        const long updatesRss = bench::Usage::now().maxRssKb;
        std::error_code ignored;
        std::filesystem::remove(logFile, ignored);
        std::printf("mode=%s students=%llu copy_s=%.3f pass_s=%.3f updates_s=%.3f base_rss_kb=%ld copy_rss_kb=%ld "
                    "pass_rss_kb=%ld updates_rss_kb=%ld pass_heap_bytes=%lld entries=%zu leavers=%zu removed=%zu "
                    "updated=%zu\n",
                    mode.c_str(), static_cast<unsigned long long>(qalumnos->rowCount()), bench::seconds(t0, t1),
                    passS, updatesS, baseRss, copyRss, passRss, updatesRss, passHeap, marked, leavers, removed,
                    updated);
    } catch (const Error &e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
