#if defined(_WIN32)
#include <winsock2.h>   // before anything brings in windows.h
#else
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "db/greeting.h"

#include <chrono>
#include <thread>

namespace korvaden {

namespace {

// The capability bit of a server that can switch to TLS.
constexpr unsigned kClientSsl = 0x0800;

thread_local GreetingLook *t_look = nullptr;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`; -1 for no deadline at all.
int remainingMs(Clock::time_point deadline, bool unbounded)
{
    if (unbounded)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

#if defined(_WIN32)
// As the library waits by itself on Windows: select, with the exception set
// for a failed connect; a time-out is an error (SOCKET_ERROR), as there.
int waitOn(my_socket socket, bool isRead, int timeoutMs, bool *failed)
{
    const SOCKET s = static_cast<SOCKET>(socket);
    fd_set ready;
    fd_set exceptions;
    FD_ZERO(&ready);
    FD_ZERO(&exceptions);
    FD_SET(s, &ready);
    FD_SET(s, &exceptions);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int rc = select(0, isRead ? &ready : nullptr, isRead ? nullptr : &ready, &exceptions,
                          timeoutMs >= 0 ? &tv : nullptr);
    *failed = false;
    if (rc == SOCKET_ERROR)
        return SOCKET_ERROR;
    if (rc == 0) {
        WSASetLastError(WSAETIMEDOUT);
        return SOCKET_ERROR;
    }
    if (FD_ISSET(s, &exceptions)) {
        int error = 0;
        int length = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) != SOCKET_ERROR)
            WSASetLastError(error);
        *failed = true;
        return SOCKET_ERROR;
    }
    return rc;
}

long peek(my_socket socket, char *buffer, int size)
{
    const int n = recv(static_cast<SOCKET>(socket), buffer, size, MSG_PEEK);
    return n == SOCKET_ERROR ? (WSAGetLastError() == WSAEWOULDBLOCK ? -2 : -1) : n;
}

void refuseError() { WSASetLastError(WSAECONNREFUSED); }

int timedOut()
{
    WSASetLastError(WSAETIMEDOUT);
    return SOCKET_ERROR;
}
#else
// As the library waits by itself elsewhere: poll, a time-out returning 0
// with ETIMEDOUT. A failed connect shows as an error or hang-up beside
// writable; the library then reads the socket's error itself (reading it
// here would clear it).
int waitOn(my_socket socket, bool isRead, int timeoutMs, bool *failed)
{
    const bool unbounded = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unbounded ? 0 : timeoutMs);
    pollfd p{static_cast<int>(socket), static_cast<short>(isRead ? POLLIN : POLLOUT), 0};
    int rc;
    do
        rc = poll(&p, 1, remainingMs(deadline, unbounded));
    while (rc == -1 && errno == EINTR);
    *failed = rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if (rc == 0)
        errno = ETIMEDOUT;
    return rc;
}

long peek(my_socket socket, char *buffer, int size)
{
    const ssize_t n = recv(static_cast<int>(socket), buffer, static_cast<std::size_t>(size), MSG_PEEK);
    return n < 0 ? (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -2 : -1) : n;
}

void refuseError() { errno = ECONNREFUSED; }

int timedOut()
{
    errno = ETIMEDOUT;
    return 0;
}
#endif

} // namespace

Greeting judgeGreeting(std::string_view bytes)
{
    // A packet: 3 bytes of length, 1 of sequence number (0 for the
    // greeting), then the payload. Protocol 10's greeting: the version byte
    // 10, the server's version text ending in NUL, 4 bytes of session id, 8
    // of the scramble, a filler byte, and the low 2 bytes of the
    // capabilities. A greeting cut short before them has none: the library
    // would take that as no encryption, and so does this.
    const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 4)
        return Greeting::Incomplete;
    const std::size_t length = at(0) | (at(1) << 8) | (at(2) << 16);
    if (length == 0)
        return Greeting::NoTls;
    if (bytes.size() < 5)
        return Greeting::Incomplete;
    const std::string_view payload = bytes.substr(4, length);
    const bool whole = payload.size() == length;
    if (at(4) == 0xFF)
        return Greeting::Error;
    if (at(4) != 10)
        return Greeting::NoTls;
    const std::size_t nul = payload.find('\0', 1);
    if (nul == std::string_view::npos)
        return whole ? Greeting::NoTls : Greeting::Incomplete;
    const std::size_t capabilities = nul + 1 + 4 + 8 + 1;
    if (capabilities + 2 > payload.size())
        return whole ? Greeting::NoTls : Greeting::Incomplete;
    const unsigned low = static_cast<unsigned char>(payload[capabilities])
                         | (static_cast<unsigned>(static_cast<unsigned char>(payload[capabilities + 1])) << 8);
    return (low & kClientSsl) != 0 ? Greeting::OffersTls : Greeting::NoTls;
}

GreetingLook::GreetingLook() : m_outer(t_look)
{
    t_look = this;
}

GreetingLook::~GreetingLook()
{
    t_look = m_outer;
}

int GreetingLook::wait(my_socket socket, my_bool isRead, int timeoutMs)
{
    GreetingLook *look = t_look;
    bool failed = false;
    if (!look || look->m_looked)
        return waitOn(socket, isRead != 0, timeoutMs, &failed);
    if (look->m_refused) {
        // Another address of the same host: refused as well.
        refuseError();
        return -1;
    }

    const bool unbounded = timeoutMs <= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unbounded ? 0 : timeoutMs);
    if (!isRead) {
        // The connect: once it is through, the greeting is looked at
        // before the library reads it. A failed one is the library's to
        // report.
        const int rc = waitOn(socket, false, remainingMs(deadline, unbounded), &failed);
        if (rc < 1 || failed)
            return rc;
    }
    // The library connects, then reads; its first wait on the socket comes
    // before either is done, so what waits in the socket now is the
    // greeting, unread. (Were it a later packet, the first wait came after
    // the greeting was read: that look was missed, and the caller checks
    // the session after the login instead.)
    char buffer[1024];
    for (;;) {
        const int rc = waitOn(socket, true, remainingMs(deadline, unbounded), &failed);
        if (rc < 1)
            return rc;
        const long n = peek(socket, buffer, static_cast<int>(sizeof buffer));
        if (n == -2)
            continue;
        const bool notAGreeting = n >= 4 && static_cast<unsigned char>(buffer[3]) != 0;
        if (n <= 0 || notAGreeting) {
            // Closed, failed, or a later packet: the library reads it and
            // reports what it is.
            look->m_looked = true;
            return rc;
        }
        Greeting verdict = judgeGreeting(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (verdict == Greeting::Incomplete && n == static_cast<long>(sizeof buffer))
            verdict = Greeting::NoTls;   // longer than any real greeting
        if (verdict == Greeting::Incomplete) {
            // The rest of it is on its way; the socket shows readable all
            // along, so wait a moment rather than on it.
            if (!unbounded && Clock::now() >= deadline)
                return timedOut();   // the connect fails: no login on a greeting half seen
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (verdict == Greeting::NoTls) {
            look->m_refused = true;
            refuseError();
            return -1;
        }
        look->m_looked = true;
        return rc;
    }
}

}  // namespace korvaden
