// The test of both connections that --check and the setup window run,
// against the test server: each problem of a table of cases, told once and
// in full, and a setup without any.
#include "schema.h"
#include "sync/check/setupcheck.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

// The problems of a report, each with its details on lines of their own.
std::vector<std::string> problemsOf(const SetupReport &report)
{
    // Sections and items keep the report's order, and the tests compare the whole list. A problem
    // told twice, missing or out of order therefore fails the comparison, which is how "told once"
    // is checked.
    std::vector<std::string> out;
    for (const CheckSection &section : report.sections)
        for (const CheckItem &item : section.items) {
            if (!item.problem)
                continue;
            std::string text = item.text;
            // The line break and four blanks must match the expected texts exactly. An item with
            // three details becomes one string of four lines, so it still counts as one problem.
            for (const std::string &detail : item.details)
                text += "\n    " + detail;
            out.push_back(text);
        }
    return out;
}

// Only an item that is not a problem and whose text is equal in full counts. The same words in a
// problem, or only part of a fact, give false, and an item's details are not looked at.
bool hasFact(const SetupReport &report, const std::string &text)
{
    for (const CheckSection &section : report.sections)
        for (const CheckItem &item : section.items)
            if (!item.problem && item.text == text)
                return true;
    return false;
}

// A user of the test's own with the given rights, dropped with the object.
class TestUser {
public:
    // Each entry of grants is the part between GRANT and TO: "SELECT ON tallavent.other" becomes
    // GRANT SELECT ON tallavent.other TO the new user. The name goes into the SQL unescaped, so it
    // must hold no quote.
    TestUser(TestServer &server, std::string name, const std::vector<std::string> &grants)
        : m_server(server), m_name(std::move(name))
    {
        // A run that was broken off may have left the user behind, and CREATE USER would then fail
        // or old rights would remain.
        m_server.exec("DROP USER IF EXISTS '" + m_name + "'@'%'");
        m_server.exec("CREATE USER '" + m_name + "'@'%' IDENTIFIED BY 'pw-" + m_name + "'");
        for (const std::string &on : grants)
            m_server.exec("GRANT " + on + " TO '" + m_name + "'@'%'");
    }
    ~TestUser() { m_server.exec("DROP USER IF EXISTS '" + m_name + "'@'%'"); }
    // Replaces only the user and password; the server and database of the settings stay as they
    // were. The password is built the same way as in the constructor, and the two must change
    // together.
    void use(ConnectionSettings &s) const
    {
        s.user = m_name;
        s.password = "pw-" + m_name;
    }

private:
    // Held by reference and used again in the destructor, so the server must outlive the user.
    TestServer &m_server;
    std::string m_name;
};

// The fields with defaults let a row stop after its last value of interest. Their order is the
// order of the initializers in the table, so a new field belongs at the end.
struct Case {
    const char *what;
    std::vector<std::string> tables;             // made as root after the reset
    std::vector<std::string> schoolGrants = {};  // empty: the test server's own user
    std::vector<std::string> siteGrants = {};
    std::string role = {};
    LeaverSettings::Action action = LeaverSettings::Action::Report;
    // The complete list, in order. Left empty, it also means that the report must be ready.
    std::vector<std::string> problems = {};
    // Facts that must be among the report's; others may be there too.
    std::vector<std::string> facts = {};
};

TEST(SetupCheck, TellsEveryProblemOnceAndInFull)
{
    TestServer &server = TestServer::instance();
    const std::string usersTable = sitePrefixed("SBLbUAz9_users");
    const std::string metaTable = sitePrefixed("SBLbUAz9_usermeta");
    const std::string optionsTable = sitePrefixed("SBLbUAz9_options");
    // The roles are a row of the options table, so that table has to be made before them.
    const std::vector<std::string> site = {siteUsersTable(), siteUserMetaTable(), siteOptionsTable(),
                                           insertRolesOption(serializeRoles(wordpressRoles()))};
    // Puts the students' table and its two rows before the statements given, because some of those
    // alter that table. Ana's row ends in 1 and Eva's in 0, which is why the expected fact is "1
    // active student" and not 2.
    const auto withSchool = [&](std::vector<std::string> more) {
        std::vector<std::string> all = {alumnosTable(), insertStudent({7, "Ana", "López", "Ana López", "a@x.org", 1}),
                                        insertStudent({8, "Eva", "Gil", "Eva Gil", "e@x.org", 0})};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::string missingTable = "The site's database wp_8vnal has no table " + usersTable
                                     + " that its user can see; the table prefix (TablePrefix under [dbkorvaden] "
                                       "in the settings file, now " + testTablePrefix()
                                     + ") must be the site's own, the $table_prefix in the site's wp-config.php";
    const Case cases[] = {
        {"everything there", withSchool(site), {}, {"SELECT, INSERT, UPDATE, DELETE ON wp_8vnal.*"}, "subscriber",
         LeaverSettings::Action::RemoveRole, {},
         {"table alumnos found", "every column the copy reads is there, of a type it can read", "1 active student",
          "users table " + usersTable + " found: 0 users", "role subscriber found, level 0",
          "the site's roles: administrator, editor, author, contributor, subscriber",
          "login method mysql_native_password"}},
        {"a school table missing several columns, one of another type",
         withSchool({"ALTER TABLE tallavent.alumnos DROP COLUMN nombre, DROP COLUMN apellidos, MODIFY activo TINYINT(1)",
                     siteUsersTable()}),
         {}, {}, "", LeaverSettings::Action::Report,
         {"3 columns the copy cannot read:\n    qalumnos: Field 'nombre' not found\n"
          "    qalumnos: Field 'apellidos' not found\n"
          "    qalumnos: Type mismatch for field 'activo', expecting: Integer actual: SmallInt"},
         {"1 active student"}},
        {"no students' table", {siteUsersTable()}, {}, {}, "", LeaverSettings::Action::Report,
         {"The school database tallavent has no table alumnos that its user can see"}},
        {"a site without the prefix's tables, with another prefix's",
         withSchool({"CREATE TABLE wp_8vnal.other_users (ID BIGINT)", "CREATE TABLE wp_8vnal.other_usermeta (umeta_id BIGINT)"}),
         {}, {}, "", LeaverSettings::Action::Report, {missingTable},
         {"the database has the tables of the prefix other_ (other_users): if that is the site's, set TablePrefix = "
          "other_ in [dbkorvaden]"}},
        {"the school's user without SELECT on alumnos",
         withSchool({"CREATE TABLE tallavent.other (x INT)", siteUsersTable()}), {"SELECT ON tallavent.other"}, {}, "",
         LeaverSettings::Action::Report,
         {"kvcheck_school lacks SELECT on tallavent.alumnos, which the copy needs; the database administrator gives "
          "it with:\n    GRANT SELECT ON `tallavent`.`alumnos` TO 'kvcheck_school'@'%';"}},
        {"the site's user without INSERT", withSchool({siteUsersTable()}), {}, {"SELECT ON wp_8vnal.*"}, "",
         LeaverSettings::Action::Report,
         {"kvcheck_site lacks INSERT on wp_8vnal." + usersTable + ", which the copy needs; the database administrator "
          "gives it with:\n    GRANT INSERT ON `wp_8vnal`.`" + usersTable + "` TO 'kvcheck_site'@'%';"}},
        {"a role without the rights on the meta and options tables", withSchool(site), {},
         {"SELECT, INSERT ON wp_8vnal." + usersTable}, "subscriber", LeaverSettings::Action::Report,
         {"kvcheck_site lacks SELECT, INSERT on wp_8vnal." + metaTable + ", which a role needs; the database "
          "administrator gives it with:\n    GRANT SELECT, INSERT ON `wp_8vnal`.`" + metaTable
          + "` TO 'kvcheck_site'@'%';",
          "kvcheck_site lacks SELECT on wp_8vnal." + optionsTable + ", which a role needs; the database "
          "administrator gives it with:\n    GRANT SELECT ON `wp_8vnal`.`" + optionsTable + "` TO 'kvcheck_site'@'%';"}},
        {"removing leavers' roles without UPDATE and DELETE", withSchool(site), {}, {"SELECT, INSERT ON wp_8vnal.*"},
         "subscriber", LeaverSettings::Action::RemoveRole,
         {"kvcheck_site lacks UPDATE, DELETE on wp_8vnal." + metaTable + ", which [leavers] Action = remove-role "
          "needs; the database administrator gives it with:\n    GRANT UPDATE, DELETE ON `wp_8vnal`.`" + metaTable
          + "` TO 'kvcheck_site'@'%';"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases alter tables or leave some out, so each starts from empty ground and not from what
        // the one before it left.
        server.resetDatabases();
        // The tables come before the users below: the server refuses a grant on a single table,
        // such as SELECT ON tallavent.other, while that table does not exist.
        for (const std::string &sql : c.tables)
            server.exec(sql);
        Settings settings;
        settings.file = "korvaden.ini";
        settings.dbplova = server.dbplova();
        settings.dbkorvaden = server.dbkorvaden();
        settings.copy.role = c.role;
        settings.leavers.action = c.action;
        // Declared inside the loop, so both users last through the check and are dropped before
        // the next case. They are built in place by emplace; a copy would drop the same user a
        // second time.
        std::optional<TestUser> school, siteUser;
        if (!c.schoolGrants.empty())
            school.emplace(server, "kvcheck_school", c.schoolGrants).use(settings.dbplova);
        if (!c.siteGrants.empty())
            siteUser.emplace(server, "kvcheck_site", c.siteGrants).use(settings.dbkorvaden);

        const SetupReport report = checkSetup(settings);
        EXPECT_EQ(problemsOf(report), c.problems);
        EXPECT_EQ(report.ready(), c.problems.empty());
        // One direction only: a fact that is missing fails and prints the whole report, while an
        // unlisted one passes.
        for (const std::string &fact : c.facts)
            EXPECT_TRUE(hasFact(report, fact)) << fact << "\n" << testing::PrintToString(report.lines());
    }
}

TEST(SetupCheck, AConnectionThatFailsSaysWhatToDoAndTheOtherIsStillTested)
{
    TestServer &server = TestServer::instance();
    server.resetDatabases();
    server.execAll({alumnosTable(), siteUsersTable()});
    Settings settings;
    settings.dbplova = server.dbplova();
    // The two connections fail for different reasons, a refused password and an unknown database,
    // so each must bring its own advice.
    settings.dbplova.password = "wrong";
    settings.dbkorvaden = server.dbkorvaden();
    settings.dbkorvaden.database = "no_such_database";
    const SetupReport report = checkSetup(settings);
    const std::vector<std::string> problems = problemsOf(report);
    // Stops the test here on another count, since the lines below index both problems.
    ASSERT_EQ(problems.size(), 2u) << testing::PrintToString(report.lines());
    // rfind from position 0 asks whether the text starts so. What follows the @ is the computer
    // the server sees, which differs between machines.
    EXPECT_EQ(problems[0].rfind("not connected: SQL Error: Access denied for user 'plova'@", 0), 0u) << problems[0];
    EXPECT_TRUE(problems[0].ends_with("; check User and Password in [dbplova], or have the database administrator "
                                      "let this user in from this computer"))
        << problems[0];
    // Only the start and the advice are fixed; the server's own words between them are left open.
    EXPECT_EQ(problems[1].rfind("not connected: SQL Error: ", 0), 0u) << problems[1];
    EXPECT_TRUE(problems[1].ends_with("; check Database in [dbkorvaden], and that the database administrator gave this user "
                                      "its rights there")) << problems[1];
    EXPECT_EQ(report.verdict(), "Not ready: 2 problems (marked !).");
}

TEST(SetupCheck, StopsWhenAskedBetweenTwoSteps)
{
    TestServer &server = TestServer::instance();
    Settings settings;
    settings.dbplova = server.dbplova();
    settings.dbkorvaden = server.dbkorvaden();
    // Set before the call, so the test needs no second thread and no timing.
    const std::atomic<bool> stop{true};
    const SetupReport report = checkSetup(settings, nullptr, &stop);
    EXPECT_TRUE(report.cancelled);
    // An unfinished test must not pass for a setup that is ready.
    EXPECT_FALSE(report.ready());
    EXPECT_EQ(report.verdict(), "The test was cancelled.");
}

TEST(SetupCheck, GrantStatementsAndLoginMethods)
{
    // Two kinds of quoting in one call: a backtick within a name is doubled (wp`db gives
    // `wp``db`), and so is the apostrophe in o'brien. The account is split at its @ into user and
    // host, each quoted by itself.
    EXPECT_EQ(grantStatement("SELECT, INSERT", "wp`db", "p_users", "o'brien@10.0.%"),
              "GRANT SELECT, INSERT ON `wp``db`.`p_users` TO 'o''brien'@'10.0.%';");
    // The old form with BY PASSWORD names no method, yet means mysql_native_password. With VIA the
    // name after it counts, and of several joined by OR the first. A line without IDENTIFIED gives
    // an empty text.
    const std::pair<std::string, std::string> methods[] = {
        {"GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*F38F'", "mysql_native_password"},
        {"GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA ed25519 USING 'x'", "ed25519"},
        {"GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA unix_socket OR mysql_native_password", "unix_socket"},
        {"GRANT SELECT ON `db`.* TO `u`@`%`", ""},
    };
    for (const auto &[line, method] : methods)
        EXPECT_EQ(loginMethodOf(line), method) << line;
}

}  // namespace
