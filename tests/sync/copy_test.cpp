// The copy from students to site users, against the test server.
#include "copy.h"
#include "error.h"
#include "schema.h"
#include "statements.h"
#include "testserver.h"
#include "text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The program's two connections and three query objects, as the window
// owns them, on freshly made tables.
struct Rig {
    TestServer &server = TestServer::instance();
    std::unique_ptr<Connection> dbplova;
    std::unique_ptr<Connection> dbkorvaden;
    std::unique_ptr<Query> qalumnos, qesta, qinsertar;

    explicit Rig(const std::vector<Student> &students, const Strings &siteSetup = {})
    {
        server.resetDatabases();
        server.exec(alumnosTable());
        server.exec(siteUsersTable());
        for (const Student &s : students)
            server.exec(insertStudent(s));
        server.execAll(siteSetup);
        dbplova = std::make_unique<Connection>(server.dbplova());
        dbkorvaden = std::make_unique<Connection>(server.dbkorvaden());
        dbplova->open();
        dbkorvaden->open();
        qalumnos = makeQalumnos(*dbplova);
        qesta = makeQesta(*dbkorvaden);
        qinsertar = makeQinsertar(*dbkorvaden);
    }
    void press() { copyStudents(*qalumnos, *qesta, *qinsertar); }

    // id → (user_login, user_nicename, user_email, user_registered, user_status, display_name)
    std::map<int, Row> siteUsers()
    {
        std::map<int, Row> out;
        for (const Row &r : server.rows(
                 "SELECT ID, user_login, user_nicename, user_email, user_registered, user_status, "
                 "display_name FROM wp_8vnal.SBLbUAz9_users ORDER BY ID"))
            out[std::stoi(r[0].value_or("0"))] = Row(r.begin() + 1, r.end());
        return out;
    }
    int siteCount() { return std::stoi(server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users")); }
};

std::vector<int> keys(const std::map<int, Row> &users)
{
    std::vector<int> out;
    for (const auto &[id, row] : users)
        out.push_back(id);
    return out;
}

std::string joined(const Strings &parts, char separator)
{
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : std::string(1, separator)) + p;
    return out;
}

// Today's local date at midnight, as the site table shows a registration.
std::string today()
{
    const std::time_t now = std::time(nullptr);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d 00:00:00", std::localtime(&now));
    return buffer;
}

TEST(Copy, DerivesEachSiteUserFromItsStudent)
{
    const std::string nbsp = "\u00A0";
    struct Case {
        Student student;
        std::string login, display;
    };
    const std::vector<Case> cases = {
        {{123, "Ana María", "Pérez López", "ana-maria-perez", "ana.perez@example.org"},
         "123AnaMaría", "Pérez López Ana María"},
        {{124, std::nullopt, "Gil Ruiz", "gil-ruiz", "gil@example.org"}, "124", "Gil Ruiz "},
        {{125, "Luis", "Sanz", "luis-sanz", std::nullopt}, "125Luis", "Sanz Luis"},
        // Only U+0020 leaves the login; tab and no-break space stay; nothing is trimmed.
        {{126, " Jo\tsé" + nbsp + "Mª ", " Díaz ", " jose ", " j@example.org "},
         "126Jo\tsé" + nbsp + "Mª",
         " Díaz   Jo\tsé" + nbsp + "Mª "},
    };
    std::vector<Student> students;
    for (const Case &c : cases)
        students.push_back(c.student);
    Rig rig(students);
    rig.press();

    const auto users = rig.siteUsers();
    ASSERT_EQ(users.size(), cases.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.student.id);
        ASSERT_TRUE(users.contains(c.student.id));
        const Row &u = users.at(c.student.id);
        EXPECT_EQ(u[0], c.login);
        EXPECT_EQ(u[1], c.student.nombreCompleto);
        EXPECT_EQ(u[2], c.student.correo.value_or(""));
        EXPECT_TRUE(u[2].has_value()) << "e-mail written as NULL";
        EXPECT_EQ(u[3], today());
        EXPECT_EQ(u[4], "0");
        EXPECT_EQ(u[5], c.display);
    }
}

TEST(Copy, LeavesInactiveStudentsAndTakenIdsAlone)
{
    Rig rig({{7, "Inés", "Mora", "ines", "i@x.org", 0},
             {8, "Pablo", "Vega", "pablo", "p@x.org"},
             {9, "Eva", "Soler", "eva", "e@x.org"}},
            {"INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_nicename, user_email, "
             "user_registered, display_name) VALUES (8, 'admin', 'admin', 'webmaster@x.org', "
             "'2020-01-02 03:04:05', 'Site admin')"});
    EXPECT_NO_THROW(rig.press());
    const auto users = rig.siteUsers();
    EXPECT_EQ(keys(users), (std::vector<int>{8, 9}));
    ASSERT_TRUE(users.contains(8));
    EXPECT_EQ(users.at(8), (Row{"admin", "admin", "webmaster@x.org", "2020-01-02 03:04:05", "0",
                                "Site admin"}));
}

TEST(Copy, SendsOneLookupPerStudentAndOneInsertPerNewStudentThenNothing)
{
    Rig rig({{3, "Ana", "Ríos", "ana", "a@x.org"},
             {1, "O'Neil", "Back\\slash", "oneil", "o@x.org"},
             {2, "Taken", "Id", "taken", "t@x.org"},
             {4, "Off", "Line", "off", "f@x.org", 0}},
            {"INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (2, 'someone')"});
    const std::int64_t mark = rig.server.mark();
    rig.press();
    const std::string d = today();
    const Strings expected = {
        "select * from alumnos where activo=1 order by id",
        "select * from SBLbUAz9_users where id=1",
        "insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,user_registered,"
        "user_status,display_name) values (1,'1O\\'Neil','oneil','o@x.org','" + d
            + "',0,'Back\\\\slash O\\'Neil')",
        "select * from SBLbUAz9_users where id=2",
        "select * from SBLbUAz9_users where id=3",
        "insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,user_registered,"
        "user_status,display_name) values (3,'3Ana','ana','a@x.org','" + d + "',0,'Ríos Ana')",
    };
    Strings sent = rig.server.queriesSince(mark);
    ASSERT_FALSE(sent.empty());
    // The students query goes with the line break it is stored with.
    EXPECT_TRUE(sent[0].starts_with(expected[0]));
    EXPECT_EQ(text::trimmed(sent[0]), expected[0]);
    sent[0] = std::string(text::trimmed(sent[0]));
    EXPECT_EQ(sent, expected);
    const auto users = rig.siteUsers();
    ASSERT_TRUE(users.contains(1));
    EXPECT_EQ(users.at(1)[5], "Back\\slash O'Neil");

    const std::int64_t second = rig.server.mark();
    EXPECT_NO_THROW(rig.press());
    EXPECT_TRUE(rig.server.entriesSince(second).empty());
}

TEST(Copy, NoActiveStudentsSendsNothingToTheSite)
{
    Rig rig({{1, "A", "B", "c", "d", 0}});
    const std::int64_t mark = rig.server.mark();
    rig.press();
    const Strings sent = rig.server.queriesSince(mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("select * from alumnos"));
    EXPECT_EQ(rig.siteCount(), 0);
}

TEST(Copy, ResumesWithTheStudentWhoseInsertWasRefused)
{
    std::vector<Student> students;
    for (int id = 1; id <= 6; ++id) {
        const std::string n = std::to_string(id);
        students.push_back(Student{id, "N" + n, "S", "n" + n, "n" + n + "@x.org"});
    }
    Rig rig(students,
            {"CREATE TRIGGER wp_8vnal.refuse_four BEFORE INSERT ON wp_8vnal.SBLbUAz9_users FOR EACH ROW "
             "IF NEW.ID = 4 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'student four refused'; END IF"});
    try {
        rig.press();
        FAIL() << "the refused insert raised nothing";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), "SQL Error: student four refused");
    }
    EXPECT_EQ(keys(rig.siteUsers()), (std::vector<int>{1, 2, 3}));

    // Still refused: the next press starts with that same student again.
    const std::int64_t mark = rig.server.mark();
    EXPECT_THROW(rig.press(), DatabaseError);
    Strings retry = rig.server.queriesSince(mark);
    // The server logs the trigger's own SIGNAL statement too.
    std::erase_if(retry, [](const std::string &q) { return q.starts_with("SIGNAL"); });
    ASSERT_EQ(retry.size(), 2u) << joined(retry, '|');
    EXPECT_EQ(retry[0], "select * from SBLbUAz9_users where id=4");
    EXPECT_TRUE(retry[1].starts_with("insert into SBLbUAz9_users")
                && retry[1].find("values (4,") != std::string::npos);

    rig.server.exec("DROP TRIGGER wp_8vnal.refuse_four");
    rig.press();
    EXPECT_EQ(keys(rig.siteUsers()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rig.server.scalar("SELECT COUNT(DISTINCT ID) = COUNT(*) FROM wp_8vnal.SBLbUAz9_users"), "1");
}

} // namespace
