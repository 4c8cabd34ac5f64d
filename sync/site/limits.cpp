#include "sync/site/limits.h"

#include "sync/syncmessages.h"

#include "db/connection.h"
#include "db/text.h"
#include "sync/copy/namemarkup.h"
#include "sync/site/sitetables.h"

#include <utf8.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace korvaden {

namespace {

// The characters of MariaDB's latin1 at the bytes 0x80 to 0x9F: Windows'
// code page 1252, with the five bytes it leaves unused kept as the C1
// controls of the same number.
constexpr char32_t kLatin1High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool inLatin1(char32_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return true;
    return std::find(std::begin(kLatin1High), std::end(kLatin1High), c) != std::end(kLatin1High);
}

// The character sets whose characters this judge knows; any other it
// takes to hold every character (it foresees no refusal there).
enum class Charset { Utf8mb3, Latin1, Ascii, Other };

Charset charsetNamed(const std::string &name)
{
    const std::string n = text::toLowerAscii(name);
    if (n == "utf8" || n == "utf8mb3")
        return Charset::Utf8mb3;
    if (n == "latin1")
        return Charset::Latin1;
    if (n == "ascii")
        return Charset::Ascii;
    return Charset::Other;
}

bool holds(Charset set, char32_t c)
{
    switch (set) {
    case Charset::Utf8mb3:
        return c <= 0xFFFF;
    case Charset::Latin1:
        return inLatin1(c);
    case Charset::Ascii:
        return c < 0x80;
    case Charset::Other:
        break;
    }
    return true;
}

// The first character of `text` (well-formed UTF-8, as every field value
// is) that character set `name` cannot hold, or 0.
char32_t firstNotHeld(const std::string &name, const std::string &text)
{
    const Charset set = charsetNamed(name);
    if (set == Charset::Other)
        return 0;
    for (auto it = text.begin(); it != text.end();) {
        const char32_t c = utf8::unchecked::next(it);
        if (!holds(set, c))
            return c;
    }
    return 0;
}

std::string codePoint(char32_t c)
{
    char out[16];
    std::snprintf(out, sizeof out, "U+%04X", static_cast<unsigned>(c));
    return out;
}

}  // namespace

SiteLimits SiteLimits::read(Connection &site)
{
    SiteLimits out;
    const SiteTables tables = siteTablesOf(site);
    Result columns = site.runQuery(
        "SELECT COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH, CHARACTER_SET_NAME FROM "
        "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '"
        + tables.usersName() + "' AND (@@lower_case_table_names <> 0 OR BINARY TABLE_NAME = '"
        + tables.usersName() + "')");
    while (columns.fetch()) {
        Column c;
        c.name = columns.value(0) ? columns.value(0) : "";
        c.maxCharacters = columns.value(1) ? std::stoull(columns.value(1)) : 0;
        c.characterSet = columns.value(2) ? columns.value(2) : "";
        out.columns.push_back(std::move(c));
    }
    Result mode = site.runQuery("SELECT @@SESSION.sql_mode");
    if (mode.fetch() && mode.value(0)) {
        const std::string m = mode.value(0);
        out.strict = m.find("STRICT_TRANS_TABLES") != std::string::npos
                     || m.find("STRICT_ALL_TABLES") != std::string::npos;
    }
    return out;
}

const SiteLimits::Column *SiteLimits::column(const std::string &name) const
{
    for (const Column &c : columns)
        if (text::equalsIgnoringCase(c.name, name))
            return &c;
    return nullptr;
}

std::optional<Obstacle> PreviewJudge::judge(const SiteUser &user) const
{
    // Markup and a cut e-mail or login are refused by the copy itself,
    // whatever the server.
    if (const std::optional<CopyRefusal> refusal = copyRefusal(user))
        return Obstacle{refusal->column, "the copy's own check", refusal->reason};
    const std::pair<const char *, const std::string *> values[] = {
        {"user_login", &user.login},
        {"user_nicename", &user.niceName},
        {"user_email", &user.email},
        {"display_name", &user.displayName},
    };
    for (const auto &[name, value] : values)
        if (std::optional<Obstacle> obstacle = judgeValue(name, *value))
            return obstacle;
    return std::nullopt;
}

std::optional<Obstacle> PreviewJudge::judgeValue(const std::string &name, const std::string &value) const
{
    // A server that is not strict cuts a long value and stores "?" for a
    // character it cannot take, with a warning: the insert goes through.
    if (!m_limits.strict)
        return std::nullopt;
    const SiteLimits::Column *column = m_limits.column(name);
    if (const char32_t c = firstNotHeld(m_codepage, value))
        return Obstacle{name, m_codepage + " connection",
                        render(msg::kObstacleConnection, {name, codePoint(c), m_codepage})};
    if (column) {
        if (const char32_t c = firstNotHeld(column->characterSet, value))
            return Obstacle{name, column->characterSet + " column",
                            render(msg::kObstacleColumnCharset, {name, codePoint(c), column->characterSet})};
    }
    if (column && column->maxCharacters > 0) {
        const std::size_t length = text::characterCount(value);
        if (length > column->maxCharacters)
            return Obstacle{name, std::to_string(column->maxCharacters) + " characters",
                            render(msg::kObstacleTooLong, {name, std::to_string(length),
                                                           std::to_string(column->maxCharacters)})};
    }
    return std::nullopt;
}

}  // namespace korvaden
