// korvaden's copy, driven without a window: the program's two connections
// and three query objects, made as the main window makes them, and one run
// on them as a run of the program makes it (the look at idle sessions, the
// site lock, the copy procedure and its run log).
//
//   korvaden_bench --env ENVFILE             time one copy
//   korvaden_bench --env ENVFILE --role KEY  the same, every added student
//                                            given the site role KEY
//   korvaden_bench --env ENVFILE --baseline  connect only, no copy
//
// The baseline is the process as it stands before the first press: started,
// the client library loaded, both connections open, the query objects made. Its peak resident memory is what the copy's memory is judged
// against. Prints one line of key=value pairs; see printCopy().
//
// --role KEY hands the copy the role as the program would find it on a site
// with WordPress's default roles: KEY, level 0, and the capabilities value
// that names it (a:1:{s:10:"subscriber";b:1;}). It is made here, not read
// from the site's options table: what is timed is the copy.
#include "benchutil.h"

#include "db/error.h"
#include "sync/copy/walk.h"
#include "sync/query/statements.h"
#include "sync/run/run.h"
#include "sync/run/runlog.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

using namespace korvaden;

namespace {

ConnectionSettings settingsFor(const std::map<std::string, std::string> &env, const char *name,
                               const char *passwordKey)
{
    ConnectionSettings s = ConnectionSettings::defaults(name);
    s.hostName = bench::need(env, "KVDB_HOST");
    s.port = static_cast<std::uint16_t>(std::stoul(bench::need(env, "KVDB_PORT")));
    s.password = bench::need(env, passwordKey);
    s.libraryLocation = bench::need(env, "KVDB_LIBRARY");
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool baseline = argc == 4 && std::strcmp(argv[3], "--baseline") == 0;
    const bool withRole = argc == 5 && std::strcmp(argv[3], "--role") == 0 && argv[4][0] != '\0';
    if ((argc != 3 && !baseline && !withRole) || std::strcmp(argv[1], "--env") != 0) {
        std::fprintf(stderr, "usage: korvaden_bench --env ENVFILE [--baseline | --role KEY]\n");
        return 2;
    }
    const auto env = bench::readEnvFile(argv[2]);
    SiteRole role;
    CopyOptions options;   // in transactions, as on a site whose tables have them
    if (withRole) {
        role.key = argv[4];
        role.level = 0;
        role.capabilities = "a:1:{s:" + std::to_string(role.key.size()) + ":\"" + role.key + "\";b:1;}";
        options.role = &role;
    }

    try {
        Connection dbplova(settingsFor(env, "dbplova", "KVDB_PLOVA_PASSWORD"));
        Connection dbkorvaden(settingsFor(env, "dbkorvaden", "KVDB_WP_PASSWORD"));
        dbplova.open();
        dbkorvaden.open();
        const auto qalumnos = makeQalumnos(dbplova);
        const auto qesta = makeQesta(dbkorvaden);
        const auto qinsertar = makeQinsertar(dbkorvaden);

        if (baseline) {
            std::printf("maxrss_kb=%ld\n", bench::Usage::now().maxRssKb);
            return 0;
        }

        const bench::Usage before = bench::Usage::now();
        const long long heapBefore = bench::heapInUse();
        // The clock covers the whole run as a run of the program does it
        // on open connections: the look at idle sessions, the site lock, the
        // copy and its run log (in a file of its own, removed after).
        const std::filesystem::path logFile = std::filesystem::temp_directory_path()
                                              / ("korvaden_bench-" + std::to_string(::getpid()) + ".log");
        RunLog log(logFile.string());
        const auto t0 = bench::Clock::now();
        loggedCopy(log, *qalumnos, *qesta, *qinsertar, options);
        const auto t1 = bench::Clock::now();
        std::error_code ignored;
        std::filesystem::remove(logFile, ignored);
        const bench::Usage after = bench::Usage::now();
        bench::printCopy(static_cast<long long>(qalumnos->rowCount()), bench::seconds(t0, t1), before,
                         after);
        // What the copy still holds when it is done: the students result
        // above all, which stays open at its end.
        std::printf(" heap_held_bytes=%lld\n", bench::heapInUse() - heapBefore);
    } catch (const Error &e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
