/*
 * Foretells whether the site would refuse a user's values, without inserting anything.
 * SiteLimits::read() asks the server for the users table's column lengths and character sets and
 * for the session's strict mode. PreviewJudge::judge() then holds a user's values against them and
 * returns the first obstacle, or nothing. Judging sends no query, so a verdict is as current as
 * the limits it was given.
 */
#include "preview.h"

#include "connection.h"
#include "text.h"

#include <cstdio>
#include <utility>

namespace {

std::string lower(std::string s)
{
    // Folds ASCII letters only, so the result does not depend on the locale.
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool threeByteCharset(const std::string &name)
{
    const std::string n = lower(name);
    return n == "utf8" || n == "utf8mb3";
}

// The first character beyond U+FFFF (four bytes in UTF-8), or 0.
char32_t firstBeyondBmp(const std::string &text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The bounds test keeps the three reads below inside the text; a sequence cut off at the
        // end is passed over.
        if (lead >= 0xF0 && lead <= 0xF4 && i + 3 < text.size()) {
            // The lead byte gives three bits and each following byte six: F0 9F 98 80 goes 0, 1F,
            // 7D8, 1F600.
            char32_t c = lead & 0x07;
            for (std::size_t k = 1; k <= 3; ++k)
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            return c;
        }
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

std::size_t utf8Length(const std::string &text)
{
    std::size_t n = 0;
    // Continuation bytes (10xxxxxx) are not counted, so "é" (C3 A9) is one character, the unit the
    // column limits are in.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

SiteLimits SiteLimits::read(Connection &site)
{
    SiteLimits out;
    Result columns = site.runQuery(
        "SELECT COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH, CHARACTER_SET_NAME FROM "
        "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
        "'SBLbUAz9_users'");
    while (columns.fetch()) {
        Column c;
        c.name = columns.value(0) ? columns.value(0) : "";
        // NULL, as for a column that holds no text, becomes 0, which judge() takes as no limit.
        c.maxCharacters = columns.value(1) ? std::stoull(columns.value(1)) : 0;
        c.characterSet = columns.value(2) ? columns.value(2) : "";
        out.columns.push_back(std::move(c));
    }
    // The session's mode, not the global one, governs inserts on this connection.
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
        if (lower(c.name) == lower(name))
            return &c;
    return nullptr;
}

std::optional<Obstacle> PreviewJudge::judge(const SiteUser &user) const
{
    // A server that is not strict cuts a long value and stores "?" for a
    // character it cannot take, with a warning: the insert goes through.
    if (!m_limits.strict)
        return std::nullopt;
    const std::pair<const char *, const std::string *> values[] = {
        {"user_login", &user.login},
        {"user_nicename", &user.niceName},
        {"user_email", &user.email},
        {"display_name", &user.displayName},
    };
    // The order of the values decides which obstacle is reported when several apply.
    for (const auto &[name, value] : values) {
        const SiteLimits::Column *column = m_limits.column(name);
        if (const char32_t c = firstBeyondBmp(*value)) {
            // Tested before the column, since the text has to cross the connection first; this
            // needs no column data, so it works even where column() found none.
            if (threeByteCharset(m_codepage))
                return Obstacle{name, m_codepage + " connection",
                                std::string(name) + " holds " + codePoint(c) + ", which a "
                                    + m_codepage
                                    + " connection cannot carry (set ClientCodepage = utf8mb4)"};
            if (column && threeByteCharset(column->characterSet))
                return Obstacle{name, column->characterSet + " column",
                                std::string(name) + " holds " + codePoint(c)
                                    + ", which the site's " + column->characterSet
                                    + " column cannot store"};
        }
        if (column && column->maxCharacters > 0) {
            const std::size_t length = utf8Length(*value);
            if (length > column->maxCharacters)
                return Obstacle{name, std::to_string(column->maxCharacters) + " characters",
                                std::string(name) + " is " + std::to_string(length)
                                    + " characters long, its site column takes at most "
                                    + std::to_string(column->maxCharacters)
                                    + " (SQL Error: Data too long for column '" + name
                                    + "' at row 1)"};
        }
    }
    return std::nullopt;
}
