// The preview's judge of inserts the site would refuse, on limits read from
// the test server's catalogue; and the run log's lines.
#include "preview.h"
#include "runlog.h"
#include "schema.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

namespace {

struct Preview : testing::Test {
    TestServer &server = TestServer::instance();

    void SetUp() override
    {
        server.resetDatabases();
        server.exec(siteUsersTable());
    }
    SiteLimits limits()
    {
        Connection site(server.dbkorvaden());
        site.open();
        return SiteLimits::read(site);
    }
};

SiteUser user(std::string login, std::string niceName = "n", std::string email = "e",
              std::string displayName = "d")
{
    SiteUser u;
    u.id = 1;
    u.login = std::move(login);
    u.niceName = std::move(niceName);
    u.email = std::move(email);
    u.displayName = std::move(displayName);
    return u;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";   // U+1F600

}  // namespace

// A site whose columns have other sizes than WordPress's is judged by its
// own sizes, in characters, not bytes.
TEST_F(Preview, JudgesByTheSizesOfThisSitesTable)
{
    server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_login varchar(8) NOT NULL DEFAULT '', "
                "MODIFY user_email varchar(200) NOT NULL DEFAULT ''");
    const SiteLimits read = limits();
    ASSERT_NE(read.column("user_login"), nullptr);
    EXPECT_EQ(read.column("user_login")->maxCharacters, 8u);
    EXPECT_EQ(read.column("user_nicename")->maxCharacters, 50u);
    EXPECT_EQ(read.column("user_email")->maxCharacters, 200u);
    EXPECT_EQ(read.column("display_name")->maxCharacters, 250u);
    EXPECT_TRUE(read.strict);

    const PreviewJudge judge(read, "utf8");
    struct Case {
        SiteUser user;
        std::optional<std::string> column;
        std::string limit;
    };
    const Case cases[] = {
        {user("12345678"), std::nullopt, ""},
        {user("1éééééé\xC3\xA9"), std::nullopt, ""},   // 8 characters, 15 bytes
        {user("123456789"), "user_login", "8 characters"},
        {user("1", std::string(51, 'n')), "user_nicename", "50 characters"},
        {user("1", "n", std::string(200, 'e')), std::nullopt, ""},
        {user("1", "n", std::string(201, 'e')), "user_email", "200 characters"},
        {user("1", "n", "e", std::string(251, 'd')), "display_name", "250 characters"},
        // The first column in the insert's order is named.
        {user("123456789", std::string(51, 'n')), "user_login", "8 characters"},
        {user("1", "n" + kEmoji), "user_nicename", "utf8 connection"},
    };
    for (const Case &c : cases) {
        const std::optional<Obstacle> o = judge.judge(c.user);
        EXPECT_EQ(o ? std::optional<std::string>(o->column) : std::nullopt, c.column) << c.user.login;
        if (o && c.column) {
            EXPECT_EQ(o->limit, c.limit);
        }
    }
    EXPECT_EQ(judge.judge(user("123456789"))->reason,
              "user_login is 9 characters long, its site column takes at most 8 (SQL Error: Data too "
              "long for column 'user_login' at row 1)");
}

TEST_F(Preview, FourByteCharactersNeedUtf8mb4AllTheWay)
{
    server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY display_name varchar(250) CHARACTER SET "
                "utf8mb3 NOT NULL DEFAULT ''");
    const SiteLimits read = limits();
    const SiteUser emoji = user("1", "n", "e", "d" + kEmoji);
    for (const char *codepage : {"utf8", "utf8mb3"}) {
        const std::optional<Obstacle> o = PreviewJudge(read, codepage).judge(emoji);
        ASSERT_TRUE(o) << codepage;
        EXPECT_EQ(o->reason, std::string("display_name holds U+1F600, which a ") + codepage
                                 + " connection cannot carry (set ClientCodepage = utf8mb4)");
    }
    const std::optional<Obstacle> column = PreviewJudge(read, "utf8mb4").judge(emoji);
    ASSERT_TRUE(column);
    EXPECT_EQ(column->reason, "display_name holds U+1F600, which the site's utf8mb3 column cannot store");
    EXPECT_FALSE(PreviewJudge(read, "utf8mb4").judge(user("1" + kEmoji)));
}

// A server that is not strict cuts values and stores "?" with a warning:
// nothing stops the copy.
TEST_F(Preview, ANonStrictSessionRefusesNothing)
{
    SiteLimits read = limits();
    read.strict = false;
    EXPECT_FALSE(PreviewJudge(read, "utf8").judge(user(std::string(61, 'l') + kEmoji)));
}

TEST(RunLogLines, AreOneLineEachWithTheirTime)
{
    TempDir dir;
    const std::string file = dir.filePath("deep/folder/run.log");
    {
        RunLog log(file);
        log.line("added 1 1Ana\nforged line\r");
        log.line("end");
        EXPECT_EQ(log.failure(), "");
    }
    const std::string text = readFile(file).value_or("");
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] )";
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + R"(added 1 1Ana\\x0Aforged line\\x0D\n)"
                                                  + stamp + "end\n")))
        << text;
}
