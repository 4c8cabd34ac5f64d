#include "sync/site/sitelock.h"

#include "sync/syncmessages.h"

#include "db/connection.h"
#include "db/pipeline.h"
#include "db/text.h"
#include "sync/interrupted.h"
#include "sync/run/runlog.h"

#include <mysqld_error.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace korvaden {

std::string siteLockName(const std::string &database)
{
    constexpr std::size_t kLimit = 64;
    const std::string prefix = "korvaden:";
    const std::string lower = text::toLowerAscii(database);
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
    // A holder idle for a minute is no live copy. A live copy reads the
    // students before it takes the lock, and from then on it is always
    // either waiting for the site's answer (the server shows its statement
    // running, not Sleep) or deciding between two answers, which takes it
    // milliseconds. A session that sits idle at the server while it holds
    // the lock is one whose answer went into a silent link: its program is
    // gone, or will give up on it at its read time limit and never send on
    // it again. Ending such a session loses nothing even when its program
    // is still waiting: what it had not committed the server rolls back,
    // and the lookups keep every later copy exactly-once. A minute is far
    // above any pause of a live copy and well within the bound, so a run
    // after a copy that died with its link down waits a minute at most.
    std::chrono::seconds idleHolder(60);
    // For the tests only, which cannot wait five minutes for the bound or a
    // minute for an idle holder: KORVADEN_TEST_LOCK_BOUND and
    // KORVADEN_TEST_LOCK_IDLE, in seconds, replace them. Not documented for
    // operators.
    if (const char *test = std::getenv("KORVADEN_TEST_LOCK_BOUND"); test && *test)
        bound = std::chrono::seconds(std::strtoul(test, nullptr, 10));
    if (const char *test = std::getenv("KORVADEN_TEST_LOCK_IDLE"); test && *test)
        idleHolder = std::chrono::seconds(std::strtoul(test, nullptr, 10));
    return LockWaits{each, bound, idleHolder};
}

namespace {

bool stopAsked(const std::atomic<bool> *stop)
{
    return stop && stop->load();
}

// The server's error for a feature it does not have (ER_NOT_SUPPORTED_YET)
// is, to GET_LOCK, no named locks here (some clusters refuse them). Any
// other error, and a NULL answer, is a lock wait that something cut short
// (max_statement_time's ER_STATEMENT_TIMEOUT, MySQL's max_execution_time
// with kMySqlQueryTimedOut of db/servererrors.h, KILL QUERY's
// ER_QUERY_INTERRUPTED, a query killer): asked again, never taken for "no
// locks here".


}  // namespace

bool SiteLock::endDeadHolder(RunLog &log, std::chrono::seconds idleHolder)
{
    // Only this program takes the lock's name, so its holder is one of this
    // program's sessions; the server names it, on the instance that holds
    // the lock. A holder of another site user is not listed (a user sees
    // its own sessions only) and is never ended.
    Result holder;
    try {
        holder = m_site.runQuery("SELECT ID, COMMAND, TIME FROM information_schema.PROCESSLIST WHERE "
                                 "ID=IS_USED_LOCK('"
                                 + m_name + "') AND USER=SUBSTRING_INDEX(USER(),'@',1)");
    } catch (const DatabaseError &) {
        if (m_site.isLost())
            throw;
        return false;   // the server would not tell: wait, as for a live copy
    }
    if (!holder.fetch() || !holder.value(0) || !holder.value(1) || !holder.value(2))
        return false;
    const unsigned long id = std::strtoul(holder.value(0), nullptr, 10);
    const long long idle = std::strtoll(holder.value(2), nullptr, 10);
    if (std::string(holder.value(1)) != "Sleep")
        return false;   // running a statement: a live copy
    std::string ended;
    // This connection's own session, lost with its link while it held the
    // lock (or was being given it), and idle at the server since before
    // the loss: a session that took the id after a restart is not.
    if (id != 0 && id == m_site.lostSession() && idle >= m_site.secondsSinceLost())
        ended = render(msg::kLockHolderOwnLost, {std::to_string(id), std::to_string(idle)});
    else if (idle >= idleHolder.count())
        ended = render(msg::kLockHolderIdle, {std::to_string(id), std::to_string(idle)});
    else
        return false;
    try {
        m_site.runStatement("KILL " + std::to_string(id));
    } catch (const DatabaseError &) {
        if (m_site.isLost())
            throw;
        return false;   // gone by itself meanwhile
    }
    log.line(ended);
    return true;
}

SiteLock::SiteLock(Connection &site, RunLog &log, const std::atomic<bool> *stop, Later)
    : m_site(site), m_log(log), m_stop(stop), m_name(site.escape(siteLockName(site.settings().database))),
      m_waits(lockWaits(site.settings().readTimeout))
{
}

SiteLock::SiteLock(Connection &site, RunLog &log, const std::atomic<bool> *stop)
    : SiteLock(site, log, stop, Later{})
{
    take();
}

std::chrono::seconds SiteLock::nextWait() const
{
    const auto left = std::chrono::ceil<std::chrono::seconds>(m_deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::seconds(0), m_waits.each);
}

std::string SiteLock::askText(std::chrono::seconds wait) const
{
    return "SELECT GET_LOCK('" + m_name + "'," + std::to_string(wait.count()) + ")";
}

std::string SiteLock::firstAsk()
{
    if (stopAsked(m_stop))
        throw InterruptedError();
    m_deadline = std::chrono::steady_clock::now() + m_waits.bound;
    m_started = true;
    m_askedAt = std::chrono::steady_clock::now();
    m_cutShort = false;
    return askText(nextWait());
}

bool SiteLock::answered(Result &rows, const DatabaseError *error)
{
    const bool done = error ? settle(nullptr, error) : settle(rows.fetch() ? rows.value(0) : nullptr, nullptr);
    // Not granted: take() judges this answer first, as one of its own.
    m_unjudged = !done;
    return done;
}

bool SiteLock::settle(const char *value, const DatabaseError *error)
{
    if (error) {
        if (error->code() == ER_NOT_SUPPORTED_YET) {
            m_log.line(render(msg::kLockRefused, {error->message()}));
            m_settled = true;
            return true;
        }
        m_refusal = error->message();
        m_cutShort = true;
        return false;
    }
    if (value && std::string(value) == "1") {
        m_held = m_settled = true;
        return true;
    }
    if (!value) {
        m_refusal = render(msg::kLockNullAnswer);
        m_cutShort = true;
    }
    return false;
}

void SiteLock::take()
{
    using Steady = std::chrono::steady_clock;
    if (m_settled)
        return;
    if (!m_started) {
        m_deadline = Steady::now() + m_waits.bound;
        m_started = true;
    }
    for (;;) {
        if (!m_unjudged) {
            if (stopAsked(m_stop))
                throw InterruptedError();
            const std::chrono::seconds wait = nextWait();
            m_askedAt = Steady::now();
            m_cutShort = false;
            bool done = false;
            try {
                Result answer = m_site.runQuery(askText(wait));
                done = settle(answer.fetch() ? answer.value(0) : nullptr, nullptr);
            } catch (const DatabaseError &error) {
                if (m_site.isLost())
                    throw;
                done = settle(nullptr, &error);
            }
            if (done)
                return;
        }
        m_unjudged = false;
        const bool busy = !m_cutShort;
        if (busy) {
            if (endDeadHolder(m_log, m_waits.idleHolder))
                continue;
            if (!m_toldWaiting) {
                m_log.line(render(msg::kLockWaiting));
                m_toldWaiting = true;
            }
        } else if (!m_toldRefused) {
            m_log.line(render(msg::kLockCutShort, {m_refusal}));
            m_toldRefused = true;
        }
        if (Steady::now() >= m_deadline) {
            const std::string &database = m_site.settings().database;
            const std::string bound = std::to_string(m_waits.bound.count());
            const bool one = m_waits.bound.count() == 1;
            if (m_refusal.empty())
                throw SiteBusyError(one ? render(msg::kSiteBusyOneSecond, {database})
                                        : render(msg::kSiteBusy, {database, bound}));
            throw SiteBusyError(one ? render(msg::kLockNotGivenOneSecond, {database, m_refusal})
                                    : render(msg::kLockNotGiven, {database, m_refusal, bound}));
        }
        // An ask that came back at once (no wait asked, or cut short at
        // once) is not repeated in a tight loop.
        if (Steady::now() - m_askedAt < std::chrono::milliseconds(500))
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

SiteLock::~SiteLock()
{
    if (!m_held || m_site.isLost() || !m_site.isOpen())
        return;
    try {
        m_site.sendUnanswered("SELECT RELEASE_LOCK('" + m_name + "')");
    } catch (...) {
        // Lost on the way: the server releases it with the session. A copy
        // that went through is not failed for this.
    }
}

}  // namespace korvaden
