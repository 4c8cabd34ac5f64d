#include "runfaults.h"

#include "db/text.h"
#include "delayproxy.h"
#include "packets.h"
#include "sync/run/runlog.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvaden {

namespace {

using namespace std::chrono_literals;

// `query` is the statement `prefix` names: it starts with it, and a number
// at its end is not cut short (the lookup of 7 is not that of 70).
bool names(std::string_view query, const std::string &prefix)
{
    if (!text::startsWith(query, prefix))
        return false;
    return query.size() == prefix.size() || prefix.empty() || !std::isdigit(static_cast<unsigned char>(prefix.back()))
           || !std::isdigit(static_cast<unsigned char>(query[prefix.size()]));
}

// `query` holds student `id` (0: any): the id in a list, or as the first
// value of a row: after "(" or ",", before "," or ")".
bool holds(std::string_view query, int id)
{
    if (id == 0)
        return true;
    const std::string digits = std::to_string(id);
    for (std::size_t at = query.find(digits); at != std::string_view::npos; at = query.find(digits, at + 1)) {
        const std::size_t end = at + digits.size();
        if (at > 0 && (query[at - 1] == '(' || query[at - 1] == ',') && end < query.size()
            && (query[end] == ',' || query[end] == ')'))
            return true;
    }
    return false;
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A stored procedure that does what the server does to a deadlock's victim:
// rolls back the whole transaction and answers 1213.
const char *const kRollbackProcedure = "korvaden_fault_rollback";

}  // namespace

// ---------------------------------------------------------------- FaultLink

FaultLink::FaultLink(std::uint16_t upstream, FaultPoint point, std::function<void()> onFire)
    : m_point(std::move(point)), m_onFire(std::move(onFire)), m_upstream(upstream)
{
    const Listening listening = listenOnLoopback(16);
    if (listening.socket == kNoSocket)
        throw std::runtime_error("the fault link cannot listen");
    m_listener = listening.socket;
    m_port = listening.port;
    m_acceptor = std::thread([this] { acceptAll(); });
}

FaultLink::~FaultLink()
{
    m_stop = true;
    m_acceptor.join();
    for (std::thread &t : m_relays)
        t.join();
    ::close(m_listener);
}

std::string FaultLink::firedOn() const
{
    std::lock_guard lock(m_mutex);
    return m_firedOn;
}

void FaultLink::acceptAll()
{
    while (!m_stop) {
        pollfd fd{m_listener, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            continue;
        if (m_down) {
            closeSocket(client);
            continue;
        }
        m_relays.emplace_back([this, client] { relay(client); });
    }
}

void FaultLink::relay(int client)
{
    const int server = connectToLoopback(m_upstream);
    if (server == kNoSocket) {
        closeSocket(client);
        return;
    }
    if (!pass(client, server)) {
        // Silenced: the server's side stays open, as behind a link that
        // went quiet, until the link itself ends. Whatever the client does
        // (its program may end) never reaches the server.
        while (!m_stop)
            std::this_thread::sleep_for(20ms);
    }
    closeSocket(server);
    closeSocket(client);
}

// Passes bytes both ways until one side closes or the fault fires; false
// when it silenced the link.
bool FaultLink::pass(int client, int server)
{
    std::string fromClient;
    char buffer[65536];
    while (!m_stop) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0)
            continue;
        if (fds[0].revents) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                return true;
            fromClient.append(buffer, static_cast<std::size_t>(n));
            while (const std::optional<WirePacket> packet = wholePacket(fromClient)) {
                const bool here = !m_fired && !packet->query().empty() && names(packet->query(), m_point.statement)
                                  && holds(packet->query(), m_point.holding) && ++m_seen == m_point.occurrence;
                if (!here) {
                    if (!writeAll(server, fromClient.data(), packet->size))
                        return true;
                    fromClient.erase(0, packet->size);
                    continue;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_firedOn = std::string(packet->query());
                }
                switch (m_point.act) {
                case Act::RolledBack: {
                    const std::string call = queryPacket(std::string("CALL ") + kRollbackProcedure + "()");
                    m_fired = true;
                    if (!writeAll(server, call.data(), call.size()))
                        return true;
                    fromClient.erase(0, packet->size);
                    continue;
                }
                case Act::AnswerLost: {
                    writeAll(server, fromClient.data(), packet->size);
                    // Every answer up to this statement's, read and dropped:
                    // the server did it, the client never hears of it.
                    for (;;) {
                        pollfd s{server, POLLIN, 0};
                        if (::poll(&s, 1, 300) <= 0 || ::read(server, buffer, sizeof buffer) <= 0)
                            break;
                    }
                    m_fired = true;
                    return true;
                }
                case Act::Silence:
                    writeAll(server, fromClient.data(), packet->size);
                    m_fired = true;
                    return false;
                case Act::Cut:
                case Act::Restart:
                case Act::Switch:
                    if (m_onFire)
                        m_onFire();
                    m_fired = true;
                    return true;
                }
            }
        }
        if (fds[1].revents) {
            const ssize_t n = ::read(server, buffer, sizeof buffer);
            if (n <= 0 || !writeAll(client, buffer, static_cast<std::size_t>(n)))
                return true;
        }
    }
    return true;
}

// ------------------------------------------------------------------ the case

FaultPoint lookupOf(int id, Act act)
{
    return FaultPoint{"select ID from SBLbUAz9_users force index (primary) where ID in (", 1, act, id};
}

FaultPoint insertOf(int id, Act act)
{
    return FaultPoint{"insert into SBLbUAz9_users (id,user_login,user_nicename,user_email,user_registered,"
                      "user_status,display_name) values (",
                      1, act, id};
}

void shortenLockWaits()
{
    ::setenv("KORVADEN_TEST_LOCK_BOUND", "30", 1);
    ::setenv("KORVADEN_TEST_LOCK_IDLE", "4", 1);
}

namespace {

const SiteRole kSubscriber{"subscriber", 0, "a:1:{s:10:\"subscriber\";b:1;}"};

std::string sqlValue(const std::optional<std::string> &v)
{
    return v ? sqlQuote(*v) : "NULL";
}

// Copies `table`'s rows with `key` up to `through` from one server to the
// other's table of the same name, which is made anew.
void copyRows(TestServer &from, TestServer &to, const std::string &table, const std::string &create,
              const std::string &key, int through)
{
    to.exec("DROP TABLE IF EXISTS " + table);
    to.exec(create);
    const Rows rows = from.rows("SELECT * FROM " + table + " WHERE " + key + " <= " + std::to_string(through));
    for (const Row &r : rows) {
        std::string values;
        for (const auto &v : r)
            values += (values.empty() ? "" : ",") + sqlValue(v);
        to.exec("INSERT INTO " + table + " VALUES (" + values + ")");
    }
}

std::set<int> siteIds(TestServer &server)
{
    std::set<int> out;
    for (const Row &r : server.rows("SELECT ID FROM wp_8vnal.SBLbUAz9_users"))
        out.insert(std::stoi(r[0].value_or("0")));
    return out;
}

// The ids a log tells as added, in order, repeats kept.
std::vector<int> loggedAdded(const std::string &file)
{
    std::vector<int> out;
    const std::string log = readFile(file).value_or("");
    for (std::size_t at = log.find("] added "); at != std::string::npos; at = log.find("] added ", at + 1))
        out.push_back(std::atoi(log.c_str() + at + 8));
    return out;
}

std::vector<int> loggedInDoubt(const std::string &file)
{
    std::vector<int> out;
    const std::string log = readFile(file).value_or("");
    for (std::size_t at = log.find("] in doubt "); at != std::string::npos; at = log.find("] in doubt ", at + 1))
        out.push_back(std::atoi(log.c_str() + at + 11));
    return out;
}

// Waits for the server to let go of the lock of a session that ended (it
// does so once it has seen the session end, on a thread of its own).
bool lockFree(TestServer &server)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        if (server.scalar("SELECT IS_FREE_LOCK('korvaden:wp_8vnal')") == "1")
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

struct Check {
    std::vector<std::string> &failures;
    std::string when;
    void operator()(bool ok, const std::string &what)
    {
        if (!ok)
            failures.push_back(when + ": " + what);
    }
};

std::string listed(const std::vector<int> &ids)
{
    std::string out;
    for (std::size_t i = 0; i < ids.size() && i < 12; ++i)
        out += (i ? " " : "") + std::to_string(ids[i]);
    return ids.size() > 12 ? out + " ..." : out;
}

// A session of the site's user on `server` whose id is `id`, opened before
// anything is lost: on another server a session of the same user can hold
// the id the program's lost session had.
std::unique_ptr<Connection> sessionWithId(TestServer &server, unsigned long id)
{
    for (int tries = 0; tries < 100000; ++tries) {
        auto c = std::make_unique<Connection>(server.dbkorvaden());
        c->open();
        const unsigned long got = c->api().thread_id(c->handle());
        if (got == id)
            return c;
        if (got > id)
            return nullptr;
    }
    return nullptr;
}

// Brings `server`'s next session id to at least `id`.
void passIds(TestServer &server, unsigned long id)
{
    for (;;) {
        Connection c(server.rootSettings());
        c.open();
        if (c.api().thread_id(c.handle()) >= id)
            return;
    }
}

unsigned long nextId(TestServer &server)
{
    Connection c(server.rootSettings());
    c.open();
    return c.api().thread_id(c.handle());
}

}  // namespace

std::vector<std::string> runFaultCase(const FaultCase &c)
{
    std::vector<std::string> failures;
    const std::vector<Student> students = manyStudents(c.students);
    std::vector<std::string> setup = {
        "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, display_name) VALUES (5, 'admin', 'Site admin')"};
    if (c.withRole)
        setup.push_back(siteUserMetaTable());
    if (c.point.act == Act::RolledBack) {
        setup.push_back(std::string("CREATE PROCEDURE wp_8vnal.") + kRollbackProcedure
                        + "() BEGIN ROLLBACK; SIGNAL SQLSTATE '40001' SET MESSAGE_TEXT = 'Deadlock found when "
                          "trying to get lock; try restarting transaction', MYSQL_ERRNO = 1213; END");
        setup.push_back(std::string("GRANT EXECUTE ON PROCEDURE wp_8vnal.") + kRollbackProcedure
                        + " TO 'wp_fqnbx'@'%'");
    }
    makeTables(students, setup);
    TestServer &site = siteServer();
    TestServer &other = schoolServer();
    const Rows existing = siteTable(site);
    const std::set<int> existingIds = siteIds(site);

    // A link of a millisecond each way, as the lookups ahead meet on a real
    // one, and the fault link in front of it.
    DelayProxy siteDelay(site.port, 1ms);
    DelayProxy otherDelay(other.port, 1ms);
    std::atomic<TestServer *> current{&site};
    std::unique_ptr<FaultLink> link;
    std::function<void()> onFire;
    if (c.point.act == Act::Restart)
        onFire = [&] {
            killHard(site);
            site.restartServer();
        };
    if (c.point.act == Act::Switch)
        onFire = [&] {
            // The other server took over with a copy of the site some
            // chunks behind (what reached it before the switch), and the
            // site's user, as a failover leaves them.
            copyRows(site, other, "wp_8vnal.SBLbUAz9_users", siteUsersTable(), "ID", c.copiedThrough);
            if (c.withRole)
                copyRows(site, other, "wp_8vnal.SBLbUAz9_usermeta", siteUserMetaTable(), "user_id", c.copiedThrough);
            other.exec("ALTER USER 'wp_fqnbx'@'%' IDENTIFIED BY " + sqlQuote(site.wpPassword));
            link->setUpstream(siteDelay.port() == 0 ? 0 : otherDelay.port());
            current = &other;
        };
    link = std::make_unique<FaultLink>(siteDelay.port(), c.point, onFire);
    struct OtherPassword {
        TestServer &other;
        bool changed;
        ~OtherPassword()
        {
            if (changed)
                other.exec("ALTER USER 'wp_fqnbx'@'%' IDENTIFIED BY " + sqlQuote(other.wpPassword));
        }
    } restorePassword{other, c.point.act == Act::Switch};

    ConnectionSettings viaLink = site.dbkorvaden();
    viaLink.port = link->port();
    viaLink.readTimeout = 3;
    TempDir dir;
    const std::string logFile = dir.filePath("korvaden.log");
    Told toldCase, toldNext;

    std::unique_ptr<Program> program;
    std::unique_ptr<Connection> bystander;
    if (c.point.act == Act::Switch) {
        // On the server the site moves to, a session of the site's user
        // that holds the id the program's site session has, idle since
        // before the switch: nothing of the program's to end.
        for (int attempt = 0; attempt < 3 && !bystander; ++attempt) {
            program = std::make_unique<Program>(schoolServer().dbplova(), viaLink);
            bystander = sessionWithId(other, program->siteThread());
            if (!bystander)
                passIds(site, nextId(other) + 50);
        }
        if (!bystander)
            failures.push_back("could not give a session on the other server the program's session id");
    } else {
        program = std::make_unique<Program>(schoolServer().dbplova(), viaLink);
    }
    const auto copyOnce = [&](Program &p, Told &told) {
        p.options.observer = &told;
        p.options.role = c.withRole ? &kSubscriber : nullptr;
        // A role's cases are those of a site with [updates]: the record of
        // what the copy wrote is one more meta row.
        p.options.recordWritten = c.withRole;
        RunLog log(logFile);
        loggedCopy(log, *p.qalumnos, *p.qesta, *p.qinsertar, p.options);
    };

    std::string caseError;
    try {
        copyOnce(*program, toldCase);
    } catch (const std::exception &e) {
        caseError = e.what();
    }
    Check after{failures, "after the case"};
    after(link->fired(), "the fault never fired (the copy ended: " + caseError + ")");
    // A broken link always stops the copy; an error answered in its place
    // may not (the lock's ask is asked again).
    after(c.point.act == Act::RolledBack || !caseError.empty(), "the copy went through the fault");

    const auto checkSite = [&](Check &check, TestServer &server, const std::vector<int> &toldAdded,
                               const std::vector<int> &passedOver, bool complete, bool toldOnSite) {
        const Rows table = siteTable(server);
        const Rows full = expectedTable(students, existing);
        const std::set<int> ids = siteIds(server);
        if (complete) {
            check(sameTable(table, full), "the site is not every active student once: "
                                              + std::string(sameTable(table, full).message()));
        } else {
            // Whatever is there is a student's user as the copy writes it
            // (or the user there before); ids are the table's key.
            for (const Row &r : table)
                check(std::ranges::find(full, r) != full.end(), "a row no copy writes: " + r[0].value_or("NULL"));
        }
        if (c.withRole) {
            // In one statement, one view of the tables: the server may still
            // be finishing what the lost session had sent, a COMMIT among it.
            const Rows counts = server.rows(
                "SELECT (SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users), (SELECT COUNT(DISTINCT user_id) FROM "
                "wp_8vnal.SBLbUAz9_usermeta), (SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta)");
            const std::string users = counts.at(0).at(0).value_or("0");
            const std::string metaUsers = counts.at(0).at(1).value_or("0");
            const std::string metaRows = counts.at(0).at(2).value_or("0");
            const long long copied = std::stoll(users) - std::ssize(existing);
            // Per user the role's three rows, the leavers' marker and the
            // record of what the copy wrote, which holds the user's columns.
            constexpr long long kMetaRowsPerUser = 5;
            check(std::stoll(metaUsers) == copied && std::stoll(metaRows) == kMetaRowsPerUser * copied,
                  std::to_string(copied) + " users copied, meta rows for " + metaUsers + " users, " + metaRows
                      + " meta rows");
            const std::string unlike = server.scalar(
                "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u JOIN wp_8vnal.SBLbUAz9_usermeta w ON w.user_id = "
                "u.ID AND w.meta_key = '_korvaden_wrote' WHERE w.meta_value <> CONCAT('a:3:{s:10:\"user_email\";s:', "
                "LENGTH(u.user_email), ':\"', u.user_email, '\";s:12:\"display_name\";s:', LENGTH(u.display_name), "
                "':\"', u.display_name, '\";s:13:\"user_nicename\";s:', LENGTH(u.user_nicename), ':\"', "
                "u.user_nicename, '\";}')");
            check(unlike == "0", unlike + " records of what the copy wrote unlike their user");
        }
        if (toldOnSite) {
            std::vector<int> missing;
            for (const int id : toldAdded)
                if (!ids.count(id))
                    missing.push_back(id);
            check(missing.empty(), "told or logged as added, not on the site: " + listed(missing));
        }
        std::vector<int> wrong;
        for (const int id : passedOver)
            if (ids.count(id) && id != 5)
                wrong.push_back(id);
        check(wrong.empty(), "on the site but told as passed over: " + listed(wrong));
    };

    // After the case. A failover loses what the old server had not passed
    // on: users told as added there may be missing until the next run.
    {
        std::vector<int> toldAdded = toldCase.addedIds;
        const std::vector<int> logged = loggedAdded(logFile);
        toldAdded.insert(toldAdded.end(), logged.begin(), logged.end());
        checkSite(after, *current, toldAdded, toldCase.passedOverIds, false, c.point.act != Act::Switch);
        // Told in doubt, and logged so: the log is the run's account.
        const std::vector<int> loggedDoubt = loggedInDoubt(logFile);
        after(std::ranges::is_permutation(loggedDoubt, toldCase.inDoubtIds),
              "told in doubt: " + listed(toldCase.inDoubtIds) + "; logged in doubt: " + listed(loggedDoubt));
        if (c.point.act != Act::Silence)
            after(lockFree(*current), "the lock is held");
        if (program->dbkorvaden->isOpen() && !program->dbkorvaden->isLost())
            after(program->dbkorvaden->autocommit(), "the site session is left without autocommit");
    }

    // The run after it.
    Check next{failures, "after the next run"};
    if (c.pressWhileDown) {
        // A session that outlived the fault (an error answered, not a
        // broken link) goes on; only a new one cannot be had.
        const bool mustReopen = !program->dbkorvaden->isOpen() || program->dbkorvaden->isLost();
        link->setDown(true);
        try {
            copyOnce(*program, toldNext);
            next(!mustReopen, "a press went through while the site could not be reached");
        } catch (const DatabaseError &) {
        }
        link->setDown(false);
    }
    if (c.next == FaultCase::Next::NewRun)
        program = std::make_unique<Program>(schoolServer().dbplova(), viaLink);
    const auto started = std::chrono::steady_clock::now();
    try {
        copyOnce(*program, toldNext);
    } catch (const std::exception &e) {
        next(false, std::string("the run failed: ") + e.what());
    }
    const double seconds = secondsSince(started);
    next(seconds < 20.0, "the run took " + std::to_string(seconds) + " s: it waited for the lock's bound");
    {
        std::vector<int> toldAdded = toldCase.addedIds;
        toldAdded.insert(toldAdded.end(), toldNext.addedIds.begin(), toldNext.addedIds.end());
        std::vector<int> passedOver = toldCase.passedOverIds;
        passedOver.insert(passedOver.end(), toldNext.passedOverIds.begin(), toldNext.passedOverIds.end());
        const std::vector<int> logged = loggedAdded(logFile);
        checkSite(next, *current, logged, passedOver, true, true);
        checkSite(next, *current, toldAdded, passedOver, true, true);
        // No student's user made without a word of it: told or logged as
        // added by one of the runs, or named in doubt by the case.
        std::set<int> told(toldAdded.begin(), toldAdded.end());
        told.insert(logged.begin(), logged.end());
        told.insert(toldCase.inDoubtIds.begin(), toldCase.inDoubtIds.end());
        for (const int id : existingIds)
            told.insert(id);
        std::vector<int> untold;
        for (const int id : siteIds(*current))
            if (!told.count(id))
                untold.push_back(id);
        next(untold.empty(), "on the site, never told as added nor named in doubt: " + listed(untold));
        // Logged as added once at most over both runs (a failover excepted,
        // whose lost users are added again on the other server).
        if (c.point.act != Act::Switch) {
            std::map<int, int> times;
            std::vector<int> twice;
            for (const int id : logged)
                if (++times[id] == 2)
                    twice.push_back(id);
            next(twice.empty(), "logged as added twice: " + listed(twice));
        }
        next(lockFree(*current), "the lock is held");
        if (program->dbkorvaden->isOpen() && !program->dbkorvaden->isLost())
            next(program->dbkorvaden->autocommit(), "the site session is left without autocommit");
    }
    if (bystander) {
        bool alive = true;
        try {
            bystander->runStatement("DO 1");
        } catch (const DatabaseError &) {
            alive = false;
        }
        next(alive, "a session of the site's user on the other server was ended");
    }
    return failures;
}

}  // namespace korvaden
