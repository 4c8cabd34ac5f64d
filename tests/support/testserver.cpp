/*
 * Gives the tests one handle on a running MariaDB server, plus the file, quoting and temporary
 * folder helpers around it. An env file of KEY=value lines fills a TestServer, which hands out
 * connection settings, writes them as a settings file and runs statements over an administrative
 * connection opened on demand. To see what a piece of code sent, a test takes mark(), runs the
 * code, then reads the general log from that byte on; parseHead() splits the log into entries, and
 * the administrative connection's thread id filters out the tests' own statements. Killing and
 * restarting the server is left to an external script.
 */
#include "testserver.h"

#include "db/error.h"
#include "db/filetrust.h"
#include "db/paths.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves it to the program to declare environ; runScript() passes it on so that the script
// sees the tests' own environment.
extern char **environ;
#endif

namespace korvaden {

namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The head of a general-log entry: an optional "YYMMDD HH:MM:SS" stamp, tabs,
// the thread id, a blank, the command and a tab, then the argument. Returns
// false for a line that continues the previous entry's statement.
bool parseHead(std::string_view line, TestServer::LogEntry &entry)
{
    // An entry whose command is not listed here fails to parse, and entriesSince() then appends
    // its line to the entry before it.
    static const char *const kCommands[] = {
        "Connect", "Query", "Quit", "Init DB", "Field List", "Prepare", "Execute", "Close stmt",
        "Change user", "Shutdown", "Statistics", "Processlist", "Kill", "Ping", "Refresh",
        "Set option"};
    std::size_t i = 0;
    // Optional time stamp.
    if (line.size() >= 6 && std::all_of(line.begin(), line.begin() + 6, isDigit)) {
        // Six digits alone prove nothing, since a statement's continuation line can start with a
        // number; blanks and a time must follow.
        i = 6;
        const std::size_t blanks = i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == blanks)
            return false;
        const std::size_t start = i;
        while (i < line.size() && (isDigit(line[i]) || line[i] == ':'))
            ++i;
        // Seven characters is the shortest time, as in 9:05:07, where the hour has one digit and a
        // second blank stands before it.
        if (i - start < 7)
            return false;
    }
    // At least one tab must come before the thread id, with or without a stamp. Without one, a
    // continuation line such as "12 Query" would pass for a new entry.
    const std::size_t tabs = i;
    while (i < line.size() && line[i] == '\t')
        ++i;
    if (i == tabs)
        return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    const std::size_t digits = i;
    while (i < line.size() && isDigit(line[i]))
        ++i;
    // The thread id ends at exactly one blank. For a tab, four blanks, then "12 Query", a tab and
    // "select 1", the entry becomes thread 12, command Query, argument "select 1".
    if (i == digits || i >= line.size() || line[i] != ' ')
        return false;
    const std::int64_t thread = std::stoll(std::string(line.substr(digits, i - digits)));
    ++i;
    for (const char *command : kCommands) {
        const std::string_view c(command);
        if (line.substr(i, c.size()) != c)
            continue;
        // The command has to end at a tab or at the end of the line; in the second case, as with
        // Quit, the argument is empty.
        std::size_t j = i + c.size();
        if (j < line.size() && line[j] == '\t')
            ++j;
        else if (j < line.size())
            continue;   // "Query" must not take "QueryX"
        entry = TestServer::LogEntry{thread, std::string(c), std::string(line.substr(j))};
        return true;
    }
    return false;
}

} // namespace

double secondsSince(std::chrono::steady_clock::time_point start)
{
    // The steady clock does not jump when the system time is set, so a measured duration cannot
    // come out negative.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string environment(const char *name)
{
    // getenv() returns null for an unset variable, and building a std::string from null is
    // undefined. Callers cannot tell unset from set but empty.
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string hostPath(const std::string &path)
{
#if defined(_WIN32)
    // Turns /tmp/a into Z:\tmp\a. A relative or empty path is returned as it is.
    if (!path.empty() && path.front() == '/') {
        std::string out = "Z:" + path;
        for (char &c : out)
            if (c == '/')
                c = '\\';
        return out;
    }
#endif
    return path;
}

std::optional<std::string> readFile(const std::string &path)
{
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty file gives an empty string, not nullopt, which stands for a file that could not be
    // opened.
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool makePrivate(const std::string &path)
{
#if defined(_WIN32)
    // Nothing to do: see the header.
    (void)path;
    return true;
#else
    std::error_code ec;
    // Replacing, not adding, also takes away whatever rights the umask left to the group and
    // others.
    fs::permissions(pathFromUtf8(path), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    return !ec;
#endif
}

bool writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out << content;
    // The flush pushes buffered bytes out before the state is read, so a full disk is noticed
    // here. A failed open also ends up as false, because the stream keeps its error state.
    return static_cast<bool>(out.flush());
}

namespace {

// The base of the Tight folders, checked as the program checks a client
// library's folders.
fs::path tightBase()
{
#if !defined(_WIN32)
    // The build tree first; a clone under a folder open to others (a
    // checkout under /tmp) falls back to the user's own cache folder.
    std::vector<fs::path> candidates;
    if (const std::string named = environment("KORVADEN_TEST_TIGHT_DIR"); !named.empty())
        candidates.push_back(pathFromUtf8(named));
    if (const std::string home = environment("HOME"); !home.empty())
        candidates.push_back(pathFromUtf8(home) / ".cache" / "korvaden-test-libraries");
    if (candidates.empty())
        throw std::runtime_error("KORVADEN_TEST_TIGHT_DIR is not set");
    // Holds the complaint about the latest candidate, so the exception names the reason the last
    // folder was refused.
    std::string problem;
    for (const fs::path &base : candidates) {
        std::error_code ec;
        fs::create_directories(base, ec);
        // Errors of this call and the one before are not looked at: libraryMessage() judges the
        // resulting folder, and an empty message means it is accepted. The folder named by the
        // variable itself is set to mode 700.
        fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace, ec);
        problem = filetrust::libraryMessage("(test)", pathToUtf8(base));
        if (problem.empty())
            return base;
    }
    throw std::runtime_error("no folder for the tests' client libraries: " + problem);
#else
    const fs::path base = fs::temp_directory_path();
    if (const std::string problem = filetrust::libraryMessage("(test)", pathToUtf8(base)); !problem.empty())
        throw std::runtime_error("no folder for the tests' client libraries: " + problem);
    return base;
#endif
}

} // namespace

TempDir::TempDir(Kind kind)
{
    // Shared by all objects of the process and atomic, so two folders made at once on different
    // threads still get different numbers.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const fs::path base = kind == Shared ? fs::temp_directory_path() : tightBase();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / ("korvaden-test-" + std::to_string(random()) + "-" + std::to_string(++counter));
        std::error_code ec;
        // create_directory() returns false without an error when the folder already exists, so a
        // name taken by another process leads to a new attempt and no folder is ever shared. After
        // 100 failures the constructor throws, and no destructor runs.
        if (fs::create_directory(candidate, ec)) {
            m_path = pathToUtf8(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir()
{
    // Errors go into ec because an exception leaving a destructor would end the program. The loop
    // body runs before the iterator steps into a folder, so a closed folder is opened in time for
    // its content to be visited.
    std::error_code ec;
    // A test may have left a file read-only or a folder closed to its owner.
    for (const auto &entry : fs::recursive_directory_iterator(pathFromUtf8(m_path), ec))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(pathFromUtf8(m_path), ec);
}

std::string TempDir::filePath(const std::string &name) const
{
    return pathToUtf8(pathFromUtf8(m_path) / pathFromUtf8(name));
}

// The text a"b\c becomes "a\"b\\c", outer quotes included.
std::string iniQuote(const std::string &value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// Doubling the backslash fits the server's default mode; under NO_BACKSLASH_ESCAPES both would be
// kept. The text it's becomes 'it''s', and a zero byte is written as a backslash and the digit 0.
std::string sqlQuote(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "''";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out + '\'';
}

TestServer &TestServer::instance()
{
    // The object is released from its unique_ptr and never destroyed, so its connection is not
    // closed during static destruction. If the lambda throws, the variable stays uninitialised and
    // the next call tries again.
    static TestServer *server = [] {
        const std::string env = environment("KORVADEN_TESTDB");
        if (env.empty())
            throw std::runtime_error("no test server: KORVADEN_TESTDB does not name a readable file "
                                     "(run the tests with ctest, which starts the server)");
        return fromEnvFile(env).release();
    }();
    return *server;
}

std::unique_ptr<TestServer> TestServer::fromEnvFile(const std::string &env)
{
    const std::optional<std::string> content = env.empty() ? std::nullopt : readFile(hostPath(env));
    if (!content)
        throw std::runtime_error("no test server: " + env + " is not a readable file "
                                 "(run the tests with ctest, which starts the server)");
    std::unique_ptr<TestServer> s(new TestServer);
    // Kept as given, without hostPath(), because runScript() hands it to the script on the Linux
    // side.
    s->envFile = env;
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so a value such as a password may contain more of them.
        // Lines without a key are skipped, and so are unknown keys.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "KVDB_HOST") s->host = value;
        else if (key == "KVDB_PORT") s->port = static_cast<std::uint16_t>(std::stoul(value));
        else if (key == "KVDB_SOCKET") s->socket = value;
        else if (key == "KVDB_DIR") s->dir = value;
        else if (key == "KVDB_GENERAL_LOG") s->generalLog = value;
        else if (key == "KVDB_ERROR_LOG") s->errorLog = value;
        else if (key == "KVDB_LIBRARY") s->library = value;
        else if (key == "KVDB_ROOT_USER") s->rootUser = value;
        else if (key == "KVDB_ROOT_PASSWORD") s->rootPassword = value;
        else if (key == "KVDB_PLOVA_PASSWORD") s->plovaPassword = value;
        else if (key == "KVDB_WP_PASSWORD") s->wpPassword = value;
    }
    // A Windows test program loads the Windows build of the client library.
    if (const std::string library = environment("KORVADEN_TEST_LIBRARY"); !library.empty())
        s->library = library;
    return s;
}

ConnectionSettings TestServer::dbplova() const
{
    ConnectionSettings s = ConnectionSettings::defaults("dbplova");
    s.hostName = host;
    s.port = port;
    s.password = plovaPassword;
    s.libraryLocation = library;
    return s;
}

ConnectionSettings TestServer::dbkorvaden() const
{
    // Unlike dbplova(), this sets the table prefix too, so code under test uses the same table
    // names that sitePrefixed() puts into the tests' statements.
    ConnectionSettings s = ConnectionSettings::defaults("dbkorvaden");
    s.hostName = host;
    s.port = port;
    s.password = wpPassword;
    s.libraryLocation = library;
    s.tablePrefix = testTablePrefix();
    return s;
}

ConnectionSettings TestServer::rootSettings(const std::string &database) const
{
    // The dbplova defaults are just a starting point; name, user, password, database and code page
    // are all replaced. With the default argument the database is empty, so resetDatabases() can
    // drop both databases without being connected to either.
    ConnectionSettings s = ConnectionSettings::defaults("dbplova");
    s.name = "testroot";
    s.hostName = host;
    s.port = port;
    s.user = rootUser;
    s.password = rootPassword;
    s.database = database;
    s.clientCodepage = "utf8mb4";
    s.libraryLocation = library;
    return s;
}

Connection &TestServer::root()
{
    // isOpen() alone does not show that the server has gone away in the meantime, so a small query
    // tries the connection first. An Error drops it, and the code below opens a new one.
    if (m_root && m_root->isOpen()) {
        try {
            m_root->runQuery("select 1");
            return *m_root;
        } catch (const Error &) {
            m_root.reset();
        }
    }
    m_root = std::make_unique<Connection>(rootSettings());
    m_root->open();
    // Renewed at each opening, because entriesSince() recognises the administrative entries by
    // this id.
    m_rootThread = m_root->api().thread_id(m_root->handle());
    return *m_root;
}

std::string testTablePrefix()
{
    const std::string set = environment("KORVADEN_TEST_TABLE_PREFIX");
    return set.empty() ? std::string("SBLbUAz9_") : set;
}

std::string sitePrefixed(std::string sql)
{
    static const std::string tests = "SBLbUAz9_";
    const std::string prefix = testTablePrefix();
    if (prefix == tests)
        return sql;
    // The search goes on behind the inserted prefix. If the run's prefix itself contained the
    // tests' one, searching from the same place would replace it again without end.
    for (std::size_t at = sql.find(tests); at != std::string::npos; at = sql.find(tests, at + prefix.size()))
        sql.replace(at, tests.size(), prefix);
    return sql;
}

// The length is passed along with the text, so a zero byte does not cut the statement short. A
// result left unread would make the client library refuse the next command on this connection as
// out of sync.
void TestServer::exec(const std::string &statement)
{
    const std::string sql = sitePrefixed(statement);
    Connection &c = root();
    if (c.api().real_query(c.handle(), sql.data(), static_cast<unsigned long>(sql.size())) != 0)
        c.check();
    // Drain a result the statement may have produced.
    if (MYSQL_RES *res = c.api().store_result(c.handle()))
        c.api().free_result(res);
}

void TestServer::execAll(const std::vector<std::string> &statements)
{
    for (const std::string &s : statements)
        exec(s);
}

Rows TestServer::rows(const std::string &sql)
{
    Result r = root().runQuery(sitePrefixed(sql));
    Rows out;
    while (r.fetch()) {
        Row row;
        // A null pointer marks SQL NULL and becomes nullopt, while an empty text stays an empty
        // string. Taking the length from the result keeps zero bytes within a value.
        for (unsigned i = 0; i < r.fieldCount(); ++i)
            row.push_back(r.value(i) ? Cell(std::string(r.value(i), r.length(i))) : std::nullopt);
        out.push_back(std::move(row));
    }
    return out;
}

std::string TestServer::scalar(const std::string &sql)
{
    const Rows r = rows(sql);
    return r.empty() || r.front().empty() || !r.front().front() ? std::string() : *r.front().front();
}

void TestServer::resetDatabases()
{
    // IF EXISTS lets this work on a new server too. The drops come first because a plain CREATE
    // DATABASE fails when the name is taken.
    execAll({"DROP DATABASE IF EXISTS tallavent", "DROP DATABASE IF EXISTS wp_8vnal",
             "CREATE DATABASE tallavent CHARACTER SET utf8mb4",
             "CREATE DATABASE wp_8vnal CHARACTER SET utf8mb4"});
}

std::int64_t TestServer::mark() const
{
    std::error_code ec;
    const auto size = fs::file_size(pathFromUtf8(hostPath(generalLog)), ec);
    // A log that does not exist yet counts as position 0, so a later read takes it from its start.
    return ec ? 0 : static_cast<std::int64_t>(size);
}

std::string TestServer::rawLogSince(std::int64_t mark) const
{
    std::ifstream in(pathFromUtf8(hostPath(generalLog)), std::ios::binary);
    if (!in)
        return {};
    // The mark is a byte offset, which matches the file's content because the file is opened in
    // binary mode.
    in.seekg(mark);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<TestServer::LogEntry> TestServer::entriesSince(std::int64_t mark, bool includeRoot) const
{
    // A statement with line breaks continues on the following lines.
    std::vector<LogEntry> out;
    const std::string text = rawLogSince(mark);
    // Until the first head is found, lines are dropped: they belong to a statement that began
    // before the mark, and there is no entry to append them to.
    bool inEntry = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        LogEntry entry;
        if (parseHead(line, entry)) {
            out.push_back(std::move(entry));
            inEntry = true;
        } else if (inEntry) {
            out.back().argument += '\n';
            out.back().argument += line;
        }
        // On the last line end is the text's size, so start moves past it and the loop ends. A
        // final line break therefore adds no empty line to the last argument.
        start = end + 1;
    }
    // The id is 0 until root() has been opened, and then nothing is filtered.
    if (!includeRoot && m_rootThread) {
        std::erase_if(out, [this](const LogEntry &e) {
            return e.thread == static_cast<std::int64_t>(m_rootThread);
        });
    }
    return out;
}

std::vector<std::string> TestServer::queriesSince(std::int64_t mark) const
{
    std::vector<std::string> out;
    // Prepared statements are logged as Prepare and Execute, so they do not show up here; use
    // entriesSince() for them.
    for (const LogEntry &e : entriesSince(mark))
        if (e.command == "Query")
            out.push_back(e.argument);
    return out;
}

std::string TestServer::writeSettingsFile(const std::string &folder, const Overrides &dbplovaOverrides,
                                          const Overrides &dbkorvadenOverrides) const
{
    const std::string path = pathToUtf8(pathFromUtf8(folder) / "korvaden.ini");
    std::string text;
    const auto section = [&](const std::string &name, const std::string &password,
                             const Overrides &overrides) {
        Overrides keys{{"HostName", host},
                       {"Port", std::to_string(port)},
                       {"Password", password},
                       {"LibraryLocation", library}};
        if (name == "dbkorvaden" && testTablePrefix() != "SBLbUAz9_")
            keys["TablePrefix"] = testTablePrefix();
        // Overrides go in last and so win over the defaults. A nullopt stays in the map as a key
        // without a value, and the writing loop skips it: Port set to nullopt gives a section with
        // no Port line.
        for (const auto &[key, value] : overrides)
            keys[key] = value;
        text += "[" + name + "]\n";
        for (const auto &[key, value] : keys)
            if (value)
                text += key + " = " + iniQuote(*value) + "\n";
        text += "\n";
    };
    section("dbplova", plovaPassword, dbplovaOverrides);
    section("dbkorvaden", wpPassword, dbkorvadenOverrides);
    if (!writeFile(path, text))
        throw std::runtime_error("cannot write the settings file");
    if (!makePrivate(path))
        throw std::runtime_error("cannot make the settings file private");
    return path;
}

void TestServer::runScript(const std::string &command)
{
#if defined(_WIN32)
    throw std::runtime_error("testdb " + command + ": the test server is only run from Linux");
#else
    const std::string script = environment("KORVADEN_SOURCE_DIR") + "/scripts/testdb";
    std::vector<std::string> args{script, command, envFile};
    // These pointers lead into the strings of args, so args must stay unchanged until
    // posix_spawn() has returned. The list has to end with a null pointer.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("testdb " + command + " could not be started");
    int status = 0;
    // Waits until the script has finished, so the server's new state holds when the caller goes
    // on. Death by a signal counts as failure, like a non-zero exit code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("testdb " + command + " failed");
#endif
}

void TestServer::killServer()
{
    // The old session cannot outlive the server, so it is given up first and root() opens a new
    // one when next asked. The thread id stays, so entriesSince() can still leave out that
    // session's entries.
    m_root.reset();
    runScript("kill");
}

void TestServer::restartServer()
{
    m_root.reset();
    runScript("restart");
}

// The old value is read before the new one is set. It is built from m_name, which is declared
// ahead of m_previous and so already filled, while the parameter name has been moved from.
GlobalSetting::GlobalSetting(TestServer &server, std::string name, const std::string &value)
    : m_server(server), m_name(std::move(name)), m_previous(server.scalar("SELECT @@GLOBAL." + m_name))
{
    // The value is pasted in as SQL text, so a caller passing a string has to quote it.
    m_server.exec("SET GLOBAL " + m_name + " = " + value);
}

GlobalSetting::~GlobalSetting()
{
    // Destructors are noexcept by default, so an exception getting out would end the whole test
    // program; a failure is reported on stderr instead. The server object must outlive this one.
    try {
        m_server.exec("SET GLOBAL " + m_name + " = " + m_previous);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cannot set %s back to %s: %s\n", m_name.c_str(), m_previous.c_str(), e.what());
    }
}

// Uses a session of its own because the lock belongs to the session and ends with it, which is how
// release() frees it by closing the connection. An idle timeout would lose the lock in the same
// way.
CopyLockHolder::CopyLockHolder(TestServer &server) : m_connection(server.rootSettings())
{
    m_connection.open();
    // Its own idle limit: a test may shorten the server's.
    m_connection.runStatement("SET SESSION wait_timeout = 600");
    // A timeout of 0 makes GET_LOCK answer at once: 1 when the lock was taken, 0 when another
    // session has it, NULL on an error. held() is true for 1 alone, so a test should check it
    // first.
    Result got = m_connection.runQuery("SELECT GET_LOCK('korvaden:wp_8vnal', 0)");
    m_held = got.fetch() && got.value(0) && std::string(got.value(0)) == "1";
}

}  // namespace korvaden
