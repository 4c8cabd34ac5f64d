// A long copy through two crashes of the site server: KORVADEN_SOAK_STUDENTS
// students (100,000 unless set), the site server SIGKILLed at a third and at
// two thirds of the way, the program started anew after each crash. The site
// table must end exact: everyone active once, nobody lost, nobody twice.
#include "faultrig.h"

#include <gtest/gtest.h>

namespace {

TEST(Soak, CopyThroughTwoSiteCrashesEndsWithTheExactTable)
{
    const int count = qEnvironmentVariableIsSet("KORVADEN_SOAK_STUDENTS")
                          ? qEnvironmentVariableIntValue("KORVADEN_SOAK_STUDENTS")
                          : 100000;
    ASSERT_GE(count, 300);
    const QList<Student> students = manyStudents(count);
    makeTables(students, {QStringLiteral("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, display_name) "
                                         "VALUES (%1, 'admin', 'Site admin')")
                              .arg(count / 2)});
    TestServer &site = siteServer();
    const QList<QStringList> existing = siteTable(site);
    const QList<QStringList> expected = expectedTable(students, existing);

    for (int crash = 1; crash <= 2; ++crash) {
        SCOPED_TRACE(crash);
        int failing = 0;
        {
            Program program;
            Watcher watcher(site, static_cast<int>(expected.size()) * crash / 3,
                            [](Connection &) { killHard(siteServer()); });
            const DatabaseError e = program.pressFails();
            watcher.stop();
            ASSERT_TRUE(watcher.fired());
            EXPECT_TRUE(isLostConnection(e)) << e.code() << " " << e.message().toStdString();
            failing = program.currentStudent();
        }
        site.restartServer();
        const QList<QStringList> now = siteTable(site);
        EXPECT_TRUE(sameTable(now, expectedTable(students, existing, failing)) ||
                    sameTable(now, expectedTable(students, existing, failing + 1)))
            << "failing student " << failing;
    }
    Program last;
    EXPECT_NO_THROW(last.press());
    EXPECT_TRUE(sameTable(siteTable(site), expected));
}

} // namespace
