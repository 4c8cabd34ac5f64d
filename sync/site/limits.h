#pragma once

#include "sync/siteuser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

class Connection;

// What the site's users table takes, as the site server's catalogue says:
// each text column's length limit in characters and its character set, and
// whether the session is strict (a value that does not fit is refused, not
// cut).
struct SiteLimits {
    struct Column {
        std::string name;
        std::uint64_t maxCharacters = 0;
        std::string characterSet;
    };
    std::vector<Column> columns;
    bool strict = true;

    // Reads them over the site connection: one query of the catalogue, one
    // of the session's SQL mode. Writes nothing.
    static SiteLimits read(Connection &site);
    const Column *column(const std::string &name) const;
};

// Why a copy would stop at a user: the column, what is wrong and the limit,
// told in one sentence.
struct Obstacle {
    std::string column;
    std::string limit;     // "50 characters", "utf8 connection", ...
    std::string reason;    // the whole sentence
};

// Judges, before anything is sent, whether the site would refuse a user's
// insert: a value longer than its column, or a character that the
// connection or the column cannot carry (beyond U+FFFF for utf8/utf8mb3,
// outside latin1 or ascii for columns of those character sets); and
// whether the copy itself would (copyRefusal: a name with markup, a cut e-mail or
// login). It knows
// only these causes; a refusal for any other reason (rights, a read-only
// server, a column of another character set) is not foreseen.
class PreviewJudge {
public:
    PreviewJudge(SiteLimits limits, std::string siteCodepage)
        : m_limits(std::move(limits)), m_codepage(std::move(siteCodepage)) {}

    // The first obstacle in the insert's column order, or nullopt.
    std::optional<Obstacle> judge(const SiteUser &user) const;
    // The site's refusal of `value` in the users table's text column
    // `column`, if it would refuse it: its length and characters only, not
    // markup.
    std::optional<Obstacle> judgeValue(const std::string &column, const std::string &value) const;

private:
    SiteLimits m_limits;
    std::string m_codepage;
};

}  // namespace korvaden
