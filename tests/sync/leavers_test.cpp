// The leavers' units of statements, written all or nothing through the
// chunked writer, 32 to a transaction, and the pass that writes them,
// against the test server.
#include "db/connection.h"
#include "db/error.h"
#include "schema.h"
#include "sync/leavers/leavers.h"
#include "sync/run/runlog.h"
#include "sync/writer/sitewriter.h"
#include "sync/writer/units.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

using namespace korvaden;

namespace {

std::vector<WriteUnit> inserts(int count, int refused)
{
    std::vector<WriteUnit> units;
    for (int i = 0; i < count; ++i) {
        // The refused unit repeats the first unit's key; each unit's second
        // statement makes it two rows, so half a unit would show.
        const int key = i == refused ? 1 : i + 1;
        units.push_back(WriteUnit{{"insert into t (id) values (" + std::to_string(key) + ")",
                                   "insert into t (id) values (" + std::to_string(1000 + i) + ")"}});
    }
    return units;
}

const std::string kCaps = "a:1:{s:10:\"subscriber\";b:1;}";

// The site's users and user meta tables made afresh for one test, with the
// rights a removal needs (a table grant outlives the table: it goes with
// the object).
class LeaverSite {
public:
    explicit LeaverSite(TestServer &server) : m_server(server)
    {
        server.resetDatabases();
        server.execAll({siteUsersTable(), siteUserMetaTable(),
                        "GRANT UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'"});
    }
    ~LeaverSite() { m_server.exec("REVOKE UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta FROM 'wp_fqnbx'@'%'"); }

    // Users `from` to `to` as the copy makes them (login "<id>S<id>", the
    // subscriber's capabilities), marked or not, each with a session and
    // a level of 1, which a removal's own statement sets to 0, so that half
    // a user shows.
    void addUsers(int from, int to, bool marked)
    {
        for (int first = from; first <= to; first += 500) {
            std::string users, meta;
            for (int id = first; id < first + 500 && id <= to; ++id) {
                const std::string i = std::to_string(id);
                users += std::string(users.empty() ? "" : ",") + "(" + i + ",'" + i + "S" + i + "')";
                meta += std::string(meta.empty() ? "" : ",") + "(" + i + ",'SBLbUAz9_capabilities','" + kCaps
                        + "'),(" + i + ",'SBLbUAz9_user_level','1'),(" + i + ",'session_tokens','a:0:{}')"
                        + (marked ? ",(" + i + ",'_korvaden_role','subscriber')" : "");
            }
            m_server.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES " + users);
            m_server.exec("INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES " + meta);
        }
    }

    // The users with a meta row of this key, in id order.
    std::vector<int> idsWith(const std::string &key)
    {
        std::vector<int> out;
        for (const Row &r : m_server.rows("SELECT user_id FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = '" + key
                                          + "' ORDER BY user_id"))
            out.push_back(std::stoi(r[0].value_or("0")));
        return out;
    }

private:
    TestServer &m_server;
};

}  // namespace

// A refused statement undoes its unit and every later one; the units before
// it stay committed, each whole, and the session is handed back with
// autocommit on. One round trip per chunk: the statements of a chunk go out
// before any of their answers is read.
TEST(LeaverWriter, ARefusedUnitKeepsTheUnitsBeforeItWholeAndNothingAfterIt)
{
    TestServer &server = TestServer::instance();
    server.resetDatabases();
    server.exec("CREATE TABLE wp_8vnal.t (id INT PRIMARY KEY) ENGINE=InnoDB");
    Connection site(server.dbkorvaden());
    site.open();

    struct Case {
        int count;
        int refused;           // -1: none
        std::size_t committed; // units kept
    };
    for (const Case c : {Case{70, 39, 39}, Case{70, 0, 0}, Case{32, 31, 31}, Case{70, -1, 70}}) {
        SCOPED_TRACE(std::to_string(c.count) + " units, refused " + std::to_string(c.refused));
        server.exec("DELETE FROM wp_8vnal.t");
        std::vector<std::uint64_t> changed;
        if (c.refused >= 0) {
            // The first unit's key taken already, for the case where it is the refused one.
            if (c.refused == 0)
                server.exec("INSERT INTO wp_8vnal.t (id) VALUES (1)");
            EXPECT_THROW(writeUnits(site, inserts(c.count, c.refused), changed), DatabaseError);
        } else {
            writeUnits(site, inserts(c.count, c.refused), changed);
        }
        EXPECT_EQ(changed, std::vector<std::uint64_t>(c.committed, 1));
        const std::string units = server.scalar("SELECT COUNT(*) FROM wp_8vnal.t WHERE id >= 1000");
        EXPECT_EQ(units, std::to_string(c.committed));
        // The first statements of the units kept (and the row taken before).
        EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM wp_8vnal.t WHERE id < 1000"),
                  std::to_string(c.refused == 0 ? 1 : c.committed));
        EXPECT_TRUE(site.autocommit());
    }

    // The statements of 70 units: three chunks, each COMMIT sent in front of
    // the next chunk's statements.
    server.exec("DELETE FROM wp_8vnal.t");
    const std::int64_t mark = server.mark();
    std::vector<std::uint64_t> changed;
    writeUnits(site, inserts(70, -1), changed);
    std::vector<std::string> shape;
    for (const std::string &q : server.queriesSince(mark))
        shape.push_back(q.starts_with("insert") ? "insert" : q.starts_with("SAVEPOINT") ? "savepoint" : q);
    std::vector<std::string> expected = {"SET autocommit=0"};
    for (int i = 0; i < 70; ++i) {
        if (i == 32 || i == 64)
            expected.push_back("COMMIT");
        expected.insert(expected.end(), {"savepoint", "insert", "set @korvaden_changed = row_count()",
                                         "select @korvaden_changed", "insert"});
    }
    expected.insert(expected.end(), {"COMMIT", "SET autocommit=1"});
    EXPECT_EQ(shape, expected);
    server.exec("DROP TABLE wp_8vnal.t");
}

// A pass of a few thousand removals asked to stop in the middle (from its
// own progress, as a signal would between two units): it begins no user
// after that, every user is removed whole or not at all, the outcome tells
// which, and the next pass removes exactly the rest, each once. A pass
// asked to stop before it began writes nothing.
TEST(LeaversPass, AStopEndsThePassAtAUsersEndAndTheNextPassRemovesTheRest)
{
    constexpr int count = 3000;
    TestServer &server = TestServer::instance();
    LeaverSite leaverSite(server);
    leaverSite.addUsers(1, count, true);
    const auto removedIds = [&] { return leaverSite.idsWith("_korvaden_role_removed"); };
    // Users whose rows disagree: a removal record exactly where the
    // capabilities are emptied, the level 0 and the session gone.
    const auto torn = [&] {
        return server.scalar(
            "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u "
            "JOIN wp_8vnal.SBLbUAz9_usermeta c ON c.user_id = u.ID AND c.meta_key = 'SBLbUAz9_capabilities' "
            "JOIN wp_8vnal.SBLbUAz9_usermeta l ON l.user_id = u.ID AND l.meta_key = 'SBLbUAz9_user_level' "
            "LEFT JOIN wp_8vnal.SBLbUAz9_usermeta s ON s.user_id = u.ID AND s.meta_key = 'session_tokens' "
            "LEFT JOIN wp_8vnal.SBLbUAz9_usermeta r ON r.user_id = u.ID AND r.meta_key = '_korvaden_role_removed' "
            "WHERE (r.umeta_id IS NOT NULL) <> (c.meta_value = 'a:0:{}') OR (r.umeta_id IS NOT NULL) <> "
            "(l.meta_value = '0') OR (r.umeta_id IS NOT NULL) <> (s.umeta_id IS NULL) "
            "OR (r.umeta_id IS NULL) <> (c.meta_value = '" + kCaps + "')");
    };

    Connection site(server.dbkorvaden());
    site.open();
    // One student stays, so that the school is not taken for empty.
    ActiveStudents active;
    active.walked(SiteUser{count + 1, "Stays", "stays", "", "Stays", {}});
    const SiteRole role{"subscriber", 0, kCaps};
    TempDir dir;
    RunLog log(dir.filePath("run.log"));
    std::atomic<bool> stop{false};
    std::vector<std::pair<std::size_t, std::size_t>> told;   // progress: done, total
    std::size_t stopAt = 0;                                   // the done that asked to stop
    LeaverOptions options;
    options.action = LeaverSettings::Action::RemoveRole;
    options.limit = count;
    options.role = &role;
    options.stop = &stop;
    options.progress = [&](std::size_t done, std::size_t total) {
        told.emplace_back(done, total);
        if (stopAt != 0 && done >= stopAt)
            stop = true;
    };
    const auto doneIds = [](const LeaverOutcome &o) {
        std::vector<int> out;
        for (const LeaverEntry &e : o.entries)
            if (e.kind == LeaverEntry::Kind::Leaver && e.done)
                out.push_back(e.id);
        return out;
    };

    // Asked before it began: everything found, nothing written.
    stop = true;
    const std::int64_t mark = server.mark();
    LeaverOutcome first = runLeavers(site, active, options, log);
    EXPECT_TRUE(first.interrupted);
    EXPECT_EQ(first.count(LeaverEntry::Kind::Leaver), static_cast<std::size_t>(count));
    EXPECT_EQ(first.done(LeaverEntry::Kind::Leaver), 0u);
    EXPECT_TRUE(told.empty());
    for (const std::string &q : server.queriesSince(mark))
        EXPECT_TRUE(q.starts_with("select u.ID")) << q;
    EXPECT_TRUE(removedIds().empty());

    // Asked once 200 users are committed: the chunk in flight is committed
    // whole, and no user is begun after it.
    stop = false;
    stopAt = 200;
    LeaverOutcome stopped = runLeavers(site, active, options, log);
    EXPECT_TRUE(stopped.interrupted);
    const std::vector<int> removed = removedIds();
    EXPECT_EQ(doneIds(stopped), removed);
    ASSERT_FALSE(told.empty());
    const std::size_t asked = std::find_if(told.begin(), told.end(), [](auto t) { return t.first >= 200; })->first;
    EXPECT_GT(removed.size(), asked);
    EXPECT_LE(removed.size(), asked + SiteWriter::kChunkUnits);
    EXPECT_EQ(told.back(), std::make_pair(removed.size(), std::size_t(count)));
    EXPECT_EQ(torn(), "0");
    EXPECT_EQ(readFile(log.file()).value_or("").ends_with(
                  "3000 leavers, 0 left alone, 0 returners, 0 changed; " + std::to_string(removed.size())
                  + " roles removed, 0 given back\n"),
              true);
    EXPECT_TRUE(site.autocommit());

    // The next pass: exactly the rest.
    stop = false;
    stopAt = 0;
    told.clear();
    LeaverOutcome rest = runLeavers(site, active, options, log);
    EXPECT_FALSE(rest.interrupted);
    const std::size_t left = count - removed.size();
    EXPECT_EQ(rest.done(LeaverEntry::Kind::Leaver), left);
    EXPECT_EQ(rest.count(LeaverEntry::Kind::Leaver), left);
    EXPECT_EQ(told.back(), std::make_pair(left, left));
    EXPECT_EQ(removedIds().size(), static_cast<std::size_t>(count));
    EXPECT_EQ(torn(), "0");
}

// Asked to stop while it adopts: the users adopted carry the marker, the
// others are still told as to adopt, and the pass neither reads the marked
// users again nor touches a role; the next pass adopts the rest, then
// removes the leavers' roles.
TEST(LeaversPass, AStopWhileAdoptingEndsThePassBeforeTheRoles)
{
    constexpr int adoptable = 200;
    const std::vector<int> leavers = {1001, 1002, 1003};
    TestServer &server = TestServer::instance();
    LeaverSite leaverSite(server);
    leaverSite.addUsers(1, adoptable, false);
    leaverSite.addUsers(leavers.front(), leavers.back(), true);
    Connection site(server.dbkorvaden());
    site.open();
    ActiveStudents active;
    for (int id = 1; id <= adoptable; ++id)
        active.walked(SiteUser{id, std::to_string(id) + "S" + std::to_string(id), "", "", "", {}});
    const SiteRole role{"subscriber", 0, kCaps};
    TempDir dir;
    RunLog log(dir.filePath("run.log"));
    std::atomic<bool> stop{false};
    LeaverOptions options;
    options.action = LeaverSettings::Action::RemoveRole;
    options.adopt = true;
    options.role = &role;
    options.stop = &stop;
    options.progress = [&](std::size_t done, std::size_t) {
        if (done >= 32)
            stop = true;
    };
    const auto adoptedIds = [](const LeaverOutcome &o) {
        std::vector<int> out;
        for (const LeaverEntry &e : o.entries)
            if (e.kind == LeaverEntry::Kind::Adopted && e.done)
                out.push_back(e.id);
        return out;
    };
    const auto markedIds = [&] {
        std::vector<int> out = leaverSite.idsWith("_korvaden_role");
        std::erase_if(out, [&](int id) { return id >= leavers.front(); });
        return out;
    };

    const std::int64_t mark = server.mark();
    const LeaverOutcome stopped = runLeavers(site, active, options, log);
    EXPECT_TRUE(stopped.interrupted);
    const std::vector<int> adopted = adoptedIds(stopped);
    EXPECT_EQ(markedIds(), adopted);
    EXPECT_GT(adopted.size(), 32u);
    EXPECT_LT(adopted.size(), std::size_t(adoptable));
    EXPECT_EQ(stopped.count(LeaverEntry::Kind::Adopted), std::size_t(adoptable));
    EXPECT_EQ(stopped.count(LeaverEntry::Kind::Leaver), leavers.size());
    EXPECT_EQ(stopped.done(LeaverEntry::Kind::Leaver), 0u);
    EXPECT_TRUE(leaverSite.idsWith("_korvaden_role_removed").empty());
    std::size_t reads = 0;
    for (const std::string &q : server.queriesSince(mark))
        reads += q.starts_with("select u.ID") ? 1 : 0;
    EXPECT_EQ(reads, 2u);   // the users to adopt and the marked users, once each

    stop = false;
    options.progress = nullptr;
    const LeaverOutcome rest = runLeavers(site, active, options, log);
    EXPECT_FALSE(rest.interrupted);
    EXPECT_EQ(rest.done(LeaverEntry::Kind::Adopted), adoptable - adopted.size());
    EXPECT_EQ(markedIds().size(), std::size_t(adoptable));
    EXPECT_EQ(rest.done(LeaverEntry::Kind::Leaver), leavers.size());
    EXPECT_EQ(leaverSite.idsWith("_korvaden_role_removed"), leavers);
}
