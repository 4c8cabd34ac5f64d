// How a text from the databases is shown on the console and in the log.
#include "shownames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownText, MakesControlBytesVisibleAndKeepsEverythingElse)
{
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Ana López", "Ana López"},
        {"empty", "", ""},
        {"line break", "Ana\nLópez", "Ana\\x0ALópez"},
        {"carriage return and tab", "a\rb\tc", "a\\x0Db\\x09c"},
        {"escape sequence", "\x1b[31mred", "\\x1B[31mred"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"unit separator, the last C0 byte", "\x1f", "\\x1F"},
        {"blank, the first byte kept", " ", " "},
        {"DEL", "a\x7f", "a\\x7F"},
        {"tilde before DEL", "~", "~"},
        // Beyond ASCII every byte is kept as it is: UTF-8 letters, and
        // (today) the C1 controls and direction marks too.
        {"UTF-8 letters", "Ñandú Øre", "Ñandú Øre"},
        {"C1 control", "a\xc2\x85" "b", "a\xc2\x85" "b"},
        {"right-to-left override", "a\xe2\x80\xae" "b", "a\xe2\x80\xae" "b"},
        {"a backslash is not doubled", "a\\x0A", "a\\x0A"},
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
