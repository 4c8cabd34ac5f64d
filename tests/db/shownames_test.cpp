// How a text from the databases is shown on the console and in the log.
#include "db/shownames.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvaden;

namespace {

TEST(ShownText, MakesControlAndDirectionCharactersVisibleAndKeepsEverythingElse)
{
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Ana López", "Ana López"},
        {"empty", "", ""},
        // C0 controls and DEL.
        {"line break", "Ana\nLópez", "Ana\\u{000A}López"},
        {"carriage return and tab", "a\rb\tc", "a\\u{000D}b\\u{0009}c"},
        {"escape sequence", "\x1b[31mred", "\\u{001B}[31mred"},
        {"NUL inside", std::string("a\0b", 3), "a\\u{0000}b"},
        {"unit separator, the last C0 byte", "\x1f", "\\u{001F}"},
        {"blank, the first character kept", " ", " "},
        {"DEL", "a\x7f", "a\\u{007F}"},
        {"tilde before DEL", "~", "~"},
        // C1 controls: U+0080 to U+009F, the next line U+0085 among them.
        {"the first C1 control", "\xc2\x80", "\\u{0080}"},
        {"next line", "a\xc2\x85" "b", "a\\u{0085}b"},
        {"the last C1 control", "\xc2\x9f", "\\u{009F}"},
        {"no-break space, after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        // Direction and line characters.
        {"Arabic letter mark", "\xd8\x9c", "\\u{061C}"},
        {"left-to-right and right-to-left marks", "\xe2\x80\x8e\xe2\x80\x8f", "\\u{200E}\\u{200F}"},
        {"zero-width joiner, before the marks, kept", "\xe2\x80\x8d", "\xe2\x80\x8d"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}"},
        {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u{202A}\\u{202B}\\u{202C}\\u{202D}\\u{202E}"},
        {"right-to-left override in a name", "a\xe2\x80\xae" "gpj.exe", "a\\u{202E}gpj.exe"},
        {"narrow no-break space, after the overrides, kept", "\xe2\x80\xaf", "\xe2\x80\xaf"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"word joiner and the character after the isolates, kept", "\xe2\x81\xa0\xe2\x81\xaa",
         "\xe2\x81\xa0\xe2\x81\xaa"},
        // Letters of every length are kept as they are.
        {"UTF-8 letters", "Ñandú Øre שלום 中文 😀", "Ñandú Øre שלום 中文 😀"},
        // Bytes that are not well-formed UTF-8 are shown by their value.
        {"a latin1 byte", "Jos\xe9", "Jos\\xE9"},
        {"a stray continuation byte", "a\x85" "b", "a\\x85b"},
        {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a character cut off", "ab\xe2\x80", "ab\\xE2\\x80"},
        {"a backslash is not doubled", "a\\u{000A}", "a\\u{000A}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownText(c.in), c.out);
        // Shown twice, a text reads the same: the log escapes what the
        // lines given to it have already made visible.
        EXPECT_EQ(shownText(shownText(c.in)), c.out);
    }
}

}  // namespace
