#include "ports.h"

#include <chrono>
#include <csignal>
#include <utility>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Winsock wants starting once per process before any socket.
bool socketsReady()
{
#if defined(_WIN32)
    // A static local is initialised once even when several threads arrive together, and a failed
    // start is remembered as false.
    static const bool started = [] {
        WSADATA wsa;
        return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return started;
#else
    return true;
#endif
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket bound to a free loopback port, and that port.
Listening boundToFreePort()
{
    if (!socketsReady())
        return {};
    const Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket)
        return {};
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // bind takes port 0 as "any free port"; getsockname then overwrites address with the real one.
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        closeSocket(s);
        return {};
    }
    return {s, ntohs(address.sin_port)};
}

}  // namespace

bool readable(Socket s, int milliseconds)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // The whole wait goes into the microseconds field, so milliseconds must stay below 1000: 20
    // becomes 20000.
    timeval wait{0, milliseconds * 1000};
    return select(static_cast<int>(s + 1), &set, nullptr, nullptr, &wait) > 0;
}

void closeSocket(Socket s)
{
#if defined(_WIN32)
    closesocket(s);
#else
    close(s);
#endif
}

std::uint16_t closedPort()
{
    // The socket is bound but never listens, so once it is closed a connection to this port finds
    // nobody.
    const Listening bound = boundToFreePort();
    if (bound.socket != kNoSocket)
        closeSocket(bound.socket);
    return bound.port;
}

Listening listenOnLoopback(int backlog)
{
#if !defined(_WIN32)
    // A peer that stands between the program and a server writes to a
    // side that may have closed already: the program closes its session
    // without reading the answers nobody waits for (a lock given back),
    // and the server's answer then goes to a closed socket. That write
    // must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const Listening bound = boundToFreePort();
    if (bound.socket == kNoSocket || listen(bound.socket, backlog) == 0)
        return bound;
    closeSocket(bound.socket);
    return {};
}

Socket connectToLoopback(std::uint16_t port)
{
    if (!socketsReady())
        return kNoSocket;
    const Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket)
        return kNoSocket;
    const sockaddr_in address = loopback(port);
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
}

SilentListener::SilentListener() : m_listening(listenOnLoopback(8))
{
    if (m_listening.socket != kNoSocket)
        m_thread = std::thread([this] { acceptUntilStopped(); });
}

SilentListener::~SilentListener()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listening.socket != kNoSocket)
        closeSocket(m_listening.socket);
}

void SilentListener::acceptUntilStopped()
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<Socket, Clock::time_point>> open;
    while (!m_stop) {
        // Runs on every pass, and the 20 ms limit on the wait below keeps passes coming when no
        // client does.
        std::erase_if(open, [](const auto &connection) {
            const bool old = Clock::now() - connection.second > std::chrono::seconds(30);
            if (old)
                closeSocket(connection.first);
            return old;
        });
        if (!readable(m_listening.socket, 20))
            continue;
        const Socket s = accept(m_listening.socket, nullptr, nullptr);
        if (s == kNoSocket)
            continue;
        open.emplace_back(s, Clock::now());
        ++m_accepted;
    }
    for (const auto &connection : open)
        closeSocket(connection.first);
}
