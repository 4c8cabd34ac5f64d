#include "sync/copy/lookupsahead.h"

#include "db/connection.h"
#include "db/error.h"
#include "sync/copy/refusals.h"
#include "sync/site/sitelock.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace korvaden {

namespace {

int integerOf(const char *value, unsigned long length)
{
    int out = 0;
    if (value)
        std::from_chars(value, value + length, out);
    return out;
}

}  // namespace

LookupsAhead::LookupsAhead(StudentRows &rows, SiteWriter &site, const Shape &shape, SiteLock *lock)
    : m_rows(rows), m_site(site), m_shape(shape), m_lock(lock)
{
}

LookupsAhead::Set *LookupsAhead::setOf(std::uint64_t row)
{
    for (Set &set : m_sets)
        if (row >= set.first && row < set.end)
            return &set;
    return nullptr;
}

const LookupsAhead::Set *LookupsAhead::setOf(std::uint64_t row) const
{
    return const_cast<LookupsAhead *>(this)->setOf(row);
}

LookupsAhead::Set *LookupsAhead::bySerial(std::uint64_t serial)
{
    for (Set &set : m_sets)
        if (set.serial == serial)
            return &set;
    return nullptr;
}

bool LookupsAhead::absent(const Set &set, std::uint64_t row) const
{
    const auto at = std::lower_bound(set.rows.begin(), set.rows.end(), row);
    const int id = set.ids[std::size_t(at - set.rows.begin())];
    return !std::binary_search(set.present.begin(), set.present.end(), id);
}

bool LookupsAhead::waitsForWrites(std::size_t decided) const
{
    const std::uint64_t first = m_next;
    if (first != m_base + decided || first == m_base || !m_rows.has(rel(first)))
        return false;
    const int id = m_rows.id(rel(first));
    return id >= 1 && id == m_rows.id(rel(first) - 1);
}

void LookupsAhead::send(std::size_t decided, bool written)
{
    take();
    while (!m_sets.empty() && m_sets.front().end <= m_base)
        m_sets.pop_front();
    for (Set &set : m_sets) {
        if (set.error)
            continue;
        if (set.unsent)
            sendIds(set, 256 + 16);
        if (set.checksDue) {
            set.checksDue = false;
            std::vector<std::uint64_t> rows;
            for (const std::uint64_t row : set.rows)
                if (absent(set, row))
                    rows.push_back(row);
            if (m_shape.userMeta)
                ask(set, 1, rows);
            if (m_shape.logins)
                ask(set, 2, rows);
        }
        while (!set.more.empty()) {
            const auto [what, rows] = std::move(set.more.front());
            set.more.pop_front();
            ask(set, what, rows);
        }
    }
    for (;;) {
        std::size_t ahead = 0;
        for (const Set &set : m_sets)
            if (set.end > m_base + decided)
                ++ahead;
        // One statement at a time: no set ahead of the one being decided.
        if (ahead >= (m_site.pipeline().sendsAhead() ? kSetsAhead : 1) || !formSet(decided, written))
            return;
    }
}

bool LookupsAhead::formSet(std::size_t decided, bool written)
{
    const std::uint64_t first = m_next;
    if (!m_rows.has(rel(first)))
        return false;
    if (waitsForWrites(rel(first)) && !(rel(first) == decided && written))
        return false;
    const std::string head = "select ID from " + m_shape.tables.users() + " force index (primary) where ID in (";
    Set set;
    set.serial = ++m_serials;
    set.first = first;
    const std::size_t most = std::max<std::size_t>(1, m_firstSet ? std::min(kFirstSet, m_shape.setSize)
                                                                   : m_shape.setSize);
    std::size_t bytes = head.size() + 1;
    std::size_t answer = 256;
    std::uint64_t row = first;
    for (; m_rows.has(rel(row)); ++row) {
        const int id = m_rows.id(rel(row));
        if (id < 1)
            continue;   // never looked up: the walk leaves it out
        if (row > first && id == m_rows.id(rel(row) - 1))
            break;      // a set of its own, sent once this one's writes went
        const std::size_t digits = std::to_string(id).size();
        if (!set.ids.empty()
            && (set.ids.size() >= most || bytes + digits + 1 > m_shape.statementBytes
                || answer + digits + 5 > kIdsAnswerBytes))
            break;
        set.rows.push_back(row);
        set.ids.push_back(id);
        bytes += digits + 1;
        answer += digits + 5;   // a row's header, the value's length, its digits
    }
    set.end = row;
    m_next = row;
    if (set.ids.empty())
        return true;   // only students left out: nothing to ask
    // The lock's first ask goes ahead of the first look-up: the server
    // runs the look-up once the lock is answered.
    if (m_lock && !m_lockAsked && !m_lock->settled()) {
        m_site.sendQuery(m_lock->firstAsk(), 256);
        m_owed.push_back(Owed{Asked::Lock, 0, {}});
        m_lockAsked = true;
    }
    m_sets.push_back(std::move(set));
    Set &sent = m_sets.back();
    if (!m_firstRoundTrip && m_timedSerial == 0) {
        m_timedSerial = sent.serial;
        m_timedAt = std::chrono::steady_clock::now();
    }
    sendIds(sent, answer);
    if (m_firstSet && (m_shape.userMeta || m_shape.logins)) {
        sent.speculative = true;
        if (m_shape.userMeta)
            ask(sent, 1, sent.rows);
        if (m_shape.logins)
            ask(sent, 2, sent.rows);
    }
    m_firstSet = false;
    return true;
}

// Asks about `rows` of `set` (what: 1 their ids' user meta rows, 2 the
// users with their logins), in as many statements as their size needs.
void LookupsAhead::ask(Set &set, int what, const std::vector<std::uint64_t> &rows)
{
    Connection &site = m_site.connection();
    const SiteTables &t = m_shape.tables;
    std::size_t from = 0;
    while (from < rows.size()) {
        std::string ids, logins;
        std::size_t to = from;
        std::vector<std::uint64_t> asked;
        for (; to < rows.size(); ++to) {
            std::string id = std::to_string(m_rows.id(rel(rows[to])));
            std::string login;
            if (what == 2) {
                // A name with markup is never sent to the site: the walk
                // refuses its student (see namemarkup.h).
                const std::string bare = m_rows.login(rel(rows[to]));
                if (bare.find_first_of("<>") != std::string::npos)
                    continue;
                login = "'";
                site.appendEscaped(login, bare);
                login += '\'';
            }
            // The logins go twice into their statement, the ids once.
            if (!asked.empty()
                && ids.size() + 2 * logins.size() + id.size() + 2 * login.size() + 512 > m_shape.statementBytes)
                break;
            ids += (asked.empty() ? "" : ",") + id;
            if (what == 2)
                logins += (asked.empty() ? "" : ",") + login;
            asked.push_back(rows[to]);
        }
        if (asked.empty()) {
            from = to;
            continue;
        }
        std::string sql;
        std::size_t answer;
        if (what == 1) {
            // Rows of users that are gone: a user still there is its own
            // user's (a student already copied), never another's.
            sql = "select user_id,count(*),max(case when meta_key='" + t.capabilitiesKey()
                  + "' then left(meta_value,100) end) from " + t.userMeta() + " where user_id in (" + ids
                  + ") and user_id not in (select ID from " + t.users() + ") group by user_id order by user_id limit "
                  + std::to_string(kCheckRows);
            answer = 256 + kCheckRows * 480;
        } else {
            // The users at the set's own ids are left out: the students
            // already copied, whose logins are their own.
            sql = "select ID,left(user_login,60),field(user_login," + logins + ") from " + t.users()
                  + " where user_login in (" + logins + ") and ID not in (" + ids + ") order by 3 limit "
                  + std::to_string(kCheckRows);
            answer = 256 + kCheckRows * 300;
        }
        m_site.sendQuery(sql, answer);
        m_owed.push_back(Owed{what == 1 ? Asked::Meta : Asked::Logins, set.serial, std::move(asked)});
        ++set.checksOwed;
        from = to;
    }
}

void LookupsAhead::take()
{
    while (std::optional<SiteWriter::Answer> answer = m_site.takeAnswer())
        read(*answer);
}

void LookupsAhead::read(SiteWriter::Answer &answer)
{
    Owed owed = std::move(m_owed.front());
    m_owed.pop_front();
    if (owed.asked == Asked::Lock) {
        if (!m_lock->answered(answer.result, answer.error ? &*answer.error : nullptr))
            m_lockRefused = true;
        return;
    }
    Set *set = owed.asked == Asked::Dropped ? nullptr : bySerial(owed.serial);
    if (set && owed.asked != Asked::Ids)
        --set->checksOwed;
    if (!set || set->error)
        return;
    if (owed.asked == Asked::Ids && set->serial == m_timedSerial && !m_firstRoundTrip)
        m_firstRoundTrip = std::chrono::steady_clock::now() - m_timedAt;
    if (!answer.error) {
        if (owed.asked == Asked::Ids)
            readIds(*set, answer.result);
        else
            readChecks(*set, owed, answer.result);
        return;
    }
    if (owed.asked != Asked::Ids && isCollationMix(*answer.error)) {
        // A login the site's column cannot compare, which is no other
        // user's: asked again one student at a time, that one left out.
        if (owed.rows.size() > 1)
            for (const std::uint64_t row : owed.rows)
                set->more.emplace_back(owed.asked == Asked::Meta ? 1 : 2, std::vector<std::uint64_t>{row});
        return;
    }
    if (owed.asked == Asked::Ids && set->rows.size() > 1)
        split(*set);
    else
        set->error = std::move(answer.error);
}

// A set whose look-up the site refused (a lock it waited for too long, a
// right taken away): its students are looked up one by one, so that the
// copy stops at the one whose look-up fails, with its error, as one at a
// time would. Whatever was asked about the set's students is dropped.
void LookupsAhead::split(Set &set)
{
    for (Owed &o : m_owed)
        if (o.serial == set.serial)
            o.asked = Asked::Dropped;
    const std::uint64_t first = set.first, end = set.end;
    const std::vector<std::uint64_t> rows = set.rows;
    const auto at = std::find_if(m_sets.begin(), m_sets.end(), [&](const Set &s) { return s.serial == set.serial; });
    const auto next = m_sets.erase(at);
    std::vector<Set> singles;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Set one;
        one.serial = ++m_serials;
        one.first = i == 0 ? first : rows[i];
        one.end = i + 1 < rows.size() ? rows[i + 1] : end;
        one.rows = {rows[i]};
        one.ids = {m_rows.id(rel(rows[i]))};
        one.unsent = true;
        singles.push_back(std::move(one));
    }
    m_sets.insert(next, std::make_move_iterator(singles.begin()), std::make_move_iterator(singles.end()));
}

void LookupsAhead::sendIds(Set &set, std::size_t answer)
{
    std::string sql = "select ID from " + m_shape.tables.users() + " force index (primary) where ID in (";
    for (std::size_t i = 0; i < set.ids.size(); ++i) {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, set.ids[i]).ptr;
        if (i > 0)
            sql += ',';
        sql.append(digits, end);
    }
    sql += ')';
    set.unsent = false;
    m_site.sendQuery(sql, answer);
    m_owed.push_back(Owed{Asked::Ids, set.serial, {}});
}

void LookupsAhead::readIds(Set &set, Result &answer)
{
    while (answer.fetch())
        set.present.push_back(integerOf(answer.value(0), answer.value(0) ? answer.length(0) : 0));
    std::sort(set.present.begin(), set.present.end());
    set.idsRead = true;
    const bool anyAbsent = std::any_of(set.rows.begin(), set.rows.end(),
                                       [&](std::uint64_t row) { return absent(set, row); });
    if (!anyAbsent || !(m_shape.userMeta || m_shape.logins))
        return;
    if (set.speculative && set.present.empty())
        return;   // its questions, already asked, were about its absent students alone
    if (set.speculative) {
        // Asked about every student, some of them on the site: a login is
        // compared with every user but those at the set's ids, the present
        // students' among them. Asked again about the absent alone.
        set.speculative = false;
        set.refused.clear();
        for (Owed &o : m_owed)
            if (o.serial == set.serial && (o.asked == Asked::Meta || o.asked == Asked::Logins)) {
                o.asked = Asked::Dropped;
                --set.checksOwed;
            }
    }
    set.checksDue = true;
}

void LookupsAhead::readChecks(Set &set, const Owed &owed, Result &answer)
{
    std::size_t count = 0;
    std::size_t last = 0;   // in owed.rows, past the last row told of
    while (answer.fetch()) {
        ++count;
        std::uint64_t row = 0;
        std::string reason;
        if (owed.asked == Asked::Meta) {
            const int id = integerOf(answer.value(0), answer.value(0) ? answer.length(0) : 0);
            const auto at = std::find_if(owed.rows.begin(), owed.rows.end(),
                                         [&](std::uint64_t r) { return m_rows.id(rel(r)) == id; });
            if (at == owed.rows.end())
                continue;
            row = *at;
            last = std::max(last, std::size_t(at - owed.rows.begin()) + 1);
            reason = staleMetaReason(answer.value(1) ? std::string(answer.value(1), answer.length(1)) : "0", id,
                                     answer.value(2), answer.value(2) ? answer.length(2) : 0);
        } else {
            const int index = integerOf(answer.value(2), answer.value(2) ? answer.length(2) : 0);
            if (index < 1 || std::size_t(index) > owed.rows.size())
                continue;
            row = owed.rows[std::size_t(index) - 1];
            last = std::max(last, std::size_t(index));
            reason = loginTakenReason(m_rows.login(rel(row)),
                                      answer.value(0) ? std::string(answer.value(0), answer.length(0)) : "",
                                      answer.value(1) ? std::string(answer.value(1), answer.length(1)) : "");
        }
        if (absent(set, row))
            set.refused.emplace(row, std::move(reason));
    }
    // A full answer may have left some out: asked again about the rows
    // after the last one it told of.
    if (count >= kCheckRows && last < owed.rows.size())
        set.more.emplace_back(owed.asked == Asked::Meta ? 1 : 2,
                              std::vector<std::uint64_t>(owed.rows.begin() + std::ptrdiff_t(last), owed.rows.end()));
}

bool LookupsAhead::known(std::size_t row)
{
    take();
    const Set *set = setOf(m_base + row);
    if (!set)
        return false;
    if (set->error)
        return true;
    if (!set->idsRead)
        return false;
    if (!absent(*set, m_base + row))
        return true;
    return set->checksOwed == 0 && !set->checksDue && set->more.empty();
}

Lookup LookupsAhead::decision(std::size_t row) const
{
    const Set &set = *setOf(m_base + row);
    if (set.error)
        throw *set.error;
    if (!absent(set, m_base + row))
        return Lookup{Lookup::Kind::Present, {}};
    if (const auto it = set.refused.find(m_base + row); it != set.refused.end())
        return Lookup{Lookup::Kind::Refused, it->second};
    return Lookup{Lookup::Kind::Absent, {}};
}

void LookupsAhead::restart(std::size_t decided)
{
    while (m_site.takeAnswer())
        ;
    m_sets.clear();
    m_owed.clear();
    m_next = m_base + decided;
    m_firstSet = true;
    if (!m_firstRoundTrip)
        m_timedSerial = 0;
}

}  // namespace korvaden
