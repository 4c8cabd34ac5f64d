#pragma once

#include "db/connection.h"
#include "db/settings.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

// A value of a result as the tests read it: nullopt for NULL.
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

// The site's table prefix of this test run: $KORVADEN_TEST_TABLE_PREFIX, or
// the program's default SBLbUAz9_ when unset. The same tests run once per
// prefix (see korvaden_prefix_cases in tests/CMakeLists.txt).
std::string testTablePrefix();
// `sql` with every "SBLbUAz9_" (the tests' way of writing "the site's
// prefix") replaced by the run's prefix.
std::string sitePrefixed(std::string sql);

// The throwaway MariaDB server of the test run (started by the `testdb`
// CTest fixture), as tests see it: its address, its users, an administrative
// connection, and its general query log, which shows exactly what reached
// the server.
class TestServer {
public:
    // The server named by $KORVADEN_TESTDB. Fails the calling test (via a
    // thrown std::runtime_error) when the fixture did not run.
    static TestServer &instance();
    // A server described by another env file of `scripts/testdb start`, such
    // as one a test directory's own fixture started. Throws like instance().
    static std::unique_ptr<TestServer> fromEnvFile(const std::string &envFile);

    std::string host;
    std::uint16_t port = 0;
    std::string socket;
    std::string dir;
    std::string generalLog;
    std::string errorLog;
    std::string library;        // full path of the client library
    std::string rootUser;
    std::string rootPassword;
    std::string plovaPassword;
    std::string wpPassword;
    std::string envFile;

    // Settings for the program's two connections, pointing at this server;
    // the site's with the run's table prefix.
    ConnectionSettings dbplova() const;
    ConnectionSettings dbkorvaden() const;
    // Administrative settings (all rights, utf8mb4).
    ConnectionSettings rootSettings(const std::string &database = {}) const;

    // The administrative connection, opened on first use and reopened when
    // it was lost (e.g. after the server was restarted). The statements
    // below name the site's tables as sitePrefixed() rewrites them.
    Connection &root();
    void exec(const std::string &sql);                 // one statement as root
    void execAll(const std::vector<std::string> &statements);
    Rows rows(const std::string &sql);
    // The first value of the first row; "" when there is none or it is NULL.
    std::string scalar(const std::string &sql);

    // Resets the two program databases: drops and recreates `tallavent` and
    // `wp_8vnal` empty (the users keep their rights).
    void resetDatabases();

    // General log. mark() is a position; entriesSince() the entries after it,
    // leaving out those of the administrative connection.
    struct LogEntry {
        std::int64_t thread = 0;
        std::string command;    // "Connect", "Query", "Quit", "Init DB", ...
        std::string argument;   // the statement text for "Query"
    };
    std::int64_t mark() const;
    std::vector<LogEntry> entriesSince(std::int64_t mark, bool includeRoot = false) const;
    // Just the statements ("Query" entries) since the mark.
    std::vector<std::string> queriesSince(std::int64_t mark) const;
    std::string rawLogSince(std::int64_t mark) const;

    // Writes a private (see makePrivate) settings file korvaden.ini into `dir` with
    // both connections pointing at this server. An override replaces a key's
    // value (written quoted) or adds the key; nullopt leaves the key out.
    // TablePrefix is written only when the run's prefix is not the default.
    // Returns the file's path.
    using Overrides = std::map<std::string, std::optional<std::string>>;
    std::string writeSettingsFile(const std::string &dir, const Overrides &dbplova = {},
                                  const Overrides &dbkorvaden = {}) const;

    // Stops the server with SIGKILL / starts it again on the same data.
    // Unix only: the fault tests that use them do not run under Windows.
    void killServer();
    void restartServer();

private:
    TestServer() = default;
    void runScript(const std::string &command);
    std::unique_ptr<Connection> m_root;
    unsigned long m_rootThread = 0;
};

// A server-wide variable (SET GLOBAL) changed for one test and set back
// when the object goes. Only sessions opened meanwhile take it.
class GlobalSetting {
public:
    GlobalSetting(TestServer &server, std::string name, const std::string &value);
    ~GlobalSetting();
    GlobalSetting(const GlobalSetting &) = delete;
    GlobalSetting &operator=(const GlobalSetting &) = delete;

private:
    TestServer &m_server;
    std::string m_name;
    std::string m_previous;
};

// A session of the test's own that holds the lock every copy into the site
// database wp_8vnal takes, as another copy would, until released or
// destroyed. The name is spelled out here: a copy that took another one
// would not wait for it.
class CopyLockHolder {
public:
    explicit CopyLockHolder(TestServer &server);
    bool held() const { return m_held; }
    void release() { m_connection.close(); }

private:
    Connection m_connection;
    bool m_held = false;
};

// Quotes a text as an SQL string literal for statements the tests write.
std::string sqlQuote(const std::string &text);

// Quotes a text as a settings file's quoted value: "...", with \ before
// every " and \.
std::string iniQuote(const std::string &value);

// The value of an environment variable, "" when unset.
std::string environment(const char *name);

// Seconds from `start` until now.
double secondsSince(std::chrono::steady_clock::time_point start);

// A path of the Linux side (the test server's files) as this test program
// opens it: unchanged, except on Windows (under Wine), where the Unix root
// is the drive Z:.
std::string hostPath(const std::string &path);

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string &path);
// Writes a whole file, replacing it; false when it cannot be written.
bool writeFile(const std::string &path, const std::string &content);
// Makes a file readable and writable by the current user alone (mode 600);
// false on failure. On Windows a file in the tests' temporary folder is
// private already: it inherits the access list of the user's own profile
// folder, and under Wine, which builds a file's access list from its mode,
// the Windows programs run with umask 077 (scripts/wineprefix, wine-run).
bool makePrivate(const std::string &path);

// A fresh temporary folder, removed with everything in it when the object
// goes. A Tight one (the default) is made where no other user can change it
// or any folder up its path, so that a client library or a settings file
// put there is not refused for its folder: on Linux under the build tree
// (KORVADEN_TEST_TIGHT_DIR), as /tmp is open to everyone; on Windows the
// usual one, in the user's profile. A Shared one is in the system's
// temporary folder, as it is (/tmp on Linux).
class TempDir {
public:
    enum Kind { Tight, Shared };
    explicit TempDir(Kind kind = Tight);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string filePath(const std::string &name) const;

private:
    std::string m_path;
};

}  // namespace korvaden
