// The text operations of the database layer: decoding bytes that may not
// be UTF-8, trimming, counting and cutting characters, and formatting.
#include "db/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace korvaden;

namespace {

// Checks the text helpers with tables: each test lists inputs beside the exact result wanted and
// loops over the rows. The expectations are non-fatal, so one bad row does not hide the ones after
// it, and the first three tests add a trace that identifies the failing row. The tests share only
// this constant, spelled as its three UTF-8 bytes, and can run in any order.
const std::string R = "\xEF\xBF\xBD";   // U+FFFD

// Every byte that does not start a well-formed sequence becomes one U+FFFD;
// the decoder starts again at the next byte.
TEST(Text, FromUtf8LossyReplacesEachBadByte)
{
    struct Case {
        const char *what;
        std::string in;
        std::string out;
    };
    // The replacements are counted per byte, not per broken sequence: in E2 82 41 the decoder
    // rejects E2, starts again at 82, rejects that too and then takes 41 as "A", which gives R + R
    // + "A". The NUL row passes its length (1 + 1 + 2 + 4 = 8 bytes), because a plain literal
    // would end at the NUL. "a\x80" "b" is split because the hex escape would otherwise take the b
    // as another digit.
    const Case cases[] = {
        {"empty", "", ""},
        {"well-formed, NUL included", std::string("a\0\xC3\xA9\xF0\x9F\x98\x80", 8),
         std::string("a\0\xC3\xA9\xF0\x9F\x98\x80", 8)},
        {"lone continuation byte", "a\x80" "b", "a" + R + "b"},
        {"truncated 3-byte sequence at the end", "\xE2\x82", R + R},
        {"truncated 3-byte sequence before ASCII", "\xE2\x82\x41", R + R + "A"},
        {"lead byte before ASCII", "\xE2\x41", R + "A"},
        {"truncated sequence before a whole one", "\xE2\x82\xE2\x82\xAC", R + R + "\xE2\x82\xAC"},
        {"truncated 4-byte sequence at the end", "\xF0\x9F\x98", R + R + R},
        {"truncated 4-byte sequence before ASCII", "\xF0\x9F\x98\x41", R + R + R + "A"},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"overlong 3-byte form", "\xE0\x80\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"overlong 2-byte NUL", "\xC0\x80", R + R},
        {"5-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
        {"noncharacter U+FFFE is kept", "\xEF\xBF\xBE", "\xEF\xBF\xBE"},
        {"byte-order mark inside is kept", "\x41\xEF\xBB\xBF", "\x41\xEF\xBB\xBF"},
        {"leading byte-order mark is kept", "\xEF\xBB\xBF\x41", "\xEF\xBB\xBF\x41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::fromUtf8Lossy(c.in), c.out);
        // Well-formed exactly when nothing needs replacing.
        EXPECT_EQ(text::isValidUtf8(c.in), c.in == c.out);
    }
}

TEST(Text, TrimmedRemovesWhiteSpaceAtBothEndsOnly)
{
    struct Case {
        const char *what;
        const char *space;
        // False marks near misses that must stay: U+2027 (E2 80 A7) differs from U+2028 (E2 80 A8)
        // only in its last byte.
        bool trimmed;
    };
    const Case cases[] = {
        {"space", " ", true},
        {"tab", "\t", true},
        {"line feed", "\n", true},
        {"vertical tab", "\v", true},
        {"form feed", "\f", true},
        {"carriage return", "\r", true},
        {"U+00A0 no-break space", "\u00A0", true},
        {"U+0085 next line", "\u0085", true},
        {"U+1680 ogham space mark", "\u1680", true},
        {"U+2000 en quad", "\u2000", true},
        {"U+2005 four-per-em space", "\u2005", true},
        {"U+200A hair space", "\u200A", true},
        {"U+2028 line separator", "\u2028", true},
        {"U+2029 paragraph separator", "\u2029", true},
        {"U+202F narrow no-break space", "\u202F", true},
        {"U+205F medium mathematical space", "\u205F", true},
        {"U+3000 ideographic space", "\u3000", true},
        {"U+200B zero width space", "\u200B", false},
        {"U+FEFF zero width no-break space", "\uFEFF", false},
        {"U+00A1 next to no-break space", "\u00A1", false},
        {"U+2027 next to line separator", "\u2027", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string s = c.space;
        // Two in front show that trimming repeats, and the one between a and b must survive: with
        // a space, "  a b " becomes "a b".
        const std::string padded = s + s + "a" + s + "b" + s;
        EXPECT_EQ(text::trimmed(padded), c.trimmed ? "a" + s + "b" : padded);
        // With nothing but white space, the trimming from both ends meets and must leave an empty
        // string.
        EXPECT_EQ(text::trimmed(s), c.trimmed ? "" : s);
    }
    EXPECT_EQ(text::trimmed(""), "");
    // Mixes one-, two- and three-byte white space in a single run at each end.
    EXPECT_EQ(text::trimmed(" \t\u3000\u00A0x\u2029\r\n"), "x");
}

TEST(Text, CharactersAreCountedAndCutWhole)
{
    const std::string e = "\xC3\xA9";               // é, 2 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";   // 😀, 4 bytes
    struct Case {
        std::string in;
        // Counts code points, not bytes: e + emoji + "x" is 7 bytes but 3 characters.
        std::size_t count;
        // Also in characters: a limit of 2 on that same string keeps 2 + 4 = 6 bytes, and 0
        // empties any string.
        std::size_t limit;
        std::string cut;
    };
    const Case cases[] = {
        {"", 0, 0, ""},
        {"abc", 3, 0, ""},
        {"abc", 3, 2, "ab"},
        {"abc", 3, 3, "abc"},
        {"abc", 3, 9, "abc"},
        {e + emoji + "x", 3, 1, e},
        {e + emoji + "x", 3, 2, e + emoji},
        {e + emoji + "x", 3, 3, e + emoji + "x"},
        {"a" + emoji, 2, 1, "a"},
        // Fewer characters than the limit but more bytes: nothing is cut.
        {emoji + emoji, 2, 3, emoji + emoji},
        {emoji + emoji, 2, 1, emoji},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in + " / " + std::to_string(c.limit));
        EXPECT_EQ(text::characterCount(c.in), c.count);
        // truncateCharacters changes its argument in place, so it works on a copy of the const
        // row.
        std::string s = c.in;
        text::truncateCharacters(s, c.limit);
        EXPECT_EQ(s, c.cut);
    }
}

TEST(Text, FormatReplacesNumberedPlaceholdersInOnePass)
{
    // Each pair holds the actual text, then the expected one. Placeholders count from 1, so %0
    // stays as written, as does a number with no argument, such as %3 with one argument given.
    const std::pair<std::string, std::string> cases[] = {
        {text::format("%1 and %2", {"a", "b"}), "a and b"},
        {text::format("%2%1", {"x", "y"}), "yx"},
        {text::format("%1, again %1", {"z"}), "z, again z"},
        // An argument is not expanded again.
        {text::format("%1", {"%2", "not this"}), "%2"},
        {text::format("%3 missing", {"a"}), "%3 missing"},
        {text::format("100% sure, %0 %a %", {"x"}), "100% sure, %0 %a %"},
        {text::format("%9", {"1", "2", "3", "4", "5", "6", "7", "8", "nine"}), "nine"},
    };
    for (const auto &[actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

} // namespace
