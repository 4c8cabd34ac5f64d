// The copy from students to site users, against the test server.
#include "db/error.h"
#include "db/text.h"
#include "delayproxy.h"
#include "schema.h"
#include "sync/copy/registration.h"
#include "sync/copy/walk.h"
#include "sync/interrupted.h"
#include "sync/query/statements.h"
#include "sync/site/siterole.h"
#include "sync/updates/written.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

using Strings = std::vector<std::string>;

// The program's two connections and three query objects, as the window
// owns them, on freshly made tables.
struct Rig {
    TestServer &server = TestServer::instance();
    std::unique_ptr<Connection> dbplova;
    std::unique_ptr<Connection> dbkorvaden;
    std::unique_ptr<Query> qalumnos, qesta, qinsertar;
    std::uint16_t sitePort = 0;   // another port for the site connection (a proxy's); 0: the server's

    explicit Rig(const std::vector<Student> &students, const Strings &siteSetup = {})
    {
        server.resetDatabases();
        server.exec(alumnosTable());
        server.exec(siteUsersTable());
        for (const Student &s : students)
            server.exec(insertStudent(s));
        server.execAll(siteSetup);
        start();
    }
    // A run of the program: new connections and query objects on the same
    // tables.
    void start()
    {
        qalumnos.reset();
        qesta.reset();
        qinsertar.reset();
        dbplova = std::make_unique<Connection>(server.dbplova());
        ConnectionSettings site = server.dbkorvaden();
        if (sitePort != 0)
            site.port = sitePort;
        dbkorvaden = std::make_unique<Connection>(site);
        dbplova->open();
        dbkorvaden->open();
        qalumnos = makeQalumnos(*dbplova);
        qesta = makeQesta(*dbkorvaden);
        qinsertar = makeQinsertar(*dbkorvaden);
    }
    WalkOutcome press(Clock clock = systemClock)
    {
        CopyOptions options;
        options.clock = clock;
        return press(options);
    }
    // A press, and the answers nobody waited for read (the session's
    // autocommit put back): the server has run all it was sent.
    WalkOutcome press(const CopyOptions &options)
    {
        struct Settled {
            Connection &site;
            ~Settled() { site.readUnanswered(); }
        } settled{*dbkorvaden};
        return copyStudents(*qalumnos, *qesta, *qinsertar, options);
    }
    // The message of the database error a press raises; "" when it raises
    // none.
    std::string pressFails(const CopyOptions &options)
    {
        try {
            press(options);
        } catch (const DatabaseError &e) {
            return e.message();
        }
        return {};
    }
    // The student the students query stands on.
    int currentStudent() { return qalumnos->fieldByName("id").asInteger(); }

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

std::string idList(const std::vector<int> &ids)
{
    std::string out;
    for (const int id : ids)
        out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// The look-up of a set of students.
std::string lookup(const std::vector<int> &ids)
{
    return sitePrefixed("select ID from SBLbUAz9_users force index (primary) where ID in (") + idList(ids) + ")";
}

bool isLookup(const std::string &q)
{
    return q.starts_with(sitePrefixed("select ID from SBLbUAz9_users force index (primary) where ID in ("));
}

bool isInsert(const std::string &q)
{
    return q.starts_with(sitePrefixed("insert into SBLbUAz9_users ("));
}

// The ids of the look-ups among `sent`, in the order they were sent.
std::vector<int> lookupIds(const Strings &sent)
{
    std::vector<int> out;
    for (const std::string &q : sent) {
        if (!isLookup(q))
            continue;
        std::size_t at = q.find(" in (") + 5;
        while (at < q.size()) {
            out.push_back(std::stoi(q.substr(at)));
            at = q.find(',', at);
            at = at == std::string::npos ? q.size() : at + 1;
        }
    }
    return out;
}

// The ids of the rows of the user inserts among `sent`, single-row and
// multi-row alike, in the order they were sent. (No value of the tests'
// students holds "),(".)
std::vector<int> insertedIds(const Strings &sent)
{
    std::vector<int> out;
    for (const std::string &q : sent) {
        if (!isInsert(q))
            continue;
        std::size_t at = q.find(" values (") + 9;
        while (at < q.size()) {
            out.push_back(std::stoi(q.substr(at)));
            at = q.find("),(", at);
            at = at == std::string::npos ? q.size() : at + 3;
        }
    }
    return out;
}

// The statements the copy sends around the students' own: autocommit,
// savepoints, commits and rollbacks.
bool isTransactionStatement(const std::string &q)
{
    return q == "SET autocommit=0" || q == "SET autocommit=1" || q == "COMMIT" || q == "ROLLBACK"
           || q.starts_with("SAVEPOINT s") || q.starts_with("ROLLBACK TO SAVEPOINT s")
           || q.starts_with("RELEASE SAVEPOINT s");
}

Strings withoutTransactionStatements(const Strings &sent)
{
    Strings out;
    for (const std::string &q : sent)
        if (!isTransactionStatement(q))
            out.push_back(q);
    return out;
}

// The inserts among `sent`, in the order they were sent.
Strings inserts(const Strings &sent)
{
    Strings out;
    for (const std::string &q : sent)
        if (isInsert(q))
            out.push_back(q);
    return out;
}

// One moment, 2026-05-04 12:00 UTC, so that two presses compared with each
// other date their users alike whatever the time of day.
std::time_t fixedMoment()
{
    return 1777896000;
}

// A way of writing: `lookupsAhead` 1 sends one statement at a time; any
// more, statements ahead of their answers, the students looked up in sets.
constexpr std::size_t kLookupsAhead = 64;
CopyOptions withWindow(std::size_t lookupsAhead, bool transactions = true)
{
    CopyOptions options;
    options.clock = fixedMoment;
    options.sendAhead = lookupsAhead > 1;
    options.setSize = lookupsAhead > 1 ? kSetSize : 1;
    options.transactions = transactions;
    return options;
}

// The reference every other way of writing is held to: one statement at a
// time, each insert committed by the server on its own.
CopyOptions oneAtATime()
{
    return withWindow(1, false);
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

// The school table as the documentation lists it (docs/students.md): its
// 29 columns, their kinds and the characters read of each are the students
// query's own, and the CREATE TABLE it gives binds and is copied from.
TEST(SchoolTable, AsTheDocumentationListsItIsTheProgramsAndCopies)
{
    const std::string page = hostPath(environment("KORVADEN_SOURCE_DIR") + "/docs/students.md");
    const std::optional<std::string> text = readFile(page);
    ASSERT_TRUE(text) << page;
    const std::size_t section = text->find("\n## The school table\n");
    ASSERT_NE(section, std::string::npos);
    const std::string school = text->substr(section);

    // | 4 | `nombre` | text | 100 | ... |
    const std::regex row(R"((?:^|\n)\| (\d+) \| `([a-z_0-9]+)` \| (integer|text|date|floating point) \| ?(\d*) ?\|)");
    Strings listed, declared;
    for (auto it = std::sregex_iterator(school.begin(), school.end(), row); it != std::sregex_iterator(); ++it)
        listed.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    Rig rig({});
    const std::unique_ptr<Query> qalumnos = makeQalumnos(*rig.dbplova);
    int n = 0;
    for (const auto &field : qalumnos->fields()) {
        const char *kind = field->kind() == Field::Kind::Integer ? "integer"
                           : field->kind() == Field::Kind::Text  ? "text"
                           : field->kind() == Field::Kind::Date  ? "date"
                                                                 : "floating point";
        declared.push_back(std::to_string(++n) + " " + field->fieldName() + " " + kind + " "
                           + (field->size() > 0 ? std::to_string(field->size()) : ""));
    }
    EXPECT_EQ(declared.size(), 29u);
    EXPECT_EQ(listed, declared);

    std::smatch create;
    ASSERT_TRUE(std::regex_search(school, create, std::regex("```sql\n(CREATE TABLE alumnos \\([^`]*)```")));
    std::string sql = create[1].str();
    sql.replace(0, std::string("CREATE TABLE alumnos").size(), "CREATE TABLE tallavent.alumnos");
    rig.server.execAll({"DROP TABLE tallavent.alumnos", sql});
    for (const Student &s : {Student{3, "Ana María", "Pérez López", "Ana María Pérez López", "ana@example.org"},
                             Student{5, "Luis", "Gil", "Luis Gil", "luis@example.org", 0},
                             Student{8, "Eva", "Ruiz", "Eva Ruiz", std::nullopt}})
        rig.server.exec(insertStudent(s));
    rig.server.exec("UPDATE tallavent.alumnos SET descuento = 12.5, fecha_alta = '2026-09-01', cod_post = '28001'");
    rig.start();
    rig.press(fixedMoment);
    const auto users = rig.siteUsers();
    EXPECT_EQ(keys(users), (std::vector<int>{3, 8}));
    EXPECT_EQ(users.at(3)[0], "3AnaMaría");
    EXPECT_EQ(users.at(3)[5], "Pérez López Ana María");
    EXPECT_EQ(users.at(8)[2], "");
}

// Empty options, written as braces, and options without a clock copy with
// the system's clock, as the default options do.
TEST(Copy, EmptyOptionsAndOptionsWithoutAClockDateWithTheSystemsClock)
{
    CopyOptions noClock;
    noClock.clock = nullptr;
    for (const bool braces : {true, false}) {
        SCOPED_TRACE(braces ? "{}" : "clock = nullptr");
        Rig rig({{7, "Siete", "Sanz", "siete", "7@x.org"}});
        const std::string before = today();
        if (braces)
            copyStudents(*rig.qalumnos, *rig.qesta, *rig.qinsertar, {});
        else
            copyStudents(*rig.qalumnos, *rig.qesta, *rig.qinsertar, noClock);
        const auto users = rig.siteUsers();
        ASSERT_TRUE(users.contains(7));
        // Before or after a midnight that fell during the copy.
        EXPECT_TRUE(users.at(7)[3] == before || users.at(7)[3] == today()) << users.at(7)[3].value_or("NULL");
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

// What goes on the wire, way by way: the students looked up by the set (or
// one by one), those to add written as one multi-row insert per unit in
// transactions (then checked: no other user has their logins), or one
// insert each, asked about first, where the table cannot roll back. Each
// row is the bytes one statement at a time writes. A second press sends
// nothing; a new run looks everyone up and writes nothing.
TEST(Copy, SendsALookupPerSetAndAMultiRowInsertPerUnitThenNothing)
{
    const std::string d = "2026-05-04 00:00:00";
    const std::string students = "select * from alumnos where activo=1 order by id";
    const std::string head = sitePrefixed("insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,"
                                          "user_registered,user_status,display_name) values ");
    const std::string values1 = "(1,'1O\\'Neil','oneil','o@x.org','" + d + "',0,'Back\\\\slash O\\'Neil')";
    const std::string values3 = "(3,'3Ana','ana','a@x.org','" + d + "',0,'Ríos Ana')";
    // The users with a login of those written, asked before the insert
    // (where nothing can be rolled back) or after it, inside its unit.
    const auto before = [](const std::string &logins, const std::string &ids) {
        return sitePrefixed("select ID,left(user_login,60),field(user_login," + logins
                            + ") from SBLbUAz9_users where user_login in (" + logins + ") and ID not in (" + ids
                            + ") order by 3 limit 8");
    };
    const std::string after13 = sitePrefixed("select left(user_login,60) from SBLbUAz9_users where user_login in "
                                             "('1O\\'Neil','3Ana') group by user_login having count(*)>1 limit 1");
    // A unit of one student: the other user with its login, if any.
    const auto after = [](const std::string &login, int id) {
        return sitePrefixed("select ID,left(user_login,60) from SBLbUAz9_users where user_login in (" + login
                            + ") and ID<>" + std::to_string(id) + " limit 1");
    };
    struct Case {
        const char *way;
        std::size_t lookupsAhead;
        bool transactions;
        Strings expected;
    };
    const Case cases[] = {
        {"one at a time", 1, false,
         {students, lookup({1}), before("'1O\\'Neil'", "1"), head + values1, lookup({2}), lookup({3}),
          before("'3Ana'", "3"), head + values3}},
        {"by the set, one insert at a time", kLookupsAhead, false,
         {students, lookup({1, 2, 3}), before("'1O\\'Neil','2Taken','3Ana'", "1,2,3"),
          before("'1O\\'Neil','3Ana'", "1,3"), head + values1, head + values3}},
        {"one look-up at a time, in transactions", 1, true,
         {students, lookup({1}), lookup({2}), "SET autocommit=0", "SAVEPOINT s1", head + values1,
          after("'1O\\'Neil'", 1), lookup({3}), "SAVEPOINT s2", head + values3, after("'3Ana'", 3), "COMMIT",
          "SET autocommit=1"}},
        {"by the set, in transactions", kLookupsAhead, true,
         {students, lookup({1, 2, 3}), "SET autocommit=0", "SAVEPOINT s1", head + values1 + "," + values3,
          after13, "COMMIT", "SET autocommit=1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.way);
        Rig rig({{3, "Ana", "Ríos", "ana", "a@x.org"},
                 {1, "O'Neil", "Back\\slash", "oneil", "o@x.org"},
                 {2, "Taken", "Id", "taken", "t@x.org"},
                 {4, "Off", "Line", "off", "f@x.org", 0}},
                {"INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (2, 'someone')"});
        const std::int64_t mark = rig.server.mark();
        rig.press(withWindow(c.lookupsAhead, c.transactions));
        Strings sent = rig.server.queriesSince(mark);
        ASSERT_FALSE(sent.empty());
        // The students query goes with the line break it is stored with.
        EXPECT_TRUE(sent[0].starts_with(students));
        EXPECT_EQ(text::trimmed(sent[0]), students);
        sent[0] = std::string(text::trimmed(sent[0]));
        EXPECT_EQ(sent, c.expected);
        const auto users = rig.siteUsers();
        EXPECT_EQ(keys(users), (std::vector<int>{1, 2, 3}));
        ASSERT_TRUE(users.contains(1));
        EXPECT_EQ(users.at(1)[5], "Back\\slash O'Neil");

        const std::int64_t second = rig.server.mark();
        EXPECT_NO_THROW(rig.press(withWindow(c.lookupsAhead, c.transactions)));
        EXPECT_TRUE(rig.server.entriesSince(second).empty());

        // A new run finds them all: look-ups, nothing written.
        rig.start();
        const std::int64_t third = rig.server.mark();
        EXPECT_NO_THROW(rig.press(withWindow(c.lookupsAhead, c.transactions)));
        const Strings recheck = rig.server.queriesSince(third);
        EXPECT_EQ(lookupIds(recheck), (std::vector<int>{1, 2, 3})) << joined(recheck, '|');
        EXPECT_TRUE(inserts(recheck).empty()) << joined(recheck, '|');
        EXPECT_EQ(withoutTransactionStatements(recheck), recheck) << joined(recheck, '|');
    }
}

// The sets at their bounds: a walk's first set holds at most 1,000
// students, the later ones the set size; a first copy and a re-check ask
// the same sets, every student once and in order.
TEST(Copy, SetsHoldTheFirstThousandThenTheSetSize)
{
    struct Case {
        std::size_t setSize;
        int count;
        std::vector<std::size_t> sets;
    };
    const Case cases[] = {
        {1, 3, {1, 1, 1}},          {2, 5, {2, 2, 1}},           {1000, 999, {999}},
        {1000, 1000, {1000}},       {1000, 1001, {1000, 1}},     {kSetSize, 2001, {1000, 1001}},
        {1200, 2401, {1000, 1200, 201}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("set size " + std::to_string(c.setSize) + ", " + std::to_string(c.count) + " students");
        Rig rig({});
        std::string values;
        std::vector<int> ids;
        for (int id = 1; id <= c.count; ++id) {
            values += (id > 1 ? "," : "") + studentValues(Student{id, "N", "S", "n", "n@x.org"});
            ids.push_back(id);
        }
        rig.server.exec("INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                        "activo) VALUES " + values);
        CopyOptions options = withWindow(kLookupsAhead);
        options.setSize = c.setSize;
        for (const char *run : {"first copy", "re-check"}) {
            SCOPED_TRACE(run);
            rig.start();
            const std::int64_t mark = rig.server.mark();
            rig.press(options);
            const Strings sent = rig.server.queriesSince(mark);
            std::vector<std::size_t> sets;
            for (const std::string &q : sent)
                if (isLookup(q))
                    sets.push_back(lookupIds({q}).size());
            EXPECT_EQ(sets, c.sets);
            EXPECT_EQ(lookupIds(sent), ids);
            EXPECT_EQ(rig.siteCount(), c.count);
        }
    }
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

    // Still refused: the next press starts with that same student again;
    // its set holds the students after it, and their rows its unit's
    // insert, refused with it and written again alone up to it.
    const std::int64_t mark = rig.server.mark();
    EXPECT_THROW(rig.press(), DatabaseError);
    const Strings retry = rig.server.queriesSince(mark);
    ASSERT_FALSE(retry.empty());
    EXPECT_EQ(retry[0], lookup({4, 5, 6}));
    EXPECT_EQ(lookupIds(retry), (std::vector<int>{4, 5, 6})) << joined(retry, '|');
    const Strings retried = inserts(retry);
    ASSERT_FALSE(retried.empty()) << joined(retry, '|');
    EXPECT_NE(retried[0].find("values (4,"), std::string::npos) << retried[0];
    EXPECT_EQ(keys(rig.siteUsers()), (std::vector<int>{1, 2, 3}));

    rig.server.exec("DROP TRIGGER wp_8vnal.refuse_four");
    rig.press();
    EXPECT_EQ(keys(rig.siteUsers()), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rig.server.scalar("SELECT COUNT(DISTINCT ID) = COUNT(*) FROM wp_8vnal.SBLbUAz9_users"), "1");
}

// What a press left behind: the site's users, where the walk stopped and
// with what message, and what reached the site.
struct Outcome {
    std::map<int, Row> users;
    int stoppedAt = 0;
    std::string message;
    Strings sent;
};

// `count` students with ids 1..count; every seventh id already belongs to
// someone else on the site; student `refused` has a full name one character
// longer than the site's user_nicename takes. With `meta`, the site has its
// user meta table.
struct RefusalRig : Rig {
    RefusalRig(int count, int refused, bool meta = false) : Rig(students(count), setup(count, refused, meta)) {}

    static std::vector<Student> students(int count)
    {
        std::vector<Student> out;
        for (int id = 1; id <= count; ++id) {
            const std::string n = std::to_string(id);
            out.push_back(Student{id, "N" + n, "S" + n, "n" + n, "n" + n + "@x.org"});
        }
        return out;
    }
    static Strings setup(int count, int refused, bool meta = false)
    {
        Strings out = {"ALTER TABLE tallavent.alumnos MODIFY nombre_completo VARCHAR(60)",
                       "UPDATE tallavent.alumnos SET nombre_completo = REPEAT('x', 51) WHERE id = "
                           + std::to_string(refused)};
        for (int id = 7; id <= count; id += 7)
            out.push_back("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES ("
                          + std::to_string(id) + ", 'someone')");
        if (meta)
            out.push_back(siteUserMetaTable());
        return out;
    }

    Outcome pressOnce(const CopyOptions &options)
    {
        Outcome out;
        const std::int64_t mark = server.mark();
        out.message = pressFails(options);
        out.users = siteUsers();
        out.stoppedAt = currentStudent();
        out.sent = server.queriesSince(mark);
        return out;
    }
};

// Gives the site's user back the rights the test server gives it
// (SELECT and INSERT on the site database), when a test that took some of
// them away ends.
struct SiteGrantsRestored {
    TestServer &server;
    ~SiteGrantsRestored()
    {
        server.execAll({"REVOKE ALL PRIVILEGES ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'",
                        "GRANT SELECT, INSERT ON wp_8vnal.* TO 'wp_fqnbx'@'%'"});
    }
};

const SiteRole kSubscriber{"subscriber", 0, "a:1:{s:10:\"subscriber\";b:1;}"};

// user_id → its meta rows (meta_key, meta_value), in the order written.
std::map<int, Rows> metaRows(TestServer &server)
{
    std::map<int, Rows> out;
    for (const Row &r : server.rows("SELECT user_id, meta_key, meta_value FROM wp_8vnal.SBLbUAz9_usermeta "
                                    "ORDER BY umeta_id"))
        out[std::stoi(r[0].value_or("0"))].push_back(Row(r.begin() + 1, r.end()));
    return out;
}

// The meta rows a copy with `role` writes for each of `users` (as
// siteUsers() gives them): capabilities, level, nickname and the marker,
// and with `recorded` the record of what it wrote into the user's e-mail,
// display name and nice name.
std::map<int, Rows> expectedMeta(const std::map<int, Row> &users, const SiteRole &role, bool recorded = false)
{
    std::map<int, Rows> out;
    for (const auto &[id, row] : users)
        if (row[0] != "someone") {
            out[id] = {{sitePrefixed("SBLbUAz9_capabilities"), role.capabilities},
                       {sitePrefixed("SBLbUAz9_user_level"), std::to_string(role.level)},
                       {"nickname", row[0]},
                       {"_korvaden_role", role.key}};
            if (recorded)
                out[id].push_back({"_korvaden_wrote", Written{row[2], row[5], row[1]}.text()});
        }
    return out;
}

// Small statements, sets and transactions, so that a few dozen students
// make several of each: statements of 2 KB at most (some 29 students' user
// rows, 8 students' meta rows), sets of 40, and a transaction closed once
// its statements reach `chunkBytes` (1: one unit each).
constexpr std::size_t kSmallUnit = 29;
CopyOptions smallUnits(std::size_t chunkBytes = 6000)
{
    CopyOptions options = withWindow(kLookupsAhead);
    options.setSize = 40;
    options.maxAllowedPacket = 4096;
    options.chunkBytes = chunkBytes;
    return options;
}

// Each row the user inserts among `sent` wrote, by id: its values, as
// "(...)"; the last one sent for an id.
std::map<int, std::string> rowsWritten(const Strings &sent)
{
    std::map<int, std::string> out;
    for (const std::string &q : sent) {
        if (!isInsert(q))
            continue;
        std::size_t at = q.find(" values (") + 8;
        while (at < q.size()) {
            std::size_t end = q.find("),(", at);
            end = end == std::string::npos ? q.size() : end + 1;
            out[std::stoi(q.substr(at + 1))] = q.substr(at, end - at);
            at = end + 1;
        }
    }
    return out;
}

// A refused insert stops the copy at the same student however it writes:
// by the set in multi-row units or one statement at a time, with or without
// a role, wherever that student falls in its set, its unit or its
// transaction: the same rows, the same message (the box's text), the same
// stop. Every row written is the one one at a time writes, byte for byte;
// the refused student's unit is written again one student to a unit, its
// own insert then the one one at a time sends. The next press of the same
// program stops there again, and once the name fits the next run copies the
// rest, each student once.
TEST(Copy, RefusedInsertStopsWhereOneAtATimeStops)
{
    constexpr int count = 150;
    const std::string tooLong = "SQL Error: Data too long for column 'user_nicename' at row 1";
    for (const bool small : {false, true}) {
        for (const bool withRole : {false, true}) {
            for (const int refused : {1, 20, 37, 38, 64, 65, 100, count}) {
                SCOPED_TRACE("student " + std::to_string(refused) + (withRole ? ", with a role" : "")
                             + (small ? ", small units" : ""));
                RefusalRig one(count, refused);
                const Outcome alone = one.pressOnce(oneAtATime());
                RefusalRig rig(count, refused, withRole);
                CopyOptions options = small ? smallUnits() : withWindow(kLookupsAhead);
                if (withRole)
                    options.role = &kSubscriber;
                const Outcome chunked = rig.pressOnce(options);

                EXPECT_EQ(alone.message, tooLong);
                EXPECT_EQ(chunked.message, tooLong);
                EXPECT_EQ(alone.stoppedAt, refused);
                EXPECT_EQ(chunked.stoppedAt, refused);
                EXPECT_EQ(chunked.users, alone.users);
                std::vector<int> before;   // copied before the stop, or someone else's
                for (int id = 1; id <= count; ++id)
                    if (id < refused || id % 7 == 0)
                        before.push_back(id);
                EXPECT_EQ(keys(chunked.users), before);
                const std::map<int, std::string> rowsAlone = rowsWritten(alone.sent);
                const std::map<int, std::string> rowsChunked = rowsWritten(chunked.sent);
                for (const auto &[id, values] : rowsAlone) {
                    ASSERT_TRUE(rowsChunked.contains(id)) << id;
                    EXPECT_EQ(rowsChunked.at(id), values) << id;
                }
                // The refused student's insert alone, as one at a time sends it.
                EXPECT_EQ(std::ranges::count(inserts(chunked.sent), inserts(alone.sent).back()), 1);
                EXPECT_EQ(lookupIds(chunked.sent).front(), 1);
                if (withRole) {
                    EXPECT_EQ(metaRows(rig.server), expectedMeta(chunked.users, kSubscriber));
                }

                const Outcome again = rig.pressOnce(options);
                EXPECT_EQ(again.message, tooLong);
                EXPECT_EQ(again.stoppedAt, refused);
                EXPECT_EQ(again.users, alone.users);
                ASSERT_FALSE(again.sent.empty());
                EXPECT_TRUE(isLookup(again.sent.front())) << again.sent.front();
                EXPECT_EQ(lookupIds({again.sent.front()}).front(), refused);

                rig.server.exec("UPDATE tallavent.alumnos SET nombre_completo = 'fits' WHERE id = "
                                + std::to_string(refused));
                rig.start();
                const Outcome rest = rig.pressOnce(options);
                EXPECT_EQ(rest.message, "");
                EXPECT_EQ(rig.siteCount(), count);
                std::vector<int> missing;
                for (int id = refused; id <= count; ++id)
                    if (id % 7 != 0)
                        missing.push_back(id);
                EXPECT_EQ(insertedIds(rest.sent), missing);
                if (withRole) {
                    EXPECT_EQ(metaRows(rig.server), expectedMeta(rest.users, kSubscriber));
                }
            }
        }
    }
}

// With a role, every student added has exactly its four meta rows, in the
// same transaction as its user row: the role's capabilities and level, its
// login as nickname and this program's marker with the role's key; with
// the record of what the copy wrote (a site with [updates]), that record
// too; users already on the site get none. The meta statement is one per
// student, its values escaped as every other text.
TEST(Copy, WithARoleEveryAddedStudentHasExactlyItsMetaRows)
{
    const SiteRole teacher{"teacher", 7, "a:2:{s:7:\"teacher\";b:1;s:8:\"o'reilly\";b:1;}"};
    for (const auto &[role, recorded] : {std::pair{&kSubscriber, false}, std::pair{&teacher, false},
                                         std::pair{&kSubscriber, true}}) {
        SCOPED_TRACE(role->key + (recorded ? ", recorded" : ""));
        RefusalRig rig(80, 1000, true);
        rig.server.exec("UPDATE tallavent.alumnos SET nombre = 'O''Neil', correo_alumno = 'o\\'neil@x.org' "
                        "WHERE id = 3");
        CopyOptions options = withWindow(kLookupsAhead);
        options.role = role;
        options.recordWritten = recorded;
        const Outcome out = rig.pressOnce(options);
        EXPECT_EQ(out.message, "");
        EXPECT_EQ(rig.siteCount(), 80);
        EXPECT_EQ(metaRows(rig.server), expectedMeta(out.users, *role, recorded));
        EXPECT_EQ(out.users.at(3)[0], "3O'Neil");
        // Its rows one after another, in the meta rows' insert of its
        // unit, which follows its user rows' insert.
        const std::string meta3 = sitePrefixed(
            "(3,'SBLbUAz9_capabilities','" + rig.dbkorvaden->escape(role->capabilities)
            + "'),(3,'SBLbUAz9_user_level','" + std::to_string(role->level) + "'),(3,'nickname','3O\\'Neil'),"
              "(3,'_korvaden_role','" + role->key + "')"
            + (recorded ? ",(3,'_korvaden_wrote','a:3:{s:10:\\\"user_email\\\";s:12:\\\"o\\'neil@x.org\\\";"
                          "s:12:\\\"display_name\\\";s:9:\\\"S3 O\\'Neil\\\";s:13:\\\"user_nicename\\\";s:2:\\\"n3\\\";}')"
                        : ""));
        const auto holds3 = [&](const std::string &q) {
            return q.starts_with(sitePrefixed("insert into SBLbUAz9_usermeta (user_id,meta_key,meta_value) values "))
                   && q.find(meta3) != std::string::npos;
        };
        EXPECT_EQ(std::ranges::count_if(out.sent, holds3), 1) << joined(out.sent, '\n');
        const auto at = std::ranges::find_if(out.sent, holds3);
        ASSERT_NE(at, out.sent.end());
        const auto users3 = std::find_if(std::make_reverse_iterator(at), out.sent.rend(),
                                         [](const std::string &q) { return isInsert(q); });
        ASSERT_NE(users3, out.sent.rend());
        EXPECT_NE(users3->find(",(3,'3O\\'Neil',"), std::string::npos) << *users3;
    }
}

// Without the INSERT right on the user meta table, the copy stops at the
// first student with the server's message, and nothing of it is written:
// neither its user row nor any meta row.
TEST(Copy, WithoutTheRightToWriteMetaRowsNothingOfTheFirstStudentIsWritten)
{
    RefusalRig rig(20, 1000, true);
    SiteGrantsRestored restore{rig.server};
    rig.server.execAll({"REVOKE INSERT ON wp_8vnal.* FROM 'wp_fqnbx'@'%'",
                        "GRANT INSERT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'"});
    rig.start();
    CopyOptions options = withWindow(kLookupsAhead);
    options.role = &kSubscriber;
    const Outcome out = rig.pressOnce(options);
    EXPECT_TRUE(out.message.starts_with("SQL Error: INSERT command denied to user 'wp_fqnbx'@"))
        << out.message;
    EXPECT_NE(out.message.find(sitePrefixed("SBLbUAz9_usermeta")), std::string::npos) << out.message;
    EXPECT_EQ(out.stoppedAt, 1);
    EXPECT_EQ(rig.siteCount(), 2);   // 7 and 14, someone else's
    EXPECT_TRUE(metaRows(rig.server).empty());
}

// A users table that cannot roll back (MyISAM): one insert at a time, no
// transaction or savepoint statement at all, and a refusal leaves what it
// leaves today.
TEST(Copy, WithoutTransactionsNothingButTodaysStatementsIsSent)
{
    RefusalRig myisam(100, 50);
    myisam.server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users ENGINE=MyISAM");
    const Outcome out = myisam.pressOnce(withWindow(kLookupsAhead, false));
    RefusalRig one(100, 50);
    const Outcome alone = one.pressOnce(oneAtATime());
    EXPECT_EQ(out.message, alone.message);
    EXPECT_EQ(out.stoppedAt, 50);
    EXPECT_EQ(out.users, alone.users);
    EXPECT_EQ(inserts(out.sent), inserts(alone.sent));
    EXPECT_EQ(withoutTransactionStatements(out.sent), out.sent) << joined(out.sent, '\n');
}

// Records what the copy tells: the ids added and passed over, in order;
// sets `stop` once `stopAfter` students were told as added.
struct Told : CopyObserver {
    std::vector<int> addedIds, passedIds;
    std::vector<std::string> messages;
    std::atomic<bool> stop{false};
    std::size_t stopAfter = 0;
    void added(const SiteUser &user) override
    {
        addedIds.push_back(user.id);
        if (stopAfter && addedIds.size() >= stopAfter)
            stop = true;
    }
    void passedOver(const SiteUser &user, const std::string &message) override
    {
        passedIds.push_back(user.id);
        messages.push_back(message);
    }
};

// Told to keep going, the copy passes over the students whose own data the
// site refuses (too long: 1406; a character its column cannot hold: 1366),
// copies every other one, in chunks as one at a time, and ends by naming
// both; any other refusal still stops it at once.
TEST(Copy, KeepingGoingPassesOverStudentsWhoseDataTheSiteRefuses)
{
    constexpr int count = 120;
    const std::string expected = sitePrefixed(
        "2 students were passed over, the site refused their data: 30 (user_nicename): Data too "
        "long for column 'user_nicename' at row 1; 45 (display_name): Incorrect string value: "
        "'\\xCE\\xA9 N45' for column `wp_8vnal`.`SBLbUAz9_users`.`display_name` at row 1. "
        "Correct them in the school database; the next run of the program copies them.");
    std::map<int, Row> reference;
    for (const bool transactions : {false, true}) {
        SCOPED_TRACE(transactions ? "in transactions" : "one at a time");
        RefusalRig rig(count, 30);
        // Omega has no place in a latin1 column.
        rig.server.execAll({"ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY display_name varchar(250) "
                            "CHARACTER SET latin1 NOT NULL DEFAULT ''",
                            "UPDATE tallavent.alumnos SET apellidos = '\u03A9' WHERE id = 45"});
        rig.start();
        Told told;
        CopyOptions options = withWindow(kLookupsAhead, transactions);
        options.keepGoing = true;
        options.observer = &told;
        const std::string message = rig.press(options).message();
        EXPECT_EQ(message, expected);
        EXPECT_EQ(told.passedIds, (std::vector<int>{30, 45}));
        const auto users = rig.siteUsers();
        std::vector<int> copied;
        for (int id = 1; id <= count; ++id)
            if (id % 7 == 0 || (id != 30 && id != 45))
                copied.push_back(id);
        EXPECT_EQ(keys(users), copied);
        EXPECT_TRUE(rig.qalumnos->eof()) << "the walk did not reach its end";
        if (transactions) {
            EXPECT_EQ(users, reference);
        }
        reference = users;
        EXPECT_EQ(told.addedIds.size(), users.size() - count / 7);
    }

    // Any other refusal stops the copy at its student, as without the option.
    RefusalRig rig(count, 1000);
    rig.server.exec("CREATE TRIGGER wp_8vnal.refuse_50 BEFORE INSERT ON wp_8vnal.SBLbUAz9_users FOR EACH ROW "
                    "IF NEW.ID = 50 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    CopyOptions options = withWindow(kLookupsAhead);
    options.keepGoing = true;
    const Outcome out = rig.pressOnce(options);
    EXPECT_EQ(out.message, "SQL Error: refused");
    EXPECT_EQ(out.stoppedAt, 50);
    std::vector<int> before;
    for (int id = 1; id <= count; ++id)
        if (id < 50 || id % 7 == 0)
            before.push_back(id);
    EXPECT_EQ(keys(out.users), before);
}

// A name with markup is refused before any statement of it is sent, in
// chunks as one at a time: the copy stops at it, or, told to keep going,
// passes over it as over a value the site refused, also right behind one
// (29, too long) whose refusal is only known once the chunk is closed.
TEST(Copy, ANameWithMarkupIsRefusedLikeAValueTheSiteCannotTake)
{
    constexpr int count = 120;
    const Strings markup = {"UPDATE tallavent.alumnos SET nombre = 'N<30' WHERE id = 30",
                            "UPDATE tallavent.alumnos SET apellidos = '<S45>' WHERE id = 45"};
    std::map<int, Row> reference;
    for (const bool transactions : {false, true}) {
        SCOPED_TRACE(transactions ? "in transactions" : "one at a time");
        {
            RefusalRig rig(count, 1000);
            rig.server.execAll(markup);
            rig.start();
            const Outcome out = rig.pressOnce(withWindow(kLookupsAhead, transactions));
            EXPECT_EQ(out.message, "Student 30 (30N<30): the first name (nombre) holds \"<\" or \">\", which "
                                   "the site would take as markup in user_login and display_name; correct it "
                                   "in the school database");
            EXPECT_EQ(out.stoppedAt, 30);
            std::vector<int> before;
            for (int id = 1; id <= count; ++id)
                if (id < 30 || id % 7 == 0)
                    before.push_back(id);
            EXPECT_EQ(keys(out.users), before);
            for (const std::string &q : out.sent)
                EXPECT_EQ(q.find("N<30"), std::string::npos) << q;
        }
        RefusalRig rig(count, 29);
        rig.server.execAll(markup);
        rig.start();
        Told told;
        CopyOptions options = withWindow(kLookupsAhead, transactions);
        options.keepGoing = true;
        options.observer = &told;
        const std::string message = rig.press(options).message();
        EXPECT_EQ(told.passedIds, (std::vector<int>{29, 30, 45}));
        EXPECT_NE(message.find("; 30 (nombre): the first name (nombre) holds"), std::string::npos) << message;
        EXPECT_NE(message.find("; 45 (apellidos): the surnames (apellidos) holds"), std::string::npos) << message;
        const auto users = rig.siteUsers();
        std::vector<int> copied;
        for (int id = 1; id <= count; ++id)
            if (id % 7 == 0 || (id != 29 && id != 30 && id != 45))
                copied.push_back(id);
        EXPECT_EQ(keys(users), copied);
        EXPECT_TRUE(rig.qalumnos->eof()) << "the walk did not reach its end";
        if (transactions) {
            EXPECT_EQ(users, reference);
        }
        reference = users;
    }
}

// Asked to stop in the middle of a chunk, the copy sends nothing new,
// commits what was answered, and raises InterruptedError: the students
// committed are exactly those it told as added, none of them is half
// written, and the next call resumes with the first one not committed.
TEST(Copy, AskedToStopItCommitsWhatItToldAndTheNextCallResumes)
{
    constexpr int count = 300;
    for (const bool withRole : {false, true}) {
        SCOPED_TRACE(withRole ? "with a role" : "without a role");
        RefusalRig rig(count, 1000, withRole);
        Told told;
        told.stopAfter = 40;
        CopyOptions options = smallUnits(1);
        options.observer = &told;
        options.stop = &told.stop;
        if (withRole)
            options.role = &kSubscriber;
        EXPECT_THROW(rig.press(options), InterruptedError);
        const auto users = rig.siteUsers();
        std::vector<int> committed;
        for (const auto &[id, row] : users)
            if (id % 7 != 0)
                committed.push_back(id);
        EXPECT_EQ(committed, told.addedIds);
        EXPECT_GE(told.addedIds.size(), 40u);
        EXPECT_LT(told.addedIds.size(), 40u + 2 * kSmallUnit);
        ASSERT_FALSE(told.addedIds.empty());
        const int next = rig.currentStudent();
        EXPECT_EQ(next, told.addedIds.back() + (told.addedIds.back() % 7 == 6 ? 2 : 1));
        if (withRole) {
            EXPECT_EQ(metaRows(rig.server), expectedMeta(users, kSubscriber));
        }

        const std::int64_t mark = rig.server.mark();
        Told rest;
        options.observer = &rest;
        options.stop = nullptr;
        EXPECT_NO_THROW(rig.press(options));
        const Strings sent = rig.server.queriesSince(mark);
        ASSERT_FALSE(sent.empty());
        ASSERT_TRUE(isLookup(sent.front())) << sent.front();
        EXPECT_EQ(lookupIds({sent.front()}).front(), next);
        EXPECT_EQ(rig.siteCount(), count);
        EXPECT_EQ(insertedIds(sent).size(), rest.addedIds.size());
        EXPECT_EQ(told.addedIds.size() + rest.addedIds.size(), static_cast<std::size_t>(count - count / 7));
        if (withRole) {
            EXPECT_EQ(metaRows(rig.server), expectedMeta(rig.siteUsers(), kSubscriber));
        }
    }
}

// Two students with the same id (a school table without its key): the
// second one's look-up, in a set of its own, waits for the first one's
// insert, so it finds it, as one statement at a time does.
// The site session lost and opened again, perhaps on another server that
// lacks chunks the lost one had committed (a failover to a replica some
// chunks behind): the next walk looks again from the first student of its
// list, writes the students missing there and tells the others as present.
TEST(Copy, AfterTheSiteIsOpenedAgainTheWalkLooksAgainFromTheFirstStudent)
{
    constexpr int count = 200;
    std::vector<Student> students;
    for (int id = 1; id <= count; ++id)
        students.push_back(Student{id, "N" + std::to_string(id), "S", "n", "n@x.org"});
    Rig rig(students);
    Told first;
    first.stopAfter = 32;
    CopyOptions options = smallUnits(1);
    options.observer = &first;
    options.stop = &first.stop;
    EXPECT_THROW(rig.press(options), InterruptedError);
    const int stoppedAt = rig.currentStudent();
    ASSERT_GT(stoppedAt, 32);
    ASSERT_LT(stoppedAt, count);

    // The site now lacks students 1 to 10, and the program's session is gone.
    const unsigned long session = rig.dbkorvaden->api().thread_id(rig.dbkorvaden->handle());
    rig.server.execAll({"DELETE FROM wp_8vnal.SBLbUAz9_users WHERE ID <= 10",
                        "KILL CONNECTION " + std::to_string(session)});
    EXPECT_NE(rig.pressFails(CopyOptions{}), "");
    ASSERT_TRUE(rig.dbkorvaden->isLost());

    Told second;
    CopyOptions again;
    again.observer = &second;
    const std::int64_t mark = rig.server.mark();
    EXPECT_NO_THROW(rig.press(again));
    std::vector<int> all, added;
    for (int id = 1; id <= count; ++id) {
        all.push_back(id);
        if (id <= 10 || id >= stoppedAt)
            added.push_back(id);
    }
    EXPECT_EQ(keys(rig.siteUsers()), all);
    EXPECT_EQ(second.addedIds, added);
    const Strings sent = rig.server.queriesSince(mark);
    const auto firstLookup = std::ranges::find_if(sent, isLookup);
    ASSERT_NE(firstLookup, sent.end());
    EXPECT_EQ(lookupIds({*firstLookup}).front(), 1);
    EXPECT_EQ(insertedIds(sent), added);
    EXPECT_TRUE(rig.qalumnos->eof());
}

TEST(Copy, ASecondStudentWithTheSameIdFindsTheFirstOneInserted)
{
    Rig rig({},
            {"ALTER TABLE tallavent.alumnos DROP PRIMARY KEY",
             insertStudent({4, "Cuatro", "A", "cuatro", "4@x.org"}),
             insertStudent({5, "Cinco", "A", "cinco", "5@x.org"}),
             insertStudent({5, "Otro", "B", "otro", "o@x.org"}),
             insertStudent({6, "Seis", "A", "seis", "6@x.org"})});
    const std::int64_t mark = rig.server.mark();
    EXPECT_EQ(rig.pressFails(withWindow(kLookupsAhead)), "");
    EXPECT_EQ(keys(rig.siteUsers()), (std::vector<int>{4, 5, 6}));
    const Strings sent = rig.server.queriesSince(mark);
    EXPECT_EQ(lookupIds(sent), (std::vector<int>{4, 5, 5, 6})) << joined(sent, '|');
    EXPECT_EQ(insertedIds(sent), (std::vector<int>{4, 5, 6})) << joined(sent, '|');
    // The second set, which begins with the second 5, goes out after the
    // insert that holds the first.
    const auto insertOf5 = std::ranges::find_if(sent, [](const std::string &q) {
        return isInsert(q) && q.find("),(5,") != std::string::npos;
    });
    const auto secondSet = std::ranges::find(sent, lookup({5, 6}));
    ASSERT_NE(insertOf5, sent.end()) << joined(sent, '|');
    ASSERT_NE(secondSet, sent.end()) << joined(sent, '|');
    EXPECT_LT(insertOf5 - sent.begin(), secondSet - sent.begin()) << joined(sent, '|');
    EXPECT_EQ(rig.siteUsers().at(5)[0], "5Cinco");
}

// The same press over a link with a 10 ms round trip: the same rows, stop
// and rows written as one statement at a time on loopback; and the next
// press, on the same program, resumes with the stopped student.
TEST(Copy, ThroughADelayingLinkLeavesWhatOneAtATimeLeaves)
{
    constexpr int count = 200, refused = 150;
    RefusalRig one(count, refused);
    const Outcome alone = one.pressOnce(oneAtATime());

    RefusalRig rig(count, refused);
    DelayProxy link(rig.server.port, std::chrono::milliseconds(5));
    ASSERT_NE(link.port(), 0);
    rig.sitePort = link.port();
    rig.start();
    const auto started = std::chrono::steady_clock::now();
    const Outcome ahead = rig.pressOnce(withWindow(kLookupsAhead));
    const double seconds = secondsSince(started);
    std::cout << "[ measured ] " << count << " students over a 10 ms link, stopped at " << refused
              << ": " << seconds << " s\n";
    RecordProperty("delayed_press_seconds", std::to_string(seconds));
    EXPECT_EQ(link.connections(), 1);
    EXPECT_EQ(ahead.message, alone.message);
    EXPECT_EQ(ahead.stoppedAt, refused);
    EXPECT_EQ(ahead.users, alone.users);
    const std::map<int, std::string> rowsAhead = rowsWritten(ahead.sent);
    for (const auto &[id, values] : rowsWritten(alone.sent))
        EXPECT_EQ(rowsAhead.count(id) ? rowsAhead.at(id) : std::string(), values) << id;
    const std::vector<int> looked = lookupIds(ahead.sent);
    for (std::size_t i = 0; i < looked.size(); ++i)
        EXPECT_EQ(looked[i], static_cast<int>(i) + 1) << "look-up " << i;

    const Outcome again = rig.pressOnce(withWindow(kLookupsAhead));
    EXPECT_EQ(again.message, alone.message);
    ASSERT_FALSE(again.sent.empty());
    EXPECT_EQ(lookupIds({again.sent.front()}).front(), refused);
    EXPECT_EQ(again.users, alone.users);
}

// A far site gets larger transactions: each costs a round trip of its own.
// 20,000 students (some 3.3 MB of statements) take one COMMIT over a link
// of 20 ms round trip (4 MiB transactions) and several on the server
// itself (1 MiB, or 2 or 3 where the first look-up's answer is slow to
// come: how many depends on the machine's load); every one is copied
// either way.
TEST(Copy, AFarSiteGetsLargerTransactions)
{
    constexpr int count = 20000;
    std::size_t commits[2] = {};
    for (const bool distant : {false, true}) {
        SCOPED_TRACE(distant ? "over a 20 ms link" : "on the server itself");
        Rig rig({});
        std::string values;
        for (int id = 1; id <= count; ++id)
            values += (id > 1 ? "," : "") + studentValues(Student{id, "Nombre" + std::to_string(id), "Apellidos Varios",
                                                                  "Nombre Apellidos Varios", "alumno@example.org"});
        rig.server.exec("INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                        "activo) VALUES " + values);
        std::optional<DelayProxy> link;
        if (distant) {
            link.emplace(rig.server.port, std::chrono::milliseconds(10));
            rig.sitePort = link->port();
        }
        rig.start();
        const std::int64_t mark = rig.server.mark();
        rig.press(withWindow(kLookupsAhead));
        EXPECT_EQ(rig.siteCount(), count);
        commits[distant] = std::size_t(std::ranges::count(rig.server.queriesSince(mark), std::string("COMMIT")));
    }
    EXPECT_GE(commits[0], 2u);
    EXPECT_EQ(commits[1], 1u);
}

// A lookup the site refuses (its SELECT right taken away between presses)
// stops the press at the student it was for, writing nothing; the answers
// of the lookups sent after it are read and dropped, so that once the right
// is back the next press on the same connection completes.
TEST(Copy, RefusedLookupStopsThePressAndLeavesTheConnectionClean)
{
    RefusalRig rig(100, 40);
    // A right on the table is checked at every statement; one on the
    // database only when a session selects it.
    SiteGrantsRestored restore{rig.server};
    rig.server.execAll({"REVOKE SELECT ON wp_8vnal.* FROM 'wp_fqnbx'@'%'",
                        "GRANT SELECT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'"});
    rig.start();
    const Outcome first = rig.pressOnce(withWindow(kLookupsAhead));
    ASSERT_EQ(first.stoppedAt, 40) << first.message;

    rig.server.exec("UPDATE tallavent.alumnos SET nombre_completo = 'fits' WHERE id = 40");
    rig.server.exec("REVOKE SELECT ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'");
    const Outcome refused = rig.pressOnce(withWindow(kLookupsAhead));
    EXPECT_TRUE(refused.message.starts_with("SQL Error: SELECT command denied to user 'wp_fqnbx'@"))
        << refused.message;
    EXPECT_EQ(refused.stoppedAt, 40) << joined(refused.sent, '\n');
    EXPECT_EQ(refused.users, first.users);
    EXPECT_TRUE(inserts(refused.sent).empty());
    const std::vector<int> looked = lookupIds(refused.sent);
    ASSERT_FALSE(looked.empty());
    EXPECT_EQ(looked.front(), 40);

    // The same run, its right back: the same connection carries the lookup
    // and the insert of that student again (whose name this run still
    // reads as it was); the next run copies the rest.
    rig.server.exec("GRANT SELECT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'");
    const Outcome again = rig.pressOnce(withWindow(kLookupsAhead));
    EXPECT_EQ(again.message, first.message);
    EXPECT_EQ(again.stoppedAt, 40);
    ASSERT_FALSE(inserts(again.sent).empty());
    EXPECT_EQ(insertedIds(again.sent).front(), 40);
    EXPECT_EQ(rowsWritten(again.sent).at(40), rowsWritten(first.sent).at(40));
    EXPECT_EQ(again.users, first.users);
    ASSERT_FALSE(lookupIds(again.sent).empty());
    EXPECT_EQ(lookupIds(again.sent).front(), 40);
    rig.start();
    EXPECT_EQ(rig.pressOnce(withWindow(kLookupsAhead)).message, "");
    EXPECT_EQ(rig.siteCount(), 100);
}

// The account of the students a press left out; "" when it left none
// out (an error fails the test).
std::string skippedBy(Rig &rig)
{
    const WalkOutcome out = rig.press();
    EXPECT_TRUE(out.passedOver.empty());
    return out.message();
}


// Students with an id below 1 are walked past: nothing at all is sent for
// them, the others are copied, and the press ends by naming them.
TEST(Copy, StudentsWithIdsBelowOneAreNamedAndNothingIsSentForThem)
{
    Rig rig({},
            {"ALTER TABLE tallavent.alumnos DROP PRIMARY KEY, MODIFY id INT NULL",
             insertStudent({7, "Siete", "Vidal", "siete", "7@x.org"}),
             insertStudent({0, "Zero", "Cero", "zero", "zero@x.org"}),
             "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
             "activo) VALUES (NULL, 'Nulo', 'Nada', 'nulo', 'nulo@x.org', 1)",
             insertStudent({3, "Tres", "Toro", "tres", "3@x.org"}),
             insertStudent({-5, "Minus", "Menos", "minus", "minus@x.org"}),
             insertStudent({-1, "Gone", "Ida", "gone", "gone@x.org", 0})});
    const std::string message =
        "3 students were not copied: an id below 1 cannot be a site user's id (ids: NULL, -5, 0). "
        "Give them ids of 1 or more in the school database; the next run of the program copies "
        "them.";

    std::int64_t mark = rig.server.mark();
    EXPECT_EQ(skippedBy(rig), message);
    EXPECT_EQ(keys(rig.siteUsers()), (std::vector<int>{3, 7}));
    EXPECT_EQ(rig.siteCount(), 2);
    Strings sent = withoutTransactionStatements(rig.server.queriesSince(mark));
    // The students query, the set's look-up, the unit's insert and its check.
    ASSERT_EQ(sent.size(), 4u) << joined(sent, '|');
    EXPECT_TRUE(sent[0].starts_with("select * from alumnos")) << sent[0];
    EXPECT_EQ(sent[1], lookup({3, 7}));
    const Strings written = inserts(sent);
    ASSERT_EQ(written.size(), 1u) << joined(sent, '|');
    EXPECT_NE(written[0].find(" values (3,'3Tres',"), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("),(7,'7Siete',"), std::string::npos) << written[0];
    for (const std::string &q : sent)
        for (const char *left : {"-5", "Minus", "Zero", "Nulo", "id=0"})
            EXPECT_EQ(q.find(left), std::string::npos) << q;

    // The walk is complete: the next press sends nothing and names no one.
    mark = rig.server.mark();
    EXPECT_EQ(skippedBy(rig), "");
    EXPECT_TRUE(rig.server.entriesSince(mark).empty());

    // A new run walks them all again: it names the same students and writes
    // nothing new.
    rig.start();
    mark = rig.server.mark();
    EXPECT_EQ(skippedBy(rig), message);
    EXPECT_EQ(rig.siteCount(), 2);
    const Strings again = rig.server.queriesSince(mark);
    ASSERT_EQ(again.size(), 2u) << joined(again, '|');
    EXPECT_TRUE(again[0].starts_with("select * from alumnos")) << again[0];
    EXPECT_EQ(again[1], lookup({3, 7}));
}

TEST(Copy, SkippedMessageCountsAndShortensTheList)
{
    struct Case {
        const char *name;
        std::vector<int> ids;   // beside student 1, who is copied
        std::string message;
    };
    std::vector<int> many;
    for (int id = -21; id <= 0; ++id)
        many.push_back(id);
    const Case cases[] = {
        {"one", {0},
         "1 student was not copied: an id below 1 cannot be a site user's id (ids: 0). Give them "
         "ids of 1 or more in the school database; the next run of the program copies them."},
        {"twenty-two", many,
         "22 students were not copied: an id below 1 cannot be a site user's id (ids: -21, -20, "
         "-19, -18, -17, -16, -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2 and 2 "
         "more). Give them ids of 1 or more in the school database; the next run of the program "
         "copies them."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Student> students{{1, "Uno", "Ugarte", "uno", "1@x.org"}};
        for (int id : c.ids)
            students.push_back({id, "N", "S", "n", "n@x.org"});
        Rig rig(students);
        EXPECT_EQ(skippedBy(rig), c.message);
        EXPECT_EQ(keys(rig.siteUsers()), (std::vector<int>{1}));
    }
}

#if !defined(_WIN32)
// The process's time zone is `zone` while the object lives. POSIX only:
// Windows' C runtime does not take zone names from TZ.
class TimeZone {
public:
    explicit TimeZone(const char *zone)
    {
        if (const char *old = std::getenv("TZ"))
            m_saved = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (m_saved)
            ::setenv("TZ", m_saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TimeZone(const TimeZone &) = delete;
    TimeZone &operator=(const TimeZone &) = delete;

private:
    std::optional<std::string> m_saved;
};

std::time_t utc(int y, unsigned m, unsigned d, int h, int min = 0, int s = 0)
{
    using namespace std::chrono;
    return system_clock::to_time_t(sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min}
                                   + seconds{s});
}

// Whether the zone database knows Havana: on 15 January it is UTC-5 there.
bool havanaIsKnown()
{
    const std::time_t noon = utc(2026, 1, 15, 12);
    std::tm local{};
    return ::localtime_r(&noon, &local) && local.tm_hour == 7 && local.tm_min == 0;
}

// In Havana the clocks jump from 23:59:59 CST to 01:00 CDT on the second
// Sunday of March (2026-03-08 05:00 UTC), and go back from 00:59:59 CDT to
// 00:00 CST on the first Sunday of November (2026-11-01 05:00 UTC): one day
// has no local midnight, another has it twice.
TEST(RegistrationValue, IsTheLocalDateEvenWhereMidnightIsSkippedOrRepeated)
{
    const TimeZone havana("America/Havana");
    if (!havanaIsKnown())
        GTEST_SKIP() << "the zone database on this machine does not know America/Havana";
    struct Case {
        const char *name;
        std::time_t moment;
        DateTime expected;
    };
    const Case cases[] = {
        {"last second before the jump (23:59:59 CST)", utc(2026, 3, 8, 4, 59, 59), {2026, 3, 7, 0, 0, 0}},
        {"first moment after the jump (01:00 CDT)", utc(2026, 3, 8, 5), {2026, 3, 8, 0, 0, 0}},
        {"half an hour after the jump (01:30 CDT)", utc(2026, 3, 8, 5, 30), {2026, 3, 8, 0, 0, 0}},
        {"00:30 CDT, the first time", utc(2026, 11, 1, 4, 30), {2026, 11, 1, 0, 0, 0}},
        {"00:30 CST, the second time", utc(2026, 11, 1, 5, 30), {2026, 11, 1, 0, 0, 0}},
        {"last second of an ordinary summer day", utc(2026, 6, 15, 3, 59, 59), {2026, 6, 14, 0, 0, 0}},
        {"midnight of an ordinary summer day", utc(2026, 6, 15, 4), {2026, 6, 15, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DateTime value = registrationValue(c.moment);
        EXPECT_EQ(value, c.expected) << value.year << "-" << value.month << "-" << value.day << " "
                                     << value.hour << ":" << value.minute << ":" << value.second;
    }
}

// A copy made on the day without a midnight dates its users with that day.
TEST(Copy, RegistersOnTheDayWhoseMidnightIsSkipped)
{
    const TimeZone havana("America/Havana");
    if (!havanaIsKnown())
        GTEST_SKIP() << "the zone database on this machine does not know America/Havana";
    Rig rig({{5, "Cinco", "Cruz", "cinco", "5@x.org"}});
    const std::int64_t mark = rig.server.mark();
    EXPECT_NO_THROW(rig.press([] { return utc(2026, 3, 8, 5, 30); }));
    const auto users = rig.siteUsers();
    ASSERT_TRUE(users.contains(5));
    EXPECT_EQ(users.at(5)[3], "2026-03-08 00:00:00");
    const Strings sent = withoutTransactionStatements(rig.server.queriesSince(mark));
    // The students, the look-up, the insert and its check.
    ASSERT_EQ(sent.size(), 4u) << joined(sent, '|');
    EXPECT_NE(sent[2].find(",'2026-03-08 00:00:00',0,"), std::string::npos) << sent[2];
}
#endif

} // namespace
