// A long copy through two crashes of the site server: KORVADEN_SOAK_STUDENTS
// students (100,000 unless set), the site server SIGKILLed at a third and at
// two thirds of the way, the program started anew after each crash. The site
// table must end exact: everyone active once, nobody lost, nobody twice.
#include "faultrig.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

// The number of students: KORVADEN_SOAK_STUDENTS when set (0 when it is not
// a number), 100,000 otherwise.
int soakStudents()
{
    const char *value = std::getenv("KORVADEN_SOAK_STUDENTS");
    if (!value)
        return 100000;
    int count = 0;
    const char *end = value + std::strlen(value);
    const auto [at, error] = std::from_chars(value, end, count);
    return error == std::errc() && at == end ? count : 0;
}

TEST(Soak, CopyThroughTwoSiteCrashesEndsWithTheExactTable)
{
    const int count = soakStudents();
    ASSERT_GE(count, 300);
    const std::vector<Student> students = manyStudents(count);
    makeTables(students, {"INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, display_name) VALUES ("
                          + std::to_string(count / 2) + ", 'admin', 'Site admin')"});
    TestServer &site = siteServer();
    const Rows existing = siteTable(site);
    const Rows expected = expectedTable(students, existing);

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
            EXPECT_TRUE(isLostConnection(e)) << e.code() << " " << e.message();
            failing = program.currentStudent();
        }
        site.restartServer();
        // Everyone before the failing student, and of those from it on at
        // most the one chunk whose COMMIT went through as the server died.
        const Rows now = siteTable(site);
        int through = failing;
        while (through < failing + 64 && !sameTable(now, expectedTable(students, existing, through)))
            ++through;
        EXPECT_TRUE(sameTable(now, expectedTable(students, existing, through))) << "failing student " << failing;
    }
    Program last;
    EXPECT_NO_THROW(last.press());
    EXPECT_TRUE(sameTable(siteTable(site), expected));
}

} // namespace
