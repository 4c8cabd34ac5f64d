// The look at the site at start: the user level WordPress derives from a
// role, the role found in the site's roles option, and, against the test
// server, the engines of the users and user meta tables, what is read and
// what refuses the start.
#include "schema.h"
#include "sync/site/limits.h"
#include "sync/site/sitecheck.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvaden;

namespace {

// Gives the message of the Error that f throws, or an empty text when it throws none. Exceptions
// of other types pass through and fail the calling test.
std::string messageOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Error &e) {
        return e.message();
    }
    return {};
}

}  // namespace

TEST(UserLevel, IsTheHighestLevelCapabilityNameAsWordPressReducesIt)
{
    struct Case {
        std::vector<std::string> names;
        int level;
    };
    // The highest number wins wherever it stands in the list, and it must be compared as a number:
    // "level_10" beats "level_3", though it sorts before it as text. Without a valid level name
    // the result is 0, which is also what "level_0" gives. A name that is out of range or badly
    // written is passed over and does not spoil the others: "level_11" with "level_2" gives 2.
    const Case cases[] = {
        {{}, 0},
        {{"read", "edit_posts"}, 0},
        {{"level_0"}, 0},
        {{"read", "level_1"}, 1},
        {{"level_2", "level_9", "level_4"}, 9},
        {{"level_10", "level_3"}, 10},
        {{"level_1", "level_10", "level_0"}, 10},
        {{"LEVEL_3"}, 3},
        {{"Level_5", "level_4"}, 5},
        // Only 0 to 10, written as WordPress writes them.
        {{"level_11"}, 0},
        {{"level_11", "level_2"}, 2},
        {{"level_05"}, 0},
        {{"level_-1"}, 0},
        {{"level_"}, 0},
        {{"level5"}, 0},
        {{" level_5"}, 0},
        {{"level_5 "}, 0},
        {{"xlevel_5"}, 0},
        {{"level_100"}, 0},
        // PCRE's "$" matches before a final line break.
        {{"level_6\n"}, 6},
        {{"level_6\n\n"}, 0},
    };
    for (const Case &c : cases) {
        // The brackets make blanks and line breaks at the edge of a name visible in a failure
        // report, and show an empty list as nothing.
        std::string shown;
        for (const std::string &n : c.names)
            shown += "[" + n + "]";
        SCOPED_TRACE(shown);
        EXPECT_EQ(userLevelOf(c.names), c.level);
    }
}

TEST(SiteRoleFrom, FindsTheRoleByItsExactKey)
{
    // Built once for all cases, since looking a role up only reads the text.
    const std::string roles = serializeRoles(wordpressRoles());
    struct Case {
        std::string key;
        int level;
        std::string capabilities;
    };
    // The capabilities are those of the user, not of the role: a PHP array with the role's key as
    // its single entry, set to true. The number after "s:" is the length of the key, 13 for
    // "administrator".
    const Case cases[] = {
        {"administrator", 10, "a:1:{s:13:\"administrator\";b:1;}"},
        {"editor", 7, "a:1:{s:6:\"editor\";b:1;}"},
        {"author", 2, "a:1:{s:6:\"author\";b:1;}"},
        {"contributor", 1, "a:1:{s:11:\"contributor\";b:1;}"},
        {"subscriber", 0, "a:1:{s:10:\"subscriber\";b:1;}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const SiteRole role = siteRoleFrom(roles, c.key);
        EXPECT_EQ(role.key, c.key);
        EXPECT_EQ(role.level, c.level);
        EXPECT_EQ(role.capabilities, c.capabilities);
    }

    // A custom role: a denied level counts, as it does for WordPress; the
    // key's length is counted in bytes.
    std::vector<RoleDefinition> custom = wordpressRoles();
    // Of the levels here, level_4 counts although it is denied, LEVEL_3 is lower and level_11 is
    // out of range, which leaves 4.
    custom.push_back({"alumno_ñ", "Alumno",
                      {{"read", true}, {"level_4", false}, {"LEVEL_3", true}, {"level_11", true}}});
    const SiteRole alumno = siteRoleFrom(serializeRoles(custom), "alumno_ñ");
    EXPECT_EQ(alumno.level, 4);
    // Seven ASCII bytes and two for "ñ" make 9, where counting characters would give 8.
    EXPECT_EQ(alumno.capabilities, "a:1:{s:9:\"alumno_ñ\";b:1;}");
    // A role with no capabilities at all.
    const SiteRole bare = siteRoleFrom("a:1:{s:4:\"bare\";a:2:{s:4:\"name\";s:4:\"Bare\";"
                                       "s:12:\"capabilities\";a:0:{}}}",
                                       "bare");
    // An empty capabilities list is still a list, so the role is accepted with level 0. A role
    // with no such list is refused in the next test.
    EXPECT_EQ(bare.level, 0);
}

// The two kinds of refusal have different texts: the role is not among those read, or the roles
// could not be read at all.
TEST(SiteRoleFrom, RefusesAMissingRoleOrRolesItCannotRead)
{
    const std::string roles = serializeRoles(wordpressRoles());
    struct Case {
        const char *name;
        std::string value;
        std::string key;
        std::string message;
    };
    const std::string missing =
        "The site has no role \"%1\" (Role under [copy] in the settings file); its roles are "
        "administrator, editor, author, contributor, subscriber";
    // Common start of the second kind; each case adds the reason.
    const std::string unreadable =
        "The site's roles (option SBLbUAz9_user_roles in SBLbUAz9_options) cannot be read: ";
    // Byte positions in the messages count from 1. In the object case, "a:1:{" takes 5 bytes and
    // the key with its length, quotes and semicolon 18, so the object starts at byte 24. With the
    // wrong length, the key's text begins after byte 10 and four bytes of it end at 14, so the
    // closing quote is missed at byte 15. The truncated case lacks just the last brace, so the
    // data must be read to its very end before a role is accepted.
    const Case cases[] = {
        {"display name, not key", roles, "Subscriber",
         "The site has no role \"Subscriber\" (Role under [copy] in the settings file); its roles "
         "are administrator, editor, author, contributor, subscriber"},
        {"a typo", roles, "subscribr",
         "The site has no role \"subscribr\" (Role under [copy] in the settings file); its roles "
         "are administrator, editor, author, contributor, subscriber"},
        {"no roles at all", "a:0:{}", "subscriber",
         "The site has no role \"subscriber\" (Role under [copy] in the settings file); it has no "
         "roles at all"},
        {"truncated", roles.substr(0, roles.size() - 1), "subscriber",
         unreadable + "the data ends too early (after byte " + std::to_string(roles.size() - 1)
             + "): expected \"}\""},
        {"not an array", "s:10:\"subscriber\";", "subscriber", unreadable + "it is not a list of roles"},
        {"role not an array", "a:1:{s:10:\"subscriber\";b:1;}", "subscriber",
         unreadable + "the role \"subscriber\" has no list of capabilities"},
        {"role without capabilities", "a:1:{s:10:\"subscriber\";a:1:{s:4:\"name\";s:1:\"S\";}}",
         "subscriber", unreadable + "the role \"subscriber\" has no list of capabilities"},
        {"an object", "a:1:{s:10:\"subscriber\";O:8:\"stdClass\":0:{}}", "subscriber",
         unreadable + "byte 24: an object, which is not read"},
        // A lying length must not make a role appear.
        {"length lying", "a:1:{s:4:\"subscriber\";a:0:{}}", "subscriber",
         unreadable + "byte 15: expected the string's closing \" after 4 bytes (its length is wrong)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The role returned is dropped. If nothing is thrown the message is empty, which matches
        // none of the cases.
        EXPECT_EQ(messageOf([&] { siteRoleFrom(c.value, c.key); }), c.message);
    }
}

namespace {

struct SiteCheckTest : testing::Test {
    TestServer &server = TestServer::instance();

    // Several tests call this again for each case, so it must build the whole site from any
    // earlier state.
    void SetUp() override
    {
        // The reset comes first because the tables are created anew, and the roles come last
        // because they need the options table.
        server.resetDatabases();
        server.exec(siteUsersTable());
        server.exec(siteUserMetaTable());
        server.exec(siteOptionsTable());
        server.exec(insertRolesOption(serializeRoles(wordpressRoles())));
    }

    // checkSite on a fresh site connection; the statements it sent.
    SiteCheck check(const std::string &role, std::vector<std::string> *sent = nullptr,
                    const std::string &prefix = testTablePrefix())
    {
        ConnectionSettings settings = server.dbkorvaden();
        settings.tablePrefix = prefix;
        Connection site(settings);
        site.open();
        const std::int64_t mark = server.mark();
        const SiteCheck out = checkSite(site, role);
        if (sent)
            *sent = server.queriesSince(mark);
        return out;
    }
    std::string refusal(const std::string &role, const std::string &prefix = testTablePrefix())
    {
        return messageOf([&] { check(role, nullptr, prefix); });
    }
};

}  // namespace

TEST_F(SiteCheckTest, WithoutARoleOnlyTheCatalogueIsRead)
{
    std::vector<std::string> sent;
    const SiteCheck c = check("", &sent);
    EXPECT_FALSE(c.role);
    EXPECT_TRUE(c.transactions);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("information_schema.TABLES"), std::string::npos) << sent[0];
    EXPECT_EQ(sent[0].find(sitePrefixed("SBLbUAz9_options")), std::string::npos) << sent[0];

    CopyOptions options;
    options.transactions = false;
    c.applyTo(options);
    EXPECT_EQ(options.role, nullptr);
    EXPECT_TRUE(options.transactions);
    EXPECT_EQ(writeModeText(options), "no role, in transactions");
}

TEST_F(SiteCheckTest, AUsersTableWithoutTransactionsIsWrittenOneInsertAtATime)
{
    struct Case {
        const char *alter;   // "" for none
        bool transactions;
    };
    const Case cases[] = {
        {"", true},
        {"ALTER TABLE wp_8vnal.SBLbUAz9_users ENGINE=MyISAM", false},
        {"ALTER TABLE wp_8vnal.SBLbUAz9_users ENGINE=Aria", false},
        // The meta table does not matter without a role.
        {"ALTER TABLE wp_8vnal.SBLbUAz9_usermeta ENGINE=MyISAM", true},
        {"DROP TABLE wp_8vnal.SBLbUAz9_usermeta", true},
        {"DROP TABLE wp_8vnal.SBLbUAz9_options", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alter);
        SetUp();
        if (*c.alter)
            server.exec(c.alter);
        const SiteCheck site = check("");
        EXPECT_EQ(site.transactions, c.transactions);
        CopyOptions options;
        site.applyTo(options);
        EXPECT_EQ(writeModeText(options),
                  c.transactions ? "no role, in transactions" : "no role, one insert at a time");
    }
}

TEST_F(SiteCheckTest, ARoleOfTheSiteIsReadWithItsLevel)
{
    std::vector<std::string> sent;
    const SiteCheck c = check("editor", &sent);
    ASSERT_TRUE(c.role);
    EXPECT_EQ(c.role->key, "editor");
    EXPECT_EQ(c.role->level, 7);
    EXPECT_EQ(c.role->capabilities, "a:1:{s:6:\"editor\";b:1;}");
    EXPECT_TRUE(c.transactions);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sitePrefixed("select option_value from SBLbUAz9_options where "
                                    "option_name='SBLbUAz9_user_roles'"));

    CopyOptions options;
    c.applyTo(options);
    EXPECT_EQ(options.role, &*c.role);
    EXPECT_EQ(writeModeText(options), "role editor, in transactions");

    // A custom role with a level of its own, stored in place of the others.
    std::vector<RoleDefinition> roles = wordpressRoles();
    roles.push_back({"alumno", "Alumno", {{"read", true}, {"level_3", false}}});
    server.exec("DELETE FROM wp_8vnal.SBLbUAz9_options");
    server.exec(insertRolesOption(serializeRoles(roles)));
    const SiteCheck custom = check("alumno");
    ASSERT_TRUE(custom.role);
    EXPECT_EQ(custom.role->level, 3);
    EXPECT_EQ(custom.role->capabilities, "a:1:{s:6:\"alumno\";b:1;}");
}

TEST_F(SiteCheckTest, ARoleIsRefusedWhereTheSiteCannotTakeIt)
{
    const std::string engineMessage =
        "The site's table %1 is in the engine %2, which has no transactions; with a role (Role "
        "under [copy] in the settings file) a student's user row and meta rows are written in one "
        "transaction, so SBLbUAz9_users and SBLbUAz9_usermeta must both be in an engine with "
        "transactions, such as InnoDB";
    const auto engine = [&](const std::string &table, const std::string &name) {
        std::string m = engineMessage;
        m.replace(m.find("%1"), 2, table);
        m.replace(m.find("%2"), 2, name);
        return m;
    };
    struct Case {
        const char *name;
        std::vector<std::string> statements;
        std::string message;
    };
    const Case cases[] = {
        {"role not on the site", {},
         "The site has no role \"student\" (Role under [copy] in the settings file); its roles are "
         "administrator, editor, author, contributor, subscriber"},
        {"no roles option", {"DELETE FROM wp_8vnal.SBLbUAz9_options"},
         "The site keeps no roles in its options table (no option SBLbUAz9_user_roles in "
         "SBLbUAz9_options): it defines its roles in its configuration file, or has none stored, "
         "so the program cannot check the role \"student\" (Role under [copy] in the settings "
         "file)"},
        {"roles option unreadable",
         {"UPDATE wp_8vnal.SBLbUAz9_options SET option_value = 'a:1:{s:7:\"student\";a:0:{}'"},
         "The site's roles (option SBLbUAz9_user_roles in SBLbUAz9_options) cannot be read: the "
         "data ends too early (after byte 25): expected \"}\""},
        {"MyISAM user meta table", {"ALTER TABLE wp_8vnal.SBLbUAz9_usermeta ENGINE=MyISAM"},
         engine("SBLbUAz9_usermeta", "MyISAM")},
        {"Aria users table", {"ALTER TABLE wp_8vnal.SBLbUAz9_users ENGINE=Aria"},
         engine("SBLbUAz9_users", "Aria")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        server.execAll(c.statements);
        EXPECT_EQ(refusal("student"), sitePrefixed(c.message));
    }
    // The engines are looked at before the roles: a MyISAM meta table is
    // refused without reading the options table.
    SetUp();
    server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_usermeta ENGINE=MyISAM");
    std::vector<std::string> sent;
    Connection site(server.dbkorvaden());
    site.open();
    const std::int64_t mark = server.mark();
    EXPECT_THROW(checkSite(site, "subscriber"), SiteCheckError);
    EXPECT_EQ(server.queriesSince(mark).size(), 1u);
}

// A role needs rights on the user meta and options tables: a table its
// user may not touch (without any right it is not even in the catalogue)
// is refused naming the rights it lacks and the GRANT that gives them, not
// as a table the prefix does not name.
TEST_F(SiteCheckTest, ARoleWithoutItsRightsOnATableIsToldWhichAndTheGrant)
{
    struct Case {
        const char *name;
        std::vector<std::string> grants;   // after the database's own are revoked
        std::string message;
    };
    const std::string role = "A role (Role under [copy] in the settings file) needs ";
    const Case cases[] = {
        {"no right on the user meta table",
         {"GRANT SELECT, INSERT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
          "GRANT SELECT ON wp_8vnal.SBLbUAz9_options TO 'wp_fqnbx'@'%'"},
         role + "SELECT and INSERT on the site's table SBLbUAz9_usermeta; the site's user lacks SELECT, INSERT "
                "(GRANT SELECT, INSERT ON wp_8vnal.SBLbUAz9_usermeta TO that user)"},
        {"the options table not readable",
         {"GRANT SELECT, INSERT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
          "GRANT SELECT, INSERT ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'",
          "GRANT INSERT ON wp_8vnal.SBLbUAz9_options TO 'wp_fqnbx'@'%'"},
         role + "SELECT on the site's table SBLbUAz9_options; the site's user lacks SELECT (GRANT SELECT ON "
                "wp_8vnal.SBLbUAz9_options TO that user)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.exec("REVOKE SELECT, INSERT ON wp_8vnal.* FROM 'wp_fqnbx'@'%'");
        server.execAll(c.grants);
        const std::string message = refusal("subscriber");
        for (const char *table : {"SBLbUAz9_users", "SBLbUAz9_usermeta", "SBLbUAz9_options"}) {
            try {
                server.exec("REVOKE ALL PRIVILEGES ON wp_8vnal." + std::string(table) + " FROM 'wp_fqnbx'@'%'");
            } catch (const DatabaseError &) {
                // no right was granted on it
            }
        }
        server.exec("GRANT SELECT, INSERT ON wp_8vnal.* TO 'wp_fqnbx'@'%'");
        EXPECT_EQ(message, sitePrefixed(c.message));
    }
}

// A table the copy needs that is not in the site's database stops the
// start, naming the table, the database and the prefix setting: most often
// the prefix is not the site's (another site's, or a multisite network's
// sub-site, wp_2_, which has no users table of its own).
TEST_F(SiteCheckTest, AMissingTableStopsTheStartNamingThePrefixSetting)
{
    const std::string prefixNote =
        "; the table prefix (TablePrefix under [dbkorvaden] in the settings file, now %p) must be the "
        "site's own, the $table_prefix in the site's wp-config.php";
    const std::string roleNeeds = "; a role (Role under [copy] in the settings file) needs %pusers, "
                                  "%pusermeta and %poptions";
    const auto missing = [&](const std::string &table, bool role) {
        return "The site's database wp_8vnal has no table %p" + table + " that its user can see"
               + (role ? roleNeeds : std::string()) + prefixNote;
    };
    struct Case {
        const char *name;
        std::string prefix;   // the setting's; "" for the site's own
        std::string role;
        std::vector<std::string> statements;
        std::string message;   // %p: the setting's prefix
    };
    const Case cases[] = {
        {"another site's prefix", "wp_", "", {}, missing("users", false)},
        {"a sub-site of a network, a role", "wp_2_", "subscriber", {}, missing("users", false)},
        {"no users table", "", "", {"DROP TABLE wp_8vnal.SBLbUAz9_users"}, missing("users", false)},
        {"no user meta table, a role", "", "subscriber", {"DROP TABLE wp_8vnal.SBLbUAz9_usermeta"},
         missing("usermeta", true)},
        {"no options table, a role", "", "subscriber", {"DROP TABLE wp_8vnal.SBLbUAz9_options"},
         missing("options", true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = c.prefix.empty() ? testTablePrefix() : c.prefix;
        if (prefix == testTablePrefix() && !c.prefix.empty())
            continue;   // this run's site has that prefix: not a wrong one here
        SetUp();
        server.execAll(c.statements);
        std::string expected = c.message;
        for (std::size_t at; (at = expected.find("%p")) != std::string::npos;)
            expected.replace(at, 2, prefix);
        EXPECT_EQ(refusal(c.role, prefix), expected);
    }
}

// The roles' lengths are the stored bytes: a name beyond 3-byte UTF-8
// reaches a utf8 connection as "?" and cannot be read there (never as
// another role); over utf8mb4 it reads.
TEST_F(SiteCheckTest, RolesBeyondThreeByteUtf8NeedAUtf8mb4Connection)
{
    std::vector<RoleDefinition> roles = wordpressRoles();
    roles.push_back({"alumno", "Alumno \xF0\x9F\x98\x80", {{"read", true}, {"level_1", true}}});
    server.exec("DELETE FROM wp_8vnal.SBLbUAz9_options");
    server.exec(insertRolesOption(serializeRoles(roles)));
    for (const char *codepage : {"utf8", "utf8mb4"}) {
        SCOPED_TRACE(codepage);
        ConnectionSettings settings = server.dbkorvaden();
        settings.clientCodepage = codepage;
        Connection site(settings);
        site.open();
        const std::string message = messageOf([&] { checkSite(site, "alumno"); });
        if (std::string(codepage) == "utf8")
            EXPECT_TRUE(message.starts_with(sitePrefixed("The site's roles (option SBLbUAz9_user_roles in "
                                                         "SBLbUAz9_options) cannot be read: byte ")))
                << message;
        else
            EXPECT_EQ(message, "");
    }
}

// The site's tables are those the server reaches by the prefix: where it
// keeps names as given (lower_case_table_names = 0), kv_users and KV_users
// are two tables, and the check reads the one the prefix names, not
// another that differs only in case. A prefix that starts with a digit
// (1e1_, which the server would read as a number) is checked and read as
// any other.
TEST_F(SiteCheckTest, APrefixNamesTheTablesTheServerReachesByIt)
{
    if (server.scalar("SELECT @@lower_case_table_names") != "0")
        GTEST_SKIP() << "this server compares table names without regard to case";
    const std::string roles = sqlQuote(serializeRoles(wordpressRoles()));
    const auto site = [&](const std::string &prefix, const std::string &engine, int loginLength) {
        const std::string p = "wp_8vnal.`" + prefix;
        server.execAll({"CREATE TABLE " + p + "users` LIKE wp_8vnal.SBLbUAz9_users",
                        "ALTER TABLE " + p + "users` ENGINE=" + engine + ", MODIFY user_login varchar("
                            + std::to_string(loginLength) + ") NOT NULL DEFAULT ''",
                        "CREATE TABLE " + p + "usermeta` LIKE wp_8vnal.SBLbUAz9_usermeta",
                        "ALTER TABLE " + p + "usermeta` ENGINE=" + engine,
                        "CREATE TABLE " + p + "options` LIKE wp_8vnal.SBLbUAz9_options",
                        "INSERT INTO " + p + "options` (option_name, option_value) VALUES ('" + prefix
                            + "user_roles', " + roles + ")"});
    };
    site("kv_", "InnoDB", 60);
    site("KV_", "MyISAM", 20);
    site("1e1_", "InnoDB", 30);

    EXPECT_TRUE(check("", nullptr, "kv_").transactions);
    EXPECT_FALSE(check("", nullptr, "KV_").transactions);
    EXPECT_EQ(refusal("subscriber", "KV_"),
              "The site's table KV_users is in the engine MyISAM, which has no transactions; with a role (Role "
              "under [copy] in the settings file) a student's user row and meta rows are written in one "
              "transaction, so KV_users and KV_usermeta must both be in an engine with transactions, such as "
              "InnoDB");
    EXPECT_EQ(refusal("subscriber", "kv_"), "");

    const SiteCheck digits = check("subscriber", nullptr, "1e1_");
    ASSERT_TRUE(digits.role);
    EXPECT_TRUE(digits.transactions);

    // The preview's limits are those of the same table.
    for (const auto &[prefix, length] : {std::pair<std::string, std::uint64_t>{"kv_", 60}, {"KV_", 20}, {"1e1_", 30}}) {
        SCOPED_TRACE(prefix);
        ConnectionSettings settings = server.dbkorvaden();
        settings.tablePrefix = prefix;
        Connection connection(settings);
        connection.open();
        const SiteLimits limits = SiteLimits::read(connection);
        ASSERT_NE(limits.column("user_login"), nullptr);
        EXPECT_EQ(limits.column("user_login")->maxCharacters, length);
    }
}
