// The preview's judge of inserts the site would refuse, on limits read from
// the test server's catalogue; and the run log's lines.
#include "schema.h"
#include "sync/run/runlog.h"
#include "sync/site/limits.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <utf8.h>

#include <algorithm>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

struct Preview : testing::Test {
    // One server instance is shared by the tests, so what a test changes in it stays until the
    // next SetUp().
    TestServer &server = TestServer::instance();

    void SetUp() override
    {
        // The reset comes first, then the users table is made anew: tests alter its columns, and a
        // leftover varchar(8) would change the next test's verdicts.
        server.resetDatabases();
        server.exec(siteUsersTable());
    }
    // Reads the limits over a connection of its own, closed again on return. Call it after any
    // ALTER TABLE, since the result is a copy of what the table was at that moment. It does not
    // suit a test that sets the session's mode, which belongs to one connection.
    SiteLimits limits()
    {
        Connection site(server.dbkorvaden());
        site.open();
        return SiteLimits::read(site);
    }
};

// The defaults are one character long, so a test can break the limit of one column and be sure
// that the others are not the cause.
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
    // Two columns are resized and two left as they are, so the sizes 8 and 200 below can come only
    // from this table, while 50 and 250 show that the others are untouched.
    server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_login varchar(8) NOT NULL DEFAULT '', "
                "MODIFY user_email varchar(200) NOT NULL DEFAULT ''");
    const SiteLimits read = limits();
    ASSERT_NE(read.column("user_login"), nullptr);
    EXPECT_EQ(read.column("user_login")->maxCharacters, 8u);
    EXPECT_EQ(read.column("user_nicename")->maxCharacters, 50u);
    EXPECT_EQ(read.column("user_email")->maxCharacters, 200u);
    EXPECT_EQ(read.column("display_name")->maxCharacters, 250u);
    // The refusals below depend on this: a session that is not strict refuses nothing.
    EXPECT_TRUE(read.strict);

    const PreviewJudge judge(read, "utf8");
    // A column of nullopt means that the insert is accepted; the limit is then not looked at.
    struct Case {
        SiteUser user;
        std::optional<std::string> column;
        std::string limit;
    };
    // Sizes are tried at the edge: 8 characters pass and 9 do not, 200 pass and 201 do not. The
    // row of 15 bytes would fail if bytes were counted.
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
        // Skips the limit when the judge gave no obstacle, which the line above has already
        // reported if one was expected.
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
        // Here neither the connection nor the column can carry the emoji, and the connection is
        // the one named. The message repeats the codepage as it was given, "utf8" or "utf8mb3".
        const std::optional<Obstacle> o = PreviewJudge(read, codepage).judge(emoji);
        ASSERT_TRUE(o) << codepage;
        EXPECT_EQ(o->reason, std::string("display_name holds U+1F600, which a ") + codepage
                                 + " connection cannot carry (set ClientCodepage = utf8mb4)");
    }
    // With a utf8mb4 connection the first cause is gone and the column's own character set is what
    // refuses.
    const std::optional<Obstacle> column = PreviewJudge(read, "utf8mb4").judge(emoji);
    ASSERT_TRUE(column);
    EXPECT_EQ(column->reason, "display_name holds U+1F600, which the site's utf8mb3 column cannot store");
    // The same character in user_login passes, so the character set is judged column by column.
    EXPECT_FALSE(PreviewJudge(read, "utf8mb4").judge(user("1" + kEmoji)));
}

// Every character of the first plane but the surrogates, and three beyond.
const std::vector<char32_t> kCharacters = [] {
    std::vector<char32_t> out;
    for (char32_t c = 1; c <= 0xFFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF)
            out.push_back(c);
    // The loop gives 65,535 less 2,048 surrogates, 63,487 characters; these three make the 63,490
    // that the expected counts start from.
    out.insert(out.end(), {0x10000, 0x1F600, 0x10FFFF});
    return out;
}();

// A column of another character set than the connection's holds what the
// server can convert to it: the judge agrees with the server's own
// conversion for every character of the first plane, and beyond it.
TEST_F(Preview, KnowsWhichCharactersEachCharacterSetHolds)
{
    for (const std::string charset : {"latin1", "ascii", "utf8mb3", "utf8mb4"}) {
        SCOPED_TRACE(charset);
        std::set<std::uint32_t> held;
        const std::string same =
            "HEX(CONVERT(CONVERT(CHAR(seq USING utf32) USING " + charset
            + ") USING utf32)) = HEX(CHAR(seq USING utf32))";
        for (const Row &r : server.rows("SELECT seq FROM tallavent.seq_1_to_65535 WHERE (seq < 55296 "
                                        "OR seq > 57343) AND " + same))
            held.insert(static_cast<std::uint32_t>(std::stoul(r[0].value_or("0"))));
        for (const Row &r : server.rows("SELECT seq FROM tallavent.seq_65536_to_1114111 WHERE seq IN "
                                        "(65536, 128512, 1114111) AND " + same))
            held.insert(static_cast<std::uint32_t>(std::stoul(r[0].value_or("0"))));

        SiteLimits limits;
        limits.columns.push_back({"user_login", 0, charset});
        const PreviewJudge judge(limits, "utf8mb4");
        std::size_t refused = 0;
        for (const char32_t c : kCharacters) {
            // Markup is refused whatever the character set (NamesWithMarkup).
            if (c == U'<' || c == U'>')
                continue;
            std::string text;
            utf8::append(c, std::back_inserter(text));
            const std::optional<Obstacle> o = judge.judge(user(text));
            EXPECT_EQ(!o, held.count(static_cast<std::uint32_t>(c)) == 1) << "U+" << std::hex << static_cast<std::uint32_t>(c);
            refused += o.has_value();
        }
        // 63,490 characters: latin1 holds 255 of them, ascii 127, utf8mb3
        // all but the three beyond U+FFFF.
        const std::map<std::string, std::size_t> expected{
            {"latin1", 63490 - 255}, {"ascii", 63490 - 127}, {"utf8mb3", 3}, {"utf8mb4", 0}};
        EXPECT_EQ(refused, expected.at(charset));
    }
    SiteLimits limits;
    limits.columns.push_back({"display_name", 250, "latin1"});
    EXPECT_EQ(PreviewJudge(limits, "utf8mb4").judge(user("1", "n", "e", "Ōta"))->reason,
              "display_name holds U+014C, which the site's latin1 column cannot store");
}

// A server that is not strict cuts values and stores "?" with a warning:
// nothing stops the copy. The session's own mode is the one read.
TEST_F(Preview, ANonStrictSessionRefusesNothing)
{
    // The connection is opened here and not through limits(), because SET SESSION holds for this
    // connection alone.
    Connection site(server.dbkorvaden());
    site.open();
    site.runStatement("SET SESSION sql_mode = 'NO_ENGINE_SUBSTITUTION'");
    const SiteLimits read = SiteLimits::read(site);
    EXPECT_FALSE(read.strict);
    // 62 characters, above the 60 of WordPress's own user_login, with an emoji that a utf8
    // connection cannot carry: two reasons to refuse in a strict session.
    EXPECT_FALSE(PreviewJudge(read, "utf8").judge(user(std::string(61, 'l') + kEmoji)));
    site.runStatement("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
    // The limits are read again, since the earlier copy keeps the mode it was read with.
    EXPECT_TRUE(SiteLimits::read(site).strict);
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
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + R"(added 1 1Ana\\u\{000A\}forged line\\u\{000D\}\n)"
                                                  + stamp + "end\n")))
        << text;
}

// Two runs (here two threads, each with a log of its own on one file) find
// the log past its limit at the same moment, held there by the test's pause
// point until both have: the older log is moved aside once and kept whole,
// and both lines land in the new log.
TEST(RunLogLines, TwoRotationsAtOnceMoveTheLogAsideOnce)
{
    TempDir dir;
    const std::string file = dir.filePath("run.log");
    const std::string old(300, 'o');
    ASSERT_TRUE(writeFile(file, old + "\n"));
    // Both wait here for each other (a barrier of two; std::latch waits
    // forever on some platforms' runtimes).
    static std::mutex mutex;
    static std::condition_variable changed;
    static int arrived;
    arrived = 0;
    runLogRotationPause = [] {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [] { return arrived == 2; });
    };
    const auto run = [&](const std::string &text) {
        RunLog log(file, 100);
        log.line(text);
    };
    std::thread first(run, "first");
    std::thread second(run, "second");
    first.join();
    second.join();
    runLogRotationPause = nullptr;
    EXPECT_EQ(readFile(file + ".1").value_or(""), old + "\n");
    const std::string now = readFile(file).value_or("");
    EXPECT_NE(now.find("] first\n"), std::string::npos) << now;
    EXPECT_NE(now.find("] second\n"), std::string::npos) << now;
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 2) << now;
}
