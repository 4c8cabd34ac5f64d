#include "db/ini.h"

#include "db/dbmessages.h"
#include "db/error.h"
#include "db/shownames.h"
#include "db/text.h"

namespace korvaden {

namespace ini {

void fail(const Place &at, const std::string &what)
{
    std::string where = render(msg::kSettingsWhereFile, {shownText(at.file)});
    if (at.line > 0)
        where += render(msg::kSettingsWhereLine, {std::to_string(at.line)});
    if (!at.section.empty())
        where += render(msg::kSettingsWhereSection, {at.section});
    if (!at.key.empty())
        where += render(msg::kSettingsWhereKey, {at.key});
    throw SettingsError(render(msg::kSettingsError, {where, what}));
}

// Letters, digits, '_' and '-'; beyond ASCII the Latin letters (accented
// letters of the Western European languages).
namespace {

bool isWordCharacter(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
           || c == '-' || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}

}  // namespace

bool isWord(std::string_view name)
{
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        char32_t c = lead;
        std::size_t length = 1;
        if (lead >= 0xC0 && lead < 0xE0 && i + 1 < name.size()) {
            c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
            length = 2;
        } else if (lead >= 0x80) {
            return false;   // beyond U+07FF: not a Latin letter
        }
        if (!isWordCharacter(c))
            return false;
        i += length;
    }
    return !name.empty();
}

std::string parseValue(std::string_view raw, const Place &at)
{
    const std::string_view value = text::trimmed(raw);
    if (!text::startsWith(value, "\""))
        return std::string(value);
    std::string out;
    out.reserve(value.size());
    std::size_t i = 1;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (i + 1 >= value.size())
                break;   // reported below as unterminated
            const char next = value[i + 1];
            if (next != '"' && next != '\\')
                fail(at, render(msg::kSettingsBadBackslash));
            out += next;
            ++i;
            continue;
        }
        out += c;
    }
    if (i >= value.size())
        fail(at, render(msg::kSettingsNoClosingQuote));
    if (!text::trimmed(value.substr(i + 1)).empty())
        fail(at, render(msg::kSettingsTextAfterQuote));
    return out;
}

void read(const std::string &file, std::string_view all, const Handler &handler)
{
    std::string currentName;
    bool inSection = false;
    int lineNo = 0;
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view line = all.substr(start, end - start);
        start = end + 1;
        ++lineNo;
        if (text::endsWith(line, "\r"))
            line.remove_suffix(1);
        const std::string_view trimmed = text::trimmed(line);
        if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#')
            continue;

        if (trimmed.front() == '[') {
            if (trimmed.back() != ']')
                fail(Place{file, lineNo}, render(msg::kSettingsSectionLine));
            const std::string name(text::trimmed(trimmed.substr(1, trimmed.size() - 2)));
            handler.section(name, lineNo);
            currentName = name;
            inSection = true;
            continue;
        }

        const std::size_t eq = trimmed.find('=');
        if (eq == std::string_view::npos)
            fail(Place{file, lineNo, currentName}, render(msg::kSettingsExpectedKeyValue));
        const std::string keyName(text::trimmed(trimmed.substr(0, eq)));
        if (!isWord(keyName))
            fail(Place{file, lineNo, currentName}, render(msg::kSettingsNotAKeyName));
        if (!inSection)
            fail(Place{file, lineNo}, render(msg::kSettingsKeyBeforeSection, {keyName}));
        handler.entry(currentName, keyName, trimmed.substr(eq + 1), lineNo);
    }
}

}  // namespace ini

}  // namespace korvaden
