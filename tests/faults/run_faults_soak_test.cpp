// The soak of the whole run under faults: case after case with a fault at a
// random point (a random kind of statement, a random student, a random way
// to break the link), with or without a role, followed by the window's next
// press or a new run, for KORVADEN_FAULT_SOAK_SECONDS seconds (600 unless
// set). Each case must keep every student exactly once (see runFaultCase);
// the first one that does not stops the soak and is shown whole, with the
// seed that repeats it (KORVADEN_FAULT_SOAK_SEED).
#include "runfaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

long envNumber(const char *name, long fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

const char *actName(Act a)
{
    switch (a) {
    case Act::Cut: return "cut";
    case Act::AnswerLost: return "answer lost";
    case Act::Silence: return "silence";
    case Act::RolledBack: return "rolled back";
    case Act::Restart: return "restart";
    case Act::Switch: return "switch";
    }
    return "?";
}

TEST(WholeRunSoak, RandomFaultPointsKeepEveryStudentExactlyOnce)
{
    shortenLockWaits();
    const auto seconds = std::chrono::seconds(envNumber("KORVADEN_FAULT_SOAK_SECONDS", 600));
    const auto seed = static_cast<unsigned>(
        envNumber("KORVADEN_FAULT_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
    std::cout << "[ soak ] seed " << seed << ", " << seconds.count() << " s\n";
    std::mt19937 random(seed);
    const auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    constexpr int kStudents = 120;
    // A student who is looked up: active (not every 97th: the students
    // query never reads the others); one who is written: not the user
    // already on the site (5) either.
    const auto activeStudent = [&] {
        for (;;) {
            const int id = pick(1, kStudents);
            if (id % 97 != 0)
                return id;
        }
    };
    const auto writtenStudent = [&] {
        for (;;) {
            const int id = activeStudent();
            if (id != 5)
                return id;
        }
    };
    const Act acts[] = {Act::Cut, Act::AnswerLost, Act::Silence, Act::RolledBack, Act::Restart, Act::Switch};

    const auto until = std::chrono::steady_clock::now() + seconds;
    int cases = 0;
    while (std::chrono::steady_clock::now() < until) {
        FaultPoint point;
        switch (pick(0, 3)) {
        case 0: point.statement = "SELECT GET_LOCK("; break;
        case 1: point = lookupOf(activeStudent()); break;
        case 2: point = insertOf(writtenStudent()); break;
        default:
            point.statement = "COMMIT";
            point.occurrence = pick(1, 3);
            break;
        }
        point.act = acts[static_cast<std::size_t>(pick(0, static_cast<int>(std::size(acts)) - 1))];
        FaultCase c{"soak", point};
        c.students = kStudents;
        c.withRole = pick(0, 1) == 1;
        c.next = pick(0, 1) == 1 ? FaultCase::Next::NewRun : FaultCase::Next::Press;
        c.pressWhileDown = c.next == FaultCase::Next::Press && pick(0, 3) == 0;
        const std::string name = std::string(actName(point.act)) + " at \"" + point.statement.substr(0, 48)
                                 + "\" #" + std::to_string(point.occurrence) + (c.withRole ? ", a role" : "")
                                 + (c.next == FaultCase::Next::NewRun ? ", then a new run" : ", then a press")
                                 + (c.pressWhileDown ? " (one while down)" : "");
        ++cases;
        const std::vector<std::string> failures = runFaultCase(c);
        if (!failures.empty()) {
            std::string all;
            for (const std::string &f : failures)
                all += "\n  " + f;
            ADD_FAILURE() << "case " << cases << " (seed " << seed << "): " << name << all;
            break;
        }
    }
    std::cout << "[ soak ] " << cases << " cases in " << seconds.count() << " s\n";
    RecordProperty("soak_cases", cases);
    EXPECT_GT(cases, 0);
}

}  // namespace
