// korvaden's copy, driven without a window: the program's two connections
// and three query objects, made as the main window makes them, and one run
// of the copy procedure on them.
//
//   korvaden_bench --env ENVFILE             time one copy
//   korvaden_bench --env ENVFILE --baseline  connect only, no copy
//
// The baseline is the process as it stands before the first press: started,
// the client library loaded, both connections open, the query objects made. Its peak resident memory is what the copy's memory is judged
// against. Prints one line of key=value pairs; see printCopy().
#include "benchutil.h"

#include "copy.h"
#include "error.h"
#include "statements.h"

#include <cstdint>
#include <cstring>
#include <string>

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
    if ((argc != 3 && !baseline) || std::strcmp(argv[1], "--env") != 0) {
        std::fprintf(stderr, "usage: korvaden_bench --env ENVFILE [--baseline]\n");
        return 2;
    }
    const auto env = bench::readEnvFile(argv[2]);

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
        const auto t0 = bench::Clock::now();
        copyStudents(*qalumnos, *qesta, *qinsertar);
        const auto t1 = bench::Clock::now();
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
