// The copy from students to site users, against the test server.
#include "copy.h"
#include "error.h"
#include "schema.h"
#include "statements.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <QDate>

namespace {

// The program's two connections and three query objects, as the window
// owns them, on freshly made tables.
struct Rig {
    TestServer &server = TestServer::instance();
    std::unique_ptr<Connection> dbplova;
    std::unique_ptr<Connection> dbkorvaden;
    std::unique_ptr<Query> qalumnos, qesta, qinsertar;

    explicit Rig(const QList<Student> &students, const QStringList &siteSetup = {})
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
    QMap<int, QStringList> siteUsers()
    {
        QMap<int, QStringList> out;
        for (const QStringList &r : server.rows(QStringLiteral(
                 "SELECT ID, user_login, user_nicename, user_email, user_registered, user_status, "
                 "display_name FROM wp_8vnal.SBLbUAz9_users ORDER BY ID")))
            out.insert(r[0].toInt(), r.mid(1));
        return out;
    }
    int siteCount() { return server.scalar(QStringLiteral("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users")).toInt(); }
};

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00"); }

TEST(Copy, DerivesEachSiteUserFromItsStudent)
{
    const QString nbsp(QChar(0x00A0));
    struct Case {
        Student student;
        QString login, display;
    };
    const QList<Case> cases = {
        {{123, QStringLiteral("Ana María"), QStringLiteral("Pérez López"), QStringLiteral("ana-maria-perez"),
          QStringLiteral("ana.perez@example.org")},
         QStringLiteral("123AnaMaría"), QStringLiteral("Pérez López Ana María")},
        {{124, QString(), QStringLiteral("Gil Ruiz"), QStringLiteral("gil-ruiz"), QStringLiteral("gil@example.org")},
         QStringLiteral("124"), QStringLiteral("Gil Ruiz ")},
        {{125, QStringLiteral("Luis"), QStringLiteral("Sanz"), QStringLiteral("luis-sanz"), QString()},
         QStringLiteral("125Luis"), QStringLiteral("Sanz Luis")},
        // Only U+0020 leaves the login; tab and no-break space stay; nothing is trimmed.
        {{126, QStringLiteral(" Jo\tsé") + nbsp + QStringLiteral("Mª "), QStringLiteral(" Díaz "),
          QStringLiteral(" jose "), QStringLiteral(" j@example.org ")},
         QStringLiteral("126Jo\tsé") + nbsp + QStringLiteral("Mª"),
         QStringLiteral(" Díaz   Jo\tsé") + nbsp + QStringLiteral("Mª ")},
    };
    QList<Student> students;
    for (const Case &c : cases)
        students << c.student;
    Rig rig(students);
    rig.press();

    const auto users = rig.siteUsers();
    ASSERT_EQ(users.size(), cases.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.student.id);
        ASSERT_TRUE(users.contains(c.student.id));
        const QStringList &u = users[c.student.id];
        EXPECT_EQ(u[0], c.login);
        EXPECT_EQ(u[1], c.student.nombreCompleto);
        EXPECT_EQ(u[2], c.student.correo.isNull() ? QStringLiteral("") : c.student.correo);
        EXPECT_FALSE(u[2].isNull()) << "e-mail written as NULL";
        EXPECT_EQ(u[3], today());
        EXPECT_EQ(u[4], QStringLiteral("0"));
        EXPECT_EQ(u[5], c.display);
    }
}

TEST(Copy, LeavesInactiveStudentsAndTakenIdsAlone)
{
    Rig rig({{7, QStringLiteral("Inés"), QStringLiteral("Mora"), QStringLiteral("ines"), QStringLiteral("i@x.org"), 0},
             {8, QStringLiteral("Pablo"), QStringLiteral("Vega"), QStringLiteral("pablo"), QStringLiteral("p@x.org")},
             {9, QStringLiteral("Eva"), QStringLiteral("Soler"), QStringLiteral("eva"), QStringLiteral("e@x.org")}},
            {QStringLiteral("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_nicename, user_email, "
                            "user_registered, display_name) VALUES (8, 'admin', 'admin', 'webmaster@x.org', "
                            "'2020-01-02 03:04:05', 'Site admin')")});
    EXPECT_NO_THROW(rig.press());
    const auto users = rig.siteUsers();
    EXPECT_EQ(users.keys(), (QList<int>{8, 9}));
    EXPECT_EQ(users[8], (QStringList{QStringLiteral("admin"), QStringLiteral("admin"), QStringLiteral("webmaster@x.org"),
                                     QStringLiteral("2020-01-02 03:04:05"), QStringLiteral("0"),
                                     QStringLiteral("Site admin")}));
}

TEST(Copy, SendsOneLookupPerStudentAndOneInsertPerNewStudentThenNothing)
{
    Rig rig({{3, QStringLiteral("Ana"), QStringLiteral("Ríos"), QStringLiteral("ana"), QStringLiteral("a@x.org")},
             {1, QStringLiteral("O'Neil"), QStringLiteral("Back\\slash"), QStringLiteral("oneil"), QStringLiteral("o@x.org")},
             {2, QStringLiteral("Taken"), QStringLiteral("Id"), QStringLiteral("taken"), QStringLiteral("t@x.org")},
             {4, QStringLiteral("Off"), QStringLiteral("Line"), QStringLiteral("off"), QStringLiteral("f@x.org"), 0}},
            {QStringLiteral("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (2, 'someone')")});
    const qint64 mark = rig.server.mark();
    rig.press();
    const QString d = today();
    const QStringList expected = {
        QStringLiteral("select * from alumnos where activo=1 order by id"),
        QStringLiteral("select * from SBLbUAz9_users where id=1"),
        QStringLiteral("insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,user_registered,"
                       "user_status,display_name) values (1,'1O\\'Neil','oneil','o@x.org','%1',0,'Back\\\\slash O\\'Neil')")
            .arg(d),
        QStringLiteral("select * from SBLbUAz9_users where id=2"),
        QStringLiteral("select * from SBLbUAz9_users where id=3"),
        QStringLiteral("insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,user_registered,"
                       "user_status,display_name) values (3,'3Ana','ana','a@x.org','%1',0,'Ríos Ana')")
            .arg(d),
    };
    QStringList sent = rig.server.queriesSince(mark);
    ASSERT_FALSE(sent.isEmpty());
    // The students query goes with the line break it is stored with.
    EXPECT_TRUE(sent[0].startsWith(expected[0]));
    EXPECT_EQ(sent[0].trimmed(), expected[0]);
    sent[0] = sent[0].trimmed();
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(rig.siteUsers().value(1).value(5), QStringLiteral("Back\\slash O'Neil"));

    const qint64 second = rig.server.mark();
    EXPECT_NO_THROW(rig.press());
    EXPECT_TRUE(rig.server.entriesSince(second).isEmpty());
}

TEST(Copy, NoActiveStudentsSendsNothingToTheSite)
{
    Rig rig({{1, QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("c"), QStringLiteral("d"), 0}});
    const qint64 mark = rig.server.mark();
    rig.press();
    const QStringList sent = rig.server.queriesSince(mark);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].startsWith(QStringLiteral("select * from alumnos")));
    EXPECT_EQ(rig.siteCount(), 0);
}

TEST(Copy, ResumesWithTheStudentWhoseInsertWasRefused)
{
    QList<Student> students;
    for (int id = 1; id <= 6; ++id)
        students << Student{id, QStringLiteral("N%1").arg(id), QStringLiteral("S"), QStringLiteral("n%1").arg(id),
                            QStringLiteral("n%1@x.org").arg(id)};
    Rig rig(students, {QStringLiteral(
                          "CREATE TRIGGER wp_8vnal.refuse_four BEFORE INSERT ON wp_8vnal.SBLbUAz9_users FOR EACH ROW "
                          "IF NEW.ID = 4 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'student four refused'; END IF")});
    try {
        rig.press();
        FAIL() << "the refused insert raised nothing";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("SQL Error: student four refused"));
    }
    EXPECT_EQ(rig.siteUsers().keys(), (QList<int>{1, 2, 3}));

    // Still refused: the next press starts with that same student again.
    const qint64 mark = rig.server.mark();
    EXPECT_THROW(rig.press(), DatabaseError);
    QStringList retry = rig.server.queriesSince(mark);
    // The server logs the trigger's own SIGNAL statement too.
    retry.removeIf([](const QString &q) { return q.startsWith(QLatin1String("SIGNAL")); });
    ASSERT_EQ(retry.size(), 2) << retry.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(retry[0], QStringLiteral("select * from SBLbUAz9_users where id=4"));
    EXPECT_TRUE(retry[1].startsWith(QStringLiteral("insert into SBLbUAz9_users")) && retry[1].contains(QStringLiteral("values (4,")));

    rig.server.exec(QStringLiteral("DROP TRIGGER wp_8vnal.refuse_four"));
    rig.press();
    EXPECT_EQ(rig.siteUsers().keys(), (QList<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rig.server.scalar(QStringLiteral("SELECT COUNT(DISTINCT ID) = COUNT(*) FROM wp_8vnal.SBLbUAz9_users")),
              QStringLiteral("1"));
}

} // namespace
