#include "sync/run/emails.h"

#include "db/connection.h"
#include "db/text.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace korvaden {

namespace {

// The ids in `users`' order of those in `marked`.
std::vector<int> inOrder(const std::vector<SiteUser> &users, const std::set<std::size_t> &marked)
{
    std::vector<int> out;
    for (const std::size_t i : marked)
        out.push_back(users[i].id);
    return out;
}

// The places in `users` of those whose e-mail another one of them has, by
// emailNotesAmong's rule; the places of each e-mail, in `byEmail`.
std::set<std::size_t> sharedAmong(const std::vector<SiteUser> &users,
                                  std::map<std::string, std::vector<std::size_t>> &byEmail)
{
    std::map<std::string, std::vector<std::size_t>> folded;
    for (std::size_t i = 0; i < users.size(); ++i) {
        if (users[i].email.empty())
            continue;
        folded[text::toLowerAscii(users[i].email)].push_back(i);
        byEmail[users[i].email].push_back(i);
    }
    std::set<std::size_t> shared;
    for (const auto &[email, places] : folded)
        if (places.size() > 1)
            shared.insert(places.begin(), places.end());
    return shared;
}

std::vector<int> withoutEmail(const std::vector<SiteUser> &users)
{
    std::vector<int> out;
    for (const SiteUser &user : users)
        if (user.email.empty())
            out.push_back(user.id);
    return out;
}

}  // namespace

EmailNotes emailNotesAmong(const std::vector<SiteUser> &users)
{
    std::map<std::string, std::vector<std::size_t>> byEmail;
    return EmailNotes{withoutEmail(users), inOrder(users, sharedAmong(users, byEmail))};
}

EmailNotes emailNotesOnSite(Connection &site, const SiteTables &tables, const std::vector<SiteUser> &users,
                            std::size_t batch)
{
    std::map<std::string, std::vector<std::size_t>> byEmail;
    std::set<std::size_t> shared = sharedAmong(users, byEmail);
    // Each e-mail asked once.
    std::vector<const std::string *> asked;
    for (const auto &[email, places] : byEmail)
        asked.push_back(&email);
    batch = std::max<std::size_t>(batch, 1);
    for (std::size_t from = 0; from < asked.size(); from += batch) {
        const std::size_t to = std::min(asked.size(), from + batch);
        // Each e-mail a literal compared with the column: the column's
        // collation decides, as it does for WordPress's own lookup.
        std::string counts, list;
        for (std::size_t k = from; k < to; ++k) {
            const std::string quoted = "'" + site.escape(*asked[k]) + "'";
            counts += (k > from ? "," : "") + std::string("sum(user_email=") + quoted + ")";
            list += (k > from ? "," : "") + quoted;
        }
        Result result = site.runQuery("select " + counts + " from " + tables.users() + " where user_email in ("
                                      + list + ")");
        if (!result.fetch())
            continue;
        for (std::size_t k = from; k < to; ++k) {
            const char *value = result.value(static_cast<unsigned>(k - from));
            if (value && std::string(value) != "0") {
                const std::vector<std::size_t> &places = byEmail[*asked[k]];
                shared.insert(places.begin(), places.end());
            }
        }
    }
    return EmailNotes{withoutEmail(users), inOrder(users, shared)};
}

}  // namespace korvaden
