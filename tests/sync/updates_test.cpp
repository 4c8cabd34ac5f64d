// The updates' pass against the test server: the marked users read in the
// leavers' query and their records in one more, the decisions, each user's
// write all or nothing through the chunked writer, what the site holds
// after.
#include "db/connection.h"
#include "db/error.h"
#include "schema.h"
#include "sync/leavers/leavers.h"
#include "sync/run/runlog.h"
#include "sync/site/sitecheck.h"
#include "sync/updates/updates.h"
#include "sync/updates/written.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

const std::string kCaps = "a:1:{s:10:\"subscriber\";b:1;}";

// A site user as the tests lay it out: the columns the pass compares and,
// marked or not, the record of what the copy wrote (none: no row).
struct SiteRow {
    int id = 0;
    std::string login;
    std::string email;
    std::string displayName;
    std::string niceName;
    bool marked = true;
    std::optional<Written> written;
};

// What the copy writes for the student of an id, and the user it made.
SiteUser studentOf(int id)
{
    const std::string i = std::to_string(id);
    return SiteUser{id, i + "S" + i, "S" + i + " Gil", "s" + i + "@example.org", "Gil S" + i, {}};
}
SiteRow madeFor(const SiteUser &s)
{
    return SiteRow{s.id, s.login, s.email, s.displayName, s.niceName, true, writtenOf(s)};
}

// The site's users and user meta tables made afresh for one test, with the
// rights the pass needs to apply (a table grant goes with the object).
class UpdateSite {
public:
    explicit UpdateSite(TestServer &server) : m_server(server)
    {
        server.resetDatabases();
        server.execAll({siteUsersTable(), siteUserMetaTable(),
                        "GRANT UPDATE ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
                        "GRANT UPDATE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'"});
    }
    ~UpdateSite()
    {
        m_server.exec("REVOKE UPDATE ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'");
        m_server.exec("REVOKE UPDATE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'");
    }

    void add(const std::vector<SiteRow> &rows)
    {
        std::string users, meta;
        for (const SiteRow &r : rows) {
            const std::string i = std::to_string(r.id);
            users += std::string(users.empty() ? "" : ",") + "(" + i + "," + sqlQuote(r.login) + ","
                     + sqlQuote(r.email) + "," + sqlQuote(r.displayName) + "," + sqlQuote(r.niceName)
                     + ",'reset-key-" + i + "')";
            const auto row = [&](const std::string &key, const std::string &value) {
                meta += std::string(meta.empty() ? "" : ",") + "(" + i + "," + sqlQuote(key) + "," + sqlQuote(value)
                        + ")";
            };
            row("SBLbUAz9_capabilities", kCaps);
            if (r.marked)
                row("_korvaden_role", "subscriber");
            if (r.written)
                row(std::string(kWrittenKey), r.written->text());
        }
        m_server.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_email, display_name, user_nicename, "
                      "user_activation_key) VALUES " + users);
        m_server.exec("INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES " + meta);
    }

    // The user as the site holds it: "email|display name|nice name|activation
    // key|record" (the record's columns, "-" for none).
    std::string user(int id)
    {
        const Rows rows = m_server.rows(
            "SELECT u.user_email, u.display_name, u.user_nicename, u.user_activation_key, w.meta_value FROM "
            "wp_8vnal.SBLbUAz9_users u LEFT JOIN wp_8vnal.SBLbUAz9_usermeta w ON w.user_id = u.ID AND w.meta_key "
            "= '_korvaden_wrote' WHERE u.ID = " + std::to_string(id));
        if (rows.size() != 1)
            return "rows: " + std::to_string(rows.size());
        const Row &r = rows.front();
        std::string record = "-";
        if (r[4])
            if (const std::optional<Written> w = Written::read(*r[4]))
                record = w->email.value_or("-") + "," + w->displayName.value_or("-") + "," + w->niceName.value_or("-");
        return r[0].value_or("") + "|" + r[1].value_or("") + "|" + r[2].value_or("") + "|" + r[3].value_or("") + "|"
               + record;
    }

    // Users whose columns and record disagree (a column the record has
    // that the site does not hold).
    std::string torn()
    {
        return m_server.scalar(
            "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u JOIN wp_8vnal.SBLbUAz9_usermeta w ON w.user_id = u.ID "
            "AND w.meta_key = '_korvaden_wrote' WHERE w.meta_value NOT LIKE CONCAT('%s:', LENGTH(u.user_email), "
            "':\"', u.user_email, '\";%') OR w.meta_value NOT LIKE CONCAT('%\"display_name\";s:', "
            "LENGTH(u.display_name), ':\"', u.display_name, '\";%')");
    }

private:
    TestServer &m_server;
};

// One pass as a run makes it: the leavers' read, then the updates' pass.
struct Pass {
    UpdateOutcome outcome;
    std::vector<std::string> logged;   // the log's lines, without their time
};
Pass runPass(Connection &site, const ActiveStudents &active, UpdateOptions options, const std::string &logFile)
{
    const SiteRole role{"subscriber", 0, kCaps};
    LeaverOptions leavers;
    leavers.role = &role;
    leavers.preview = options.preview;
    leavers.adopt = options.adopt;
    leavers.readWritten = true;
    std::remove(logFile.c_str());
    RunLog log(logFile);
    std::vector<MarkedUser> marked;
    runLeavers(site, active, leavers, log, &marked);
    Pass out;
    out.outcome = runUpdates(site, marked, active, options, log);
    log.close();
    std::istringstream lines(readFile(logFile).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // "YYYY-MM-DD HH:MM:SS [pid] text": the text; the leavers' lines go.
        const std::string text = line.substr(line.find("] ") + 2);
        if (!text.ends_with("reported only") || text.starts_with("updates"))
            out.logged.push_back(text);
    }
    return out;
}

UpdateOptions applying(std::size_t limit = 25)
{
    UpdateOptions o;
    o.settings.action = UpdateSettings::Action::Apply;
    o.settings.limit = limit;
    return o;
}

// Each user's kind and column of the entries, for a preview and a run.
std::vector<std::string> decided(const UpdateOutcome &o)
{
    std::vector<std::string> out;
    for (const UpdateEntry &e : o.entries)
        out.push_back(std::to_string(e.id) + " " + std::to_string(int(e.kind)) + " "
                      + (e.field ? std::string(columnOf(*e.field)) : e.detail));
    return out;
}

}  // namespace

// A table of users, each one case, run first as a preview, then applied:
// the preview writes nothing and decides as the run; the run changes
// exactly the columns the school corrected where the site still holds what
// the copy wrote, with their record and, for an e-mail, the pending reset
// ended; every other user is as it was.
TEST(UpdatesPass, APreviewAndARunDecideAlikeAndTheRunChangesOnlyWhatTheCopyWrote)
{
    TestServer &server = TestServer::instance();
    UpdateSite site(server);
    struct Case {
        const char *name;
        SiteUser student;          // as the school has it now
        SiteRow user;              // as the site has it
        std::string after;         // UpdateSite::user() after the run
    };
    const auto s = studentOf;
    const auto with = [](SiteUser u, std::string email, std::string name = "") {
        if (!email.empty())
            u.email = std::move(email);
        if (!name.empty())
            u.displayName = std::move(name);
        return u;
    };
    const auto edited = [](SiteRow r, std::string email) {
        r.email = std::move(email);
        return r;
    };
    const auto unrecorded = [](SiteRow r) {
        r.written.reset();
        return r;
    };
    const Case cases[] = {
        {"an e-mail changed", with(s(1), "ana@example.org"), madeFor(s(1)),
         "ana@example.org|Gil S1|S1 Gil||ana@example.org,Gil S1,S1 Gil"},
        {"a display name changed", with(s(2), "", "Gil Ruiz S2"), madeFor(s(2)),
         "s2@example.org|Gil Ruiz S2|S2 Gil|reset-key-2|s2@example.org,Gil Ruiz S2,S2 Gil"},
        {"both", with(s(3), "eva@example.org", "Ruiz S3"), madeFor(s(3)),
         "eva@example.org|Ruiz S3|S3 Gil||eva@example.org,Ruiz S3,S3 Gil"},
        {"only a letter's case: still a change", with(s(4), "S4@example.org"), madeFor(s(4)),
         "S4@example.org|Gil S4|S4 Gil||S4@example.org,Gil S4,S4 Gil"},
        {"changed on the site since", with(s(5), "new5@example.org"), edited(madeFor(s(5)), "mine@example.org"),
         "mine@example.org|Gil S5|S5 Gil|reset-key-5|s5@example.org,Gil S5,S5 Gil"},
        {"another site user's e-mail, as its collation compares", with(s(6), "taken@example.org"), madeFor(s(6)),
         "s6@example.org|Gil S6|S6 Gil|reset-key-6|s6@example.org,Gil S6,S6 Gil"},
        {"another active student's e-mail", with(s(7), "twins@example.org"), madeFor(s(7)),
         "s7@example.org|Gil S7|S7 Gil|reset-key-7|s7@example.org,Gil S7,S7 Gil"},
        {"empty", with(s(8), ""), madeFor(s(8)), ""},
        {"invalid", with(s(9), "nueve@"), madeFor(s(9)),
         "s9@example.org|Gil S9|S9 Gil|reset-key-9|s9@example.org,Gil S9,S9 Gil"},
        {"markup", with(s(10), "", "Gil <i>S10</i>"), madeFor(s(10)),
         "s10@example.org|Gil S10|S10 Gil|reset-key-10|s10@example.org,Gil S10,S10 Gil"},
        {"no record", with(s(11), "new11@example.org"), unrecorded(madeFor(s(11))),
         "s11@example.org|Gil S11|S11 Gil|reset-key-11|-"},
        {"unchanged", s(12), madeFor(s(12)), "s12@example.org|Gil S12|S12 Gil|reset-key-12|s12@example.org,Gil S12,S12 Gil"},
    };
    ActiveStudents active;
    std::vector<SiteRow> rows;
    for (const Case &c : cases) {
        SiteUser student = c.student;
        if (std::string_view(c.name) == "empty")
            student.email.clear();
        active.walked(student);
        rows.push_back(c.user);
    }
    active.walked(SiteUser{13, "13S13", "S13 Gil", "Twins@example.org", "Gil S13", {}});
    rows.push_back(SiteRow{900, "editor", "Taken@Example.org", "An Editor", "editor", false, std::nullopt});
    site.add(rows);
    Connection connection(server.dbkorvaden());
    connection.open();
    TempDir dir;

    UpdateOptions options = applying();
    options.preview = true;
    const std::int64_t mark = server.mark();
    const Pass preview = runPass(connection, active, options, dir.filePath("preview.log"));
    for (const std::string &q : server.queriesSince(mark))
        EXPECT_TRUE(q.starts_with("select") || q.starts_with("SELECT")) << q;
    EXPECT_EQ(preview.logged, (std::vector<std::string>{
        "would update 1 1S1: user_email \"s1@example.org\" \u2192 \"ana@example.org\"",
        "would update 2 2S2: display_name \"Gil S2\" \u2192 \"Gil Ruiz S2\"",
        "would update 3 3S3: user_email \"s3@example.org\" \u2192 \"eva@example.org\"",
        "would update 3 3S3: display_name \"Gil S3\" \u2192 \"Ruiz S3\"",
        "would update 4 4S4: user_email \"s4@example.org\" \u2192 \"S4@example.org\"",
        "left alone 5 5S5: user_email changed on the site since the copy wrote it",
        "not updated 6 6S6: user_email: another site user (900) has the school database's e-mail",
        "not updated 7 7S7: user_email: another active student (13) has the same e-mail in the school database",
        "not updated 8 8S8: user_email: the school database has no e-mail for the student",
        "not updated 9 9S9: user_email: the school database's e-mail is not an address WordPress takes",
        "not updated 10 10S10: display_name: the surnames (apellidos) holds \"<\" or \">\", which the site would "
        "take as markup in display_name; correct it in the school database",
        "not updated 11 11S11: user_email is not as in the school database, and there is no record of what the copy "
        "wrote there; --adopt records a column while it is as in the school database",
        "updates: 4 changed (5 columns), 1 changed on the site since, 1 without a record, 5 refused, 0 left alone; "
        "4 users to update"}));

    options.preview = false;
    const Pass run = runPass(connection, active, options, dir.filePath("run.log"));
    EXPECT_EQ(decided(run.outcome), decided(preview.outcome));
    EXPECT_EQ(run.outcome.users(UpdateEntry::Kind::Update, true), 4u);
    EXPECT_EQ(run.logged.back(), "updates: 4 changed (5 columns), 1 changed on the site since, 1 without a record, "
                                 "5 refused, 0 left alone; 4 users updated");
    EXPECT_EQ(run.logged.front(), "updated 1 1S1: user_email \"s1@example.org\" \u2192 \"ana@example.org\"");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.after.empty()) {
            EXPECT_EQ(site.user(c.student.id), c.after);
        }
    }
    EXPECT_EQ(site.user(8), "s8@example.org|Gil S8|S8 Gil|reset-key-8|s8@example.org,Gil S8,S8 Gil");
    EXPECT_EQ(site.user(900), "Taken@Example.org|An Editor|editor|reset-key-900|-");
    EXPECT_TRUE(connection.autocommit());

    // A second run finds nothing more to do.
    const Pass again = runPass(connection, active, options, dir.filePath("again.log"));
    EXPECT_EQ(again.outcome.users(UpdateEntry::Kind::Update), 0u);
}

// Over the limit nothing is updated, in the preview and the run alike;
// --allow-updates lets that run update them. --adopt records the columns a
// user without a record has as the school database has them, and the next
// correction of the school reaches them.
TEST(UpdatesPass, TheLimitHoldsEveryUpdateAndAdoptingRecordsWhatTheSiteHasAsTheSchool)
{
    TestServer &server = TestServer::instance();
    UpdateSite site(server);
    ActiveStudents active;
    std::vector<SiteRow> rows;
    for (int id = 1; id <= 3; ++id) {
        SiteUser student = studentOf(id);
        rows.push_back(madeFor(student));
        student.email = "new" + std::to_string(id) + "@example.org";
        active.walked(student);
    }
    // Made before the record: the same as the copy makes them, one of them
    // edited by an administrator.
    SiteRow before = madeFor(studentOf(4));
    before.written.reset();
    SiteRow editedBefore = madeFor(studentOf(5));
    editedBefore.written.reset();
    editedBefore.displayName = "Gil Sánchez S5";
    // Made before the marker: --adopt marks it, then records it.
    SiteRow unmarked = madeFor(studentOf(6));
    unmarked.marked = false;
    unmarked.written.reset();
    rows.push_back(before);
    rows.push_back(editedBefore);
    rows.push_back(unmarked);
    active.walked(studentOf(4));
    active.walked(studentOf(5));
    active.walked(studentOf(6));
    site.add(rows);
    Connection connection(server.dbkorvaden());
    connection.open();
    TempDir dir;

    UpdateOptions options = applying(2);
    options.preview = true;
    const Pass preview = runPass(connection, active, options, dir.filePath("preview.log"));
    EXPECT_EQ(preview.outcome.held, UpdateOutcome::Hold::OverLimit);
    EXPECT_EQ(preview.logged.back(), "3 users to update, more than the limit of 2 (Limit = 2): none is updated. Read "
                                     "the list (--preview), then run --copy --allow-updates 3 to update them.");
    options.preview = false;
    const Pass held = runPass(connection, active, options, dir.filePath("held.log"));
    EXPECT_EQ(held.outcome.held, UpdateOutcome::Hold::OverLimit);
    EXPECT_EQ(held.outcome.done(UpdateEntry::Kind::Update), 0u);
    EXPECT_EQ(site.user(1), "s1@example.org|Gil S1|S1 Gil|reset-key-1|s1@example.org,Gil S1,S1 Gil");

    options.allowUpdates = 3;
    const Pass allowed = runPass(connection, active, options, dir.filePath("allowed.log"));
    EXPECT_EQ(allowed.outcome.held, UpdateOutcome::Hold::None);
    EXPECT_EQ(allowed.outcome.users(UpdateEntry::Kind::Update, true), 3u);
    for (int id = 1; id <= 3; ++id) {
        const std::string i = std::to_string(id);
        EXPECT_EQ(site.user(id), "new" + i + "@example.org|Gil S" + i + "|S" + i + " Gil||new" + i + "@example.org,Gil S" + i
                                     + ",S" + i + " Gil");
    }

    // Adopting: user 4 gets both columns recorded, user 5 its e-mail only,
    // user 6, marked in the same run, both; the preview foretells it.
    options.allowUpdates.reset();
    options.adopt = true;
    options.preview = true;
    const Pass wouldAdopt = runPass(connection, active, options, dir.filePath("adopt-preview.log"));
    options.preview = false;
    const Pass adopted = runPass(connection, active, options, dir.filePath("adopt.log"));
    EXPECT_EQ(decided(adopted.outcome), decided(wouldAdopt.outcome));
    EXPECT_EQ(adopted.outcome.done(UpdateEntry::Kind::Recorded), 3u);
    EXPECT_EQ(site.user(6), "s6@example.org|Gil S6|S6 Gil|reset-key-6|s6@example.org,Gil S6,-");
    EXPECT_EQ(site.user(4), "s4@example.org|Gil S4|S4 Gil|reset-key-4|s4@example.org,Gil S4,-");
    EXPECT_EQ(site.user(5), "s5@example.org|Gil Sánchez S5|S5 Gil|reset-key-5|s5@example.org,-,-");

    // The school corrects both: the e-mails reach both users, and user 4's
    // display name; the administrator's display name of user 5 stays.
    ActiveStudents corrected;
    for (int id = 1; id <= 6; ++id) {
        SiteUser student = studentOf(id);
        student.email = "new" + std::to_string(id) + "@example.org";
        if (id >= 4)
            student.displayName = "Gil Ruiz S" + std::to_string(id);
        corrected.walked(student);
    }
    options.adopt = false;
    options.settings.limit = 25;
    const Pass next = runPass(connection, corrected, options, dir.filePath("next.log"));
    EXPECT_EQ(site.user(4), "new4@example.org|Gil Ruiz S4|S4 Gil||new4@example.org,Gil Ruiz S4,-");
    EXPECT_EQ(site.user(5), "new5@example.org|Gil Sánchez S5|S5 Gil||new5@example.org,-,-");
    EXPECT_EQ(next.outcome.count(UpdateEntry::Kind::NoRecord), 1u);   // user 5's display name
    EXPECT_EQ(next.outcome.count(UpdateEntry::Kind::ChangedOnSite), 0u);
}

// Users changed on the site between the pass's look and its write are
// left alone: each write holds its own condition on the columns it
// changes. Seventy users to update, the last one's e-mail edited when the
// first chunk is told committed: that is learnt as the second chunk
// closes, so by the 64th user at the latest, and the 70th is not sent yet.
TEST(UpdatesPass, AUserChangedOnTheSiteAfterTheLookIsLeftAlone)
{
    TestServer &server = TestServer::instance();
    UpdateSite site(server);
    ActiveStudents active;
    std::vector<SiteRow> rows;
    constexpr int count = 70;
    for (int id = 1; id <= count; ++id) {
        SiteUser student = studentOf(id);
        rows.push_back(madeFor(student));
        student.email = "new" + std::to_string(id) + "@example.org";
        active.walked(student);
    }
    site.add(rows);
    Connection connection(server.dbkorvaden());
    connection.open();
    TempDir dir;
    UpdateOptions options = applying(count);
    bool edited = false;
    const std::int64_t mark = server.mark();
    options.progress = [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, std::size_t(count));
        if (done > 0 && !edited) {
            server.exec("UPDATE wp_8vnal.SBLbUAz9_users SET user_email = 'edited@example.org' WHERE ID = 70");
            edited = true;
        }
    };
    const Pass run = runPass(connection, active, options, dir.filePath("run.log"));
    ASSERT_TRUE(edited);
    EXPECT_EQ(run.outcome.users(UpdateEntry::Kind::Update, true), std::size_t(count - 1));
    EXPECT_EQ(site.user(70), "edited@example.org|Gil S70|S70 Gil|reset-key-70|s70@example.org,Gil S70,S70 Gil");
    EXPECT_EQ(site.user(69), "new69@example.org|Gil S69|S69 Gil||new69@example.org,Gil S69,S69 Gil");
    EXPECT_EQ(std::count(run.logged.begin(), run.logged.end(),
                         "left alone 70 70S70: user_email changed on the site since the copy wrote it"),
              1);
    EXPECT_EQ(site.torn(), "1");   // user 70, whose e-mail the test changed under its record

    // No round trip per user: the leavers' two queries (the users that may
    // be the copy's unmarked, the marked users), the records, the e-mails
    // asked in one query, the users table's limits; the writes in chunks.
    std::vector<std::string> reads;
    std::size_t commits = 0;
    for (const std::string &q : server.queriesSince(mark)) {
        if (q.starts_with("select u.ID") || q.starts_with("select user_id") || q.starts_with("select ID")
            || q.starts_with("SELECT"))
            reads.push_back(q.substr(0, q.find(' ', 7)));
        commits += q == "COMMIT";
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"select u.ID,", "select u.ID,", "select user_id,", "select ID,",
                                               "SELECT COLUMN_NAME,", "SELECT @@SESSION.sql_mode"}));
    EXPECT_LE(commits, std::size_t(count / 16));
}

// The rights: applying needs UPDATE on the users and the user meta table,
// and the start-up check names what is missing with the GRANT that gives it.
TEST(UpdatesPass, TheRightsCheckNamesWhatIsMissing)
{
    TestServer &server = TestServer::instance();
    server.resetDatabases();
    server.execAll({siteUsersTable(), siteUserMetaTable()});
    Connection connection(server.dbkorvaden());
    connection.open();
    const SiteTables tables = siteTablesOf(connection);
    const std::string what = "[updates] Action = apply";
    try {
        checkUpdateRights(connection, tables, true, what);
        ADD_FAILURE() << "no right was missing";
    } catch (const SiteCheckError &e) {
        EXPECT_EQ(e.message(), sitePrefixed(
            "[updates] Action = apply needs UPDATE on the site's tables SBLbUAz9_users and SBLbUAz9_usermeta; the "
            "site's user lacks it on SBLbUAz9_users and SBLbUAz9_usermeta (GRANT UPDATE ON wp_8vnal.SBLbUAz9_users "
            "TO that user; GRANT UPDATE ON wp_8vnal.SBLbUAz9_usermeta TO that user)"));
    }
    server.exec("GRANT UPDATE ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'");
    try {
        checkUpdateRights(connection, tables, true, what);
        ADD_FAILURE() << "no right was missing";
    } catch (const SiteCheckError &e) {
        EXPECT_NE(e.message().find(sitePrefixed("lacks it on SBLbUAz9_usermeta (GRANT UPDATE ON "
                                                "wp_8vnal.SBLbUAz9_usermeta TO that user)")),
                  std::string::npos) << e.message();
    }
    server.exec("GRANT UPDATE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'");
    EXPECT_NO_THROW(checkUpdateRights(connection, tables, true, what));
    server.exec("REVOKE UPDATE ON wp_8vnal.SBLbUAz9_users FROM 'wp_fqnbx'@'%'");
    EXPECT_NO_THROW(checkUpdateRights(connection, tables, false, "--adopt"));
    server.exec("REVOKE UPDATE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'");
}
