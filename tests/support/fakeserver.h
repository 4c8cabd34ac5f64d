#pragma once

#include "ports.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// A stand-in for a MySQL server on the loopback address that speaks only the
// start of the protocol, for what a real server will not do: it greets,
// reads the client's first answer, and then does one thing a hostile or
// broken server does. It records every byte its clients send. A peer for
// tests of what the program sends to a server, not a database: nothing
// after the login is ever reached.
class FakeServer {
public:
    enum class Then {
        // Ask the client to log in with `method` instead (an auth switch
        // request), then refuse whatever it answers.
        AskForMethod,
        // Offer encryption, and answer the client's request for it with
        // bytes that are not TLS: a server whose TLS is broken.
        BreakTls,
    };
    explicit FakeServer(Then then, std::string method = {});
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    std::uint16_t port() const { return m_listening.port; }   // 0: could not listen

    // Everything the clients sent, once each connection so far has ended
    // (the client closed it); waits up to 10 s for that.
    std::string received();

private:
    void serve();
    void talk(Socket client);

    Then m_then;
    std::string m_method;
    Listening m_listening;
    bool m_stop = false;
    int m_open = 0;             // connections being served
    std::string m_received;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
};
