// A long link for the benchmark: the tests' delaying proxy in a process of
// its own, between the contenders and the server.
//
//   korvaden_delayproxy SERVER_PORT ONE_WAY_MICROSECONDS [MARKER]
//
// Prints "port=N", the port to connect to instead of SERVER_PORT, and
// passes everything on, each way delayed, until its standard input closes.
// A line "flights" on its standard input prints "flights=N": the client
// flights since the last such line (see DelayProxy::takeFlights), counted
// from the first client bytes that hold MARKER, when one is given (the
// contenders' students query: where their clocks start).
#include "delayproxy.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: korvaden_delayproxy SERVER_PORT ONE_WAY_MICROSECONDS [MARKER]\n");
        return 2;
    }
    DelayProxy proxy(static_cast<std::uint16_t>(std::stoul(argv[1])),
                     std::chrono::microseconds(std::stoll(argv[2])));
    if (proxy.port() == 0) {
        std::fprintf(stderr, "korvaden_delayproxy: cannot listen\n");
        return 1;
    }
    proxy.forgetSent();
    proxy.countFlightsFrom(argc == 4 ? argv[3] : "");
    std::printf("port=%u\n", static_cast<unsigned>(proxy.port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "flights") {
            std::printf("flights=%lld\n", proxy.takeFlights());
            std::fflush(stdout);
        }
    }
    return 0;
}
