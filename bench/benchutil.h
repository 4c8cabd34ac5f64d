#pragma once

// Small helpers shared by the two bench executables: reading the server's
// coordinates file, clocks, and the one line of results each run prints.
// Standard C++ and POSIX only: nothing else stands between the floor and
// the client library.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <malloc.h>

namespace bench {

// KEY=VALUE lines, the value running to the end of the line, unquoted.
inline std::map<std::string, std::string> readEnvFile(const char *path)
{
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

inline const std::string &need(const std::map<std::string, std::string> &env, const char *key)
{
    const auto it = env.find(key);
    if (it == env.end()) {
        std::fprintf(stderr, "%s missing from the coordinates file\n", key);
        std::exit(2);
    }
    return it->second;
}

// Peak resident memory of this process image, in KiB: VmHWM, which starts
// afresh at exec. getrusage's ru_maxrss does not: on Linux it carries over
// the peak of the process that forked us (a Python driver, say) into ours.
inline long peakRssKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// CPU time of the process (user + system) and its peak resident set.
struct Usage {
    double userS = 0;
    double sysS = 0;
    long maxRssKb = 0;

    static Usage now()
    {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        Usage u;
        u.userS = static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
        u.sysS = static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
        u.maxRssKb = peakRssKb();
        return u;
    }
};

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Bytes of the heap in use: small blocks from the arenas plus blocks that
// malloc gave their own mapping (large results end up there).
inline long long heapInUse()
{
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long long>(mi.uordblks) + static_cast<long long>(mi.hblkhd);
}

// The results of a timed copy, one line of key=value pairs for the driver.
// Times and CPU cover the copy only: connecting is outside the clock.
inline void printCopy(long long students, double wallS, const Usage &before, const Usage &after)
{
    std::printf("students=%lld wall_s=%.6f user_s=%.6f sys_s=%.6f maxrss_kb=%ld",
                students, wallS, after.userS - before.userS, after.sysS - before.sysS,
                after.maxRssKb);
}

}  // namespace bench
