// libFuzzer target for the tokenizer and the parameter reader, fed the raw
// bytes (well-formed UTF-8 or not). Besides the sanitizers, it checks what
// must hold for any text:
// - the tokens cover the text exactly, each at least one byte long, and an
//   unterminated token runs to the end; in well-formed UTF-8 no token
//   splits a character;
// - the reader either raises DatabaseError or gives one more segment than
//   markers, markers that name listed parameters, names unique without
//   regard to (ASCII) case, and the text itself when it has no ':';
// - its error messages name the character they are about, counted in
//   characters: the ':' with no name after it, or the quote or comment
//   that does not end;
// - well-formed text gives well-formed segments and names;
// - reading its own output again (markers written back as `name`) gives
//   the same statement: the blanks it inserts never change a token.

#include "db/error.h"
#include "db/text.h"
#include "sync/query/sqltokens.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace korvaden;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_sqltokens: %s\n", what);
        std::abort();
    }
}

bool isError(sqltokens::Kind k)
{
    return k == sqltokens::Kind::UnterminatedString || k == sqltokens::Kind::UnterminatedIdentifier
           || k == sqltokens::Kind::UnterminatedComment;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringAsciiCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

// Byte offset of the character with the 1-based number `n` in well-formed
// text, or npos.
std::size_t offsetOfCharacter(std::string_view s, std::size_t n)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!isContinuation(s[i]) && ++seen == n)
            return i;
    return std::string_view::npos;
}

// A reader error: its message must be "<what> at character N", N a
// character of the text that is what the message says it is.
void checkError(const std::string &message, std::string_view text, bool wellFormed)
{
    struct Expected {
        std::string_view prefix;
        std::string_view characters;   // what may stand at the position
    };
    static const Expected kinds[] = {
        {"Parameter name expected after ':' at character ", ":"},
        {"Unterminated quoted text starting at character ", "'\""},
        {"Unterminated quoted identifier starting at character ", "`"},
        {"Unterminated comment starting at character ", "/"},
    };
    for (const Expected &k : kinds) {
        if (message.compare(0, k.prefix.size(), k.prefix) != 0)
            continue;
        const std::string number = message.substr(k.prefix.size());
        check(!number.empty() && number.size() <= 9
                  && number.find_first_not_of("0123456789") == std::string::npos,
              "error position is not a number");
        const std::size_t n = std::stoul(number);
        check(n >= 1 && n <= text::characterCount(text), "error position outside the text");
        if (wellFormed) {
            const std::size_t at = offsetOfCharacter(text, n);
            check(at != std::string_view::npos && k.characters.find(text[at]) != std::string_view::npos,
                  "error position does not name the character it is about");
        }
        return;
    }
    check(false, "unexpected error message");
}

// The statement with its markers written as quoted names. A name is quoted
// in backticks unless the text after it starts with one, which would run
// into the name; then in double quotes.
std::string rebuild(const sqltokens::ParsedStatement &p)
{
    std::string text = p.segments.front();
    for (std::size_t i = 0; i < p.markers.size(); ++i) {
        const std::string &after = p.segments[i + 1];
        const char quote = !after.empty() && after.front() == '`' ? '"' : '`';
        std::string quoted(1, quote);
        for (char c : p.names[p.markers[i]]) {
            if (c == quote)
                quoted += quote;   // doubled
            else if (quote == '"' && c == '\\')
                quoted += '\\';    // escaped
            quoted += c;
        }
        quoted += quote;
        text += ':' + quoted + after;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const bool wellFormed = text::isValidUtf8(text);

    const std::string_view all(text);
    std::size_t pos = 0;
    for (;;) {
        const sqltokens::Token t = sqltokens::nextToken(all.substr(pos));
        if (t.kind == sqltokens::Kind::End) {
            check(pos == all.size(), "End before the end of the text");
            break;
        }
        check(t.length > 0 && t.length <= all.size() - pos, "token length out of range");
        check(!isError(t.kind) || pos + t.length == all.size(), "error token before the end");
        pos += t.length;
        check(!wellFormed || pos == all.size() || !isContinuation(all[pos]),
              "token ends inside a character");
    }

    sqltokens::ParsedStatement parsed;
    try {
        parsed = sqltokens::parseStatement(text);
    } catch (const DatabaseError &e) {
        checkError(e.message(), text, wellFormed);
        return 0;
    }
    check(parsed.segments.size() == parsed.markers.size() + 1, "segment count");
    for (std::size_t m : parsed.markers)
        check(m < parsed.names.size(), "marker without a name");
    for (std::size_t i = 0; i < parsed.names.size(); ++i)
        for (std::size_t j = i + 1; j < parsed.names.size(); ++j)
            check(!sameIgnoringAsciiCase(parsed.names[i], parsed.names[j]), "name listed twice");
    if (wellFormed) {
        for (const std::string &s : parsed.segments)
            check(text::isValidUtf8(s), "segment of well-formed text is not UTF-8");
        for (const std::string &n : parsed.names)
            check(text::isValidUtf8(n), "name of well-formed text is not UTF-8");
    }
    if (text.find(':') == std::string::npos) {
        check(parsed.segments.front() == text, "text without ':' changed");
        return 0;
    }

    sqltokens::ParsedStatement again;
    try {
        again = sqltokens::parseStatement(rebuild(parsed));
    } catch (const DatabaseError &) {
        check(false, "own output not readable");
    }
    check(again.segments == parsed.segments, "segments change when read again");
    check(again.markers == parsed.markers, "markers change when read again");
    check(again.names == parsed.names, "names change when read again");
    return 0;
}
