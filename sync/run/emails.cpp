#include "sync/run/emails.h"

#include "db/connection.h"
#include "db/pipeline.h"
#include "db/text.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvaden {

namespace {

// FNV-1a of `text`, its ASCII letters folded to lower case when `fold`.
std::uint64_t hashOf(std::string_view text, bool fold)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        const unsigned char b = fold && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a')
                                                             : static_cast<unsigned char>(c);
        hash ^= b;
        hash *= 1099511628211ull;
    }
    return hash;
}

bool sameEmail(std::string_view a, std::string_view b, bool fold)
{
    if (a.size() != b.size())
        return false;
    if (!fold)
        return a == b;
    return text::toLowerAscii(a) == text::toLowerAscii(b);
}

// The users with an e-mail, in runs of those whose e-mails are one (equal
// bytes; with `fold`, equal but for the case of ASCII letters), each run
// in the users' order and the runs by their first user: sorted by a hash,
// every equal hash then compared, so that a collision never joins two.
std::vector<std::vector<std::size_t>> sameEmails(const std::vector<SiteUser> &users, bool fold)
{
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    for (std::size_t i = 0; i < users.size(); ++i)
        if (!users[i].email.empty())
            keyed.emplace_back(hashOf(users[i].email, fold), i);
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::vector<std::size_t>> runs;
    for (std::size_t from = 0; from < keyed.size();) {
        std::size_t to = from;
        while (to < keyed.size() && keyed[to].first == keyed[from].first)
            ++to;
        // Within one hash, the e-mails that are one, each run once.
        std::vector<bool> taken(to - from, false);
        for (std::size_t a = from; a < to; ++a) {
            if (taken[a - from])
                continue;
            std::vector<std::size_t> run{keyed[a].second};
            for (std::size_t b = a + 1; b < to; ++b)
                if (!taken[b - from] && sameEmail(users[keyed[a].second].email, users[keyed[b].second].email, fold)) {
                    taken[b - from] = true;
                    run.push_back(keyed[b].second);
                }
            runs.push_back(std::move(run));
        }
        from = to;
    }
    for (auto &run : runs)
        std::sort(run.begin(), run.end());
    std::sort(runs.begin(), runs.end());
    return runs;
}

std::vector<int> withoutEmail(const std::vector<SiteUser> &users)
{
    std::vector<int> out;
    for (const SiteUser &user : users)
        if (user.email.empty())
            out.push_back(user.id);
    return out;
}

// Marks in `shared` the users whose e-mail another one of them has, by
// emailNotesAmong's rule.
void markSharedAmong(const std::vector<SiteUser> &users, std::vector<bool> &shared)
{
    for (const auto &run : sameEmails(users, true))
        if (run.size() > 1)
            for (const std::size_t i : run)
                shared[i] = true;
}

std::vector<int> idsOf(const std::vector<SiteUser> &users, const std::vector<bool> &marked)
{
    std::vector<int> out;
    for (std::size_t i = 0; i < users.size(); ++i)
        if (marked[i])
            out.push_back(users[i].id);
    return out;
}

}  // namespace

EmailNotes emailNotesAmong(const std::vector<SiteUser> &users)
{
    std::vector<bool> shared(users.size(), false);
    markSharedAmong(users, shared);
    return EmailNotes{withoutEmail(users), idsOf(users, shared)};
}

void AddedEmails::add(std::uint64_t row)
{
    if (m_added.size() <= row)
        m_added.resize(std::max<std::size_t>(std::size_t(row) + 1, m_added.size() * 2), false);
    if (!m_added[std::size_t(row)]) {
        m_added[std::size_t(row)] = true;
        ++m_count;
    }
}

EmailNotes AddedEmails::notes(const std::function<std::string(std::uint64_t row)> &emailAt,
                              const std::function<SiteUser(std::uint64_t row)> &userAt,
                              std::vector<SiteUser> &named) const
{
    // A hash of each e-mail beside its row, 8 bytes a user, for the time
    // it takes to sort them.
    struct Entry {
        std::uint32_t hash;
        std::uint32_t row;
    };
    std::vector<Entry> byHash;
    std::vector<std::uint32_t> without;
    byHash.reserve(m_count);
    for (std::size_t row = 0; row < m_added.size(); ++row) {
        if (!m_added[row])
            continue;
        const std::string email = emailAt(row);
        if (email.empty())
            without.push_back(std::uint32_t(row));
        else
            byHash.push_back(Entry{std::uint32_t(hashOf(email, true)), std::uint32_t(row)});
    }
    EmailNotes out;
    std::vector<std::uint32_t> shared;
    std::sort(byHash.begin(), byHash.end(),
              [](const Entry &a, const Entry &b) { return a.hash != b.hash ? a.hash < b.hash : a.row < b.row; });
    for (std::size_t from = 0; from < byHash.size();) {
        std::size_t to = from + 1;
        while (to < byHash.size() && byHash[to].hash == byHash[from].hash)
            ++to;
        if (to - from > 1) {
            // Equal hashes: the users themselves, read again, decide.
            std::vector<SiteUser> users;
            for (std::size_t k = from; k < to; ++k)
                users.push_back(userAt(byHash[k].row));
            std::vector<bool> marked(users.size(), false);
            markSharedAmong(users, marked);
            for (std::size_t k = from; k < to; ++k)
                if (marked[k - from])
                    shared.push_back(byHash[k].row);
        }
        from = to;
    }
    byHash = {};
    std::sort(shared.begin(), shared.end());
    std::vector<std::uint32_t> rows = without;
    rows.insert(rows.end(), shared.begin(), shared.end());
    std::sort(rows.begin(), rows.end());
    named.clear();
    for (const std::uint32_t row : rows) {
        named.push_back(userAt(row));
        const bool isWithout = std::binary_search(without.begin(), without.end(), row);
        (isWithout ? out.without : out.shared).push_back(named.back().id);
    }
    return out;
}

EmailNotes emailNotesOnSite(Connection &site, const SiteTables &tables, const std::vector<SiteUser> &users,
                            std::size_t batch)
{
    std::vector<bool> shared(users.size(), false);
    markSharedAmong(users, shared);
    // Each e-mail asked once: the runs of equal bytes.
    const std::vector<std::vector<std::size_t>> distinct = sameEmails(users, false);
    batch = std::max<std::size_t>(batch, 1);
    // One statement per batch, each e-mail a literal compared with the
    // column, so that the column's collation decides, as it does for
    // WordPress's own look-up; a row per e-mail, with its place, so that
    // the answer is as small as the batch. They go out ahead of their
    // answers, a few at a time: a preview of a large school waits a round
    // trip per few batches, not per batch.
    constexpr std::size_t kAhead = 8;
    Pipeline pipeline(site);
    const std::size_t ahead = pipeline.depth(kAhead);
    std::size_t sent = 0, read = 0;
    const std::size_t batches = (distinct.size() + batch - 1) / batch;
    while (read < batches) {
        while (sent < batches && sent - read < ahead) {
            std::string sql;
            for (std::size_t k = sent * batch; k < std::min(distinct.size(), (sent + 1) * batch); ++k) {
                sql += sql.empty() ? "select " : " union all select ";
                sql += std::to_string(k) + ",count(*) from " + tables.users() + " where user_email='";
                site.appendEscaped(sql, users[distinct[k].front()].email);
                sql += '\'';
            }
            pipeline.sendQuery(sql);
            ++sent;
        }
        Result result = pipeline.readQuery();
        ++read;
        while (result.fetch()) {
            if (!result.value(0) || !result.value(1) || std::string_view(result.value(1)) == "0")
                continue;
            const std::size_t k = std::stoull(result.value(0));
            if (k < distinct.size())
                for (const std::size_t i : distinct[k])
                    shared[i] = true;
        }
    }
    return EmailNotes{withoutEmail(users), idsOf(users, shared)};
}

}  // namespace korvaden
