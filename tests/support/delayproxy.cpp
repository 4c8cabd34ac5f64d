/*
 * Relays TCP bytes between clients and a server's port, with two threads for each direction of a
 * connection. For each client it takes on, the acceptor opens a server connection and starts a
 * reader and a writer each way. The reader stamps what it receives with a due time and queues it;
 * the writer sleeps until that time and then sends it. A direction's queue is guarded by its own
 * mutex, the flight counters by one mutex shared by the connections, and m_stop tells the threads
 * to finish.
 */
#include "delayproxy.h"

#include <string_view>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {

#if defined(_WIN32)
constexpr int kShutWrite = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
#else
constexpr int kShutWrite = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Small packets go at once: the delay is the proxy's, not Nagle's.
void noDelay(Socket s)
{
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

// send() may take only part of the data, so this goes on from where it stopped; false means the
// connection failed and the rest was not sent.
bool sendAll(Socket s, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

DelayProxy::DelayProxy(std::uint16_t serverPort, std::chrono::microseconds oneWay)
    : m_serverPort(serverPort), m_oneWay(oneWay), m_listening(listenOnLoopback(16))
{
    if (m_listening.socket != kNoSocket)
        m_acceptor = std::thread([this] { acceptUntilStopped(); });
}

DelayProxy::~DelayProxy()
{
    m_stop = true;
    // The acceptor is joined first: after that m_links gets no new entries and can be walked here.
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (const auto &link : m_links) {
        for (Direction *d : {&link->up, &link->down}) {
            // write() checks m_stop and starts waiting under this mutex, so taking it here means
            // the wake-up cannot fall between the two and be lost.
            const std::lock_guard lock(d->mutex);
            d->ready.notify_all();
        }
        for (std::thread &t : link->threads)
            t.join();
        // Closed only after the joins, as the threads use these descriptors until they return.
        closeSocket(link->client);
        closeSocket(link->server);
    }
    if (m_listening.socket != kNoSocket)
        closeSocket(m_listening.socket);
}

std::string DelayProxy::sentByClients() const
{
    const std::lock_guard lock(m_sentMutex);
    return m_sent;
}

void DelayProxy::acceptUntilStopped()
{
    while (!m_stop) {
        if (!readable(m_listening.socket, 20))
            continue;
        const Socket client = accept(m_listening.socket, nullptr, nullptr);
        if (client == kNoSocket)
            continue;
        if (m_down) {
            closeSocket(client);
            continue;
        }
        const Socket server = connectToLoopback(m_serverPort);
        if (server == kNoSocket) {
            closeSocket(client);
            continue;
        }
        ++m_connections;
        noDelay(client);
        noDelay(server);
        auto link = std::make_unique<Link>();
        link->client = client;
        link->server = server;
        link->up.from = link->down.to = client;
        link->up.to = link->down.from = server;
        link->up.fromClient = true;
        // The threads keep this pointer; it stays valid when m_links grows, since only the
        // unique_ptr moves, not the Link.
        Link *l = link.get();
        for (Direction *d : {&link->up, &link->down}) {
            link->threads.emplace_back([this, l, d] { read(*l, *d); });
            link->threads.emplace_back([this, l, d] { write(*l, *d); });
        }
        const std::lock_guard lock(m_linksMutex);
        m_links.push_back(std::move(link));
    }
}

void DelayProxy::cut()
{
    const std::lock_guard lock(m_linksMutex);
    for (const auto &link : m_links) {
        // Shut down, not closed: the threads still hold the descriptors, and the destructor closes
        // them once the threads are done.
        shutdown(link->client, kShutBoth);
        shutdown(link->server, kShutBoth);
    }
}

void DelayProxy::countFlightsFrom(std::string marker)
{
    const std::lock_guard lock(m_flightMutex);
    m_flightMarker = std::move(marker);
    m_flightsArmed = m_flightMarker.empty();
    m_flights = 0;
}

long long DelayProxy::takeFlights()
{
    const std::lock_guard lock(m_flightMutex);
    const long long flights = m_flights;
    m_flights = 0;
    m_flightsArmed = m_flightMarker.empty();
    return flights;
}

void DelayProxy::heard(Link &link)
{
    const std::lock_guard lock(m_flightMutex);
    link.serverSpoke = true;
}

void DelayProxy::sentByClient(Link &link, const char *data, std::size_t size)
{
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(m_flightMutex);
    if (!m_flightsArmed && std::string_view(data, size).find(m_flightMarker) != std::string_view::npos)
        m_flightsArmed = true;
    // A client that ends its session (COM_QUIT, packet 0) waits for nothing.
    static constexpr std::string_view kQuit("\x01\x00\x00\x00\x01", 5);
    const bool quit = std::string_view(data, size) == kQuit;
    // With a one-way delay of 5 ms, a client that sends at 0, gets the answer at 10 and sends
    // again at 10 starts a new flight; a second piece sent at 11 does not, as serverSpoke was
    // cleared at 10.
    const bool flight =
        !quit && (!link.clientSentYet || (link.serverSpoke && now - link.clientSent >= m_oneWay));
    if (flight && m_flightsArmed)
        ++m_flights;
    link.clientSent = now;
    link.clientSentYet = true;
    link.serverSpoke = false;
}

void DelayProxy::read(Link &link, Direction &d)
{
    char buffer[65536];
    while (!m_stop) {
        if (!readable(d.from, 20))
            continue;
        const auto n = recv(d.from, buffer, sizeof buffer, 0);
        // Taken right after recv(), so that time spent on the bookkeeping below is not added to
        // the delay.
        const auto due = std::chrono::steady_clock::now() + m_oneWay;
        if (n > 0 && d.fromClient)
            sentByClient(link, buffer, static_cast<std::size_t>(n));
        if (n > 0 && d.fromClient && m_keepSent) {
            const std::lock_guard sent(m_sentMutex);
            m_sent.append(buffer, static_cast<std::size_t>(n));
        }
        const std::lock_guard lock(d.mutex);
        // The end of the stream is only flagged, so the writer still gets to the chunks queued
        // before it.
        if (n <= 0)
            d.ended = true;
        else
            d.chunks.emplace_back(due, std::string(buffer, static_cast<std::size_t>(n)));
        d.ready.notify_all();
        if (n <= 0)
            return;
    }
}

void DelayProxy::write(Link &link, Direction &d)
{
    std::unique_lock lock(d.mutex);
    while (!m_stop) {
        if (d.chunks.empty()) {
            if (d.ended) {
                shutdown(d.to, kShutWrite);
                return;
            }
            d.ready.wait(lock);
            continue;
        }
        const auto due = d.chunks.front().first;
        if (std::chrono::steady_clock::now() < due) {
            d.ready.wait_until(lock, due);
            continue;
        }
        std::string data = std::move(d.chunks.front().second);
        d.chunks.pop_front();
        // Unlocked while sending, so that the reader can queue more even when send() blocks.
        lock.unlock();
        const bool sent = sendAll(d.to, data);
        if (sent && !d.fromClient)
            heard(link);
        lock.lock();
        if (!sent)
            return;
    }
}
