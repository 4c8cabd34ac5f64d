// The reader of PHP's serialize() format: what it reads, and the hostile and
// broken texts it must refuse with a message (never a crash, never a value).
#include "sync/site/phpserial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace korvaden;

namespace {

using phpserial::Value;

// A value written back in a form of our own, to compare whole trees:
// N, b1, i-5, d0.5, s"..."(len), [key=value,...].
std::string show(const Value &v)
{
    // Arrays call show() again for their keys and values, so two trees with the same text agree in
    // kinds, order and nesting.
    switch (v.kind) {
    case Value::Kind::Null:
        return "N";
    case Value::Kind::Boolean:
        return v.boolean ? "b1" : "b0";
    case Value::Kind::Integer:
        return "i" + std::to_string(v.integer);
    case Value::Kind::Double:
        // NaN and the infinities are handled before snprintf(), whose spelling of them can differ
        // between platforms and may put a sign before NaN.
        if (std::isnan(v.number))
            return "dNAN";
        if (std::isinf(v.number))
            return v.number > 0 ? "dINF" : "d-INF";
        {
            char out[64];
            // %g keeps six significant digits and drops a trailing point: "3." shows as d3 and
            // -1.5E+25 as d-1.5e+25. Doubles that differ beyond the sixth digit would look equal
            // here.
            std::snprintf(out, sizeof out, "d%g", v.number);
            return out;
        }
    case Value::Kind::String:
        // The length in bytes is written out so that a NUL or a character of several bytes cannot
        // hide a wrong length.
        return "s\"" + v.string + "\"(" + std::to_string(v.string.size()) + ")";
    case Value::Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < v.entries.size(); ++i)
            out += (i ? "," : "") + show(v.entries[i].key) + "=" + show(v.entries[i].value);
        return out + "]";
    }
    }
    return "?";
}

// Turns both outcomes into one string: a value becomes "read as " and its tree, a refusal its
// message. A table of cases can then use a single comparison, and a text read by mistake shows
// what it was read as. Any other type of exception passes through and fails the test.
std::string messageOf(const std::string &text)
{
    try {
        const Value v = phpserial::parse(text);
        return "read as " + show(v);
    } catch (const phpserial::SerializedDataError &e) {
        return e.message();
    }
}

TEST(PhpSerial, ReadsWhatSerializeWrites)
{
    struct Case {
        std::string text;
        std::string value;
    };
    // The integers include both ends of the 64-bit range. The string a"b;c holds the format's own
    // delimiters and still reads, because the length decides where it ends. The case with a NUL
    // gives its size of 10, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"N;", "N"},
        {"b:0;", "b0"},
        {"b:1;", "b1"},
        {"i:0;", "i0"},
        {"i:-12;", "i-12"},
        {"i:+7;", "i7"},
        {"i:9223372036854775807;", "i9223372036854775807"},
        {"i:-9223372036854775808;", "i-9223372036854775808"},
        {"d:0.5;", "d0.5"},
        {"d:-1.5E+25;", "d-1.5e+25"},
        {"d:.25;", "d0.25"},
        {"d:3.;", "d3"},
        {"d:7;", "d7"},
        {"d:INF;", "dINF"},
        {"d:-INF;", "d-INF"},
        {"d:NAN;", "dNAN"},
        {"s:0:\"\";", "s\"\"(0)"},
        {"s:5:\"a\"b;c\";", "s\"a\"b;c\"(5)"},
        // Lengths are bytes: "ñandú" is seven.
        {"s:7:\"\xc3\xb1" "and\xc3\xba\";", "s\"\xc3\xb1" "and\xc3\xba\"(7)"},
        // Bytes are taken as they stand, a NUL included.
        {std::string("s:3:\"a\0b\";", 10), "s\"" + std::string("a\0b", 3) + "\"(3)"},
        {"a:0:{}", "[]"},
        {"a:2:{i:0;s:1:\"x\";s:3:\"key\";b:1;}", "[i0=s\"x\"(1),s\"key\"(3)=b1]"},
        {"a:1:{s:1:\"a\";a:1:{i:5;a:0:{}}}", "[s\"a\"(1)=[i5=[]]]"},
        // "07" is a string key in PHP, not the integer 7: no clash.
        {"a:2:{i:7;N;s:2:\"07\";N;}", "[i7=N,s\"07\"(2)=N]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(messageOf(c.text), "read as " + c.value);
    }
}

TEST(PhpSerial, RefusesBrokenAndHostileData)
{
    struct Case {
        const char *name;
        std::string text;
        std::string message;
    };
    // Builds one array more than kMaxDepth allows. Each opening "a:1:{i:0;" takes 9 bytes, so the
    // array that goes too far starts at byte 9 * kMaxDepth + 1, the position its message must
    // name.
    const std::string deep = [] {
        std::string s;
        for (int i = 0; i < phpserial::kMaxDepth + 1; ++i)
            s += "a:1:{i:0;";
        s += "N;";
        for (int i = 0; i < phpserial::kMaxDepth + 1; ++i)
            s += "}";
        return s;
    }();
    // Positions count from 1, so in "b:2;" the wrong digit is byte 3; "after byte N" gives the
    // number of bytes read before the data ran out. In s:4:"abc"; the four bytes taken are abc and
    // the quote, so the closing quote is missed at byte 10, the semicolon. Impossible lengths and
    // counts are reported at their own digits, not where the data ends.
    const Case cases[] = {
        {"empty", "", "the data ends too early (after byte 0): expected a value"},
        {"null without ;", "N", "the data ends too early (after byte 1): expected \";\""},
        {"boolean 2", "b:2;", "byte 3: a boolean must be 0 or 1"},
        {"boolean text", "b:true;", "byte 3: a boolean must be 0 or 1"},
        {"integer not a number", "i:12a;", "byte 3: not an integer"},
        {"integer empty", "i:;", "byte 3: not an integer"},
        {"integer two signs", "i:+-1;", "byte 3: not an integer"},
        {"integer sign alone", "i:-;", "byte 3: not an integer"},
        {"integer beyond 64 bits", "i:9223372036854775808;", "byte 3: the integer is beyond 64 bits"},
        {"integer without ;", "i:12", "the data ends too early (after byte 4): expected \";\""},
        {"double with a comma", "d:0,5;", "byte 3: not a number"},
        {"double exponent alone", "d:1e;", "byte 3: not a number"},
        {"double dot alone", "d:.;", "byte 3: not a number"},
        {"double hexadecimal", "d:0x10;", "byte 3: not a number"},
        {"double lower-case inf", "d:inf;", "byte 3: not a number"},
        {"double out of range", "d:1e999;", "byte 3: the number is beyond the range of a double"},
        {"string length not a number", "s:x:\"a\";", "byte 3: the string's length is not a whole number of 0 or more"},
        {"string length negative", "s:-1:\"\";", "byte 3: the string's length is not a whole number of 0 or more"},
        {"string length with a sign", "s:+1:\"a\";", "byte 3: the string's length is not a whole number of 0 or more"},
        {"string length lying short", "s:2:\"abc\";", "byte 8: expected the string's closing \" after 2 bytes (its length is wrong)"},
        {"string length lying long", "s:4:\"abc\";", "byte 10: expected the string's closing \" after 4 bytes (its length is wrong)"},
        {"string length past the end", "s:99:\"abc\";", "byte 3: the string's length (99 bytes) runs past the end of the data"},
        {"string length beyond 64 bits", "s:99999999999999999999:\"\";", "byte 3: the string's length is not a whole number of 0 or more"},
        {"string length huge", "s:18446744073709551615:\"\";", "byte 3: the string's length (18446744073709551615 bytes) runs past the end of the data"},
        {"string truncated", "s:3:\"ab", "byte 3: the string's length (3 bytes) runs past the end of the data"},
        {"string without ;", "s:1:\"a\"", "the data ends too early (after byte 7): expected \";\""},
        {"string without quotes", "s:1:a;", "byte 5: expected \"\"\""},
        {"array count huge", "a:4294967295:{i:0;N;}", "byte 3: the array's count (4294967295) is more than the data holds"},
        {"array count negative", "a:-1:{}", "byte 3: the array's count is not a whole number of 0 or more"},
        {"data after the array", "a:2:{i:0;N;i:1;N;}x", "byte 19: unexpected data after the value"},
        {"array count lying short", "a:1:{i:0;N;i:1;N;}", "byte 12: expected \"}\""},
        {"array count above its entries", "a:3:{i:0;N;i:1;N;}", "byte 18: not the start of a value"},
        {"array truncated", "a:1:{i:0;", "the data ends too early (after byte 9): expected a value"},
        {"array without }", "a:1:{i:0;N;", "the data ends too early (after byte 11): expected \"}\""},
        {"array key null", "a:1:{N;b:1;}", "byte 6: an array key must be an integer or a string"},
        {"array key array", "a:1:{a:0:{}b:1;}", "byte 6: an array key must be an integer or a string"},
        {"array key twice", "a:2:{s:1:\"k\";N;s:1:\"k\";N;}", "byte 16: the array has the key \"k\" twice"},
        {"array key twice, integer and string", "a:2:{i:7;N;s:1:\"7\";N;}", "byte 12: the array has the key \"7\" twice"},
        {"nested too deep", deep, "byte " + std::to_string(9 * phpserial::kMaxDepth + 1) + ": arrays are nested more than 32 deep"},
        {"object", "O:8:\"stdClass\":0:{}", "byte 1: an object, which is not read"},
        {"object in an array", "a:1:{i:0;O:8:\"stdClass\":0:{}}", "byte 10: an object, which is not read"},
        {"custom object", "C:3:\"Foo\":0:{}", "byte 1: an object, which is not read"},
        {"enum", "E:7:\"Foo:Bar\";", "byte 1: an object, which is not read"},
        {"reference", "a:2:{i:0;i:1;i:1;R:2;}", "byte 18: a reference, which is not read"},
        {"value reference", "a:2:{i:0;i:1;i:1;r:2;}", "byte 18: a reference, which is not read"},
        {"escaped string", "S:1:\"a\";", "byte 1: not the start of a value"},
        {"trailing data", "N;N;", "byte 3: unexpected data after the value"},
        {"trailing blank", "b:1; ", "byte 5: unexpected data after the value"},
        {"leading blank", " b:1;", "byte 1: not the start of a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.text), c.message);
    }
    // As deep as allowed still reads.
    std::string deepest;
    // Exactly kMaxDepth arrays, one fewer than in the refused text, so the two together pin the
    // limit from both sides.
    for (int i = 0; i < phpserial::kMaxDepth; ++i)
        deepest += "a:1:{i:0;";
    deepest += "N;" + std::string(phpserial::kMaxDepth, '}');
    EXPECT_NO_THROW(phpserial::parse(deepest));
}

// Every proper prefix of a real value is refused: truncation never yields
// a smaller value.
TEST(PhpSerial, EveryTruncationIsRefused)
{
    // The sample nests arrays and mixes strings, booleans, an integer and a double, so the cuts
    // fall inside lengths, quotes, numbers and closing braces.
    const std::string full = "a:2:{s:10:\"subscriber\";a:2:{s:4:\"name\";s:10:\"Subscriber\";"
                             "s:12:\"capabilities\";a:2:{s:4:\"read\";b:1;s:7:\"level_0\";b:1;}}"
                             "i:3;d:0.5;}";
    // If the whole text did not read, the refusals below would prove nothing about truncation.
    ASSERT_NO_THROW(phpserial::parse(full));
    // Runs from the empty text to the one that lacks just the final brace.
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(full.substr(0, n));
        // The type matters: an exception of another kind, such as one from a substring or number
        // conversion, fails here as well.
        EXPECT_THROW(phpserial::parse(full.substr(0, n)), phpserial::SerializedDataError);
    }
}

TEST(PhpSerial, FindsKeysAsPhpComparesThem)
{
    // The integer key 7 and the string key "07" stand side by side, since PHP keeps them apart.
    const Value v = phpserial::parse("a:3:{s:10:\"subscriber\";i:1;i:7;i:2;s:2:\"07\";i:3;}");
    // find() returns null for a missing key, so the test has to stop here before the pointer is
    // used.
    ASSERT_NE(v.find("subscriber"), nullptr);
    EXPECT_EQ(v.find("subscriber")->integer, 1);
    // Keys match byte for byte: another case or a trailing blank makes another key.
    EXPECT_EQ(v.find("Subscriber"), nullptr);
    EXPECT_EQ(v.find("subscriber "), nullptr);
    // An integer key is looked up by its decimal text.
    ASSERT_NE(v.find("7"), nullptr);
    EXPECT_EQ(v.find("7")->integer, 2);
    ASSERT_NE(v.find("07"), nullptr);
    EXPECT_EQ(v.find("07")->integer, 3);
    EXPECT_EQ(v.find(""), nullptr);
}

// serializeFlag() writes an array of one entry, the given key with the value true. The key is
// written as an integer when its text is a canonical integer, and otherwise as a string.
TEST(PhpSerial, SerializesACapabilityAsWordPressDoes)
{
    EXPECT_EQ(phpserial::serializeFlag("subscriber"), "a:1:{s:10:\"subscriber\";b:1;}");
    // Ten characters but eleven bytes, as ñ takes two in UTF-8; the length written is the one in
    // bytes.
    EXPECT_EQ(phpserial::serializeFlag("profesor_ñ"), "a:1:{s:11:\"profesor_ñ\";b:1;}");
    EXPECT_EQ(phpserial::serializeFlag("12"), "a:1:{i:12;b:1;}");
    EXPECT_EQ(phpserial::serializeFlag("012"), "a:1:{s:3:\"012\";b:1;}");
    // What it writes reads back to the same key.
    for (const char *key : {"subscriber", "12", "-3", "012", "-0", "a\"b;}"}) {
        SCOPED_TRACE(key);
        // The keys cover both forms: "12" and "-3" become integers, "012" and "-0" stay strings,
        // and the last one holds a quote, a semicolon and a brace that must not end it early.
        const Value v = phpserial::parse(phpserial::serializeFlag(key));
        ASSERT_EQ(v.entries.size(), 1u);
        EXPECT_EQ(v.entries[0].key.keyText(), key);
        EXPECT_TRUE(v.entries[0].value.boolean);
    }
}

TEST(PhpSerial, IntegerKeysAreTheCanonicalDecimalForms)
{
    // The last two are the ends of the 64-bit range and still count as integers.
    for (const char *yes : {"0", "7", "-7", "9223372036854775807", "-9223372036854775808"})
        EXPECT_TRUE(phpserial::isIntegerKey(yes)) << yes;
    // 9223372036854775808 is one past the largest value and so stays a string. "+7" is no integer
    // key either, although the reader accepts i:+7; as an integer.
    for (const char *no : {"", "-", "-0", "07", "+7", "7 ", "9223372036854775808", "1e3", "a"})
        EXPECT_FALSE(phpserial::isIntegerKey(no)) << no;
}

}  // namespace

namespace {

// The length is in bytes and nothing is escaped: "read" becomes s:4:"read"; with its semicolon.
std::string phpString(const std::string &s) { return "s:" + std::to_string(s.size()) + ":\"" + s + "\";"; }

// A roles option as WordPress writes it when it installs a site: its five
// roles with their capabilities.
std::string wordPressRoles()
{
    const std::vector<std::string> author = {"upload_files", "edit_posts", "edit_published_posts",
                                             "publish_posts", "read", "level_2", "level_1", "level_0",
                                             "delete_posts", "delete_published_posts"};
    std::vector<std::string> editor = {"moderate_comments", "manage_categories", "manage_links",
                                       "unfiltered_html", "edit_others_posts", "edit_pages",
                                       "edit_others_pages", "edit_published_pages", "publish_pages",
                                       "delete_pages", "delete_others_pages", "delete_published_pages",
                                       "delete_others_posts", "delete_private_posts", "edit_private_posts",
                                       "read_private_posts", "delete_private_pages", "edit_private_pages",
                                       "read_private_pages", "level_7", "level_6", "level_5", "level_4",
                                       "level_3"};
    // The editor gets the author's ten capabilities after its own 24, 34 in all. This must come
    // before the administrator takes over the editor's list, or those ten would be missing there.
    // The lists share no name, which matters because parse() refuses a key that occurs twice.
    editor.insert(editor.end(), author.begin(), author.end());
    std::vector<std::string> administrator = {
        "switch_themes", "edit_themes", "activate_plugins", "edit_plugins", "edit_users", "edit_files",
        "manage_options", "import", "level_10", "level_9", "level_8", "edit_dashboard", "update_plugins",
        "delete_plugins", "install_plugins", "update_themes", "install_themes", "update_core",
        "list_users", "remove_users", "promote_users", "edit_theme_options", "delete_themes", "export",
        "delete_users", "create_users"};
    // 26 of its own and the editor's 34 make 60, the largest array in the text.
    administrator.insert(administrator.end(), editor.begin(), editor.end());
    const std::vector<std::pair<std::string, std::vector<std::string>>> roles = {
        {"administrator", administrator},
        {"editor", editor},
        {"author", author},
        {"contributor", {"edit_posts", "read", "level_1", "level_0", "delete_posts"}},
        {"subscriber", {"read", "level_0"}},
    };
    std::string out = "a:" + std::to_string(roles.size()) + ":{";
    for (const auto &[key, caps] : roles) {
        std::string name = key;
        // Makes "editor" into "Editor". The arithmetic holds for a first letter from a to z, which
        // all five keys have.
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
        // For the subscriber this gives
        // s:10:"subscriber";a:2:{s:4:"name";s:10:"Subscriber";s:12:"capabilities";a:2:{ and then
        // the two flags.
        out += phpString(key) + "a:2:{" + phpString("name") + phpString(name) + phpString("capabilities")
               + "a:" + std::to_string(caps.size()) + ":{";
        for (const std::string &cap : caps)
            out += phpString(cap) + "b:1;";
        // The first brace closes the capabilities, the second the role; the outer array is closed
        // on return.
        out += "}}";
    }
    return out + "}";
}

} // namespace

// A parse holds at most 16 times its text, and never more than 64 MiB: a
// site's real roles pass well within it; many tiny entries, which take far
// more to hold than to write, are refused before they are made.
TEST(PhpSerial, WhatAParseMayHoldIsBounded)
{
    const std::string roles = wordPressRoles();
    const Value v = phpserial::parse(roles);
    // 12 is stricter than the 16 that parse() allows, so this fails while real roles are still
    // accepted, before growth in what a value takes could lock them out.
    EXPECT_LT(phpserial::held(v), roles.size() * 12) << "the real roles are near the bound";

    // 16 times 100 is 1600, below the floor, so the floor of 16 KiB applies. The next line lies
    // above it: 2000 * 16 = 32000.
    EXPECT_EQ(phpserial::heldLimit(100), 16384u);
    EXPECT_EQ(phpserial::heldLimit(2000), 32000u);
    // 4 MiB is the size at which 16 times reaches 64 MiB exactly; the 100 MiB below stay at the
    // same ceiling.
    EXPECT_EQ(phpserial::heldLimit(std::size_t{4} << 20), std::size_t{64} << 20);
    EXPECT_EQ(phpserial::heldLimit(std::size_t{100} << 20), std::size_t{64} << 20);

    struct Case {
        const char *name;
        std::string text;
        bool refused;
    };
    // Keys 0..n-1, each written as short as it can be.
    const auto manyNulls = [](std::size_t n) {
        // For n = 1000 the text has 7899 bytes, which allows 126384 bytes to hold it, or about 126
        // for each entry with its key and value.
        std::string out = "a:" + std::to_string(n) + ":{";
        for (std::size_t i = 0; i < n; ++i)
            out += "i:" + std::to_string(i) + ";N;";
        return out + "}";
    };
    // Capability-like entries, about 11 times their text to hold: within
    // 16 times, but past 64 MiB when there are enough of them.
    const auto manyFlags = [](std::size_t n) {
        std::string out = "a:" + std::to_string(n) + ":{";
        char key[32];
        for (std::size_t i = 0; i < n; ++i) {
            // The padding gives each key 12 bytes, so an entry takes 24 bytes of text whatever its
            // number. 300,000 of them make some 7.2 million bytes, where 16 times the text is
            // already above the ceiling of 64 MiB and the ceiling decides.
            std::snprintf(key, sizeof key, "cap_%08zu", i);
            out += phpString(key) + "b:1;";
        }
        return out + "}";
    };
    // The long string shows that size alone is no reason to refuse: a million bytes of text in one
    // value stay within the bound.
    const Case cases[] = {
        {"the real roles", roles, false},
        {"one long string", "s:1000000:\"" + std::string(1000000, 'x') + "\";", false},
        {"a thousand nulls", manyNulls(1000), true},
        {"nulls in arrays of one", [] {
             // 2000 inner arrays with a single null each. None is large by itself, so the refusal
             // depends on adding up what the whole tree holds, not on judging each array alone.
             std::string out = "a:2000:{";
             for (int i = 0; i < 2000; ++i)
                 out += "i:" + std::to_string(i) + ";a:1:{i:0;N;}";
             return out + "}";
         }(), true},
        {"a thousand flags", manyFlags(1000), false},
        {"flags past 64 MiB", manyFlags(300000), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = messageOf(c.text);
        if (!c.refused) {
            // Just the beginning is compared, as the rest is the whole tree written out.
            EXPECT_EQ(message.rfind("read as ", 0), 0u) << message;
            continue;
        }
        // The limit follows from the length of this text, so it is worked out for each case and
        // must appear in the message as that number.
        const std::string limit = std::to_string(phpserial::heldLimit(c.text.size()));
        // The search starts at the colon and leaves open the position named before it, which
        // depends on where the parse gave up.
        EXPECT_NE(message.find(": the value would take more than " + limit
                               + " bytes to hold (16 times the data's size, at least 16 KiB, at most 64 MiB), more than a "
                                 "site's roles ever need"),
                  std::string::npos)
            << message;
    }
}
