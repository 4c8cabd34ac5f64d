// A long link for the benchmark: the tests' delaying proxy in a process of
// its own, between the contenders and the server.
//
//   korvaden_delayproxy SERVER_PORT ONE_WAY_MICROSECONDS
//
// Prints "port=N", the port to connect to instead of SERVER_PORT, and
// passes everything on, each way delayed, until its standard input closes.
#include "delayproxy.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: korvaden_delayproxy SERVER_PORT ONE_WAY_MICROSECONDS\n");
        return 2;
    }
    DelayProxy proxy(static_cast<std::uint16_t>(std::stoul(argv[1])),
                     std::chrono::microseconds(std::stoll(argv[2])));
    if (proxy.port() == 0) {
        std::fprintf(stderr, "korvaden_delayproxy: cannot listen\n");
        return 1;
    }
    std::printf("port=%u\n", static_cast<unsigned>(proxy.port()));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}
