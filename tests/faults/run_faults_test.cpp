// The whole run under faults, as the program runs it (loggedCopy: the idle
// look, the lock, the reopen, the copy, the log), through a link that breaks
// at one kind of point per case: before and after the lock, on a lookup
// inside a chunk, on a student's insert, on a COMMIT and on its answer,
// with a restart of the site server, and with a switch to another server
// holding an older copy of the site. Each case, and the run after it (the
// window's next press, or the next run of the program), must keep every
// student exactly once (see runFaultCase).
#include "runfaults.h"
#include "sync/run/accounts.h"
#include "sync/run/exitcode.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

using Next = FaultCase::Next;

const FaultCase kCases[] = {
    {"CutBeforeTheLock", {"SELECT GET_LOCK(", 1, Act::Cut}},
    // The lock granted, its answer lost: the server ends the session.
    {"LockGrantedAnswerLost", {"SELECT GET_LOCK(", 1, Act::AnswerLost}},
    // The lock granted into a link gone silent: the session lives on at the
    // server, holding the lock. The window knows its lost session; a new
    // run knows only that the holder has been idle too long for a live copy.
    {"LockGrantedLinkSilentNextPress", {"SELECT GET_LOCK(", 1, Act::Silence}},
    {"LockGrantedLinkSilentNextRun", {"SELECT GET_LOCK(", 1, Act::Silence}, Next::NewRun},
    {"CutAfterTheLock", lookupOf(1, Act::Cut)},
    {"CutOnALookupInsideAChunk", lookupOf(130, Act::Cut), Next::Press, true},
    {"AnswerLostOnALookupInsideAChunk", lookupOf(130, Act::AnswerLost), Next::NewRun},
    // The server rolls the open chunk back on a lookup (a deadlock's
    // victim) and answers 1213: nothing of the chunk may be told as added.
    {"DeadlockOnALookupInsideAChunk", lookupOf(130, Act::RolledBack)},
    {"DeadlockOnALookupInsideAChunkWithARole", lookupOf(130, Act::RolledBack), Next::NewRun, true},
    {"CutOnAnInsert", insertOf(40, Act::Cut)},
    {"InsertAnswerLost", insertOf(40, Act::AnswerLost), Next::NewRun, true},
    {"InsertLinkSilentNextPress", insertOf(40, Act::Silence), Next::Press, true},
    {"InsertLinkSilentNextRun", insertOf(40, Act::Silence), Next::NewRun},
    {"CutOnTheCommit", {"COMMIT", 2, Act::Cut}, Next::Press, true},
    {"CommitAnswerLost", {"COMMIT", 2, Act::AnswerLost}},
    {"CommitAnswerLostWithARole", {"COMMIT", 2, Act::AnswerLost}, Next::NewRun, true},
    {"SiteRestartedMidCopy", insertOf(100, Act::Restart)},
    // A press while the site is still down, then the site back: the window
    // must open it again rather than fail every press after.
    {"SiteDownForAPressInBetween", insertOf(60, Act::Cut), Next::Press, false, true},
    // The window's next press looks again from the first student, so the
    // chunks the other server never had are written again.
    {"SwitchToAnotherServerChunksBehind", {"COMMIT", 4, Act::Switch}},
    // The other server has all the first one committed: the window's next
    // press goes on there, and ends no session of the site's user that
    // happens to have the id its lost session had.
    {"SwitchToAnUpToDateServerEndsNoSessionThere", {"COMMIT", 4, Act::Switch}, Next::Press, false, false, 200,
     nullptr, 1000},
    {"SwitchToAnotherServerWithARole", {"COMMIT", 4, Act::Switch}, Next::NewRun, true},
};

class WholeRunFaults : public testing::TestWithParam<FaultCase> {
protected:
    static void SetUpTestSuite() { shortenLockWaits(); }
};

TEST_P(WholeRunFaults, EveryStudentExactlyOnceAfterTheFaultAndAfterTheNextRun)
{
    const FaultCase &c = GetParam();
    const std::vector<std::string> failures = runFaultCase(c);
    std::string all;
    for (const std::string &f : failures)
        all += "\n  " + f;
    if (c.knownFault) {
        // Expected to fail until the program is mended: it must still fail,
        // so that the day it passes the mark is taken away.
        EXPECT_FALSE(failures.empty()) << "passes now; the known fault is mended: " << c.knownFault;
        if (!failures.empty())
            std::cout << "[ expected ] fails, a known fault (" << c.knownFault << "):" << all << "\n";
        return;
    }
    EXPECT_TRUE(failures.empty()) << all;
}

INSTANTIATE_TEST_SUITE_P(Faults, WholeRunFaults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

// A run whose COMMIT's answer was lost cannot settle what it wrote: its log
// and its accounts sheet name every student of that COMMIT in doubt, and it
// ends with 2. The next run finds them on the site.
TEST(WholeRunInDoubt, TheLogAndTheSheetNameTheUsersAndTheRunEndsWith2)
{
    const std::vector<Student> students = manyStudents(60);
    makeTables(students);
    FaultLink link(siteServer().port, {"COMMIT", 1, Act::AnswerLost});
    Settings settings;
    settings.dbplova = schoolServer().dbplova();
    settings.dbkorvaden = siteServer().dbkorvaden();
    settings.dbkorvaden.port = link.port();
    settings.dbkorvaden.readTimeout = 3;
    TempDir dir;
    RunLog log(dir.filePath("run.log"));
    RunObserver quiet;
    RunRequest request;
    request.accountsFile = dir.filePath("accounts.csv");
    const RunOutcome o = run(settings, request, log, quiet);
    ASSERT_TRUE(link.fired());
    EXPECT_EQ(o.end, RunOutcome::End::Stopped);
    EXPECT_EQ(exitCodeOf(o), 2);
    EXPECT_EQ(o.counts.added, 0u);

    // Every active student was in the one COMMIT, and is on the site.
    std::vector<int> active;
    for (const Student &s : students)
        if (s.activo)
            active.push_back(s.id);
    const std::string logText = readFile(log.file()).value_or("");
    const std::string sheet = readFile(request.accountsFile).value_or("");
    EXPECT_TRUE(sheet.starts_with(kAccountsHeader)) << sheet;
    std::size_t rows = 0;
    for (std::size_t at = sheet.find(";in doubt\r\n"); at != std::string::npos; at = sheet.find(";in doubt\r\n", at + 1))
        ++rows;
    EXPECT_EQ(rows, active.size()) << sheet;
    for (const int id : {active.front(), active.back()}) {
        EXPECT_NE(logText.find("] in doubt " + std::to_string(id) + " "), std::string::npos) << id << logText;
        EXPECT_NE(sheet.find("\r\n" + std::to_string(id) + ";"), std::string::npos) << id;
    }
    EXPECT_EQ(siteServer().scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users"), std::to_string(active.size()));

    settings.dbkorvaden.port = siteServer().port;
    RunLog next(dir.filePath("next.log"));
    const RunOutcome again = run(settings, RunRequest{}, next, quiet);
    EXPECT_EQ(exitCodeOf(again), 0) << again.message;
    EXPECT_EQ(again.counts.present, active.size());
}

}  // namespace
