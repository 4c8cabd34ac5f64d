#pragma once

// What the fault tests share: the fault fixture's two servers (the school's
// and the site's), one run of the program on them, tables laid out fresh for
// each test, and a watcher that breaks something while a copy runs.

#include "db/connection.h"
#include "db/error.h"
#include "schema.h"
#include "sync/copy/walk.h"
#include "sync/query/query.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvaden {

// The servers of the `faultdb` fixture (separate processes, so that one can
// fail while the other goes on) and of the `tlsdb` fixture.
TestServer &schoolServer();
TestServer &siteServer();
TestServer &tlsServer();        // certificate for 127.0.0.1 and localhost
TestServer &tlsOtherServer();   // certificate for another host only

// Starts the server again when it is down (a test before may have killed it).
void ensureRunning(TestServer &server);
// SIGKILLs the server at once, from any thread, and returns when its process
// is gone. The next statement of every client meets a lost connection.
void killHard(TestServer &server);

// Fresh tables: `alumnos` holding `students` on the school server, an empty
// users table on the site server, then `siteSetup` run as root on the site.
void makeTables(const std::vector<Student> &students, const std::vector<std::string> &siteSetup = {});
// Students in bulk (multi-row inserts), for the large runs.
void insertStudents(TestServer &school, const std::vector<Student> &students);
// `count` students with ids 1..count, plain names, every `inactiveEvery`-th inactive.
std::vector<Student> manyStudents(int count, int inactiveEvery = 97);

// One run of the program: the two connections, opened as the window opens
// them (school first), and the three query objects.
struct Program {
    Program();   // default settings, pointing at the fault servers
    Program(const ConnectionSettings &school, const ConnectionSettings &site);
    ~Program();

    // A press of the button, with `options`.
    void press();
    // A press that must end in a database error; returns it, or fails the
    // test (by a thrown std::runtime_error) when the press raised nothing.
    DatabaseError pressFails();
    // The id of the student the students query stands on.
    int currentStudent() const;
    // The site session's id on its server, for KILL CONNECTION.
    unsigned long siteThread() const;

    std::unique_ptr<Connection> dbplova, dbkorvaden;
    std::unique_ptr<Query> qalumnos, qesta, qinsertar;
    CopyOptions options;
};

// Every column of every site user, ordered by ID.
Rows siteTable(TestServer &site);
// A site user row as the copy writes it for `s`, with the table's defaults in
// the columns the program leaves alone. For students with plain names only:
// the hostile-data test spells its rows out instead.
Row expectedUser(const Student &s);
// The table a complete copy of `students` must leave on top of `existing`
// (rows as siteTable gives them), keeping only ids below `below` when given.
Rows expectedTable(const std::vector<Student> &students, const Rows &existing, int below = -1);
// Equality of two tables, with a short account of the first differences.
testing::AssertionResult sameTable(const Rows &actual, const Rows &expected);
// CHECKSUM TABLE of every table of `database` (name → checksum), to show
// that nothing else changed.
std::map<std::string, std::string> checksums(TestServer &server, const std::string &database);

// Today's registration value as the site table shows it.
std::string todayMidnight();

// Runs `action` once, on a thread and an administrative connection of its
// own, as soon as the site's users table holds `threshold` rows; the test's
// thread meanwhile runs the copy. The destructor stops the watcher.
class Watcher {
public:
    Watcher(TestServer &site, int threshold, std::function<void(Connection &admin)> action);
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    void stop();
    bool fired() const { return m_fired; }
    int countWhenFired() const { return m_count; }
    // What went wrong on the watcher's thread, if anything.
    std::string failure() const;

private:
    void run(TestServer &site, int threshold, const std::function<void(Connection &)> &action);
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_fired{false};
    std::atomic<int> m_count{0};
    mutable std::mutex m_mutex;
    std::string m_failure;
    std::thread m_thread;
};

// Texts a lost connection gives, by client error number.
bool isLostConnection(const DatabaseError &e);

}  // namespace korvaden
