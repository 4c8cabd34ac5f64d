/*
 * Reads the settings text and changes single values in it while keeping the rest. read() walks the
 * lines and hands headings and entries to the caller's handler; parseValue() turns an entry's raw
 * text into its value. assign() sorts the lines with a classifier of its own, kindOf(), and relies
 * on valueText() writing what parseValue() reads back. The syntax is thus held in two places, and
 * a change to headings or entries belongs in both. Refusals leave through fail() as a
 * SettingsError, which ends the read at the first one.
 */
#include "db/ini.h"

#include "db/dbmessages.h"
#include "db/error.h"
#include "db/shownames.h"
#include "db/text.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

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
    throw SettingsError(render(msg::kSettingsError, {where, what}), std::string(at.section), std::string(at.key));
}

// Letters, digits, '_' and '-'; beyond ASCII the Latin letters (accented
// letters of the Western European languages).
namespace {

bool isWordCharacter(char32_t c)
{
    // The range 0xC0 to 0x24F holds accented Latin letters; 0xD7 and 0xF7 within it are the
    // multiplication and division signs.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
           || c == '-' || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}

}  // namespace

bool isWord(std::string_view name)
{
    // Decodes UTF-8 by hand, one or two bytes at a time. For C3 A9, 0x03 << 6 is 0xC0, and with
    // 0x29 from the second byte it gives 0xE9, an accented e.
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
    // Starts after the opening quote. In "a\"b" the backslash branch takes the inner quote as text
    // and steps over it, so the value is a"b.
    std::size_t i = 1;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (i + 1 >= value.size())
                break;   // reported below as unterminated
            const char next = value[i + 1];
            // A path put in quotes as "C:\data" is refused here, since \d is no escape; its
            // backslash has to be doubled.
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
    // Kept apart from currentName, which is empty after a "[]" heading as well.
    bool inSection = false;
    int lineNo = 0;
    // At the end of the text, end is all.size() and start moves one past it, which ends the loop.
    // A text ending in a line break gives one more, empty line, which is skipped.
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
            // The line starts with '[' and ends with ']', so it has at least two characters and
            // size() - 2 cannot wrap. "[]" passes an empty name to the handler.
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
        // Comes before the test of inSection, because that message repeats the key name and only a
        // word may be shown.
        if (!isWord(keyName))
            fail(Place{file, lineNo, currentName}, render(msg::kSettingsNotAKeyName));
        if (!inSection)
            fail(Place{file, lineNo}, render(msg::kSettingsKeyBeforeSection, {keyName}));
        handler.entry(currentName, keyName, trimmed.substr(eq + 1), lineNo);
    }
}

std::string valueText(std::string_view value, bool quoted)
{
    // These tests find what parseValue() would not give back unchanged. A value such as C:\x or
    // a"b stays bare, since backslashes and inner quotes mean nothing special outside quotes.
    const bool plain = !quoted && text::trimmed(value) == value && !text::startsWith(value, "\"");
    if (plain)
        return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

namespace {

// One line of a file being edited: its text without the line ending, and
// the ending ("\r\n", "\n" or none, for the last).
struct Line {
    std::string text;
    std::string end;
};

std::vector<Line> splitLines(std::string_view all)
{
    std::vector<Line> out;
    // Unlike read(), this yields no empty line after a final line break, so the text and end of
    // the lines, joined again, give the input byte for byte.
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        Line line;
        if (end == std::string_view::npos) {
            line.text = std::string(all.substr(start));
            start = all.size();
        } else {
            line.text = std::string(all.substr(start, end - start));
            line.end = "\n";
            start = end + 1;
        }
        if (text::endsWith(line.text, "\r") && !line.end.empty()) {
            line.text.pop_back();
            line.end = "\r\n";
        }
        out.push_back(std::move(line));
    }
    return out;
}

// What a line is to the writer: a heading (and its name), an entry (its key
// and where its value starts), a comment or blank line, or neither.
struct LineKind {
    enum Kind { Blank, Comment, Heading, Entry, Other } kind = Other;
    std::string name;           // the heading's section, or the entry's key
    std::size_t valueAt = 0;    // an entry's value: its first character after "=" and blanks
};

bool isBlankCharacter(char c)
{
    return c == ' ' || c == '\t';
}

LineKind kindOf(std::string_view line)
{
    // Starts as Other, so a line such as "[abc" or one without '=' is left alone by assign()
    // rather than raised as an error.
    LineKind out;
    const std::string_view t = text::trimmed(line);
    if (t.empty()) {
        out.kind = LineKind::Blank;
        return out;
    }
    if (t.front() == ';' || t.front() == '#') {
        out.kind = LineKind::Comment;
        return out;
    }
    if (t.front() == '[') {
        if (t.back() == ']') {
            out.kind = LineKind::Heading;
            out.name = std::string(text::trimmed(t.substr(1, t.size() - 2)));
        }
        return out;
    }
    // Searched in the untrimmed line, because valueAt has to index the whole text: assign() keeps
    // all that stands before it, indentation included.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return out;
    out.name = std::string(text::trimmed(line.substr(0, eq)));
    if (!isWord(out.name))
        return out;
    out.kind = LineKind::Entry;
    out.valueAt = eq + 1;
    while (out.valueAt < line.size() && isBlankCharacter(line[out.valueAt]))
        ++out.valueAt;
    return out;
}

// A comment that shows `key` commented out: ";Key = ..." or "# Key=...".
bool showsKeyCommentedOut(std::string_view line, std::string_view key)
{
    std::string_view t = text::trimmed(line);
    if (t.empty() || (t.front() != ';' && t.front() != '#'))
        return false;
    // Drops a single marker, so ";;Port = 1" leaves ";Port", which is no match.
    t.remove_prefix(1);
    const std::size_t eq = t.find('=');
    return eq != std::string_view::npos && text::trimmed(t.substr(0, eq)) == key;
}

}  // namespace

std::string assign(std::string_view all, const std::vector<Assignment> &assignments)
{
    std::string_view bom;
    // Set aside first, or the mark would stick to the first line and hide a heading there.
    if (text::startsWith(all, "\xEF\xBB\xBF")) {
        bom = all.substr(0, 3);
        all.remove_prefix(3);
    }
    std::vector<Line> lines = splitLines(all);
    std::string eol = "\n";
    for (const Line &line : lines)
        if (!line.end.empty()) {
            eol = line.end;
            break;
        }

    // Runs parallel to lines. Neither changes length while the assignments are worked through; new
    // lines are only noted by index, so an index found for one assignment holds for the next.
    std::vector<LineKind> kinds;
    kinds.reserve(lines.size());
    for (const Line &line : lines)
        kinds.push_back(kindOf(line.text));

    // The lines of each section: from its heading to the next one.
    const auto sectionOf = [&](std::size_t index) {
        // The last heading at or above the line wins. No heading yet gives nullopt, which differs
        // from a heading with an empty name.
        std::string name;
        bool in = false;
        for (std::size_t i = 0; i <= index && i < kinds.size(); ++i)
            if (kinds[i].kind == LineKind::Heading) {
                name = kinds[i].name;
                in = true;
            }
        return in ? std::optional<std::string>(name) : std::nullopt;
    };

    // New lines, by the index of the line they follow (-1: none yet), and
    // sections to add at the end.
    std::vector<std::pair<std::size_t, std::string>> inserts;   // after line i, text
    std::vector<std::pair<std::string, std::vector<std::string>>> newSections;

    for (const Assignment &a : assignments) {
        bool found = false;
        bool sectionSeen = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (kinds[i].kind != LineKind::Entry || kinds[i].name != a.key)
                continue;
            const std::optional<std::string> section = sectionOf(i);
            if (!section || *section != a.section)
                continue;
            found = true;
            std::string &line = lines[i].text;
            const std::string_view raw = std::string_view(line).substr(kinds[i].valueAt);
            const bool wasQuoted = text::startsWith(raw, "\"");
            std::optional<std::string> current;
            try {
                // Place holds a reference and needs a string to bind to; the name stays empty
                // because the error is dropped below.
                const std::string file;
                current = parseValue(raw, Place{file, static_cast<int>(i + 1)});
            } catch (const SettingsError &) {
                // A broken value is replaced.
            }
            // Compared after parsing, so a quoted "3306" equals 3306 and its line keeps its
            // quotes.
            if (current && *current == a.value)
                break;
            // In "  Port =  3306" valueAt is 10, and the value 3307 gives "  Port =  3307". The
            // part before valueAt does not change, so the index still holds if a later assignment
            // sets the same key.
            line = line.substr(0, kinds[i].valueAt) + valueText(a.value, wasQuoted);
            break;
        }
        if (found)
            continue;
        const std::string newLine = a.key + " = " + valueText(a.value);
        // Where its section is: after the commented-out key, else after
        // the section's last line of its own.
        std::optional<std::size_t> after;
        for (std::size_t i = 0; i < lines.size() && !after; ++i) {
            if (kinds[i].kind != LineKind::Heading || kinds[i].name != a.section)
                continue;
            sectionSeen = true;
            std::size_t end = i + 1;
            while (end < lines.size() && kinds[end].kind != LineKind::Heading)
                ++end;
            for (std::size_t j = i + 1; j < end; ++j)
                if (showsKeyCommentedOut(lines[j].text, a.key)) {
                    after = j;
                    break;
                }
            if (after)
                break;
            // The last line of the section's own: blank lines at its end do
            // not count, nor comments that run into the next heading.
            std::size_t last = end;
            while (last > i + 1 && kinds[last - 1].kind == LineKind::Blank)
                --last;
            // Take 0 "[a]", 1 "K = 1", 2 blank, 3 "; about b", 4 "[b]": end and last are 4, the
            // comment lowers last to 3, the blank to 2, and after becomes 1. With a blank between
            // comment and heading, last is already below end and the comment counts as the
            // section's own.
            if (end < lines.size() && last == end) {
                while (last > i + 1 && kinds[last - 1].kind == LineKind::Comment)
                    --last;
                while (last > i + 1 && kinds[last - 1].kind == LineKind::Blank)
                    --last;
            }
            // last is never below i + 1, so in a section without lines of its own the new line
            // follows the heading.
            after = last - 1;
        }
        if (sectionSeen && after) {
            inserts.emplace_back(*after, newLine);
            continue;
        }
        auto it = std::find_if(newSections.begin(), newSections.end(),
                               [&](const auto &s) { return s.first == a.section; });
        if (it == newSections.end())
            it = newSections.insert(newSections.end(), {a.section, {}});
        it->second.push_back(newLine);
    }

    std::string out(bom);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i].text;
        std::string end = lines[i].end;
        bool more = false;
        for (const auto &[after, line] : inserts)
            more = more || after == i;
        // A last line without an ending would otherwise run into the line put after it.
        if (more && end.empty())
            end = eol;
        out += end;
        for (const auto &[after, line] : inserts)
            if (after == i)
                out += line + eol;
    }
    for (const auto &[section, keys] : newSections) {
        // A blank line between the file's last line and the new heading.
        if (out.size() > bom.size()) {
            // Adds what is lacking: "K = 1" gets two line endings, "K = 1" with a line break one,
            // and a text ending in a blank line none.
            if (!text::endsWith(out, "\n"))
                out += eol;
            if (!text::endsWith(out, "\n\n") && !text::endsWith(out, "\n\r\n"))
                out += eol;
        }
        out += "[" + section + "]" + eol;
        for (const std::string &line : keys)
            out += line + eol;
    }
    return out;
}

}  // namespace ini

}  // namespace korvaden
