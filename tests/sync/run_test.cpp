// The run as every front end calls it (korvaden::run): what it tells its
// observer while it goes, the outcome it returns instead of raising, and
// the exit code of an outcome.
#include "db/error.h"
#include "schema.h"
#include "sync/run/exitcode.h"
#include "sync/run/record.h"
#include "sync/run/run.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvaden;

namespace {

// When several apply, the first of 1, 4, 2, 5, 3, 0.
TEST(ExitCodeOf, TakesTheFirstThatAppliesInTheDocumentedOrder)
{
    using End = RunOutcome::End;
    LeaverOutcome held;
    held.acting = true;
    held.held = LeaverOutcome::Hold::OverLimit;
    LeaverOutcome reported = held;
    reported.acting = false;   // a report holds nothing back
    struct Case {
        const char *name;
        End end;
        bool leftOut, passedOver, accountsFailed;
        std::optional<LeaverOutcome> leavers;
        bool preview, wouldStop;
        int code;
    };
    const Case cases[] = {
        {"complete", End::WalkedThrough, false, false, false, {}, false, false, 0},
        {"left out", End::WalkedThrough, true, false, false, {}, false, false, 3},
        {"held back before left out", End::WalkedThrough, true, false, false, held, false, false, 5},
        {"a report holds nothing back", End::WalkedThrough, false, false, false, reported, false, false, 0},
        {"passed over before held back", End::WalkedThrough, true, true, false, held, false, false, 2},
        {"the accounts file before held back", End::WalkedThrough, false, false, true, held, false, false, 2},
        {"a preview's stop before held back", End::WalkedThrough, false, false, false, held, true, true, 2},
        {"stopped", End::Stopped, false, false, false, held, false, false, 2},
        {"interrupted", End::Interrupted, false, false, false, {}, false, false, 2},
        {"not run before the accounts file", End::NotRun, false, false, true, {}, false, false, 4},
        {"could not start", End::CouldNotStart, false, false, true, {}, false, false, 1},
    };
    for (const Case &c : cases) {
        RunOutcome o;
        o.end = c.end;
        if (c.leftOut)
            o.walk.leftOut = {"0"};
        if (c.passedOver)
            o.walk.passedOver = {PassedOver{7, "user_login", "Data too long"}};
        if (c.accountsFailed)
            o.accountsFailure = "The accounts file ...";
        o.leavers = c.leavers;
        if (c.preview)
            o.mode = RunRequest::Mode::Preview;
        if (c.wouldStop)
            o.forecast.stop = Foretold{Foretold::Kind::Stop, SiteUser{}, "too long"};
        EXPECT_EQ(exitCodeOf(o), c.code) << c.name;
    }
}

// Records what a run tells, in order.
struct Recorder : RunObserver {
    std::vector<std::string> events;
    std::vector<WalkProgress> walk;
    std::vector<std::pair<std::size_t, std::size_t>> leavers;
    void started() override { events.push_back("started"); }
    void connected(const Connection &, const Connection &, const SiteRole *role) override
    {
        events.push_back(std::string("connected ") + (role ? role->key : "-"));
    }
    void added(const SiteUser &user) override { events.push_back("added " + std::to_string(user.id)); }
    void skipped(const std::string &id) override { events.push_back("skipped " + id); }
    void progress(const WalkProgress &p) override { walk.push_back(p); }
    void leaversProgress(std::size_t changed, std::size_t toChange) override
    {
        leavers.emplace_back(changed, toChange);
    }
};

struct RunTest : testing::Test {
    TestServer &server = TestServer::instance();
    TempDir dir;
    Settings settings;

    RunTest()
    {
        server.resetDatabases();
        server.execAll({alumnosTable(), siteUsersTable(), siteUserMetaTable(), siteOptionsTable(),
                        insertRolesOption(serializeRoles(wordpressRoles())),
                        "GRANT UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'"});
        settings.file = dir.filePath("korvaden.ini");
        settings.dbplova = server.dbplova();
        settings.dbkorvaden = server.dbkorvaden();
        settings.copy.role = "subscriber";
        settings.leavers.action = LeaverSettings::Action::RemoveRole;
    }
    ~RunTest() override { server.exec("REVOKE UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'"); }
};

// A copy with a role: the observer hears the run begin, the connections
// open with the role, each student and how far the walk is, then how far
// the leavers' removals are; the outcome holds what a front end shows, the
// students left out among it, and the log ends with the run's record.
TEST_F(RunTest, TellsItsObserverAsItGoesAndReturnsWhatHappened)
{
    for (const int id : {0, 1, 2, 3, 4, 5})
        server.exec(insertStudent({id, "N" + std::to_string(id), "S", "n", "n@x.org"}));
    RunLog log(dir.filePath("run.log"));
    Recorder first;
    const RunOutcome copied = run(settings, RunRequest{}, log, first);
    EXPECT_EQ(copied.end, RunOutcome::End::WalkedThrough);
    EXPECT_EQ(exitCodeOf(copied), 3);
    EXPECT_EQ(copied.walk.leftOut, std::vector<std::string>{"0"});
    EXPECT_EQ(copied.message, "1 student was not copied: an id below 1 cannot be a site user's id (ids: 0). Give "
                              "them ids of 1 or more in the school database; the next run of the program copies "
                              "them.");
    EXPECT_EQ(copied.counts.added, 5u);
    EXPECT_EQ(copied.users.size(), 5u);
    EXPECT_EQ(first.events, (std::vector<std::string>{"started", "connected subscriber", "skipped 0", "added 1",
                                                      "added 2", "added 3", "added 4", "added 5"}));
    // Once before the first student, then after each.
    ASSERT_EQ(first.walk.size(), 7u);
    for (std::size_t i = 0; i < first.walk.size(); ++i) {
        EXPECT_EQ(first.walk[i].looked, i);
        EXPECT_EQ(first.walk[i].total, 6u);
        EXPECT_EQ(first.walk[i].added, i == 0 ? 0 : i - 1);
    }

    // Three leave: their removals are counted of those to remove.
    server.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id >= 3");
    Recorder second;
    const RunOutcome removed = run(settings, RunRequest{}, log, second);
    EXPECT_EQ(exitCodeOf(removed), 3);
    ASSERT_TRUE(removed.leavers);
    EXPECT_EQ(removed.leavers->done(LeaverEntry::Kind::Leaver), 3u);
    ASSERT_FALSE(second.leavers.empty());
    EXPECT_EQ(second.leavers.back(), (std::pair<std::size_t, std::size_t>{3, 3}));

    const LastRuns last = lastRuns(log.file(), 5);
    ASSERT_EQ(last.runs.size(), 2u);
    EXPECT_EQ(last.runs[0].rolesRemoved, 3u);
    EXPECT_EQ(last.runs[1].added, 5u);
    EXPECT_EQ(last.runs[1].leftOut, 1u);
}

// Nothing is thrown: settings that cannot be read, a rule broken, and a
// server that refuses the students query each end in the outcome, told in
// the log, the connections opened only where the start got that far.
TEST_F(RunTest, EveryEndIsAnOutcomeNotAnError)
{
    RunLog log(dir.filePath("run.log"));
    Recorder unread;
    RunOutcome o;
    const std::int64_t mark = server.mark();
    EXPECT_NO_THROW(o = run(settings.file, [&]() -> Settings { throw SettingsError("no such file"); },
                            RunRequest{}, log, unread));
    EXPECT_EQ(o.end, RunOutcome::End::CouldNotStart);
    EXPECT_EQ(o.message, "no such file.");
    EXPECT_EQ(exitCodeOf(o), 1);
    EXPECT_EQ(unread.events, std::vector<std::string>{"started"});
    EXPECT_TRUE(server.entriesSince(mark).empty());

    Settings noRole = settings;
    noRole.copy.role.clear();
    noRole.leavers.action = LeaverSettings::Action::Report;
    RunRequest adopt;
    adopt.adopt = true;
    Recorder refused;
    EXPECT_NO_THROW(o = run(noRole, adopt, log, refused));
    EXPECT_EQ(o.end, RunOutcome::End::CouldNotStart);
    EXPECT_EQ(o.message, "--adopt needs a role (Role under [copy] in the settings file " + settings.file
                             + "): only a copy with a role marks the users it makes.");

    server.exec("DROP TABLE tallavent.alumnos");
    Recorder stopped;
    EXPECT_NO_THROW(o = run(settings, RunRequest{}, log, stopped));
    EXPECT_EQ(o.end, RunOutcome::End::Stopped);
    EXPECT_EQ(o.message, "SQL Error: Table 'tallavent.alumnos' doesn't exist.");
    EXPECT_EQ(exitCodeOf(o), 2);
    EXPECT_FALSE(o.leavers);

    const LastRuns last = lastRuns(log.file(), 5);
    ASSERT_EQ(last.runs.size(), 3u);
    EXPECT_EQ(last.runs[0].end, "stopped");
    EXPECT_EQ(last.runs[1].end, "could-not-start");
    EXPECT_EQ(last.runs[2].end, "could-not-start");
}

}  // namespace
