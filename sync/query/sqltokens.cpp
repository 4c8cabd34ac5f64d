#include "sync/query/sqltokens.h"

#include "db/error.h"
#include "db/text.h"

namespace korvaden {

namespace sqltokens {

namespace {

// Control characters count as white space: after "--" the server takes
// any of them as the start of a comment, and nowhere else do they mean
// anything but a syntax error.
bool isSpace(unsigned char c) { return c <= ' '; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// MySQL lets identifiers use any character beyond ASCII: every byte of
// such a character is 0x80 or above.
bool isWordChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '$'
           || c >= 0x80;
}

unsigned char at(std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]); }

std::size_t skipWordChars(std::string_view t, std::size_t i)
{
    while (i < t.size() && isWordChar(at(t, i)))
        ++i;
    return i;
}

std::size_t lineEnd(std::string_view t, std::size_t i)
{
    const std::size_t end = t.find('\n', i);
    return end == std::string_view::npos ? t.size() : end;
}

// 'text' or "text": a backslash escapes the next character, a doubled
// quote stands for one.
Token quoted(std::string_view t, char quote)
{
    for (std::size_t i = 1; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\\') {
            ++i;
        } else if (c == quote) {
            if (i + 1 < t.size() && t[i + 1] == quote)
                ++i;
            else
                return {Kind::String, i + 1};
        }
    }
    return {Kind::UnterminatedString, t.size()};
}

Token backticked(std::string_view t)
{
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (t[i] == '`') {
            if (i + 1 < t.size() && t[i + 1] == '`')
                ++i;
            else
                return {Kind::QuotedIdentifier, i + 1};
        }
    }
    return {Kind::UnterminatedIdentifier, t.size()};
}

Token number(std::string_view t)
{
    std::size_t i = 0;
    while (i < t.size() && isDigit(at(t, i)))
        ++i;
    if (i + 1 < t.size() && t[i] == '.' && isDigit(at(t, i + 1))) {
        i += 2;
        while (i < t.size() && isDigit(at(t, i)))
            ++i;
    }
    // Anything glued on (1e5, 0x1F, 1abc) stays part of the same token.
    return {Kind::Number, skipWordChars(t, i)};
}

// The name inside a quoted parameter name, with its escapes undone. A
// backslash takes the whole character after it, however many bytes.
std::string unquote(std::string_view token)
{
    const char quote = token.front();
    const std::string_view body = token.substr(1, token.size() - 2);
    std::string name;
    name.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (quote != '`' && c == '\\' && i + 1 < body.size()) {
            ++i;
            name += body[i];
            while (i + 1 < body.size() && (at(body, i + 1) & 0xC0) == 0x80)
                name += body[++i];
        } else if (c == quote && i + 1 < body.size() && body[i + 1] == quote) {
            name += body[++i];
        } else {
            name += c;
        }
    }
    return name;
}

[[noreturn]] void fail(std::string_view what, std::string_view text, std::size_t offset)
{
    throw DatabaseError(std::string(what) + " at character "
                        + std::to_string(text::characterIndex(text, offset) + 1));
}

}  // namespace

Token nextToken(std::string_view t)
{
    if (t.empty())
        return {Kind::End, 0};
    const unsigned char c = at(t, 0);
    if (isSpace(c)) {
        std::size_t i = 1;
        while (i < t.size() && isSpace(at(t, i)))
            ++i;
        return {Kind::Space, i};
    }
    switch (c) {
    case '#':
        return {Kind::Comment, lineEnd(t, 1)};
    case '-':
        // "--" starts a comment only when white space (or a control
        // character) follows; "a--1" is a double minus.
        if (t.size() >= 3 && t[1] == '-' && at(t, 2) <= ' ')
            return {Kind::Comment, lineEnd(t, 3)};
        return {Kind::Other, 1};
    case '/':
        if (t.size() >= 2 && t[1] == '*') {
            const std::size_t close = t.find("*/", 2);
            if (close == std::string_view::npos)
                return {Kind::UnterminatedComment, t.size()};
            return {Kind::Comment, close + 2};
        }
        return {Kind::Other, 1};
    case '\'':
    case '"':
        return quoted(t, static_cast<char>(c));
    case '`':
        return backticked(t);
    case ':':
        return {Kind::Colon, 1};
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        return number(t);
    default:
        if (isWordChar(c)) {
            return {Kind::Word, skipWordChars(t, 1)};
        }
        return {Kind::Other, 1};
    }
}

std::string joinLines(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

ParsedStatement parseStatement(std::string_view all)
{
    ParsedStatement parsed;
    if (all.find(':') == std::string_view::npos) {
        parsed.segments.emplace_back(all);
        return parsed;
    }

    std::string current;
    bool started = false;   // something was written: leading blanks are trimmed
    bool blank = false;     // a run of white space or comments is pending
    std::size_t pos = 0;
    while (pos < all.size()) {
        const Token token = nextToken(all.substr(pos));
        switch (token.kind) {
        case Kind::End:
            pos = all.size();
            continue;
        case Kind::Space:
        case Kind::Comment:
            blank = started;
            pos += token.length;
            continue;
        case Kind::UnterminatedString:
            fail("Unterminated quoted text starting", all, pos);
        case Kind::UnterminatedIdentifier:
            fail("Unterminated quoted identifier starting", all, pos);
        case Kind::UnterminatedComment:
            fail("Unterminated comment starting", all, pos);
        default:
            break;
        }
        // No blank after "--": it would make a comment of what follows. The
        // gap there can only come from a comment, which needs no blank to
        // keep "--" and the next token apart.
        if (blank && !text::endsWith(current, "--"))
            current += ' ';
        blank = false;
        started = true;

        if (token.kind != Kind::Colon) {
            current += all.substr(pos, token.length);
            pos += token.length;
            continue;
        }

        const std::string_view rest = all.substr(pos + 1);
        const Token nameToken = nextToken(rest);
        std::string name;
        switch (nameToken.kind) {
        case Kind::Word:
            name = rest.substr(0, nameToken.length);
            break;
        case Kind::String:
        case Kind::QuotedIdentifier:
            name = unquote(rest.substr(0, nameToken.length));
            break;
        case Kind::UnterminatedString:
            fail("Unterminated quoted text starting", all, pos + 1);
        case Kind::UnterminatedIdentifier:
            fail("Unterminated quoted identifier starting", all, pos + 1);
        default:
            fail("Parameter name expected after ':'", all, pos);
        }
        std::size_t index = 0;
        while (index < parsed.names.size() && !text::equalsIgnoringCase(parsed.names[index], name))
            ++index;
        if (index == parsed.names.size())
            parsed.names.push_back(name);
        parsed.segments.push_back(std::move(current));
        current.clear();
        parsed.markers.push_back(index);
        pos += 1 + nameToken.length;
    }
    parsed.segments.push_back(std::move(current));
    return parsed;
}

}  // namespace sqltokens

}  // namespace korvaden
