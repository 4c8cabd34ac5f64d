#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#endif

// Loopback sockets for the tests' stand-in servers and proxies.
#if defined(_WIN32)
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif
void closeSocket(Socket s);
// Waits up to `milliseconds` for `s` to become readable (or, listening, to
// have a connection waiting).
bool readable(Socket s, int milliseconds);

// A loopback port with nothing listening on it (free a moment ago; nothing
// of the test run listens there afterwards). 0 when none could be found.
std::uint16_t closedPort();

// A socket listening on a free loopback port, and that port; kNoSocket
// and 0 when none could be had.
struct Listening {
    Socket socket = kNoSocket;
    std::uint16_t port = 0;
};
Listening listenOnLoopback(int backlog);

// A connection to `port` on the loopback address; kNoSocket when refused.
Socket connectToLoopback(std::uint16_t port);

// A loopback port where something accepts connections and then never says
// a word: a server that hangs before its greeting, or a link that went
// silent. Accepts on a thread of its own, since the program under test
// blocks the test's thread while it connects. A connection is closed after
// 30 s, so that a program without a time limit fails its test instead of
// hanging it; the rest are closed when the object goes.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    std::uint16_t port() const { return m_listening.port; }   // 0: could not listen
    int accepted() const { return m_accepted; }               // connections taken so far

private:
    void acceptUntilStopped();
    Listening m_listening;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};
