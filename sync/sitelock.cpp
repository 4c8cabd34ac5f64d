#include "sitelock.h"

#include "syncmessages.h"

#include "connection.h"
#include "copy.h"
#include "runlog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

std::string siteLockName(const std::string &database)
{
    constexpr std::size_t kLimit = 64;
    const std::string prefix = "korvaden:";
    std::string lower = database;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Bytes, not characters: a UTF-8 name within 64 bytes is within 64
    // characters too.
    if (prefix.size() + lower.size() <= kLimit)
        return prefix + lower;
    // FNV-1a over the bytes: the same name on every platform, and two long
    // names that share their first 38 bytes still get locks of their own.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : lower) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    std::size_t keep = kLimit - prefix.size() - 1 - 16;
    // Cut before a UTF-8 continuation byte, never inside a character.
    while (keep > 0 && (static_cast<unsigned char>(lower[keep]) & 0xC0) == 0x80)
        --keep;
    return prefix + lower.substr(0, keep) + "#" + hex;
}

LockWaits lockWaits(unsigned readTimeout)
{
    // Each wait is shorter than the read time limit, so that the client
    // library never takes a wait for a silent server, and at most 2 seconds,
    // so that a signal (or the console closing, where Windows allows about
    // five seconds) is seen between two waits soon enough. With a limit of
    // 1 second the copy asks without waiting and pauses between asks.
    const std::chrono::seconds each(readTimeout > 2 ? 2 : readTimeout - 1);
    // Five minutes in all: longer than a complete first copy of a large
    // school over a slow link (100,000 students at 10 ms a round trip), so
    // that two scheduled runs that overlap, or a press during the nightly
    // copy, wait for the other to end rather than fail; short enough that a
    // copy whose lock holder hangs (its program gone without the server
    // noticing, which can take the server hours) ends with 4 within a
    // night's schedule, and that the window is not frozen for long.
    std::chrono::seconds bound(300);
    // For the tests only, which cannot wait five minutes for the bound:
    // KORVADEN_TEST_LOCK_BOUND, in seconds, replaces it. Not documented for
    // operators.
    if (const char *test = std::getenv("KORVADEN_TEST_LOCK_BOUND"); test && *test)
        bound = std::chrono::seconds(std::strtoul(test, nullptr, 10));
    return LockWaits{each, bound};
}

namespace {

bool stopAsked(const std::atomic<bool> *stop)
{
    return stop && stop->load();
}

}  // namespace

SiteLock::SiteLock(Connection &site, RunLog &log, const std::atomic<bool> *stop)
    : m_site(site), m_name(site.escape(siteLockName(site.settings().database)))
{
    using Steady = std::chrono::steady_clock;
    const LockWaits waits = lockWaits(site.settings().readTimeout);
    const Steady::time_point deadline = Steady::now() + waits.bound;
    bool toldWaiting = false;
    for (;;) {
        if (stopAsked(stop))
            throw InterruptedError();
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Steady::now());
        const std::chrono::seconds wait = std::clamp(left, std::chrono::seconds(0), waits.each);
        Result answer;
        try {
            answer = m_site.runQuery("SELECT GET_LOCK('" + m_name + "'," + std::to_string(wait.count())
                                     + ")");
        } catch (const DatabaseError &error) {
            if (m_site.isLost())
                throw;
            log.line(render(msg::kLockRefused, {error.message()}));
            return;
        }
        const char *value = answer.fetch() ? answer.value(0) : nullptr;
        if (!value) {
            // NULL: the server could not take it (out of memory, the wait
            // killed by an administrator).
            log.line(render(msg::kNoLockGiven));
            return;
        }
        if (std::string(value) == "1") {
            m_held = true;
            return;
        }
        if (!toldWaiting) {
            log.line(render(msg::kLockWaiting));
            toldWaiting = true;
        }
        if (Steady::now() >= deadline)
            throw SiteBusyError(waits.bound.count() == 1
                                    ? render(msg::kSiteBusyOneSecond, {site.settings().database})
                                    : render(msg::kSiteBusy, {site.settings().database,
                                                              std::to_string(waits.bound.count())}));
        if (wait.count() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

SiteLock::~SiteLock()
{
    if (!m_held || m_site.isLost() || !m_site.isOpen())
        return;
    try {
        m_site.runQuery("SELECT RELEASE_LOCK('" + m_name + "')");
    } catch (...) {
        // Lost on the way: the server releases it with the session. A copy
        // that went through is not failed for this.
    }
}
