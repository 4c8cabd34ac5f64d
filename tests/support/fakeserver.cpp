/*
 * Plays the server's side of a MySQL login, one connection at a time, on a thread of its own.
 * serve() accepts a client and hands it to talk(), which sends the greeting, reads the client's
 * answer, then either sends bytes that are not TLS or asks for another login method and refuses
 * the reply. Bytes read are appended to m_received under m_mutex, and m_open tells received()
 * whether a connection is still being served.
 */
#include "fakeserver.h"

#include "packets.h"

#include <chrono>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace {

// Capability bits of the protocol (the low and high halves of 32).
constexpr std::uint32_t kLongPassword = 1, kFoundRows = 2, kLongFlag = 4, kConnectWithDb = 8,
                        kProtocol41 = 0x200, kSsl = 0x800, kTransactions = 0x2000,
                        kSecureConnection = 0x8000, kMultiStatements = 1u << 16,
                        kMultiResults = 1u << 17, kPluginAuth = 1u << 19;

// Puts the 4-byte header before the payload: length in 3 bytes, low byte first, then the sequence
// number. A payload of 300 bytes starts with 2C 01 00. The length must fit in 24 bits.
std::string packet(unsigned char sequence, const std::string &payload)
{
    std::string out;
    const std::size_t n = payload.size();
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>(sequence);
    return out + payload;
}

std::string twoBytes(std::uint32_t v)
{
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// Protocol 10's greeting, as a MariaDB server sends it.
std::string greeting(bool offerTls)
{
    const std::uint32_t caps = kLongPassword | kFoundRows | kLongFlag | kConnectWithDb | kProtocol41
                               | kTransactions | kSecureConnection | kMultiStatements | kMultiResults
                               | kPluginAuth | (offerTls ? kSsl : 0);
    std::string p;
    p += '\x0a';
    p += std::string("5.5.5-10.11.99-fake") + '\0';
    p += std::string("\x07\x00\x00\x00", 4);   // session id
    p += "abcdefgh";                            // scramble, first part
    p += '\0';
    // The 32 capability bits travel in two halves: kSsl (0x800) is in this one, kPluginAuth (bit
    // 19) in the one further down.
    p += twoBytes(caps);
    p += '\x2d';                                // utf8mb4_general_ci
    p += twoBytes(2);                           // autocommit
    p += twoBytes(caps >> 16);
    // 8 bytes of the first part, 12 of the second and the closing NUL make 21.
    p += '\x15';                                // scramble length, 21
    p += std::string(10, '\0');
    p += std::string("ijklmnopqrst") + '\0';    // scramble, second part
    p += std::string("mysql_native_password") + '\0';
    return packet(0, p);
}

void sendAll(Socket s, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

FakeServer::FakeServer(Then then, std::string method)
    : m_then(then), m_method(std::move(method)), m_listening(listenOnLoopback(16))
{
    if (m_listening.socket != kNoSocket)
        m_thread = std::thread([this] { serve(); });
}

FakeServer::~FakeServer()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // m_stop is looked at only between connections, so a talk() under way runs to its end first;
    // its reading stops at its 10 s deadline.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listening.socket != kNoSocket)
        closeSocket(m_listening.socket);
}

std::string FakeServer::received()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_open == 0; });
    return m_received;
}

void FakeServer::serve()
{
    for (;;) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
        }
        if (!readable(m_listening.socket, 20))
            continue;
        const Socket client = accept(m_listening.socket, nullptr, nullptr);
        if (client == kNoSocket)
            continue;
        {
            const std::lock_guard lock(m_mutex);
            ++m_open;
        }
        talk(client);
        closeSocket(client);
        {
            const std::lock_guard lock(m_mutex);
            --m_open;
        }
        m_changed.notify_all();
    }
}

void FakeServer::talk(Socket client)
{
    // What the client sends, recorded as it comes; false once it closed (or
    // after 10 s of waiting, so that a test never hangs on its peer).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string pending;
    const auto readSome = [&] {
        while (std::chrono::steady_clock::now() < deadline) {
            // Short waits, so that the deadline is checked again about every 100 ms; it covers the
            // whole connection, not each read.
            if (!readable(client, 100))
                continue;
            char buffer[4096];
            const auto n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            const std::lock_guard lock(m_mutex);
            m_received.append(buffer, static_cast<std::size_t>(n));
            pending.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };
    // The client's next whole packet, taken off `pending`.
    const auto readPacket = [&] {
        for (;;) {
            if (const std::optional<WirePacket> packet = wholePacket(pending)) {
                // The packet's payload points into `pending`, so it must not be used after this
                // erase; only the size is needed.
                pending.erase(0, packet->size);
                return true;
            }
            if (!readSome())
                return false;
        }
    };

    sendAll(client, greeting(m_then == Then::BreakTls));
    if (!readPacket())
        return;
    if (m_then == Then::BreakTls) {
        // The client asked to switch to TLS; what comes is no TLS record.
        sendAll(client, std::string(64, 'x'));
    } else {
        // Sequence numbers go on across both sides: greeting 0, the client's answer 1, this
        // request 2, its reply 3, the refusal 4.
        sendAll(client, packet(2, '\xfe' + m_method + '\0' + "uvwxyzABCDEFGHIJKLMN" + '\0'));
        // In the refusal, FF marks an error packet and 15 04 is 0x0415, error 1045, low byte
        // first.
        if (readPacket())
            sendAll(client, packet(4, std::string("\xff\x15\x04#28000Access denied for user")));
    }
    // Keeps recording until the client closes or the deadline passes, so bytes sent after the
    // refusal or the broken TLS count too.
    while (readSome()) {
    }
}
