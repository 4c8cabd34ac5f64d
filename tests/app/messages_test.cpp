// The catalogue of the texts the program shows.
#include "app/appmessages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace korvaden;

namespace {

// Each entry once, by a name of its own, and its varying parts numbered
// from %1 without a gap: a pattern that names %3 but not %2 would leave a
// part of the text unfilled or drop one, and a later check of the documented
// messages matches the parts by their numbers.
TEST(MessageCatalogue, ListsEveryTextOnceWithItsPartsNumberedInOrder)
{
    const std::vector<MessageText> all = allMessages();
    ASSERT_GE(all.size(), dbMessages().size() + 1);
    std::set<std::string_view> names;
    std::set<std::string_view> patterns;
    for (const MessageText &m : all) {
        SCOPED_TRACE(std::string(m.name));
        EXPECT_TRUE(names.insert(m.name).second) << "listed twice";
        EXPECT_TRUE(patterns.insert(m.pattern).second) << "the same text under two names";
        EXPECT_FALSE(m.pattern.empty());
        std::set<int> parts;
        for (std::size_t i = 0; i + 1 < m.pattern.size(); ++i)
            if (m.pattern[i] == '%' && m.pattern[i + 1] >= '1' && m.pattern[i + 1] <= '9')
                parts.insert(m.pattern[i + 1] - '0');
        EXPECT_TRUE(parts.empty() || (*parts.begin() == 1 && *parts.rbegin() == static_cast<int>(parts.size())))
            << m.pattern;
    }
    // The lists of the lower layers come first, whole.
    const std::vector<MessageText> sync = syncMessages();
    ASSERT_LE(sync.size(), all.size());
    for (std::size_t i = 0; i < sync.size(); ++i)
        EXPECT_EQ(all[i].name, sync[i].name);
}

TEST(MessageCatalogue, RenderFillsThePartsOnceAndKeepsTheirText)
{
    EXPECT_EQ(render(msg::kOptionTwice, {"--log"}), "The option '--log' is given twice.");
    // A part that itself looks like a placeholder is not expanded again.
    EXPECT_EQ(render(msg::kModesCombined, {"%2", "--copy"}),
              "The options '%2' and '--copy' cannot be combined.");
    // A part used twice is filled twice.
    EXPECT_EQ(render(msg::kStartupErrorBox, {"EAccessViolation", "korvaden", "0000ABCD", "\n", "Boom", "."}),
              "Exception EAccessViolation in module korvaden at 0000ABCD.\nBoom.\n");
    EXPECT_EQ(render(msg::kCannotConnect), "Cannot connect to SQL server");
}

}  // namespace
