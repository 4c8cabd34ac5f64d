#pragma once

#include "ports.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A long link on the loopback address: stands between its clients and a
// server's port and holds every byte, in each direction, for `oneWay`
// before it passes it on, so that a round trip takes twice that. What is
// sent meanwhile keeps flowing behind it, as on a real link; nothing is
// reordered or lost. When one side closes, the other side is closed once
// everything before it has passed.
//
// This machine's kernel cannot delay traffic by itself (no netem), hence a
// proxy. It runs on threads of its own until it is destroyed.
class DelayProxy {
public:
    DelayProxy(std::uint16_t serverPort, std::chrono::microseconds oneWay);
    ~DelayProxy();
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    std::uint16_t port() const { return m_listening.port; }   // 0: could not listen
    int connections() const { return m_connections; }
    // Every byte the clients have sent so far, all connections in turn: what
    // crossed the link towards the server. A byte is counted when the proxy
    // reads it, before it passes it on, so whatever the server has answered
    // is in it.
    std::string sentByClients() const;
    // Keeps nothing of what the clients send (a long benchmark): then
    // sentByClients() stays empty.
    void forgetSent() { m_keepSent = false; }
    // The client's flights: how many times a client sent again after the
    // server's bytes reached it and it had been silent for at least the
    // one-way delay, all connections together (a connection's first bytes are
    // one). A client that sends ahead of its answers sends many statements
    // in one flight; one that waits for each answer sends one per flight.
    // With a marker, flights are counted from the first client bytes that
    // hold it on; takeFlights() returns the count and starts again, waiting
    // for the marker anew.
    void countFlightsFrom(std::string marker);
    long long takeFlights();
    // The link breaks: every connection through it is closed at once, both
    // ways, as when the server went away.
    void cut();
    // While down, a new connection is closed as soon as it is accepted: the
    // server cannot be reached.
    void setDown(bool down) { m_down = down; }

private:
    // One direction of one connection: what was read, with the moment it
    // may be passed on.
    struct Direction {
        Socket from = kNoSocket;
        Socket to = kNoSocket;
        bool fromClient = false;
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
        bool ended = false;
    };
    struct Link {
        Socket client = kNoSocket;
        Socket server = kNoSocket;
        Direction up, down;
        std::vector<std::thread> threads;
        // For the flights: when the client last sent, and whether bytes of
        // the server reached it since (under m_flightMutex).
        std::chrono::steady_clock::time_point clientSent{};
        bool clientSentYet = false;
        bool serverSpoke = false;
    };
    void acceptUntilStopped();
    void read(Link &link, Direction &d);
    void write(Link &link, Direction &d);
    // The flights' bookkeeping: the client sent, the server's bytes reached it.
    void sentByClient(Link &link, const char *data, std::size_t size);
    void heard(Link &link);

    std::uint16_t m_serverPort;
    std::chrono::microseconds m_oneWay;
    Listening m_listening;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_sentMutex;
    std::string m_sent;
    std::atomic<bool> m_keepSent{true};
    std::atomic<bool> m_down{false};
    std::mutex m_flightMutex;
    std::string m_flightMarker;
    bool m_flightsArmed = true;
    long long m_flights = 0;
    std::mutex m_linksMutex;   // m_links, between the acceptor and cut()
    std::vector<std::unique_ptr<Link>> m_links;
    std::thread m_acceptor;
};
