// The real korvaden executable in its modes without a window (--copy,
// --preview, --edit-settings), with no display at all, against the test
// server: exit codes, what it prints, what reaches the servers, the run log.
#include "delayproxy.h"
#include "sync/run/record.h"
#include "schema.h"
#include "testserver.h"
#include "testsmtp.h"
#include "db/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvaden;

extern char **environ;

namespace {

namespace fs = std::filesystem;

std::string environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

struct Outcome {
    int code = -1;       // 128 + the signal's number when one ended it
    int signal = 0;      // the signal that ended it, 0 for none
    std::string out;
    std::string err;
};

// The master side of a new pseudo-terminal, or -1.
int openTerminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        ::close(master);
        return -1;
    }
    return master;
}

// A run of the program under way.
struct Running {
    pid_t pid = -1;
    int terminal = -1;   // the pseudo-terminal's master side, or -1
    std::string outFile, errFile;
};

// Starts the program with `arguments`, standard output and error in files,
// without DISPLAY or WAYLAND_DISPLAY, with `env` set on top. With
// `errOnTerminal`, standard input and error are a pseudo-terminal instead,
// as for someone at a terminal.
Running startProgram(const TempDir &dir, const std::vector<std::string> &arguments,
                     const std::map<std::string, std::string> &env, bool errOnTerminal = false)
{
    Running running;
    running.terminal = errOnTerminal ? openTerminal() : -1;
    if (errOnTerminal && running.terminal < 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return running;
    }
    const int terminal = running.terminal;
    const std::string terminalName = terminal >= 0 ? ptsname(terminal) : "";
    static int counter = 0;
    const std::string tag = std::to_string(++counter);
    running.outFile = dir.filePath("out" + tag);
    running.errFile = dir.filePath("err" + tag);
    const std::string &outFile = running.outFile, &errFile = running.errFile;
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && !env.count(name))
            environment.push_back(entry);
    }
    for (const auto &[name, value] : env)
        environment.push_back(name + "=" + value);
    std::vector<std::string> argv{environmentValue("KORVADEN_EXE")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    const pid_t child = fork();
    if (child == 0) {
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (terminal >= 0)
            setsid();   // the terminal becomes the child's own
        const int err = terminal >= 0 ? ::open(terminalName.c_str(), O_RDWR)
                                      : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = terminal >= 0 ? dup(err) : ::open("/dev/null", O_RDONLY);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        std::vector<char *> a, e;
        for (auto &s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (auto &s : environment)
            e.push_back(s.data());
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(126);
    }
    running.pid = child;
    return running;
}

// Waits for a run to end (120 s at most) and collects what it left.
Outcome finishProgram(Running &running)
{
    Outcome outcome;
    const int terminal = running.terminal;
    if (running.pid < 0)
        return outcome;
    std::string terminalText;
    // Reads what the terminal holds, waiting up to `ms` for it; the number
    // of bytes read, 0 when there were none or the child's side is closed.
    const auto drain = [&](int ms) -> ssize_t {
        pollfd p{terminal, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return 0;
        char buffer[4096];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n > 0)
            terminalText.append(buffer, static_cast<std::size_t>(n));
        return std::max<ssize_t>(n, 0);
    };
    const pid_t child = running.pid;
    running.pid = -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the program did not end within 120 s";
            if (terminal >= 0)
                ::close(terminal);
            return outcome;
        }
        if (terminal < 0 || drain(10) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (terminal >= 0) {
        while (drain(0) > 0) {
        }
        ::close(terminal);
    }
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.out = readFile(running.outFile).value_or("");
    outcome.err = terminal >= 0 ? terminalText : readFile(running.errFile).value_or("");
    return outcome;
}

// Runs the program to its end (see startProgram).
Outcome runProgram(const TempDir &dir, const std::vector<std::string> &arguments,
                   const std::map<std::string, std::string> &env, bool errOnTerminal = false)
{
    Running running = startProgram(dir, arguments, env, errOnTerminal);
    return finishProgram(running);
}

const std::regex kSummary(
    R"((\d+) added, (\d+) already on the site, (\d+) left out, \d+\.\d seconds\n)");

// The tables, a settings file and a state folder of one test.
struct Rig {
    TestServer &server = TestServer::instance();
    TempDir dir;
    std::string settings;
    std::string state = dir.filePath("state");

    explicit Rig(const std::vector<Student> &students, const TestServer::Overrides &dbplova = {},
                 const TestServer::Overrides &dbkorvaden = {})
    {
        server.resetDatabases();
        server.exec(alumnosTable());
        server.exec(siteUsersTable());
        // Many rows to a statement: a few thousand students take a moment.
        for (std::size_t i = 0; i < students.size(); i += 500) {
            std::string values;
            for (std::size_t j = i; j < std::min(students.size(), i + 500); ++j)
                values += (j > i ? "," : "") + studentValues(students[j]);
            server.exec("INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, "
                        "correo_alumno, activo) VALUES " + values);
        }
        settings = server.writeSettingsFile(dir.path(), dbplova, dbkorvaden);
    }
    Outcome run(std::vector<std::string> arguments, std::map<std::string, std::string> env = {},
                bool errOnTerminal = false)
    {
        Running running = start(std::move(arguments), std::move(env), errOnTerminal);
        return finishProgram(running);
    }
    Running start(std::vector<std::string> arguments, std::map<std::string, std::string> env = {},
                  bool errOnTerminal = false)
    {
        arguments.insert(arguments.end(), {"--settings", settings});
        env.emplace("XDG_STATE_HOME", state);
        return startProgram(dir, arguments, env, errOnTerminal);
    }
    std::string logFile() const { return state + "/korvaden/korvaden.log"; }
    // The site's user meta and options tables with WordPress's roles, and
    // `role` under [copy] in the settings file.
    void withRole(const std::string &role)
    {
        server.execAll({siteUserMetaTable(), siteOptionsTable(),
                        insertRolesOption(serializeRoles(wordpressRoles()))});
        ASSERT_TRUE(writeFile(settings, readFile(settings).value_or("") + "[copy]\nRole = " + role + "\n"));
    }
    std::vector<std::string> siteIds()
    {
        std::vector<std::string> out;
        for (const Row &r : server.rows("SELECT ID FROM wp_8vnal.SBLbUAz9_users ORDER BY ID"))
            out.push_back(r[0].value_or("NULL"));
        return out;
    }
    std::vector<std::string> inserts(std::int64_t mark)
    {
        std::vector<std::string> out;
        for (const std::string &q : server.queriesSince(mark))
            if (q.find("insert") != std::string::npos || q.find("INSERT") != std::string::npos)
                out.push_back(q);
        return out;
    }
    // The site users the inserts since `mark` wrote: rows of multi-row
    // inserts counted one by one.
    std::size_t insertedUsers(std::int64_t mark)
    {
        std::size_t rows = 0;
        for (const std::string &q : server.queriesSince(mark))
            if (q.starts_with("insert into SBLbUAz9_users"))
                for (std::size_t at = q.find(" values ("); at != std::string::npos; at = q.find("),(", at + 1))
                    ++rows;
        return rows;
    }
};

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

// The lines of a run log but the record that ends each run (told by
// RunLog.EndsEveryRunWithItsRecord): what the other lines say.
std::vector<std::string> logLines(const std::string &text)
{
    std::vector<std::string> out;
    for (std::string &l : lines(text))
        if (l.find("] run record: ") == std::string::npos)
            out.push_back(std::move(l));
    return out;
}

// A preview's lines after its first, which says how each connection is
// protected: the rig's test servers offer no encryption.
std::vector<std::string> previewLines(const std::string &out)
{
    std::vector<std::string> all = lines(out);
    EXPECT_FALSE(all.empty()) << out;
    if (all.empty())
        return all;
    EXPECT_EQ(all.front(), "school connection not encrypted; site connection not encrypted");
    all.erase(all.begin());
    return all;
}

// How text beside the boxes names the site's connection of the test server.
std::string siteConnection(const TestServer &server)
{
    return "the site's connection [dbkorvaden] to " + server.host + ":" + std::to_string(server.port);
}

void expectSummary(const Outcome &o, int added, int present, int skipped)
{
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.out, m, kSummary)) << o.out;
    EXPECT_EQ(std::stoi(m[1]), added) << o.out;
    EXPECT_EQ(std::stoi(m[2]), present) << o.out;
    EXPECT_EQ(std::stoi(m[3]), skipped) << o.out;
}

// A student with an e-mail of its own (a shared one is named by the run).
Student student(int id, const std::string &nombre, const std::string &nombreCompleto = "N")
{
    return Student{id, nombre, "Apellidos", nombreCompleto, "s" + std::to_string(id) + "@example.org", 1};
}

}  // namespace

TEST(CopyMode, CompletesWith0AndASecondRunSendsNoInsert)
{
    Rig rig({student(1, "Ana"), student(2, "Luis"), student(3, "Eva")});
    rig.server.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (2, 'someone')");

    const std::int64_t mark = rig.server.mark();
    const Outcome first = rig.run({"--copy"});
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.err, "");
    expectSummary(first, 2, 1, 0);
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(rig.insertedUsers(mark), 2u);

    const std::int64_t again = rig.server.mark();
    const Outcome second = rig.run({"--copy"});
    EXPECT_EQ(second.code, 0);
    expectSummary(second, 0, 3, 0);
    EXPECT_TRUE(rig.inserts(again).empty());
    // Both connections were closed again.
    int quits = 0;
    for (const TestServer::LogEntry &e : rig.server.entriesSince(again))
        quits += e.command == "Quit";
    EXPECT_EQ(quits, 2);
    // The copy's lock is the run's only extra: one statement to take it and
    // one to release it, and the look at idle sessions sends nothing.
    int locks = 0, releases = 0, pings = 0;
    for (const TestServer::LogEntry &e : rig.server.entriesSince(again)) {
        locks += e.argument.starts_with("SELECT GET_LOCK('korvaden:wp_8vnal',");
        releases += e.argument == "SELECT RELEASE_LOCK('korvaden:wp_8vnal')";
        pings += e.command == "Ping";
    }
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(pings, 0);
}

TEST(CopyMode, CouldNotStartEndsWith1AndTheStartupBoxMessage)
{
    Rig rig({student(1, "Ana")}, {}, {{"Password", "wrong"}});
    const Outcome refused = rig.run({"--copy"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(std::regex_match(
        refused.err, std::regex("SQL Error: Access denied for user 'wp_fqnbx'@'[^']+' \\(using "
                                "password: YES\\)\\. \\(the site's connection \\[dbkorvaden\\] to [0-9.]+:\\d+\\)\n")))
        << refused.err;
    EXPECT_TRUE(rig.siteIds().empty());
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[1].ends_with("] could not start; " + refused.err.substr(0, refused.err.size() - 1)))
        << logged[1];

    const std::string missing = rig.dir.filePath("nowhere/korvaden.ini");
    const Outcome noFile = runProgram(rig.dir, {"--copy", "--settings", missing},
                                      {{"XDG_STATE_HOME", rig.state}});
    EXPECT_EQ(noFile.code, 1);
    EXPECT_EQ(noFile.err, "Settings file \"" + missing
                              + "\": the file does not exist (korvaden.ini.example shows what it "
                                "must hold; korvaden --edit-settings makes it and opens it).\n");

    const Outcome badLine = runProgram(rig.dir, {"--copy", "--bogus"}, {});
    EXPECT_EQ(badLine.code, 1);
    EXPECT_EQ(badLine.err, "Unknown option 'bogus'.\n");
}

TEST(CopyMode, StudentsLeftOutEndWith3AfterTheOthersAreCopied)
{
    Rig rig({student(0, "Cero"), student(-5, "Neg"), student(4, "Ana")});
    const Outcome o = rig.run({"--copy"});
    EXPECT_EQ(o.code, 3);
    expectSummary(o, 1, 0, 2);
    EXPECT_EQ(o.err, "2 students were not copied: an id below 1 cannot be a site user's id (ids: "
                     "-5, 0). Give them ids of 1 or more in the school database; the next run of "
                     "the program copies them.\n");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"4"}));
}

// A copy someone watches on a terminal, long enough to wonder about (its
// few round trips over a 400 ms link take two seconds at the least): a
// progress line on standard error,
// rewritten in place and cleared at the end; the summary still alone on
// standard output.
TEST(CopyMode, OnATerminalALongCopyShowsAProgressLineAndClearsIt)
{
    constexpr int count = 1500;
    std::vector<Student> students;
    for (int id = 1; id <= count; ++id)
        students.push_back(student(id, "S" + std::to_string(id)));
    TestServer &server = TestServer::instance();
    DelayProxy link(server.port, std::chrono::milliseconds(200));
    ASSERT_NE(link.port(), 0);
    Rig rig(students, {}, {{"Port", std::to_string(link.port())}});

    const Outcome o = rig.run({"--copy"}, {}, true);
    EXPECT_EQ(o.code, 0) << o.err;
    expectSummary(o, count, 0, 0);
    EXPECT_EQ(link.connections(), 1);

    // "\r<line>" at least once, each a count of the students so far; the
    // last write blanks the widest line and returns to the start.
    const std::regex line(R"(\r(\d+) students looked at, (\d+) added)");
    int shown = 0, lastSeen = 0;
    for (auto m = std::sregex_iterator(o.err.begin(), o.err.end(), line);
         m != std::sregex_iterator(); ++m, ++shown) {
        const int seen = std::stoi((*m)[1]), added = std::stoi((*m)[2]);
        EXPECT_EQ(seen, added);
        EXPECT_GE(seen, lastSeen);
        EXPECT_LE(seen, count);
        lastSeen = seen;
    }
    EXPECT_GE(shown, 1) << o.err;
    EXPECT_GT(lastSeen, 0) << o.err;
    const std::size_t clear = o.err.rfind('\r', o.err.size() - 2);
    ASSERT_NE(clear, std::string::npos) << o.err;
    const std::string tail = o.err.substr(clear);
    EXPECT_EQ(tail, "\r" + std::string(tail.size() - 2, ' ') + "\r") << o.err;
    EXPECT_GE(tail.size() - 2, std::string(" students looked at,  added").size() + 2);
    EXPECT_EQ(o.err.find('\n'), std::string::npos) << o.err;
}

// The preview foretells the refused insert (a site whose user_nicename is
// shorter than WordPress's), sends no insert itself, and agrees with the
// copy that follows: same students copied, stop at the same student, and
// after the fix the copy resumes there.
TEST(PreviewMode, ForetellsWhereACopyStopsAndSendsNoInsert)
{
    Rig rig({student(1, "Ana", "Ana Short"), student(2, "Luis", "Luis Has A Long Name"),
             student(3, "Eva", "Eva"), student(5, "Present")});
    rig.server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(12) NOT NULL "
                    "DEFAULT ''");
    rig.server.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (5, 'someone')");

    const std::int64_t mark = rig.server.mark();
    const Outcome preview = rig.run({"--preview"});
    EXPECT_TRUE(rig.inserts(mark).empty());
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"5"}));
    EXPECT_EQ(preview.code, 2) << preview.out << preview.err;
    EXPECT_EQ(preview.err, "");
    const std::vector<std::string> said = previewLines(preview.out);
    ASSERT_EQ(said.size(), 3u) << preview.out;
    EXPECT_EQ(said[0], "would add 1 1Ana (Apellidos Ana)");
    EXPECT_EQ(said[1], "would stop at 2 2Luis: user_nicename is 20 characters long, its site "
                       "column takes at most 12 (SQL Error: Data too long for column "
                       "'user_nicename' at row 1)");
    EXPECT_TRUE(std::regex_match(said[2], std::regex(
        R"(preview: 1 to add, 1 already on the site, 0 left out, \d+\.\d seconds; a copy would )"
        R"(stop at 2 \(1 more to add behind it\) and end with 2)")))
        << said[2];

    // The log ends with the same two lines, after the connections' line.
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_TRUE(logged[2].ends_with("] " + said[1])) << logged[2];
    EXPECT_TRUE(logged[3].ends_with("] " + said[2])) << logged[3];

    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 2);
    expectSummary(copy, 1, 0, 0);
    EXPECT_EQ(copy.err, "SQL Error: Data too long for column 'user_nicename' at row 1. (" + siteConnection(rig.server) + ")\n");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "5"}));
    EXPECT_TRUE(std::regex_match(
        logLines(readFile(rig.logFile()).value_or("")).back(),
        std::regex(R"(.* \[\d+\] stopped 1 added, 0 already on the site, 0 left out, \d+\.\d seconds; )"
                   R"(SQL Error: Data too long for column 'user_nicename' at row 1 \(the site's connection )"
                   R"(\[dbkorvaden\] to [0-9.]+:\d+\))")));

    rig.server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(50) NOT NULL "
                    "DEFAULT ''");
    const Outcome fixedPreview = rig.run({"--preview"});
    EXPECT_EQ(fixedPreview.code, 0) << fixedPreview.out;
    EXPECT_EQ(previewLines(fixedPreview.out).size(), 3u) << fixedPreview.out;   // 2, 3, the summary
    const Outcome resumed = rig.run({"--copy"});
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    expectSummary(resumed, 2, 2, 0);
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2", "3", "5"}));
}

// A character the site cannot take: one beyond U+FFFF, which reaches the
// program over a utf8mb4 school connection, on a utf8 site connection; and
// on an older site whose user_login is latin1, where "€" and "ë" fit and "Ō"
// does not. The preview names it; the copy then stops there.
TEST(PreviewMode, ForetellsACharacterTheSiteCannotTake)
{
    struct Case {
        const char *name;
        std::vector<Student> students;
        std::string siteCodepage;
        std::string alterSite;   // "" for none
        std::vector<std::string> said;   // the preview's first two lines
        std::string copyError;          // part of the copy's message
        std::vector<std::string> copied;
    };
    const Case cases[] = {
        {"utf8 connection",
         {student(1, "Ana"), student(2, "Emoji\xF0\x9F\x98\x80")},
         "utf8",
         "",
         {"would add 1 1Ana (Apellidos Ana)",
          "would stop at 2 2Emoji\xF0\x9F\x98\x80: user_login holds U+1F600, which a utf8 "
          "connection cannot carry (set ClientCodepage = utf8mb4)"},
         "SQL Error: Incorrect string value: '\\xF0\\x9F\\x98\\x80' for column",
         {"1"}},
        {"latin1 column",
         {student(3, "Zoë€"), student(4, "Ōta"), student(5, "Eva")},
         "utf8mb4",
         "ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_login varchar(60) CHARACTER SET latin1 "
         "NOT NULL DEFAULT ''",
         {"would add 3 3Zoë€ (Apellidos Zoë€)",
          "would stop at 4 4Ōta: user_login holds U+014C, which the site's latin1 column cannot "
          "store"},
         "SQL Error: Incorrect string value: '\\xC5\\x8Cta' for column",
         {"3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.students, {{"ClientCodepage", "utf8mb4"}}, {{"ClientCodepage", c.siteCodepage}});
        if (!c.alterSite.empty())
            rig.server.exec(c.alterSite);
        const Outcome preview = rig.run({"--preview"});
        EXPECT_EQ(preview.code, 2);
        const std::vector<std::string> said = previewLines(preview.out);
        ASSERT_EQ(said.size(), 3u) << preview.out;
        EXPECT_EQ(said[0], c.said[0]);
        EXPECT_EQ(said[1], c.said[1]);

        const Outcome copy = rig.run({"--copy"});
        EXPECT_EQ(copy.code, 2);
        EXPECT_NE(copy.err.find(c.copyError), std::string::npos) << copy.err;
        EXPECT_NE(copy.err.find("user_login"), std::string::npos) << copy.err;
        EXPECT_EQ(rig.siteIds(), c.copied);
    }
}

// A control or direction character in a name (a line break, an escape
// that would clear the terminal, a right-to-left override, a C1 next line)
// is shown as \u{XXXX} on the console, as in the log: each line stays one
// line and shows what the name holds. The site gets the name as it is.
TEST(PreviewMode, ShowsAControlCharacterInANameAsInTheLog)
{
    Rig rig({student(1, "An\na\x1b[2J\xe2\x80\xae" "x\xc2\x85")});
    const std::string shown = "An\\u{000A}a\\u{001B}[2J\\u{202E}x\\u{0085}";
    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 0) << preview.out << preview.err;
    const std::vector<std::string> said = previewLines(preview.out);
    ASSERT_EQ(said.size(), 2u) << preview.out;
    EXPECT_EQ(said[0], "would add 1 1" + shown + " (Apellidos " + shown + ")");

    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 0) << copy.err;
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    ASSERT_GE(logged.size(), 2u);
    EXPECT_TRUE(logged[logged.size() - 2].ends_with("] added 1 1" + shown)) << logged[logged.size() - 2];
    EXPECT_EQ(rig.server.rows("SELECT display_name FROM wp_8vnal.SBLbUAz9_users WHERE ID = 1"),
              (Rows{{"Apellidos An\na\x1b[2J\xe2\x80\xae" "x\xc2\x85"}}));
}

TEST(PreviewMode, EndsWith3WhenStudentsWouldBeLeftOut)
{
    Rig rig({student(0, "Cero"), student(7, "Ana")});
    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 3);
    const std::vector<std::string> said = previewLines(preview.out);
    ASSERT_EQ(said.size(), 2u) << preview.out;
    EXPECT_EQ(said[0], "would add 7 7Ana (Apellidos Ana)");
    EXPECT_NE(said[1].find("a copy would end with 3: 1 student was not copied"), std::string::npos)
        << said[1];
    EXPECT_TRUE(rig.siteIds().empty());
}

// --keep-going: the preview lists every student the site would refuse for
// its own data, the copy passes over each of them (a name too long: 1406, a
// character a latin1 column cannot hold: 1366), copies every other one,
// names both and ends with 2; the log has a line for each.
TEST(KeepGoing, PassesOverEveryStudentTheSiteRefusesNamesThemAndEndsWith2)
{
    Rig rig({student(1, "Ana"), student(2, "Luis", "Luis Has A Long Name"), student(3, "Eva"),
             student(4, "\xC5\x8Cta"), student(5, "Pablo")});
    rig.server.execAll({"ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(12) NOT NULL "
                        "DEFAULT ''",
                        "ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_login varchar(60) CHARACTER SET "
                        "latin1 NOT NULL DEFAULT ''"});

    const Outcome preview = rig.run({"--preview", "--keep-going"});
    EXPECT_EQ(preview.code, 2) << preview.out << preview.err;
    const std::vector<std::string> said = previewLines(preview.out);
    ASSERT_EQ(said.size(), 6u) << preview.out;
    EXPECT_EQ(said[0], "would add 1 1Ana (Apellidos Ana)");
    EXPECT_TRUE(said[1].starts_with("would pass over 2 2Luis: user_nicename is 20 characters long"))
        << said[1];
    EXPECT_EQ(said[2], "would add 3 3Eva (Apellidos Eva)");
    EXPECT_TRUE(said[3].starts_with("would pass over 4 4\xC5\x8Cta: user_login holds U+014C")) << said[3];
    EXPECT_EQ(said[4], "would add 5 5Pablo (Apellidos Pablo)");
    EXPECT_TRUE(std::regex_match(said[5], std::regex(
        R"(preview: 3 to add, 0 already on the site, 0 left out, \d+\.\d seconds; a copy would )"
        R"(pass over 2 students \(2, 4\) and end with 2)")))
        << said[5];
    EXPECT_TRUE(rig.siteIds().empty());

    const Outcome copy = rig.run({"--copy", "--keep-going"});
    EXPECT_EQ(copy.code, 2);
    expectSummary(copy, 3, 0, 0);
    EXPECT_EQ(copy.err,
              "2 students were passed over, the site refused their data: 2 (user_nicename): Data too "
              "long for column 'user_nicename' at row 1; 4 (user_login): Incorrect string value: "
              "'\\xC5\\x8Cta' for column `wp_8vnal`.`SBLbUAz9_users`.`user_login` at row 1. Correct "
              "them in the school database; the next run of the program copies them.\n");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "3", "5"}));
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    std::vector<std::string> passed;
    for (const std::string &line : logged)
        if (line.find("] passed over ") != std::string::npos)
            passed.push_back(line.substr(line.find("] passed over ") + 2));
    ASSERT_EQ(passed.size(), 2u) << readFile(rig.logFile()).value_or("");
    EXPECT_EQ(passed[0], "passed over 2 2Luis; Data too long for column 'user_nicename' at row 1");
    EXPECT_TRUE(passed[1].starts_with("passed over 4 4\xC5\x8Cta; Incorrect string value: ")) << passed[1];
    EXPECT_TRUE(std::regex_match(logged.back(), std::regex(
        R"(.* \[\d+\] end 3 added, 0 already on the site, 0 left out, \d+\.\d seconds; 2 students were passed over, .*)")))
        << logged.back();

    // Without the option the copy stops at the first of them, as ever.
    const Outcome plain = rig.run({"--copy"});
    EXPECT_EQ(plain.code, 2);
    EXPECT_EQ(plain.err, "SQL Error: Data too long for column 'user_nicename' at row 1. (" + siteConnection(rig.server) + ")\n");
}

// A lost connection is no student's data: under --keep-going the copy
// still stops at once with it, and the next run completes.
TEST(KeepGoing, ALostConnectionStillStopsTheCopyAtOnce)
{
    // Enough that the copy is still going when its connection is killed.
    constexpr int count = 20000;
    std::vector<Student> students;
    for (int id = 1; id <= count; ++id)
        students.push_back(student(id, "N" + std::to_string(id)));
    Rig rig({});
    std::string sql = "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                      "activo) VALUES ";
    for (std::size_t i = 0; i < students.size(); ++i)
        sql += (i ? "," : "") + studentValues(students[i]);
    rig.server.exec(sql);
    DelayProxy link(rig.server.port, std::chrono::milliseconds(2));
    rig.settings = rig.server.writeSettingsFile(rig.dir.path(), {}, {{"Port", std::to_string(link.port())}});

    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    // Killed while the server runs one of its inserts, whatever the size
    // of its transactions.
    std::thread killer([&] {
        Connection admin(rig.server.rootSettings());
        admin.open();
        while (!done) {
            Result who = admin.runQuery("SELECT id FROM information_schema.processlist WHERE user = 'wp_fqnbx' "
                                        "AND info LIKE 'insert into%'");
            if (who.fetch()) {
                admin.runStatement("KILL CONNECTION " + std::string(who.value(0), who.length(0)));
                killed = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const Outcome copy = rig.run({"--copy", "--keep-going"});
    done = true;
    killer.join();
    ASSERT_TRUE(killed) << "the copy was over before its connection could be killed";
    EXPECT_EQ(copy.code, 2);
    EXPECT_EQ(copy.err.find("passed over"), std::string::npos) << copy.err;
    EXPECT_TRUE(copy.err.starts_with("SQL Error: ")) << copy.err;
    EXPECT_LT(rig.siteIds().size(), std::size_t(count));

    const Outcome rest = rig.run({"--copy", "--keep-going"});
    EXPECT_EQ(rest.code, 0) << rest.err;
    EXPECT_EQ(rig.siteIds().size(), std::size_t(count));
}

TEST(RunLog, TellsEachRunWithItsStudentsAndNoSecrets)
{
    Rig rig({student(1, "Ana"), student(2, "Luis")});
    EXPECT_EQ(rig.run({"--copy"}).code, 0);
    EXPECT_EQ(rig.run({"--preview"}).code, 0);
    const std::string log = readFile(rig.logFile()).value_or("");
    const std::vector<std::string> all = lines(log);
    ASSERT_EQ(all.size(), 10u) << log;
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] )";
    const std::string library = std::regex_replace(fs::canonical(rig.server.library).string(),
                                                   std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    const std::string settings = std::regex_replace(rig.settings, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                    R"(\$&)");
    const std::string expected[] = {
        stamp + "start korvaden 1\\.0\\.0\\.0 --copy, settings " + settings,
        stamp + "client library " + library
            + R"(, school server \S+ \[not encrypted\], site server \S+ \[not encrypted\]; no role, in transactions)",
        stamp + "added 1 1Ana",
        stamp + "added 2 2Luis",
        stamp + R"(end 2 added, 0 already on the site, 0 left out, \d+\.\d seconds)",
        stamp + R"(run record: start=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d mode=copy exit=0 end=complete added=2 present=0 )"
                R"(left-out=0 passed-over=0 roles-removed=0 roles-given-back=0 seconds=\d+\.\d pid=\d+)",
        stamp + "start korvaden 1\\.0\\.0\\.0 --preview, settings " + settings,
        stamp + "client library .*",
        stamp + R"(preview: 0 to add, 2 already on the site, 0 left out, \d+\.\d seconds; a copy would end with 0)",
        stamp + R"(run record: start=\S+ mode=preview exit=0 end=complete added=0 present=2 left-out=0 passed-over=0 )"
                R"(roles-removed=0 roles-given-back=0 seconds=\d+\.\d pid=\d+)",
    };
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_TRUE(std::regex_match(all[i], std::regex(expected[i]))) << all[i];
    struct stat st {};
    ASSERT_EQ(stat(rig.logFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log.find("@example.org"), std::string::npos);
    EXPECT_EQ(log.find(rig.server.wpPassword), std::string::npos);
    EXPECT_EQ(log.find(rig.server.plovaPassword), std::string::npos);
}

// Every run ends its log with its record, whatever its end, with the exit
// code the process gave and the process's own id; the last runs read back
// newest first.
TEST(RunLog, EndsEveryRunWithItsRecord)
{
    Rig rig({student(0, "Cero"), student(1, "Ana"), student(2, "Luis")});
    const struct {
        std::vector<std::string> arguments;
        const char *mode;
        const char *end;
        std::size_t added, present, leftOut;
    } runs[] = {
        {{"--preview"}, "preview", "complete", 2, 0, 1},
        {{"--copy"}, "copy", "complete", 2, 0, 1},
        {{"--copy", "--accounts", "nowhere/accounts.csv"}, "copy", "could-not-start", 0, 0, 0},
        {{"--copy"}, "copy", "complete", 0, 2, 1},
    };
    std::vector<int> codes;
    for (const auto &r : runs) {
        codes.push_back(rig.run(r.arguments).code);
        const std::vector<std::string> all = lines(readFile(rig.logFile()).value_or(""));
        ASSERT_FALSE(all.empty());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(all.back(), m, std::regex(R"(\S+ \S+ \[(\d+)\] run record: .*)")))
            << all.back();
        const std::optional<RunRecord> record = parseRecord(all.back());
        ASSERT_TRUE(record) << all.back();
        EXPECT_EQ(record->exitCode, codes.back()) << all.back();
        EXPECT_EQ(record->pid, std::stol(m[1])) << all.back();
    }
    EXPECT_EQ(codes, (std::vector<int>{3, 3, 1, 3}));

    const LastRuns last = lastRuns(rig.logFile(), 10);
    EXPECT_EQ(last.failure, "");
    ASSERT_EQ(last.runs.size(), std::size(runs));
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        const RunRecord &got = last.runs[std::size(runs) - 1 - i];
        SCOPED_TRACE(i);
        EXPECT_EQ(got.mode, runs[i].mode);
        EXPECT_EQ(got.exitCode, codes[i]);
        EXPECT_EQ(got.end, runs[i].end);
        EXPECT_EQ(got.added, runs[i].added);
        EXPECT_EQ(got.present, runs[i].present);
        EXPECT_EQ(got.leftOut, runs[i].leftOut);
        EXPECT_TRUE(std::regex_match(got.start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << got.start;
    }
}

TEST(RunLog, AFullLogIsMovedAsideAndAnotherPlaceCanBeChosen)
{
    Rig rig({student(1, "Ana")});
    const std::string chosen = rig.dir.filePath("logs/mine.log");
    fs::create_directories(rig.dir.filePath("logs"));
    const std::string full(4u * 1024 * 1024, 'x');
    ASSERT_TRUE(writeFile(chosen, full));
    EXPECT_EQ(rig.run({"--copy", "--log", chosen}).code, 0);
    EXPECT_EQ(readFile(chosen + ".1").value_or("").size(), full.size());
    const std::string log = readFile(chosen).value_or("");
    EXPECT_NE(log.find("added 1 1Ana"), std::string::npos) << log;
    EXPECT_LT(log.size(), 2000u);
    EXPECT_FALSE(fs::exists(rig.logFile()));
}

TEST(RunLog, OneThatCannotBeWrittenIsToldOnceAndTheCopyGoesOn)
{
    Rig rig({student(1, "Ana"), student(2, "Luis")});
    // A file where the log's folder should be.
    ASSERT_TRUE(writeFile(rig.dir.filePath("blocked"), "not a folder"));
    const std::string log = rig.dir.filePath("blocked/korvaden.log");
    const Outcome o = rig.run({"--copy", "--log", log});
    EXPECT_EQ(o.code, 0);
    expectSummary(o, 2, 0, 0);
    EXPECT_TRUE(std::regex_match(
        o.err, std::regex("The run log \"" + log
                          + "\" cannot be written \\([^)]+\\); the run goes on without it\\.\n")))
        << o.err;
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2"}));
}

// The file is made private from the example and opened: on a terminal in
// $EDITOR as the shell reads it (a quoted path with a blank, an argument),
// without one (the desktop's action) with xdg-open. The file's own name,
// however odd, reaches the editor as one argument and runs nothing.
TEST(EditSettingsMode, MakesAPrivateFileFromTheExampleAndOpensIt)
{
    TempDir dir;
    const std::string config = dir.filePath("con fig $(touch ran)");
    const std::string opened = dir.filePath("opened");
    fs::create_directories(dir.filePath("my editors"));
    fs::create_directories(dir.filePath("bin"));
    const auto tool = [&](const std::string &path, const std::string &name) {
        ASSERT_TRUE(writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '" + name + ": %s\\n' \"$a\"; "
                                    "done >> '" + opened + "'\n"));
        fs::permissions(path, fs::perms::owner_all);
    };
    tool(dir.filePath("my editors/editor.sh"), "editor");
    tool(dir.filePath("bin/xdg-open"), "xdg-open");
    const std::map<std::string, std::string> env{
        {"XDG_CONFIG_HOME", config},
        {"EDITOR", "'" + dir.filePath("my editors/editor.sh") + "' --wait"},
        {"VISUAL", ""},
        {"PATH", dir.filePath("bin") + ":" + environmentValue("PATH")}};

    const Outcome made = runProgram(dir, {"--edit-settings"}, env);
    const std::string file = config + "/korvaden/korvaden.ini";
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out, "Made \"" + file + "\" from the example: fill in the host names and "
                        "passwords.\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string example =
        readFile(environmentValue("KORVADEN_SOURCE_DIR") + "/korvaden.ini.example").value_or("?");
    EXPECT_EQ(readFile(file), example);
    EXPECT_EQ(readFile(opened), "xdg-open: " + file + "\n");

    // An existing file is opened as it is; on a terminal, in the editor.
    ASSERT_TRUE(writeFile(file, "[dbplova]\n"));
    const Outcome again = runProgram(dir, {"--edit-settings"}, env, true);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(readFile(file), "[dbplova]\n");
    EXPECT_EQ(readFile(opened), "xdg-open: " + file + "\neditor: --wait\neditor: " + file + "\n");
    EXPECT_FALSE(fs::exists(dir.filePath("ran")));
    EXPECT_FALSE(fs::exists("ran"));
}

TEST(HelpText, ListsTheModes)
{
    TempDir dir;
    const Outcome help = runProgram(dir, {"--help"}, {});
    EXPECT_EQ(help.code, 0);
    for (const char *option : {"--copy", "--preview", "--edit-settings", "--check", "--setup", "--log <file>",
                               "--keep-going"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// --check prints its findings section by section and ends with 0 only when
// a copy could run; it writes nothing, and a file that does not load is
// the start's message with 1.
TEST(CheckMode, PrintsTheReportAndEndsWith0OnlyWhenACopyCouldRun)
{
    Rig rig({{1, "Ana", "López", "Ana López", "ana@example.org", 1}});
    const Outcome ready = rig.run({"--check"});
    EXPECT_EQ(ready.code, 0) << ready.out << ready.err;
    EXPECT_EQ(ready.err, "");
    const std::vector<std::string> out = lines(ready.out);
    ASSERT_GE(out.size(), 3u) << ready.out;
    EXPECT_EQ(out.front(), "School database (dbplova)");
    EXPECT_NE(std::find(out.begin(), out.end(), "Site database (dbkorvaden)"), out.end()) << ready.out;
    EXPECT_NE(std::find(out.begin(), out.end(), "  1 active student"), out.end()) << ready.out;
    EXPECT_EQ(out.back(), "Ready: both connections work, the school's table can be read, and the site's user has "
                          "every right the settings need.");
    EXPECT_TRUE(rig.siteIds().empty());
    EXPECT_FALSE(fs::exists(rig.logFile()));

    rig.server.exec("ALTER TABLE tallavent.alumnos DROP COLUMN nombre");
    const Outcome notReady = rig.run({"--check"});
    EXPECT_EQ(notReady.code, 1);
    EXPECT_NE(notReady.out.find("\n! 1 column the copy cannot read:\n    qalumnos: Field 'nombre' not found\n"),
              std::string::npos)
        << notReady.out;
    EXPECT_TRUE(notReady.out.ends_with("\nNot ready: 1 problem (marked !).\n")) << notReady.out;

    ASSERT_TRUE(writeFile(rig.settings, "[dbplova]\nPort = x\n"));
    const Outcome broken = rig.run({"--check"});
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err, "Settings file \"" + rig.settings
                              + "\", line 2, section [dbplova], key Port: \"x\" is not a port number from 1 to "
                                "65535.\n");
}

// A role the site cannot give ends --copy and --preview before anything is
// looked up: exit code 1, the start-up box's message on standard error,
// the log's "could not start" line. The students are read meanwhile (the
// site is looked at while their query runs); nothing is looked up on the
// site or written.
TEST(SiteRole, ARoleTheSiteCannotGiveEndsTheStartWith1)
{
    struct Case {
        const char *name;
        std::string role;
        std::vector<std::string> statements;
        std::string message;
    };
    const Case cases[] = {
        {"a role the site does not have", "alumno", {},
         "The site has no role \"alumno\" (Role under [copy] in the settings file); its roles are "
         "administrator, editor, author, contributor, subscriber."},
        {"no roles stored", "subscriber", {"DELETE FROM wp_8vnal.SBLbUAz9_options"},
         "The site keeps no roles in its options table (no option SBLbUAz9_user_roles in "
         "SBLbUAz9_options): it defines its roles in its configuration file, or has none stored, "
         "so the program cannot check the role \"subscriber\" (Role under [copy] in the settings "
         "file)."},
        {"a MyISAM user meta table", "subscriber",
         {"ALTER TABLE wp_8vnal.SBLbUAz9_usermeta ENGINE=MyISAM"},
         "The site's table SBLbUAz9_usermeta is in the engine MyISAM, which has no transactions; "
         "with a role (Role under [copy] in the settings file) a student's user row and meta rows "
         "are written in one transaction, so SBLbUAz9_users and SBLbUAz9_usermeta must both be in "
         "an engine with transactions, such as InnoDB."},
    };
    for (const Case &c : cases) {
        for (const char *mode : {"--copy", "--preview"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            Rig rig({student(1, "Ana")});
            rig.withRole(c.role);
            rig.server.execAll(c.statements);
            const std::int64_t mark = rig.server.mark();
            const Outcome o = rig.run({mode});
            EXPECT_EQ(o.code, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, c.message + "\n");
            EXPECT_TRUE(rig.siteIds().empty());
            // The students are read while the site is looked at; nothing
            // is looked up on the site, nothing written.
            for (const std::string &q : rig.server.queriesSince(mark)) {
                EXPECT_EQ(q.find("force index (primary)"), std::string::npos) << q;
                EXPECT_FALSE(q.starts_with("insert")) << q;
            }
            const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
            ASSERT_EQ(logged.size(), 2u);
            EXPECT_TRUE(logged[1].ends_with("] could not start; " + c.message)) << logged[1];
        }
    }
}

// A table prefix that is not the site's (its users table is not in the
// site's database) ends --copy and --preview at start with 1, as a prefix
// WordPress would not take does: the message on standard error and in the
// log's "could not start" line, no write mode logged, nothing looked up or
// written (the students are read while the site is looked at).
TEST(SiteTables, AWrongOrForbiddenTablePrefixEndsTheStartWith1)
{
    struct Case {
        const char *name;
        std::string prefix;
        std::string messageEnd;   // the message, or its end after the settings file's place
    };
    const Case cases[] = {
        {"another site's prefix", "wp_",
         "The site's database wp_8vnal has no table wp_users that its user can see; the table prefix "
         "(TablePrefix under [dbkorvaden] in the settings file, now wp_) must be the site's own, the "
         "$table_prefix in the site's wp-config.php."},
        {"a multisite sub-site's prefix", "SBLbUAz9_2_",
         "The site's database wp_8vnal has no table SBLbUAz9_2_users that its user can see; the table "
         "prefix (TablePrefix under [dbkorvaden] in the settings file, now SBLbUAz9_2_) must be the "
         "site's own, the $table_prefix in the site's wp-config.php."},
        {"a forbidden character", "wp_;drop",
         ", section [dbkorvaden], key TablePrefix: \"wp_;drop\" is not a table prefix: WordPress takes "
         "only ASCII letters, digits and underscores (write the site's $table_prefix from its "
         "wp-config.php, such as wp_)."},
    };
    for (const Case &c : cases) {
        if (sitePrefixed(c.prefix) != c.prefix)
            continue;   // the test run's site has that prefix
        for (const char *mode : {"--copy", "--preview"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            Rig rig({student(1, "Ana")}, {}, {{"TablePrefix", c.prefix}});
            const std::int64_t mark = rig.server.mark();
            const Outcome o = rig.run({mode});
            EXPECT_EQ(o.code, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(o.err.ends_with(c.messageEnd + "\n")) << o.err;
            EXPECT_TRUE(o.err.starts_with(c.messageEnd.starts_with(",") ? "Settings file \"" + rig.settings + "\", line "
                                                                        : c.messageEnd))
                << o.err;
            EXPECT_TRUE(rig.siteIds().empty());
            for (const std::string &q : rig.server.queriesSince(mark)) {
                EXPECT_EQ(q.find("force index (primary)"), std::string::npos) << q;
                EXPECT_FALSE(q.starts_with("insert")) << q;
            }
            const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
            ASSERT_EQ(logged.size(), 2u);
            EXPECT_TRUE(logged[1].ends_with(c.messageEnd)) << logged[1];
            EXPECT_NE(logged[1].find("] could not start; "), std::string::npos) << logged[1];
        }
    }
}

// With a role the preview says which one the added students get, and the
// log's line after the start names it with the way the copy writes; the
// copy then goes through.
TEST(SiteRole, PreviewAndLogNameTheRole)
{
    Rig rig({student(1, "Ana"), student(2, "Luis")});
    rig.withRole("contributor");
    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    const std::vector<std::string> said = previewLines(preview.out);
    ASSERT_EQ(said.size(), 4u) << preview.out;
    EXPECT_EQ(said[0], "added students would get the role contributor (user level 1)");
    EXPECT_EQ(said[1], "would add 1 1Ana (Apellidos Ana)");

    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 0) << copy.err;
    expectSummary(copy, 2, 0, 0);
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2"}));

    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    std::vector<std::string> modes;
    for (const std::string &l : logged)
        if (l.find("] client library ") != std::string::npos)
            modes.push_back(l.substr(l.rfind("; ") + 2));
    EXPECT_EQ(modes, (std::vector<std::string>{"role contributor, in transactions",
                                               "role contributor, in transactions"}));
}

// Without a role, a users table without transactions is copied as it
// always was, one insert at a time, and the log says so; nothing reads
// the options table, and the user meta table only for meta rows left at
// a student's id.
TEST(SiteRole, WithoutARoleAMyIsamSiteIsCopiedOneInsertAtATime)
{
    Rig rig({student(1, "Ana"), student(2, "Luis")});
    rig.server.execAll({siteUserMetaTable(), siteOptionsTable(),
                        "ALTER TABLE wp_8vnal.SBLbUAz9_users ENGINE=MyISAM"});
    const std::int64_t mark = rig.server.mark();
    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 0);
    EXPECT_EQ(previewLines(preview.out).size(), 3u) << preview.out;   // no role line
    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 0) << copy.err;
    expectSummary(copy, 2, 0, 0);
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2"}));
    for (const std::string &q : rig.server.queriesSince(mark)) {
        // The catalogue names the meta table to learn its engine, the start
        // whether it can be read; the students to add are asked about their
        // ids' meta rows.
        if (q.starts_with("select t.TABLE_NAME, t.ENGINE, e.TRANSACTIONS, @@max_allowed_packet from "
                          "information_schema.TABLES")
            || q == "select 1 from SBLbUAz9_usermeta limit 0"
            || q.starts_with("select user_id,count(*),max(case when meta_key='SBLbUAz9_capabilities'"))
            continue;
        EXPECT_EQ(q.find("SBLbUAz9_options"), std::string::npos) << q;
        EXPECT_EQ(q.find("usermeta"), std::string::npos) << q;
    }
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    ASSERT_GE(logged.size(), 2u);
    EXPECT_TRUE(logged[1].ends_with("; no role, one insert at a time")) << logged[1];
}

// ---------------------------------------------------------------------------
// A copy nobody watches: sessions the servers close while idle, two copies
// into one site at once, a copy asked to stop.

namespace {

std::vector<Student> manyStudents(int count)
{
    std::vector<Student> out;
    for (int id = 1; id <= count; ++id)
        out.push_back(student(id, "S" + std::to_string(id)));
    return out;
}

std::vector<std::string> idsUpTo(int count)
{
    std::vector<std::string> out;
    for (int id = 1; id <= count; ++id)
        out.push_back(std::to_string(id));
    return out;
}

// Waits up to 20 s for `done`; false when it never came.
template <typename F>
bool waitFor(F done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] )";

}  // namespace

// The students are read before the site's lock is asked for: the school's
// session, closed by its server (wait_timeout 1 s) while the copy waits for
// another copy's lock, is not needed again, and the session that holds the
// lock never sits idle through the students query. The copy completes with
// 0 and no message.
TEST(Unattended, TheStudentsAreReadBeforeTheLockSoASchoolSessionClosedWhileWaitingDoesNotMatter)
{
    Rig rig({student(1, "Ana"), student(2, "Luis")});
    GlobalSetting idle(rig.server, "wait_timeout", "1");
    CopyLockHolder other(rig.server);
    ASSERT_TRUE(other.held());

    const std::int64_t mark = rig.server.mark();
    Running copy = rig.start({"--copy"});
    // Long enough for the server to close the school's idle session.
    ASSERT_TRUE(waitFor([&] {
        return readFile(rig.logFile()).value_or("").find("waiting for another copy into this site to end")
               != std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    other.release();
    const Outcome o = finishProgram(copy);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    expectSummary(o, 2, 0, 0);
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2"}));
    // The school's user logged in once, and its students query came before
    // the first ask for the lock.
    int schoolLogins = 0;
    int studentsAt = -1;
    int firstLockAt = -1;
    int at = 0;
    for (const TestServer::LogEntry &e : rig.server.entriesSince(mark)) {
        schoolLogins += e.command == "Connect" && e.argument.find("plova") != std::string::npos;
        if (studentsAt < 0 && e.argument.starts_with("select * from alumnos"))
            studentsAt = at;
        if (firstLockAt < 0 && e.argument.starts_with("SELECT GET_LOCK("))
            firstLockAt = at;
        ++at;
    }
    EXPECT_EQ(schoolLogins, 1) << rig.server.rawLogSince(mark);
    EXPECT_GE(studentsAt, 0);
    EXPECT_LT(studentsAt, firstLockAt) << rig.server.rawLogSince(mark);
}

// Two copies of a few thousand students started together into one site:
// one waits for the other's lock and then finds every student present. Both
// end with 0; the shared log stays whole, each student added once.
TEST(Unattended, TwoCopiesAtOnceEndWith0AndAddEachStudentOnce)
{
    constexpr int count = 3000;
    Rig rig(manyStudents(count));
    Running first = rig.start({"--copy"});
    Running second = rig.start({"--copy"});
    const Outcome a = finishProgram(first);
    const Outcome b = finishProgram(second);
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(a.err + b.err, "");
    EXPECT_EQ(rig.siteIds(), idsUpTo(count));
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a.out, ma, kSummary)) << a.out;
    ASSERT_TRUE(std::regex_match(b.out, mb, kSummary)) << b.out;
    EXPECT_EQ(std::stoi(ma[1]) + std::stoi(mb[1]), count) << a.out << b.out;
    EXPECT_EQ(std::stoi(ma[2]) + std::stoi(mb[2]), count) << a.out << b.out;

    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    std::map<std::string, int> added;
    std::set<std::string> processes;
    int ends = 0;
    const std::regex line(kStamp + "(.*)");
    for (const std::string &l : logged) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        processes.insert(m[1]);
        const std::string text = m[2];
        if (text.starts_with("added "))
            ++added[text.substr(6, text.find(' ', 6) - 6)];
        ends += text.starts_with("end ");
    }
    EXPECT_EQ(processes.size(), 2u);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(added.size(), std::size_t(count));
    EXPECT_TRUE(std::ranges::all_of(added, [](const auto &entry) { return entry.second == 1; }));
}

// Another copy holds the lock past the bound (shortened for the test): the
// copy ends with 4 and says so, having written nothing; a preview meanwhile
// takes no lock and runs at once.
TEST(Unattended, PastTheBoundNothingIsWrittenAndTheCopyEndsWith4)
{
    Rig rig({student(1, "Ana"), student(2, "Luis")});
    CopyLockHolder other(rig.server);
    ASSERT_TRUE(other.held());

    const std::int64_t mark = rig.server.mark();
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = rig.run({"--copy"}, {{"KORVADEN_TEST_LOCK_BOUND", "2"}});
    EXPECT_EQ(o.code, 4);
    EXPECT_GE(secondsSince(started), 2.0);
    expectSummary(o, 0, 0, 0);
    EXPECT_EQ(o.err, "Another copy into this site (database wp_8vnal) is still running; nothing was "
                     "copied after waiting 2 seconds for it to end.\n");
    EXPECT_TRUE(rig.siteIds().empty());
    EXPECT_TRUE(rig.inserts(mark).empty());
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_TRUE(std::regex_match(logged[2], std::regex(kStamp + "waiting for another copy into this site to end")))
        << logged[2];
    EXPECT_TRUE(std::regex_match(logged[3], std::regex(kStamp + R"(stopped 0 added, 0 already on the site, 0 left out, \d+\.\d seconds; )"
                                                                R"(Another copy into this site \(database wp_8vnal\) is still running; )"
                                                                R"(nothing was copied after waiting 2 seconds for it to end)")))
        << logged[3];

    const auto previewStarted = std::chrono::steady_clock::now();
    const Outcome preview = rig.run({"--preview"}, {{"KORVADEN_TEST_LOCK_BOUND", "30"}});
    EXPECT_EQ(preview.code, 0) << preview.out << preview.err;
    EXPECT_LT(secondsSince(previewStarted), 10.0);
    EXPECT_EQ(previewLines(preview.out).size(), 3u) << preview.out;

    other.release();
    const Outcome after = rig.run({"--copy"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2"}));
}

// A preview that foretold a stop and then meets a real error (its site
// session killed) or an interrupt tells what happened: the counts of what it
// walked and the error, as a preview the server refused, not the copy it
// foretold with the students it never reached left out of the count.
TEST(PreviewMode, AnErrorOrAnInterruptAfterAForetoldStopIsWhatItTells)
{
    // Through a 40 ms round trip, 64 lookups at a time: about two seconds
    // of walk behind the stop it foretells at the second student.
    constexpr int count = 3000;
    for (const int signal : {0, SIGINT}) {
        SCOPED_TRACE(signal ? strsignal(signal) : "site session killed");
        TestServer &server = TestServer::instance();
        DelayProxy link(server.port, std::chrono::milliseconds(20));
        ASSERT_NE(link.port(), 0);
        std::vector<Student> students = manyStudents(count);
        students[1].nombreCompleto = "A nice name too long";
        Rig rig(students, {}, {{"Port", std::to_string(link.port())}});
        rig.server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(12) NOT NULL "
                        "DEFAULT ''");

        Running preview = rig.start({"--preview"});
        ASSERT_TRUE(waitFor([&] {
            return readFile(preview.outFile).value_or("").find("would stop at 2 ") != std::string::npos;
        }));
        if (signal) {
            kill(preview.pid, signal);
        } else {
            for (const Row &r : rig.server.rows("SELECT id FROM information_schema.processlist WHERE user = "
                                                "'wp_fqnbx'"))
                rig.server.exec("KILL CONNECTION " + r[0].value_or("0"));
        }
        const Outcome o = finishProgram(preview);
        if (signal) {
            EXPECT_EQ(o.signal, signal) << o.code << " " << o.err;
            EXPECT_EQ(o.err, "interrupted.\n");
        } else {
            EXPECT_EQ(o.code, 2) << o.out << o.err;
            EXPECT_TRUE(o.err.starts_with("SQL Error: ")) << o.err;
        }
        const std::vector<std::string> said = previewLines(o.out);
        ASSERT_EQ(said.size(), 3u) << o.out;
        EXPECT_EQ(said[0], "would add 1 1S1 (Apellidos S1)");
        EXPECT_TRUE(said[1].starts_with("would stop at 2 2S2: user_nicename is 20 characters long")) << said[1];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(said[2], m,
                                     std::regex(R"((\d+) to add, 0 already on the site, 0 left out, \d+\.\d seconds)")))
            << said[2];
        const int walked = std::stoi(m[1]);
        EXPECT_GE(walked, 2);
        EXPECT_LT(walked, count);

        // The log's last line is the stop with the same counts and the
        // error; no foretold copy.
        const std::string log = readFile(rig.logFile()).value_or("");
        EXPECT_EQ(log.find("a copy would"), std::string::npos) << log;
        const std::vector<std::string> logged = logLines(log);
        ASSERT_FALSE(logged.empty());
        EXPECT_TRUE(std::regex_match(logged.back(),
                                     std::regex(kStamp + "stopped " + m[1].str() + " to add, 0 already on the "
                                                "site, 0 left out, \\d+\\.\\d seconds; "
                                                + (signal ? std::string("interrupted") : std::string("SQL Error: .*")))))
            << logged.back();
        EXPECT_TRUE(rig.siteIds().empty());
    }
}

// SIGTERM (systemd's stop) and SIGINT (Ctrl+C) in the middle of a copy
// through a slow link: the copy sends nothing new, logs its last line and
// ends by that signal; every student it added is whole, and the next run
// adds exactly the rest.
TEST(Unattended, ASignalStopsTheCopyWhichEndsByItAndTheNextRunCompletes)
{
    // Many transactions' worth: the signal comes while there are still
    // students to decide.
    constexpr int count = 60000;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        TestServer &server = TestServer::instance();
        DelayProxy link(server.port, std::chrono::milliseconds(50));
        ASSERT_NE(link.port(), 0);
        Rig rig(manyStudents(count), {}, {{"Port", std::to_string(link.port())}});

        Running copy = rig.start({"--copy"});
        ASSERT_TRUE(waitFor([&] {
            return std::stoi(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users")) >= 50;
        }));
        kill(copy.pid, signal);
        const Outcome o = finishProgram(copy);
        EXPECT_EQ(o.signal, signal) << o.code << " " << o.err;
        EXPECT_EQ(o.err, "interrupted.\n");

        const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
        ASSERT_FALSE(logged.empty());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(logged.back(), m,
                                     std::regex(kStamp + R"(stopped (\d+) added, 0 already on the site, 0 left )"
                                                         R"(out, \d+\.\d seconds; interrupted)")))
            << logged.back();
        const int added = std::stoi(m[2]);
        EXPECT_GE(added, 50);
        EXPECT_LT(added, count);
        // Every user the copy added is there whole, and nobody else.
        EXPECT_EQ(rig.siteIds(), idsUpTo(added));
        EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users WHERE user_login = "
                                    "CONCAT(ID, 'S', ID) AND display_name = CONCAT('Apellidos S', ID) "
                                    "AND user_email = CONCAT('s', ID, '@example.org')"),
                  std::to_string(added));

        const Outcome next = rig.run({"--copy"});
        EXPECT_EQ(next.code, 0) << next.err;
        expectSummary(next, count - added, added, 0);
        EXPECT_EQ(rig.siteIds(), idsUpTo(count));
    }
}

// ---------------------------------------------------------------------------
// Leavers: the marked users whose student left, came back or changed, found
// after a copy that walked every student; their role taken or given back
// only with [leavers] Action = remove-role.

namespace {

const std::string kSubscriberCaps = "a:1:{s:10:\"subscriber\";b:1;}";

// The site user's rights on the user meta table for one test, set back as
// the server's script grants them.
struct MetaRights {
    TestServer &server;
    explicit MetaRights(TestServer &s, const std::vector<std::string> &statements) : server(s)
    {
        server.execAll(statements);
    }
    ~MetaRights()
    {
        // A grant the test did not make is not there to revoke.
        for (const char *on : {"*", "SBLbUAz9_users", "SBLbUAz9_usermeta", "SBLbUAz9_options"}) {
            try {
                server.exec(std::string("REVOKE ALL PRIVILEGES ON wp_8vnal.") + on + " FROM 'wp_fqnbx'@'%'");
            } catch (const std::exception &) {
            }
        }
        server.exec("GRANT SELECT, INSERT ON wp_8vnal.* TO 'wp_fqnbx'@'%'");
    }
};
// What remove-role needs besides the copy's rights.
std::vector<std::string> removalRights()
{
    return {"GRANT UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'"};
}

void withLeavers(Rig &rig, const std::string &section)
{
    ASSERT_TRUE(writeFile(rig.settings, readFile(rig.settings).value_or("") + "[leavers]\n" + section));
}

// A user's meta rows, key → value ("" for NULL), the keys that matter here.
std::map<std::string, std::string> metaOf(TestServer &server, int id)
{
    std::map<std::string, std::string> out;
    for (const Row &r : server.rows("SELECT meta_key, meta_value FROM wp_8vnal.SBLbUAz9_usermeta WHERE "
                                    "user_id = " + std::to_string(id) + " ORDER BY umeta_id"))
        out[r[0].value_or("")] = r[1].value_or("");
    return out;
}

std::string usermetaSnapshot(TestServer &server)
{
    std::string out;
    for (const Row &r : server.rows("SELECT umeta_id, user_id, meta_key, meta_value FROM "
                                    "wp_8vnal.SBLbUAz9_usermeta ORDER BY umeta_id"))
        out += r[0].value_or("") + "|" + r[1].value_or("") + "|" + r[2].value_or("") + "|"
               + r[3].value_or("NULL") + "\n";
    return out;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : lines(text))
        if (l.starts_with(prefix))
            out.push_back(l);
    return out;
}

// The log's lines without their date, time and process id.
std::vector<std::string> logText(const Rig &rig)
{
    std::vector<std::string> out;
    for (const std::string &l : logLines(readFile(rig.logFile()).value_or("")))
        out.push_back(std::regex_replace(l, std::regex("^" + kStamp), ""));
    return out;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::ranges::find(v, s) != v.end();
}

bool isRemoved(const std::map<std::string, std::string> &meta)
{
    return meta.count("SBLbUAz9_capabilities") && meta.at("SBLbUAz9_capabilities") == "a:0:{}"
           && meta.at("SBLbUAz9_user_level") == "0" && !meta.count("session_tokens")
           && meta.count("_korvaden_role_removed")
           && std::regex_match(meta.at("_korvaden_role_removed"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
}

bool hasRole(const std::map<std::string, std::string> &meta)
{
    return meta.count("SBLbUAz9_capabilities") && meta.at("SBLbUAz9_capabilities") == kSubscriberCaps
           && meta.at("SBLbUAz9_user_level") == "0" && meta.count("_korvaden_role")
           && !meta.count("_korvaden_role_removed");
}

}  // namespace

// The table of cases, on one site: each kind of marked user, the unmarked
// ones that share a leaver's situation, and what a preview, a report and a
// removing run do with each; then the same students come back.
TEST(Leavers, EachKindOfUserIsFoundAndOnlyTheCopysOwnRoleIsTakenAndGivenBack)
{
    std::vector<Student> students;
    for (int id = 1; id <= 9; ++id)
        students.push_back(student(id, "S" + std::to_string(id)));
    Rig rig(students);
    rig.withRole("subscriber");
    MetaRights rights(rig.server, removalRights());
    ASSERT_EQ(rig.run({"--copy"}).code, 0);

    const std::string editor = "a:1:{s:6:\"editor\";b:1;}";
    const std::string moreRights = "a:2:{s:10:\"subscriber\";b:1;s:12:\"upload_files\";b:1;}";
    rig.server.execAll({
        // Leavers with the copy's capabilities: inactive, gone from the table.
        "UPDATE tallavent.alumnos SET activo = 0 WHERE id IN (2, 4, 5, 6, 8, 9)",
        "DELETE FROM tallavent.alumnos WHERE id = 3",
        "INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES "
        "(2, 'session_tokens', 'a:1:{s:2:\"ab\";a:0:{}}')",
        // Leavers changed on the site: another role, a right added, emptied.
        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = '" + editor
            + "' WHERE user_id = 4 AND meta_key = 'SBLbUAz9_capabilities'",
        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = '" + moreRights
            + "' WHERE user_id = 5 AND meta_key = 'SBLbUAz9_capabilities'",
        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = 'a:0:{}' WHERE user_id = 6 AND meta_key = "
        "'SBLbUAz9_capabilities'",
        // A marked student whose e-mail the school changed.
        "UPDATE tallavent.alumnos SET correo_alumno = 'new@example.org' WHERE id = 7",
        // Unmarked users that are no active student: one with the copy's
        // very capabilities, and an administrator.
        "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (20, 'made-by-hand'), (21, 'admin')",
        "INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES "
        "(20, 'SBLbUAz9_capabilities', '" + kSubscriberCaps + "'), (20, 'SBLbUAz9_user_level', '0'), "
        "(21, 'SBLbUAz9_capabilities', 'a:1:{s:13:\"administrator\";b:1;}'), (21, 'SBLbUAz9_user_level', '10')",
    });
    const std::vector<std::string> found = {
        "leaver 2 2S2 (role subscriber)",
        "leaver 3 3S3 (role subscriber)",
        "leaver 8 8S8 (role subscriber)",
        "leaver 9 9S9 (role subscriber)",
        "left alone 4 4S4: a leaver whose capabilities were changed on the site",
        "left alone 5 5S5: a leaver whose capabilities were changed on the site",
        "left alone 6 6S6: a leaver whose capabilities were changed on the site",
        "changed 7 7S7: e-mail not as in the school database (told only, never updated)",
    };
    const auto told = [&](const Outcome &o) {
        std::vector<std::string> out;
        for (const std::string &l : lines(o.out))
            if (l.starts_with("leaver ") || l.starts_with("left alone ") || l.starts_with("changed ")
                || l.starts_with("would remove ") || l.starts_with("removed "))
                out.push_back(l);
        std::ranges::sort(out);
        return out;
    };
    auto sorted = [](std::vector<std::string> v) {
        std::ranges::sort(v);
        return v;
    };
    const std::string before = usermetaSnapshot(rig.server);

    // Reported by default: the same users from the preview and the copy,
    // and nothing changed.
    const Outcome reportPreview = rig.run({"--preview"});
    EXPECT_EQ(reportPreview.code, 0) << reportPreview.err;
    EXPECT_EQ(told(reportPreview), sorted(found)) << reportPreview.out;
    const Outcome report = rig.run({"--copy"});
    EXPECT_EQ(report.code, 0) << report.err;
    EXPECT_EQ(told(report), sorted(found)) << report.out;
    EXPECT_TRUE(contains(lines(report.out),
                         "4 leavers, 3 left alone, 0 returners, 1 changed; reported only")) << report.out;
    EXPECT_EQ(usermetaSnapshot(rig.server), before);

    // remove-role: the preview names what a copy does, writes nothing and
    // ends with its code; the copy takes exactly those roles.
    withLeavers(rig, "Action = remove-role\n");
    std::vector<std::string> removing = found;
    for (std::string &l : removing)
        if (l.starts_with("leaver "))
            l = "would remove role subscriber from " + l.substr(7, l.find(" (") - 7);
    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    EXPECT_EQ(told(preview), sorted(removing)) << preview.out;
    EXPECT_EQ(usermetaSnapshot(rig.server), before);

    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 0) << copy.err;
    for (std::string &l : removing)
        if (l.starts_with("would remove "))
            l = "removed" + l.substr(12);
    EXPECT_EQ(told(copy), sorted(removing)) << copy.out;
    EXPECT_TRUE(contains(lines(copy.out), "4 leavers, 3 left alone, 0 returners, 1 changed; 4 roles removed, "
                                          "0 given back")) << copy.out;
    for (const int id : {2, 3, 8, 9})
        EXPECT_TRUE(isRemoved(metaOf(rig.server, id))) << id;
    EXPECT_EQ(metaOf(rig.server, 4).at("SBLbUAz9_capabilities"), editor);
    EXPECT_EQ(metaOf(rig.server, 5).at("SBLbUAz9_capabilities"), moreRights);
    EXPECT_EQ(metaOf(rig.server, 6).count("_korvaden_role_removed"), 0u);
    EXPECT_TRUE(hasRole(metaOf(rig.server, 7)));
    EXPECT_EQ(metaOf(rig.server, 20).at("SBLbUAz9_capabilities"), kSubscriberCaps);
    EXPECT_EQ(metaOf(rig.server, 21).at("SBLbUAz9_capabilities"), "a:1:{s:13:\"administrator\";b:1;}");
    EXPECT_EQ(rig.server.scalar("SELECT user_email FROM wp_8vnal.SBLbUAz9_users WHERE ID = 7"),
              "s7@example.org");
    const std::vector<std::string> logged = logText(rig);
    for (const char *line : {"removed role subscriber from 2 2S2", "removed role subscriber from 3 3S3",
                             "removed role subscriber from 9 9S9"})
        EXPECT_TRUE(contains(logged, line)) << line;

    // A second run finds nothing more to take.
    const std::string removed = usermetaSnapshot(rig.server);
    const Outcome again = rig.run({"--copy"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(linesStarting(again.out, "removed ").empty()) << again.out;
    EXPECT_EQ(usermetaSnapshot(rig.server), removed);

    // They come back: 2 active again, 3 in the table again; 9's marker
    // names a role the site no longer has; 8 was given another role on the
    // site meanwhile. Returners are not limited: with a limit of 0 and a
    // new leaver (1), its removal is held back, theirs go through.
    withLeavers(rig, "Limit = 0\n");
    rig.server.execAll({"UPDATE tallavent.alumnos SET activo = 1 WHERE id IN (2, 8, 9)",
                        "UPDATE tallavent.alumnos SET activo = 0 WHERE id = 1",
                        "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                        "activo) VALUES " + studentValues(student(3, "S3")),
                        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = 'alumno' WHERE user_id = 9 AND "
                        "meta_key = '_korvaden_role'",
                        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = '" + editor
                            + "' WHERE user_id = 8 AND meta_key = 'SBLbUAz9_capabilities'"});
    const Outcome back = rig.run({"--copy"});
    EXPECT_EQ(back.code, 5) << back.err;
    EXPECT_TRUE(hasRole(metaOf(rig.server, 1)));
    EXPECT_EQ(linesStarting(back.out, "left alone 8 "),
              (std::vector<std::string>{"left alone 8 8S8: a returner whose capabilities were changed on the "
                                        "site since its role was removed"}))
        << back.out;
    EXPECT_EQ(metaOf(rig.server, 8).at("SBLbUAz9_capabilities"), editor);
    EXPECT_EQ(linesStarting(back.out, "gave back "),
              (std::vector<std::string>{"gave back role subscriber to 2 2S2", "gave back role subscriber to 3 3S3"}))
        << back.out;
    EXPECT_EQ(linesStarting(back.out, "returner 9 "),
              (std::vector<std::string>{"returner 9 9S9: the site has no role alumno any more; not given back"}))
        << back.out;
    for (const int id : {2, 3})
        EXPECT_TRUE(hasRole(metaOf(rig.server, id))) << id;
    EXPECT_TRUE(isRemoved(metaOf(rig.server, 9)));
}

// The limit: exactly reached, everything goes; one over, nothing goes, the
// copy itself still runs and the run ends with 5, naming the count and the
// option, in the preview as in the copy; --allow-removals lets one run go
// further. A school without a single active student removes nothing,
// whatever the limit or the option.
TEST(Leavers, TheLimitHoldsBackEveryRemovalAndAnEmptySchoolRemovesNothing)
{
    struct Case {
        const char *name;
        std::string settings;                 // the [leavers] section
        std::vector<std::string> options;
        std::string leave;                    // the statement that makes the leavers
        int code;
        std::size_t removed;
        std::string message;                  // on standard error, "" for none
    };
    const std::string threeLeave = "UPDATE tallavent.alumnos SET activo = 0 WHERE id <= 3";
    const auto overLimit = [](const std::string &bound) {
        return "3 roles to remove, more than the limit of 2 (" + bound + "): none is removed. Read the list "
               "(--preview), then run --copy --allow-removals 3 to remove them.\n";
    };
    const std::string empty = "The school database has no active student at all: that is taken for a fault "
                              "of the school's data, not a school that left, so no role is removed (5 "
                              "leavers).\n";
    const Case cases[] = {
        {"the limit exactly reached", "Action = remove-role\nLimit = 3\n", {}, threeLeave, 0, 3, ""},
        {"the limit exceeded by one", "Action = remove-role\nLimit = 2\n", {}, threeLeave, 5, 0,
         overLimit("Limit = 2")},
        // 40% of the marked users holding the role (the 5 of the first
        // run and the one this run adds), rounded down: 2.
        {"a share exceeded", "Action = remove-role\nLimit = 40%\n", {}, threeLeave, 5, 0,
         overLimit("Limit = 40% of the 6 marked users holding the copy's role")},
        {"a share reached", "Action = remove-role\nLimit = 60%\n", {}, threeLeave, 0, 3, ""},
        {"the default limit", "Action = remove-role\n", {}, threeLeave, 0, 3, ""},
        {"allowed for one run", "Action = remove-role\nLimit = 2\n", {"--allow-removals", "3"}, threeLeave, 0,
         3, ""},
        {"allowed too few", "Action = remove-role\nLimit = 1\n", {"--allow-removals=2"}, threeLeave, 5, 0,
         overLimit("--allow-removals 2")},
        {"the empty school", "Action = remove-role\n", {"--allow-removals", "100"},
         "UPDATE tallavent.alumnos SET activo = 0", 5, 0, empty},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(manyStudents(5));
        rig.withRole("subscriber");
        MetaRights rights(rig.server, removalRights());
        ASSERT_EQ(rig.run({"--copy"}).code, 0);
        withLeavers(rig, c.settings);
        rig.server.exec(c.leave);
        // The copy still runs: a new student is added (but for the school
        // without an active student).
        const bool adds = c.leave == threeLeave;
        if (adds)
            rig.server.exec("INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, "
                            "correo_alumno, activo) VALUES " + studentValues(student(6, "S6")));
        const std::string before = usermetaSnapshot(rig.server);

        std::vector<std::string> preview = {"--preview"};
        preview.insert(preview.end(), c.options.begin(), c.options.end());
        const Outcome p = rig.run(preview);
        EXPECT_EQ(p.code, c.code) << p.out << p.err;
        EXPECT_NE(p.out.find("; a copy would end with " + std::to_string(c.code)), std::string::npos) << p.out;
        EXPECT_EQ(usermetaSnapshot(rig.server), before);

        std::vector<std::string> copy = {"--copy"};
        copy.insert(copy.end(), c.options.begin(), c.options.end());
        const Outcome o = rig.run(copy);
        EXPECT_EQ(o.code, c.code) << o.out << o.err;
        EXPECT_EQ(o.err, c.message);
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(lines(o.out), c.message.substr(0, c.message.size() - 1))) << o.out;
        }
        EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                    "'_korvaden_role_removed'"),
                  std::to_string(c.removed));
        EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users WHERE ID = 6"),
                  adds ? "1" : "0");
    }
}

// The preview tells what the copy does: with a student the copy would stop
// at, the copy does no leaver work, so the preview lists no removal and
// says the pass would not run; held back by the limit, its lines, account
// and reason agree (leavers, held back), and once allowed they are the
// removals the copy makes.
TEST(Leavers, ThePreviewForetellsTheRemovalsTheCopyMakesAndNoOther)
{
    Rig rig(manyStudents(6));
    rig.withRole("subscriber");
    MetaRights rights(rig.server, removalRights());
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    withLeavers(rig, "Action = remove-role\nLimit = 2\n");
    rig.server.execAll({"UPDATE tallavent.alumnos SET activo = 0 WHERE id <= 3",
                        "ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(12) NOT NULL DEFAULT ''",
                        "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                        "activo) VALUES " + studentValues(student(7, "S7", "A Name Too Long To Fit"))});
    const std::string removed = "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                "'_korvaden_role_removed'";
    const Outcome stops = rig.run({"--preview", "--allow-removals", "3"});
    EXPECT_EQ(stops.code, 2) << stops.out;
    const std::vector<std::string> said = previewLines(stops.out);
    ASSERT_EQ(said.size(), 4u) << stops.out;
    EXPECT_EQ(said[0], "added students would get the role subscriber (user level 0)");
    EXPECT_TRUE(said[1].starts_with("would stop at 7 7S7: user_nicename is 22 characters long")) << said[1];
    EXPECT_EQ(said[2], "the leavers' pass would not run: a copy would stop at 7 before it, and a copy that stops "
                       "does no leaver work");
    EXPECT_TRUE(said[3].starts_with("preview: 0 to add, 3 already on the site, 0 left out")) << said[3];
    const Outcome copy = rig.run({"--copy", "--allow-removals", "3"});
    EXPECT_EQ(copy.code, 2);
    EXPECT_EQ(copy.out.find("removed role"), std::string::npos) << copy.out;
    EXPECT_EQ(rig.server.scalar(removed), "0");

    // The student corrected: the limit holds the three back.
    rig.server.exec("UPDATE tallavent.alumnos SET nombre_completo = 'Short' WHERE id = 7");
    const Outcome held = rig.run({"--preview"});
    EXPECT_EQ(held.code, 5) << held.out;
    std::vector<std::string> told = previewLines(held.out);
    ASSERT_EQ(told.size(), 8u) << held.out;
    EXPECT_EQ(std::vector<std::string>(told.begin() + 2, told.end() - 1),
              (std::vector<std::string>{
                  "leaver 1 1S1 (role subscriber)", "leaver 2 2S2 (role subscriber)", "leaver 3 3S3 (role subscriber)",
                  "3 leavers, 0 left alone, 0 returners, 0 changed; 3 roles to remove, held back, 0 to give back",
                  "3 roles to remove, more than the limit of 2 (Limit = 2): none is removed. Read the list "
                  "(--preview), then run --copy --allow-removals 3 to remove them."}))
        << held.out;
    const Outcome allowed = rig.run({"--preview", "--allow-removals", "3"});
    told = previewLines(allowed.out);
    ASSERT_EQ(told.size(), 7u) << allowed.out;
    EXPECT_EQ(std::vector<std::string>(told.begin() + 2, told.end() - 1),
              (std::vector<std::string>{
                  "would remove role subscriber from 1 1S1", "would remove role subscriber from 2 2S2",
                  "would remove role subscriber from 3 3S3",
                  "3 leavers, 0 left alone, 0 returners, 0 changed; 3 roles to remove, 0 to give back"}))
        << allowed.out;
    const Outcome removes = rig.run({"--copy", "--allow-removals", "3"});
    EXPECT_EQ(removes.code, 0) << removes.out << removes.err;
    EXPECT_EQ(rig.server.scalar(removed), "3");
}

// Exit codes when several apply: 2 before 5, 5 before 3.
TEST(Leavers, HeldBackRemovalsRankBetweenAStopAndStudentsLeftOut)
{
    Rig rig(manyStudents(4));
    rig.withRole("subscriber");
    MetaRights rights(rig.server, removalRights());
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    withLeavers(rig, "Action = remove-role\nLimit = 1\n");
    rig.server.execAll({"UPDATE tallavent.alumnos SET activo = 0 WHERE id <= 2",
                        "INSERT INTO tallavent.alumnos (id, nombre, activo) VALUES (0, 'Zero', 1)"});
    const Outcome leftOut = rig.run({"--copy"});
    EXPECT_EQ(leftOut.code, 5) << leftOut.err;
    // A student the site refuses, passed over: 2 wins.
    rig.server.execAll({"ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(12) NOT NULL "
                        "DEFAULT ''",
                        "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
                        "activo) VALUES " + studentValues(student(7, "S7", "A Name Too Long To Fit"))});
    const Outcome passed = rig.run({"--copy", "--keep-going"});
    EXPECT_EQ(passed.code, 2) << passed.err;
    EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                "'_korvaden_role_removed'"),
              "0");
}

// Adopting takes exactly the users a copy with the role would have made:
// an active student's id, that student's login, the role's capabilities;
// the preview lists them and writes nothing.
TEST(Leavers, AdoptingMarksExactlyTheUsersTheCopyWouldHaveMade)
{
    Rig rig(manyStudents(6));
    rig.withRole("subscriber");
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    rig.server.execAll({
        // Made before the marker: no marker at all.
        "DELETE FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = '_korvaden_role' AND user_id <= 5",
        // Another login, another role, a right added.
        "UPDATE wp_8vnal.SBLbUAz9_users SET user_login = 'renamed' WHERE ID = 2",
        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = 'a:1:{s:6:\"editor\";b:1;}' WHERE user_id = 3 AND "
        "meta_key = 'SBLbUAz9_capabilities'",
        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = 'a:2:{s:10:\"subscriber\";b:1;s:1:\"x\";b:1;}' "
        "WHERE user_id = 4 AND meta_key = 'SBLbUAz9_capabilities'",
        // An administrator whose id is no student's.
        "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (30, 'admin')",
        "INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES "
        "(30, 'SBLbUAz9_capabilities', 'a:1:{s:13:\"administrator\";b:1;}')",
    });
    const std::string before = usermetaSnapshot(rig.server);
    const Outcome preview = rig.run({"--preview", "--adopt"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    EXPECT_EQ(linesStarting(preview.out, "would adopt "),
              (std::vector<std::string>{"would adopt 1 1S1 (role subscriber)", "would adopt 5 5S5 (role subscriber)"}))
        << preview.out;
    EXPECT_EQ(usermetaSnapshot(rig.server), before);

    const Outcome copy = rig.run({"--copy", "--adopt"});
    EXPECT_EQ(copy.code, 0) << copy.err;
    EXPECT_EQ(linesStarting(copy.out, "adopted "),
              (std::vector<std::string>{"adopted 1 1S1 (role subscriber)", "adopted 5 5S5 (role subscriber)"}))
        << copy.out;
    std::vector<std::string> marked;
    for (const Row &r : rig.server.rows("SELECT user_id, meta_value FROM wp_8vnal.SBLbUAz9_usermeta WHERE "
                                        "meta_key = '_korvaden_role' ORDER BY user_id"))
        marked.push_back(r[0].value_or("") + "=" + r[1].value_or(""));
    EXPECT_EQ(marked, (std::vector<std::string>{"1=subscriber", "5=subscriber", "6=subscriber"}));
    // Adopting needs a role.
    Rig noRole(manyStudents(1));
    const Outcome refused = noRole.run({"--copy", "--adopt"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("--adopt needs a role (Role under [copy]"), std::string::npos) << refused.err;
}

// What reaches the site: without a role nothing about the user meta table
// but the start's look at whether it can be read (this site has none);
// with a role the marker row among the added students' meta rows and the
// report's two queries, for the users made before the marker and for the
// marked users, besides that look and the check for meta rows left at the
// students' ids.
TEST(Leavers, WithARoleTheReportAddsTwoQueriesAndTheMarkerRow)
{
    const std::string probe = "select 1 from SBLbUAz9_usermeta limit 0";
    Rig rig(manyStudents(3));
    std::int64_t mark = rig.server.mark();
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    for (const std::string &q : rig.server.queriesSince(mark))
        if (q.find("information_schema") == std::string::npos && q != probe) {
            EXPECT_EQ(q.find("usermeta"), std::string::npos) << q;
        }

    rig.server.resetDatabases();
    Rig withRole(manyStudents(3));
    withRole.withRole("subscriber");
    mark = withRole.server.mark();
    ASSERT_EQ(withRole.run({"--copy"}).code, 0);
    std::vector<std::string> meta;
    for (const std::string &q : withRole.server.queriesSince(mark))
        if (q.find("usermeta") != std::string::npos && q.find("information_schema") == std::string::npos)
            meta.push_back(q);
    ASSERT_EQ(meta.size(), 5u);
    EXPECT_EQ(meta[0], probe);
    EXPECT_EQ(meta[1], "select user_id from SBLbUAz9_usermeta where user_id in (1,2,3) limit 1");
    // The three students' rows in one insert, each user's four together.
    EXPECT_TRUE(meta[2].starts_with("insert into SBLbUAz9_usermeta (user_id,meta_key,meta_value) values (1,"))
        << meta[2];
    for (int id = 1; id <= 3; ++id)
        EXPECT_NE(meta[2].find("(" + std::to_string(id) + ",'nickname','" + std::to_string(id) + "S"
                               + std::to_string(id) + "'),(" + std::to_string(id) + ",'_korvaden_role','subscriber')"),
                  std::string::npos)
            << meta[2];
    EXPECT_TRUE(meta[3].starts_with("select u.ID, u.user_login, c.meta_value from")) << meta[3];
    EXPECT_TRUE(meta[4].starts_with("select u.ID, u.user_login, u.user_email, u.display_name")) << meta[4];
    EXPECT_NE(meta[4].find("where m.meta_key = '_korvaden_role'"), std::string::npos) << meta[4];
}

// Rights: a report without SELECT on the user meta table still copies, says
// so in the log and the summary and keeps its exit code; remove-role
// without UPDATE and DELETE on it does not start, naming them.
TEST(Leavers, MissingRightsAreToldAndRemovalWithoutThemDoesNotStart)
{
    Rig rig(manyStudents(2));
    rig.withRole("subscriber");
    {
        MetaRights rights(rig.server, {"REVOKE SELECT, INSERT ON wp_8vnal.* FROM 'wp_fqnbx'@'%'",
                                       "GRANT SELECT, INSERT ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
                                       "GRANT SELECT ON wp_8vnal.SBLbUAz9_options TO 'wp_fqnbx'@'%'",
                                       "GRANT INSERT ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'"});
        const Outcome o = rig.run({"--copy"});
        EXPECT_EQ(o.code, 0) << o.err;
        expectSummary(Outcome{o.code, 0, o.out.substr(o.out.find('\n') + 1), o.err}, 2, 0, 0);
        const std::string said = "leavers not looked at: the site's user may not read SBLbUAz9_usermeta (it "
                                 "needs SELECT on it)";
        EXPECT_EQ(lines(o.out).front(), said) << o.out;
        EXPECT_TRUE(contains(logText(rig), said));
        EXPECT_EQ(rig.siteIds(), idsUpTo(2));
    }
    withLeavers(rig, "Action = remove-role\n");
    const Outcome refused = rig.run({"--copy"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err,
              "Removing leavers' roles ([leavers] Action = remove-role in the settings file) needs SELECT, "
              "UPDATE and DELETE on the site's table SBLbUAz9_usermeta; the site's user lacks UPDATE, DELETE "
              "(GRANT SELECT, UPDATE, DELETE ON wp_8vnal.SBLbUAz9_usermeta TO that user).\n");
}

// The program killed while it removes a few thousand roles over a slow
// link: every leaver is changed whole or not at all, and the next run
// removes exactly the rest, each once.
TEST(Leavers, AProgramKilledDuringTheRemovalsLeavesEveryUserWholeAndTheNextRunEndsExact)
{
    constexpr int count = 2000;
    TestServer &server = TestServer::instance();
    DelayProxy link(server.port, std::chrono::milliseconds(3));
    ASSERT_NE(link.port(), 0);
    Rig rig(manyStudents(count), {}, {{"Port", std::to_string(link.port())}});
    rig.withRole("subscriber");
    MetaRights rights(rig.server, removalRights());
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    withLeavers(rig, "Action = remove-role\nLimit = 5000\n");
    rig.server.exec("UPDATE tallavent.alumnos SET activo = 0");
    rig.server.exec("INSERT INTO tallavent.alumnos (id, nombre, activo) VALUES (99999, 'Stays', 1)");
    const auto removedCount = [&] {
        return std::stoi(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                           "'_korvaden_role_removed'"));
    };
    Running copy = rig.start({"--copy"});
    ASSERT_TRUE(waitFor([&] { return removedCount() >= 64; }));
    kill(copy.pid, SIGKILL);
    finishProgram(copy);

    // Whole or not at all: a removal record exactly where the capabilities
    // are empty and the level 0.
    const auto torn = [&] {
        return rig.server.scalar(
            "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u "
            "JOIN wp_8vnal.SBLbUAz9_usermeta c ON c.user_id = u.ID AND c.meta_key = 'SBLbUAz9_capabilities' "
            "JOIN wp_8vnal.SBLbUAz9_usermeta l ON l.user_id = u.ID AND l.meta_key = 'SBLbUAz9_user_level' "
            "LEFT JOIN wp_8vnal.SBLbUAz9_usermeta r ON r.user_id = u.ID AND r.meta_key = '_korvaden_role_removed' "
            "WHERE (r.umeta_id IS NULL) <> (c.meta_value = '" + kSubscriberCaps + "')");
    };
    EXPECT_EQ(torn(), "0");
    const int before = removedCount();
    EXPECT_GE(before, 64);
    EXPECT_LT(before, count);   // killed during the removals, not after

    const Outcome next = rig.run({"--copy"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(removedCount(), count);
    EXPECT_EQ(torn(), "0");
    EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                "'SBLbUAz9_capabilities' AND meta_value = 'a:0:{}'"),
              std::to_string(count));
}

// SIGTERM (systemd's stop) during the removals of a few thousand leavers
// through a slow link: the pass begins no new user, commits those it sent
// and the run ends as an interrupted copy, logged with the counts done, by
// that signal; every user is whole, and the next run removes the rest.
TEST(Leavers, ASignalDuringTheRemovalsStopsThemAtAUserAndTheRunEndsInterrupted)
{
    constexpr int count = 3000;
    TestServer &server = TestServer::instance();
    DelayProxy link(server.port, std::chrono::milliseconds(3));
    ASSERT_NE(link.port(), 0);
    Rig rig(manyStudents(count), {}, {{"Port", std::to_string(link.port())}});
    rig.withRole("subscriber");
    MetaRights rights(rig.server, removalRights());
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    withLeavers(rig, "Action = remove-role\nLimit = 5000\n");
    rig.server.exec("UPDATE tallavent.alumnos SET activo = 0");
    rig.server.exec("INSERT INTO tallavent.alumnos (id, nombre, correo_alumno, activo) VALUES (99999, 'Stays', "
                    "'stays@example.org', 1)");
    const auto removedCount = [&] {
        return std::stoi(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE meta_key = "
                                           "'_korvaden_role_removed'"));
    };
    Running copy = rig.start({"--copy"});
    ASSERT_TRUE(waitFor([&] { return removedCount() >= 64; }));
    kill(copy.pid, SIGTERM);
    const Outcome o = finishProgram(copy);
    EXPECT_EQ(o.signal, SIGTERM) << o.code << " " << o.err;
    EXPECT_EQ(o.err, "interrupted.\n");

    // Whole or not at all, and told as done.
    EXPECT_EQ(rig.server.scalar(
                  "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u "
                  "JOIN wp_8vnal.SBLbUAz9_usermeta c ON c.user_id = u.ID AND c.meta_key = 'SBLbUAz9_capabilities' "
                  "LEFT JOIN wp_8vnal.SBLbUAz9_usermeta r ON r.user_id = u.ID AND r.meta_key = "
                  "'_korvaden_role_removed' WHERE (r.umeta_id IS NULL) <> (c.meta_value = '" + kSubscriberCaps + "')"),
              "0");
    const int removed = removedCount();
    EXPECT_GE(removed, 64);
    EXPECT_LT(removed, count);   // stopped during the removals, not after
    const std::string done = std::to_string(removed) + " roles removed, 0 given back";
    EXPECT_NE(o.out.find(done), std::string::npos) << o.out;
    const std::vector<std::string> lines = logText(rig);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.starts_with("removed role subscriber from "); }),
              removed);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.ends_with("; " + done); }),
              1);
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(std::regex_match(logged.back(), std::regex(kStamp + R"(stopped 1 added, 0 already on the site, )"
                                                                   R"(0 left out, \d+\.\d seconds; interrupted)")))
        << logged.back();
    const LastRuns last = lastRuns(rig.logFile(), 1);
    ASSERT_EQ(last.runs.size(), 1u);
    EXPECT_EQ(last.runs[0].end, "interrupted");
    EXPECT_EQ(last.runs[0].exitCode, 2);
    EXPECT_EQ(last.runs[0].rolesRemoved, static_cast<std::size_t>(removed));

    const Outcome next = rig.run({"--copy"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(removedCount(), count);
}

// ---------------------------------------------------------------------------
// Updates: the e-mails and names the school corrected, written with
// [updates] Action = apply to the users the copy made where the site still
// holds what the copy wrote.

namespace {

// What applying needs besides the copy's rights.
std::vector<std::string> updateRights()
{
    return {"GRANT UPDATE ON wp_8vnal.SBLbUAz9_users TO 'wp_fqnbx'@'%'",
            "GRANT UPDATE ON wp_8vnal.SBLbUAz9_usermeta TO 'wp_fqnbx'@'%'"};
}

void withUpdates(Rig &rig, const std::string &section)
{
    ASSERT_TRUE(writeFile(rig.settings, readFile(rig.settings).value_or("") + "[updates]\n" + section));
}

// A user as the site holds it: "e-mail|display name|activation key".
std::string siteUser(TestServer &server, int id)
{
    const Rows rows = server.rows("SELECT user_email, display_name, user_activation_key FROM "
                                  "wp_8vnal.SBLbUAz9_users WHERE ID = " + std::to_string(id));
    return rows.size() == 1 ? rows[0][0].value_or("") + "|" + rows[0][1].value_or("") + "|" + rows[0][2].value_or("")
                            : "none";
}

}  // namespace

// The school corrects an e-mail and a surname; the student changed their
// own e-mail on the site. The preview tells each by user and column on the
// console (never an address: the console's output is often mailed), the
// log with the values; the copy writes exactly the two corrections, ends
// the first user's pending reset, and leaves the student's own e-mail.
TEST(Updates, ACorrectedEmailOrNameReachesTheSiteByTheNextRunOnlyWhereTheCopyWroteIt)
{
    Rig rig(manyStudents(4));
    rig.withRole("subscriber");
    MetaRights rights(rig.server, updateRights());
    withUpdates(rig, "Action = apply\n");
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    EXPECT_EQ(metaOf(rig.server, 1).at("_korvaden_wrote"),
              "a:3:{s:10:\"user_email\";s:14:\"s1@example.org\";s:12:\"display_name\";s:12:\"Apellidos "
              "S1\";s:13:\"user_nicename\";s:1:\"N\";}");
    rig.server.execAll({
        "UPDATE wp_8vnal.SBLbUAz9_users SET user_activation_key = 'pending-reset' WHERE ID = 1",
        "UPDATE tallavent.alumnos SET correo_alumno = 'ana.new@example.org' WHERE id = 1",
        "UPDATE tallavent.alumnos SET apellidos = 'Apellido' WHERE id = 2",
        "UPDATE tallavent.alumnos SET correo_alumno = 'school3@example.org' WHERE id = 3",
        "UPDATE wp_8vnal.SBLbUAz9_users SET user_email = 'mine3@example.org' WHERE ID = 3",
    });

    const std::string before = usermetaSnapshot(rig.server);
    const Outcome p = rig.run({"--preview"});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(linesStarting(p.out, "would update "),
              (std::vector<std::string>{"would update 1 1S1: user_email", "would update 2 2S2: display_name"}));
    EXPECT_TRUE(contains(lines(p.out), "left alone 3 3S3: user_email changed on the site since the copy wrote it"))
        << p.out;
    EXPECT_TRUE(contains(lines(p.out), "updates: 2 changed (2 columns), 1 changed on the site since, 0 without a "
                                       "record, 0 refused, 0 left alone; 2 users to update")) << p.out;
    for (const char *address : {"ana.new@example.org", "s1@example.org", "school3@example.org", "mine3@example.org"})
        EXPECT_EQ(p.out.find(address), std::string::npos) << address;
    EXPECT_TRUE(contains(logText(rig), "would update 1 1S1: user_email \"s1@example.org\" \u2192 "
                                       "\"ana.new@example.org\""));
    EXPECT_EQ(usermetaSnapshot(rig.server), before);
    EXPECT_EQ(siteUser(rig.server, 1), "s1@example.org|Apellidos S1|pending-reset");

    const Outcome o = rig.run({"--copy"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(contains(lines(o.out), "updated 1 1S1: user_email")) << o.out;
    EXPECT_EQ(siteUser(rig.server, 1), "ana.new@example.org|Apellidos S1|");
    EXPECT_EQ(siteUser(rig.server, 2), "s2@example.org|Apellido S2|");
    EXPECT_EQ(siteUser(rig.server, 3), "mine3@example.org|Apellidos S3|");
    EXPECT_EQ(siteUser(rig.server, 4), "s4@example.org|Apellidos S4|");
    EXPECT_NE(metaOf(rig.server, 1).at("_korvaden_wrote").find("s:19:\"ana.new@example.org\""), std::string::npos);
    EXPECT_EQ(rig.server.scalar("SELECT user_login FROM wp_8vnal.SBLbUAz9_users WHERE ID = 1"), "1S1");

    // Reported only: the next correction is told, not written.
    ASSERT_TRUE(writeFile(rig.settings, std::regex_replace(readFile(rig.settings).value_or(""),
                                                           std::regex("Action = apply"), "Action = report")));
    rig.server.exec("UPDATE tallavent.alumnos SET correo_alumno = 'newer4@example.org' WHERE id = 4");
    const Outcome reported = rig.run({"--copy"});
    EXPECT_EQ(reported.code, 0) << reported.err;
    EXPECT_TRUE(contains(lines(reported.out), "changed 4 4S4: user_email")) << reported.out;
    EXPECT_EQ(siteUser(rig.server, 4), "s4@example.org|Apellidos S4|");
}

// More users to update than the limit: none is updated, the copy ends with
// 5 and says how to allow it, the preview with the same code; one run of
// --allow-updates updates them. --allow-updates without apply, and apply
// without a role or the rights, do not start.
TEST(Updates, TheLimitEndsWith5AndWhatItNeedsIsCheckedAtStart)
{
    Rig rig(manyStudents(3));
    rig.withRole("subscriber");
    {
        MetaRights rights(rig.server, updateRights());
        withUpdates(rig, "Action = apply\nLimit = 2\n");
        ASSERT_EQ(rig.run({"--copy"}).code, 0);
        rig.server.exec("UPDATE tallavent.alumnos SET correo_alumno = CONCAT('new', id, '@example.org')");
        const std::string held = "3 users to update, more than the limit of 2 (Limit = 2): none is updated. Read the "
                                 "list (--preview), then run --copy --allow-updates 3 to update them.\n";
        const Outcome p = rig.run({"--preview"});
        EXPECT_EQ(p.code, 5) << p.out << p.err;
        EXPECT_NE(p.out.find("; a copy would end with 5"), std::string::npos) << p.out;
        const Outcome o = rig.run({"--copy"});
        EXPECT_EQ(o.code, 5) << o.out;
        EXPECT_EQ(o.err, held);
        EXPECT_EQ(siteUser(rig.server, 1), "s1@example.org|Apellidos S1|");
        const Outcome allowed = rig.run({"--copy", "--allow-updates", "3"});
        EXPECT_EQ(allowed.code, 0) << allowed.err;
        EXPECT_EQ(siteUser(rig.server, 3), "new3@example.org|Apellidos S3|");
    }
    // The rights taken back: applying does not start, naming what is missing.
    const Outcome refused = rig.run({"--copy"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "[updates] Action = apply needs UPDATE on the site's tables SBLbUAz9_users and "
                           "SBLbUAz9_usermeta; the site's user lacks it on SBLbUAz9_users and SBLbUAz9_usermeta "
                           "(GRANT UPDATE ON wp_8vnal.SBLbUAz9_users TO that user; GRANT UPDATE ON "
                           "wp_8vnal.SBLbUAz9_usermeta TO that user).\n");

    Rig noRole(manyStudents(1));
    withUpdates(noRole, "Action = report\n");
    const Outcome notApplying = noRole.run({"--copy", "--allow-updates", "5"});
    EXPECT_EQ(notApplying.code, 1);
    EXPECT_EQ(notApplying.err, "--allow-updates goes with [updates] Action = apply in the settings file "
                               + noRole.settings + ", which this file does not set.\n");
}

// Without a role an [updates] section changes nothing the copy sends, and
// Action = apply needs a role.
TEST(Updates, ApplyingNeedsARole)
{
    Rig rig(manyStudents(1));
    withUpdates(rig, "Action = apply\n");
    const Outcome o = rig.run({"--copy"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "[updates] Action = apply needs a role (Role under [copy] in the settings file " + rig.settings
                         + "): only a copy with a role marks the users it makes.\n");
}

// The program killed while it applies a few thousand updates over a slow
// link: every user is updated whole with its record, or not at all, and
// the next run updates exactly the rest.
TEST(Updates, AProgramKilledDuringTheUpdatesLeavesEveryUserWholeAndTheNextRunEndsExact)
{
    constexpr int count = 2000;
    TestServer &server = TestServer::instance();
    DelayProxy link(server.port, std::chrono::milliseconds(3));
    ASSERT_NE(link.port(), 0);
    Rig rig(manyStudents(count), {}, {{"Port", std::to_string(link.port())}});
    rig.withRole("subscriber");
    MetaRights rights(rig.server, updateRights());
    withUpdates(rig, "Action = apply\nLimit = 5000\n");
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    rig.server.exec("UPDATE tallavent.alumnos SET correo_alumno = CONCAT('new', id, '@example.org'), apellidos = "
                    "'Nuevo'");
    const auto updated = [&] {
        return std::stoi(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users WHERE user_email LIKE "
                                           "'new%'"));
    };
    // A user whose columns are not what its record says, or half updated.
    const auto torn = [&] {
        return rig.server.scalar(
            "SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users u JOIN wp_8vnal.SBLbUAz9_usermeta w ON w.user_id = u.ID "
            "AND w.meta_key = '_korvaden_wrote' WHERE w.meta_value <> CONCAT('a:3:{s:10:\"user_email\";s:', "
            "LENGTH(u.user_email), ':\"', u.user_email, '\";s:12:\"display_name\";s:', LENGTH(u.display_name), "
            "':\"', u.display_name, '\";s:13:\"user_nicename\";s:1:\"N\";}') OR (u.user_email LIKE 'new%') <> "
            "(u.display_name LIKE 'Nuevo %') OR (u.user_email LIKE 'new%') = (u.user_activation_key <> '')");
    };
    rig.server.exec("UPDATE wp_8vnal.SBLbUAz9_users SET user_activation_key = 'pending'");
    Running copy = rig.start({"--copy"});
    ASSERT_TRUE(waitFor([&] { return updated() >= 64; }));
    kill(copy.pid, SIGKILL);
    finishProgram(copy);
    EXPECT_EQ(torn(), "0");
    const int before = updated();
    EXPECT_GE(before, 64);
    EXPECT_LT(before, count);   // killed during the updates, not after

    const Outcome next = rig.run({"--copy"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(updated(), count);
    EXPECT_EQ(torn(), "0");
    EXPECT_NE(next.out.find("; " + std::to_string(count - before) + " users updated"), std::string::npos) << next.out;
}

namespace {

// An accounts file as Python's csv module reads it (accountsread.py): its
// rows, each a list of cells; empty when it cannot be read.
std::vector<std::vector<std::string>> readAccounts(const std::string &file)
{
    const std::string command = "'" + environmentValue("KORVADEN_PYTHON") + "' '"
                                + environmentValue("KORVADEN_ACCOUNTSREAD") + "' '" + file + "'";
    std::FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << command << " failed: " << out;
        return {};
    }
    const auto split = [](const std::string &text, char separator) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
            parts.push_back(text.substr(start, end - start));
        parts.push_back(text.substr(start));
        return parts;
    };
    std::vector<std::vector<std::string>> rows;
    for (const std::string &row : split(out, '\x1e'))
        rows.push_back(split(row, '\x1f'));
    return rows;
}

const std::vector<std::string> kAccountsHeader{"id", "login", "display name", "e-mail",
                                               "registration date"};

// The files in `folder` whose names end with `suffix`.
std::vector<std::string> filesEndingWith(const std::string &folder, const std::string &suffix)
{
    std::vector<std::string> out;
    for (const fs::directory_entry &e : fs::directory_iterator(folder))
        if (e.path().filename().string().ends_with(suffix))
            out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// The accounts a copy added, read back as a spreadsheet would: accents, a
// semicolon, a quote, a line break and cells that would start a formula
// come back as the site holds them (the latter behind an apostrophe); the
// file is its owner's alone, no temporary file is left, and the preview's
// file lists the same accounts before anything is written.
TEST(Accounts, ReadBackAsTheSiteHoldsThemPrivateAndForetoldByThePreview)
{
    Rig rig({Student{1, "José", "Núñez; Peña", "José Núñez", "jose@example.org", 1},
             Student{2, "Ana", "O\"Brien", "Ana O'Brien", "ana@example.org", 1},
             Student{3, "Luis", "Two\nLines", "Luis", "luis@example.org", 1},
             Student{4, "Eva", "=1+2", "Eva", "-eva@example.org", 1},
             Student{5, "Iker", "\tTab", "Iker", "@iker", 1},
             Student{6, "Present", "Already", "Present", "p@example.org", 1}});
    rig.server.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login) VALUES (6, 'someone')");
    const std::string preview = rig.dir.filePath("preview.csv");
    const std::string accounts = rig.dir.filePath("accounts.csv");

    const std::int64_t mark = rig.server.mark();
    const Outcome foretold = rig.run({"--preview", "--accounts", preview});
    EXPECT_EQ(foretold.code, 0) << foretold.err;
    EXPECT_TRUE(rig.inserts(mark).empty());

    const Outcome copy = rig.run({"--copy", "--accounts=" + accounts});
    EXPECT_EQ(copy.code, 0) << copy.err;
    EXPECT_EQ(copy.err, "");
    expectSummary(copy, 5, 1, 0);

    const std::string date = rig.server.scalar("SELECT user_registered FROM wp_8vnal.SBLbUAz9_users WHERE ID = 1");
    const std::vector<std::vector<std::string>> expected{
        kAccountsHeader,
        {"1", "1José", "Núñez; Peña José", "jose@example.org", date},
        {"2", "2Ana", "O\"Brien Ana", "ana@example.org", date},
        {"3", "3Luis", "Two\nLines Luis", "luis@example.org", date},
        {"4", "4Eva", "'=1+2 Eva", "'-eva@example.org", date},
        {"5", "5Iker", "'\tTab Iker", "'@iker", date},
    };
    EXPECT_EQ(readAccounts(accounts), expected);
    EXPECT_EQ(readAccounts(preview), expected);
    // The site holds what the file says, without the apostrophes.
    EXPECT_EQ(rig.server.scalar("SELECT CONCAT(display_name, '|', user_email) FROM "
                                "wp_8vnal.SBLbUAz9_users WHERE ID = 4"),
              "=1+2 Eva|-eva@example.org");

    for (const std::string &file : {accounts, preview}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    EXPECT_TRUE(filesEndingWith(rig.dir.path(), ".tmp").empty());

    // Another run writes the file anew (it added nobody) and keeps the
    // earlier sheet as FILE.1.
    const Outcome again = rig.run({"--copy", "--accounts", accounts});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(readAccounts(accounts), std::vector<std::vector<std::string>>{kAccountsHeader});
    EXPECT_EQ(readAccounts(accounts + ".1"), expected);
}

// A copy that stops at a student the site refuses: the file holds exactly
// the students it added before the stop.
TEST(Accounts, AfterAStopTheFileHoldsExactlyTheStudentsAdded)
{
    Rig rig({student(1, "Ana", "Ana Short"), student(2, "Luis", "Luis Has A Long Name"),
             student(3, "Eva", "Eva")});
    rig.server.exec("ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(12) NOT NULL "
                    "DEFAULT ''");
    const std::string accounts = rig.dir.filePath("accounts.csv");
    const Outcome o = rig.run({"--copy", "--accounts", accounts});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "SQL Error: Data too long for column 'user_nicename' at row 1. (" + siteConnection(rig.server) + ")\n");
    ASSERT_EQ(rig.siteIds(), (std::vector<std::string>{"1"}));
    const std::vector<std::vector<std::string>> rows = readAccounts(accounts);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], kAccountsHeader);
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows[1][1], "1Ana");
}

// A file that cannot be made stops the run before the copy: exit 1, its
// message, not a student read, nothing written.
TEST(Accounts, AFileThatCannotBeMadeRefusesTheRunBeforeTheCopy)
{
    struct Case {
        std::string file;
        std::string reason;
    };
    Rig rig({student(1, "Ana")});
    fs::create_directory(rig.dir.filePath("folder"));
    ASSERT_EQ(::mkfifo(rig.dir.filePath("fifo").c_str(), 0600), 0);
    const std::string settingsBefore = readFile(rig.settings).value_or("");
    for (const Case &c : {Case{rig.dir.filePath("nowhere/accounts.csv"), "its folder does not exist"},
                          Case{rig.dir.filePath("folder"), "it is a folder"},
                          Case{rig.dir.filePath("fifo"), "it is not a regular file"},
                          Case{"/dev/null", "it is not a regular file"},
                          Case{rig.settings, "it is the settings file"},
                          Case{rig.logFile(), "it is the run log"}}) {
        SCOPED_TRACE(c.file);
        for (const char *mode : {"--copy", "--preview"}) {
            const std::int64_t mark = rig.server.mark();
            const Outcome o = rig.run({mode, "--accounts", c.file});
            EXPECT_EQ(o.code, 1);
            EXPECT_EQ(o.out, "");
            const std::string message = "The accounts file \"" + c.file + "\" cannot be made (" + c.reason
                                        + "); nothing was copied.";
            EXPECT_EQ(o.err, message + "\n");
            EXPECT_TRUE(logLines(readFile(rig.logFile()).value_or("")).back().ends_with("] could not start; " + message));
            // Not a student was read, nothing was written.
            EXPECT_TRUE(rig.inserts(mark).empty());
            for (const std::string &q : rig.server.queriesSince(mark))
                EXPECT_EQ(q.find("alumnos"), std::string::npos) << q;
        }
    }
    EXPECT_TRUE(rig.siteIds().empty());
    EXPECT_FALSE(fs::exists(rig.dir.filePath("nowhere")));
    EXPECT_EQ(readFile(rig.settings), settingsBefore);
    EXPECT_EQ(fs::status(rig.dir.filePath("fifo")).type(), fs::file_type::fifo);
    EXPECT_EQ(fs::status("/dev/null").type(), fs::file_type::character);
}

// {date} in the name: one sheet per run, named by its start.
TEST(Accounts, DateInTheNameKeepsOneSheetPerRun)
{
    Rig rig({student(1, "Ana")});
    const Outcome o = rig.run({"--copy", "--accounts", rig.dir.filePath("accounts-{date}.csv")});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::vector<std::string> made = filesEndingWith(rig.dir.path(), ".csv");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(std::regex_match(made[0],
                                 std::regex(R"(accounts-\d{4}-\d\d-\d\d_\d{6}\.csv)")))
        << made[0];
    EXPECT_EQ(readAccounts(rig.dir.filePath(made[0])).size(), 2u);
}

// Students who will need an administrator to sign in: the preview names
// those without an e-mail and those whose e-mail another student being
// added or a site user has (the site's column compares without regard to
// case); the copy's log names them among the students it added; nothing is
// refused, and both summaries count them.
TEST(SigningIn, PreviewAndCopyNameStudentsWithoutOrSharingAnEmail)
{
    Rig rig({Student{1, "Ana", "Apellidos", "N", std::nullopt, 1},
             Student{2, "Bea", "Apellidos", "N", "Family@example.org", 1},
             Student{3, "Ciro", "Apellidos", "N", "family@example.org", 1},
             Student{4, "Dani", "Apellidos", "N", "parent@example.org", 1},
             Student{5, "Eva", "Apellidos", "N", "eva@example.org", 1}});
    rig.server.exec("INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, user_email) VALUES "
                    "(10, 'teacher', 'PARENT@example.org')");
    const std::string why = " (an administrator sets their password or adds one): 1 1Ana";

    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 0) << preview.err;
    const std::vector<std::string> said = previewLines(preview.out);
    ASSERT_EQ(said.size(), 8u) << preview.out;
    EXPECT_EQ(said[5], "without an e-mail among the users to add" + why);
    EXPECT_EQ(said[6], "sharing an e-mail with another user to add or a site user (their password mails "
                       "reach one inbox): 2 2Bea, 3 3Ciro, 4 4Dani");
    EXPECT_TRUE(std::regex_match(said[7], std::regex(R"(preview: 5 to add, 0 already on the site, 0 left out, )"
                                                     R"(\d+\.\d seconds; 1 without an e-mail, 3 sharing one; )"
                                                     R"(a copy would end with 0)")))
        << said[7];

    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 0) << copy.err;
    EXPECT_TRUE(std::regex_match(copy.out, std::regex(R"(5 added, 0 already on the site, 0 left out, \d+\.\d )"
                                                      R"(seconds; 1 without an e-mail, 2 sharing one\n)")))
        << copy.out;
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "2", "3", "4", "5", "10"}));
    const std::vector<std::string> logged = logLines(readFile(rig.logFile()).value_or(""));
    ASSERT_GE(logged.size(), 3u);
    EXPECT_TRUE(logged[logged.size() - 3].ends_with("] without an e-mail among the users added" + why))
        << logged[logged.size() - 3];
    EXPECT_TRUE(logged[logged.size() - 2].ends_with("] sharing an e-mail among the users added (their password "
                                                    "mails reach one inbox): 2 2Bea, 3 3Ciro"))
        << logged[logged.size() - 2];
    EXPECT_TRUE(logged.back().find("; 1 without an e-mail, 2 sharing one") != std::string::npos) << logged.back();
    EXPECT_EQ(readFile(rig.logFile()).value_or("").find("@example.org"), std::string::npos);
}

// A name with "<" or ">" would become markup on the site: the student is
// refused before any statement of it is sent, like a value the site cannot
// take. The copy stops there naming the student and the column; told to
// keep going it passes over each such student; a preview names them.
TEST(NamesWithMarkup, AreRefusedLikeAValueTheSiteCannotTake)
{
    Rig rig({student(1, "Ana"), Student{2, "<img src=x onerror=alert(1)>", "Apellidos", "N", "a@example.org", 1},
             Student{3, "Eva", "O>Neill", "N", "a@example.org", 1},
             Student{4, "Pablo", "Apellidos", "Pablo <b>", "a@example.org", 1}, student(5, "Rosa")});
    const std::string login2 = "2<imgsrc=xonerror=alert(1)>";
    const std::string first = "the first name (nombre) holds \"<\" or \">\", which the site would take as "
                              "markup in user_login and display_name; correct it in the school database";
    const std::string surnames = "the surnames (apellidos) holds \"<\" or \">\", which the site would take as "
                                 "markup in display_name; correct it in the school database";
    const std::string full = "the full name (nombre_completo) holds \"<\" or \">\", which the site would take "
                             "as markup in user_nicename; correct it in the school database";

    struct Case {
        const char *name;
        std::vector<std::string> lines;   // what the preview says, its last line aside
    };
    const Case previews[] = {
        {"--preview", {"would add 1 1Ana (Apellidos Ana)", "would stop at 2 " + login2 + ": " + first}},
        {"--keep-going",
         {"would add 1 1Ana (Apellidos Ana)", "would pass over 2 " + login2 + ": " + first,
          "would pass over 3 3Eva: " + surnames, "would pass over 4 4Pablo: " + full,
          "would add 5 5Rosa (Apellidos Rosa)"}},
    };
    for (const Case &c : previews) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--preview"};
        if (std::string(c.name) == "--keep-going")
            args.push_back("--keep-going");
        const Outcome preview = rig.run(args);
        EXPECT_EQ(preview.code, 2) << preview.out << preview.err;
        std::vector<std::string> said = previewLines(preview.out);
        ASSERT_EQ(said.size(), c.lines.size() + 1) << preview.out;
        said.pop_back();
        EXPECT_EQ(said, c.lines);
    }
    EXPECT_TRUE(rig.siteIds().empty());

    // The copy stops at student 2, and nothing of it was sent.
    std::int64_t mark = rig.server.mark();
    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 2);
    expectSummary(copy, 1, 0, 0);
    EXPECT_EQ(copy.err, "Student 2 (" + login2 + "): " + first + ".\n");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1"}));
    const std::vector<std::string> sent = rig.inserts(mark);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find('<'), std::string::npos) << sent[0];

    // Told to keep going, it passes over 2, 3 and 4 and copies 5.
    mark = rig.server.mark();
    const Outcome rest = rig.run({"--copy", "--keep-going"});
    EXPECT_EQ(rest.code, 2);
    expectSummary(rest, 1, 1, 0);
    EXPECT_EQ(rest.err, "3 students were passed over, the site refused their data: 2 (nombre): " + first
                            + "; 3 (apellidos): " + surnames + "; 4 (nombre_completo): " + full
                            + ". Correct them in the school database; the next run of the program copies "
                              "them.\n");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "5"}));
    for (const std::string &statement : rig.inserts(mark))
        EXPECT_EQ(statement.find_first_of("<>"), std::string::npos) << statement;
    std::vector<std::string> passed;
    for (const std::string &line : logLines(readFile(rig.logFile()).value_or("")))
        if (line.find("] passed over ") != std::string::npos)
            passed.push_back(line.substr(line.find("] passed over ") + 2));
    EXPECT_EQ(passed, (std::vector<std::string>{"passed over 2 " + login2 + "; " + first,
                                                "passed over 3 3Eva; " + surnames,
                                                "passed over 4 4Pablo; " + full}));
}

// A value the students query reads cut to its field's size: a cut e-mail
// or first name (and so login) would be another address or login, and is
// refused like a value the site cannot take; a cut surname stays as it is
// read, told in the preview and the log.
TEST(CutValues, AnEmailOrLoginThatWouldBeCutIsRefusedAndACutNameIsTold)
{
    const std::string email(101, 'a');
    const std::string longName(101, 'L');
    const std::string surnames(150, 'G');
    Rig rig({student(1, "Ana"), Student{2, "Bea", "Apellidos", "N", "b@example.org", 1},
             Student{3, "Ciro", "Apellidos", "N", "c@example.org", 1},
             Student{4, "Eva", "Apellidos", "N", "e@example.org", 1}, student(5, "Rosa")});
    // Wider school columns than the program reads (the sizes of its fields
    // are those of VARCHAR(50) columns: 100 characters).
    rig.server.exec("ALTER TABLE tallavent.alumnos MODIFY nombre VARCHAR(200), MODIFY apellidos "
                    "VARCHAR(200), MODIFY correo_alumno VARCHAR(200)");
    rig.server.execAll({"UPDATE tallavent.alumnos SET correo_alumno = '" + email + "@x.org' WHERE id = 2",
                        "UPDATE tallavent.alumnos SET nombre = '" + longName + "' WHERE id = 3",
                        "UPDATE tallavent.alumnos SET apellidos = '" + surnames + "' WHERE id = 4"});
    const std::string login3 = "3" + std::string(100, 'L');
    const std::string cutEmail = "the e-mail (correo_alumno) is 107 characters long, more than the 100 the "
                                 "program reads; cut, it would make another address: correct it in the school "
                                 "database";
    const std::string cutLogin = "the first name (nombre) is 101 characters long, more than the 100 the "
                                 "program reads; cut, it would make another login: correct it in the school "
                                 "database";
    const std::string cutName = "cut name 4 4Eva: the surnames (apellidos) is 150 characters long, more than the "
                                "100 the program reads; the site gets its first 100";
    const std::string shownName = std::string(100, 'G') + " Eva";

    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 2) << preview.err;
    std::vector<std::string> said = previewLines(preview.out);
    ASSERT_FALSE(said.empty());
    said.pop_back();
    EXPECT_EQ(said, (std::vector<std::string>{"would add 1 1Ana (Apellidos Ana)",
                                              "would stop at 2 2Bea: " + cutEmail}));
    const Outcome keepGoing = rig.run({"--preview", "--keep-going"});
    said = previewLines(keepGoing.out);
    ASSERT_FALSE(said.empty());
    said.pop_back();
    EXPECT_EQ(said, (std::vector<std::string>{"would add 1 1Ana (Apellidos Ana)",
                                              "would pass over 2 2Bea: " + cutEmail,
                                              "would pass over 3 " + login3 + ": " + cutLogin,
                                              "would add 4 4Eva (" + shownName + ")", cutName,
                                              "would add 5 5Rosa (Apellidos Rosa)"}));

    // The copy stops at 2; nothing of it was sent.
    std::int64_t mark = rig.server.mark();
    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 2);
    EXPECT_EQ(copy.err, "Student 2 (2Bea): " + cutEmail + ".\n");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1"}));
    for (const std::string &statement : rig.inserts(mark))
        EXPECT_EQ(statement.find(std::string(100, 'a')), std::string::npos) << statement;

    // Told to keep going, it passes over 2 and 3, copies 4 with its cut
    // surnames and tells them in the log.
    mark = rig.server.mark();
    const Outcome rest = rig.run({"--copy", "--keep-going"});
    EXPECT_EQ(rest.code, 2);
    EXPECT_EQ(rest.err, "2 students were passed over, the site refused their data: 2 (correo_alumno): " + cutEmail
                            + "; 3 (nombre): " + cutLogin
                            + ". Correct them in the school database; the next run of the program copies "
                              "them.\n");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "4", "5"}));
    EXPECT_EQ(rig.server.scalar("SELECT display_name FROM wp_8vnal.SBLbUAz9_users WHERE ID = 4"), shownName);
    std::vector<std::string> told;
    for (const std::string &line : lines(readFile(rig.logFile()).value_or("")))
        if (line.find("] cut name ") != std::string::npos)
            told.push_back(line.substr(line.find("] cut name ") + 2));
    // Twice: the keep-going preview and the copy that added it.
    EXPECT_EQ(told, (std::vector<std::string>{cutName, cutName}));
}

// What the site already holds at a student's id or login: meta rows a
// deleted administrator left at id 2 (WordPress would give them to the new
// user), and a user 50 whose login the column's collation takes for the
// one student 4 gets (WordPress signs in by login). Each student is refused
// like a value the site cannot take, nothing of it written, whether the
// site's users table has transactions (checked inside the student's unit)
// or not (asked before its insert): the copy stops at 2, a preview
// foretells it, told to keep going both pass over 2 and 4.
TEST(SiteRows, StaleMetaRowsAndATakenLoginAreRefusedLikeAValueTheSiteCannotTake)
{
    const std::string stale = "the site still holds 2 user meta rows of a deleted user with id 2 (capabilities: "
                              "administrator), which WordPress would give to this user; delete them on the site";
    const std::string taken = "the login 4Eva is already the site's user 50 (4eva), and WordPress signs in by login; "
                              "rename one of them";
    for (const char *engine : {"InnoDB", "MyISAM"}) {
        SCOPED_TRACE(engine);
        Rig rig({student(1, "Ana"), student(2, "Bea"), student(3, "Ciro"), student(4, "Eva"), student(5, "Rosa")});
        rig.server.execAll(
            {siteUserMetaTable(), std::string("ALTER TABLE wp_8vnal.SBLbUAz9_users ENGINE=") + engine,
             "INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES (2, "
             "'SBLbUAz9_capabilities', 'a:1:{s:13:\"administrator\";b:1;}'), (2, 'SBLbUAz9_user_level', '10')",
             "INSERT INTO wp_8vnal.SBLbUAz9_users (ID, user_login, display_name) VALUES (50, '4eva', 'Other')"});
        const Outcome preview = rig.run({"--preview"});
        EXPECT_EQ(preview.code, 2) << preview.err;
        std::vector<std::string> said = previewLines(preview.out);
        ASSERT_FALSE(said.empty());
        said.pop_back();
        EXPECT_EQ(said, (std::vector<std::string>{"would add 1 1Ana (Apellidos Ana)",
                                                  "would stop at 2 2Bea: " + stale}));
        const Outcome keepGoing = rig.run({"--preview", "--keep-going"});
        said = previewLines(keepGoing.out);
        ASSERT_FALSE(said.empty());
        said.pop_back();
        EXPECT_EQ(said, (std::vector<std::string>{"would add 1 1Ana (Apellidos Ana)", "would pass over 2 2Bea: " + stale,
                                                  "would add 3 3Ciro (Apellidos Ciro)",
                                                  "would pass over 4 4Eva: " + taken,
                                                  "would add 5 5Rosa (Apellidos Rosa)"}));

        const Outcome copy = rig.run({"--copy"});
        EXPECT_EQ(copy.code, 2);
        EXPECT_EQ(copy.err, "Student 2 (2Bea): " + stale + ".\n");
        EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "50"}));
        const Outcome rest = rig.run({"--copy", "--keep-going"});
        EXPECT_EQ(rest.code, 2);
        EXPECT_EQ(rest.err, "2 students were passed over, the site refused their data: 2: " + stale + "; 4: " + taken
                                + ". Correct them in the school database; the next run of the program copies "
                                  "them.\n");
        EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1", "3", "5", "50"}));
        // The deleted user's rows are still the only ones at id 2.
        EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE user_id = 2"), "2");
        rig.server.resetDatabases();
    }
}

// A prefix the settings take works in every statement of a run: 1e1_, which
// the server would read as a number unquoted, with a role, the preview, the
// copy and the leavers' removal.
TEST(SiteTables, APrefixStartingWithADigitWorksThroughAWholeRun)
{
    if (sitePrefixed("SBLbUAz9_") != "SBLbUAz9_")
        GTEST_SKIP() << "the test run's site has a prefix of its own";
    Rig rig({student(1, "Ana"), student(2, "Luis")}, {}, {{"TablePrefix", "1e1_"}});
    rig.server.execAll({"CREATE TABLE wp_8vnal.`1e1_users` LIKE wp_8vnal.SBLbUAz9_users",
                        siteUserMetaTable(), siteOptionsTable(),
                        "CREATE TABLE wp_8vnal.`1e1_usermeta` LIKE wp_8vnal.SBLbUAz9_usermeta",
                        "CREATE TABLE wp_8vnal.`1e1_options` LIKE wp_8vnal.SBLbUAz9_options",
                        "INSERT INTO wp_8vnal.`1e1_options` (option_name, option_value) VALUES ('1e1_user_roles', "
                            + sqlQuote(serializeRoles(wordpressRoles())) + ")",
                        "GRANT UPDATE, DELETE ON wp_8vnal.`1e1_usermeta` TO 'wp_fqnbx'@'%'"});
    ASSERT_TRUE(writeFile(rig.settings, readFile(rig.settings).value_or("")
                                            + "[copy]\nRole = subscriber\n[leavers]\nAction = remove-role\n"));
    const Outcome preview = rig.run({"--preview"});
    EXPECT_EQ(preview.code, 0) << preview.out << preview.err;
    const Outcome copy = rig.run({"--copy"});
    EXPECT_EQ(copy.code, 0) << copy.out << copy.err;
    EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.`1e1_users`"), "2");
    EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.`1e1_usermeta` WHERE meta_key = '1e1_capabilities'"),
              "2");
    rig.server.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id = 2");
    const Outcome leaver = rig.run({"--copy"});
    rig.server.exec("REVOKE UPDATE, DELETE ON wp_8vnal.`1e1_usermeta` FROM 'wp_fqnbx'@'%'");
    EXPECT_EQ(leaver.code, 0) << leaver.out << leaver.err;
    EXPECT_NE(leaver.out.find("removed role subscriber from 2 2Luis"), std::string::npos) << leaver.out;
    EXPECT_EQ(rig.server.scalar("SELECT meta_value FROM wp_8vnal.`1e1_usermeta` WHERE user_id = 2 AND meta_key = "
                                "'1e1_capabilities'"),
              "a:0:{}");
}

// The first day: students copied before Role was set have no capabilities
// row at all. The preview names them, --adopt gives them the role with the
// marker, as a copy with the role writes it (a nickname only where they
// have none); never a user whose capabilities are a:0:{} (a removal's), nor
// one whose capabilities only the column's collation takes for the role's.
TEST(Leavers, UsersCopiedBeforeARoleWasSetAreNamedAndAdoptedWithTheRole)
{
    Rig rig(manyStudents(5));
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    rig.withRole("subscriber");
    rig.server.exec("INSERT INTO wp_8vnal.SBLbUAz9_usermeta (user_id, meta_key, meta_value) VALUES "
                    "(2, 'SBLbUAz9_capabilities', 'a:1:{s:10:\"SUBSCRIBER\";b:1;}'), "
                    "(3, 'SBLbUAz9_capabilities', 'a:0:{}'), (4, 'nickname', 'Four')");
    const std::string without = ": made by the copy before a role was set, it has no role at all; --adopt gives "
                                "it the role subscriber";
    const std::string before = usermetaSnapshot(rig.server);
    const Outcome told = rig.run({"--preview"});
    EXPECT_EQ(told.code, 0) << told.err;
    EXPECT_EQ(linesStarting(told.out, "without a role "),
              (std::vector<std::string>{"without a role 1 1S1" + without, "without a role 4 4S4" + without,
                                        "without a role 5 5S5" + without}))
        << told.out;
    const std::string given = " (role subscriber): it had no role at all, and gets the role with the marker";
    const Outcome foretold = rig.run({"--preview", "--adopt"});
    EXPECT_EQ(linesStarting(foretold.out, "would adopt "),
              (std::vector<std::string>{"would adopt 1 1S1" + given, "would adopt 4 4S4" + given,
                                        "would adopt 5 5S5" + given}))
        << foretold.out;
    EXPECT_EQ(usermetaSnapshot(rig.server), before);

    const Outcome adopted = rig.run({"--copy", "--adopt"});
    EXPECT_EQ(adopted.code, 0) << adopted.err;
    EXPECT_EQ(linesStarting(adopted.out, "adopted "),
              (std::vector<std::string>{"adopted 1 1S1" + given, "adopted 4 4S4" + given, "adopted 5 5S5" + given}))
        << adopted.out;
    const std::map<std::string, std::string> one = metaOf(rig.server, 1);
    EXPECT_TRUE(hasRole(one));
    EXPECT_EQ(one.at("nickname"), "1S1");
    EXPECT_EQ(rig.server.rows("SELECT meta_value FROM wp_8vnal.SBLbUAz9_usermeta WHERE user_id = 4 AND meta_key = "
                              "'nickname'"),
              (Rows{{"Four"}}));
    EXPECT_TRUE(hasRole(metaOf(rig.server, 4)));
    for (const int id : {2, 3})
        EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_usermeta WHERE user_id = "
                                    + std::to_string(id)),
                  "1")
            << id;
    // Marked now: told no more.
    const Outcome after = rig.run({"--preview"});
    EXPECT_TRUE(linesStarting(after.out, "without a role ").empty()) << after.out;
}

// What a user holds is read from the site as it is now: a leaver's id used
// again for another student leaves the old account alone (no role given
// back, no account for the new student, both named); a role an
// administrator gave back by hand after a removal is told every run and
// never taken again.
TEST(Leavers, AnIdUsedAgainOrARoleGivenBackByHandIsLeftAloneAndTold)
{
    Rig rig(manyStudents(3));
    rig.withRole("subscriber");
    MetaRights rights(rig.server, removalRights());
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    withLeavers(rig, "Action = remove-role\n");
    rig.server.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id IN (2, 3)");
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    ASSERT_FALSE(hasRole(metaOf(rig.server, 2)));

    // Id 2 now another student's; 3 given its role back by hand, its
    // removal's record left.
    rig.server.execAll({"UPDATE tallavent.alumnos SET activo = 1, nombre = 'Marta' WHERE id = 2",
                        "UPDATE wp_8vnal.SBLbUAz9_usermeta SET meta_value = '" + kSubscriberCaps
                            + "' WHERE user_id = 3 AND meta_key = 'SBLbUAz9_capabilities'"});
    const std::string before = usermetaSnapshot(rig.server);
    const std::vector<std::string> leftAlone = {
        "left alone 2 2S2: the login no longer matches the student at this id (the copy makes 2Marta for it now): a "
        "corrected first name or another person; an administrator decides",
        "left alone 3 3S3: not a student, but it holds the role subscriber again: given back on the site by hand "
        "after its removal (the administrator decided)"};
    for (int run = 0; run < 2; ++run) {
        const Outcome o = rig.run({"--copy"});
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(linesStarting(o.out, "left alone "), leftAlone) << o.out;
        EXPECT_EQ(linesStarting(o.out, "gave back "), std::vector<std::string>()) << o.out;
        EXPECT_EQ(linesStarting(o.out, "removed "), std::vector<std::string>()) << o.out;
    }
    EXPECT_EQ(usermetaSnapshot(rig.server), before);
    EXPECT_EQ(rig.server.scalar("SELECT user_login FROM wp_8vnal.SBLbUAz9_users WHERE ID = 2"), "2S2");
    EXPECT_EQ(rig.server.scalar("SELECT COUNT(*) FROM wp_8vnal.SBLbUAz9_users WHERE user_login = '2Marta'"), "0");
}

// --quiet: a run that ends with 0 prints nothing at all; any other prints
// what it would without (its seconds aside).
TEST(QuietMode, SilentOnlyWhenTheRunEndsWith0)
{
    const auto withoutSeconds = [](const std::string &text) {
        return std::regex_replace(text, std::regex(R"(\d+\.\d seconds)"), "S seconds");
    };
    struct Case {
        const char *name;
        std::vector<Student> students;
        std::vector<std::string> arguments;
        int code;
    };
    const Case cases[] = {
        {"preview, complete", {student(1, "Ana")}, {"--preview"}, 0},
        {"preview, left out", {student(1, "Ana"), student(0, "Cero")}, {"--preview"}, 3},
        {"copy, bad option value", {student(1, "Ana")}, {"--copy", "--allow-removals", "x"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.students);
        const Outcome plain = rig.run(c.arguments);
        std::vector<std::string> quietArguments = c.arguments;
        quietArguments.push_back("--quiet");
        const Outcome quiet = rig.run(quietArguments);
        EXPECT_EQ(plain.code, c.code);
        EXPECT_EQ(quiet.code, c.code);
        if (c.code == 0) {
            EXPECT_NE(plain.out, "");
            EXPECT_EQ(quiet.out, "");
            EXPECT_EQ(quiet.err, "");
        } else {
            EXPECT_EQ(withoutSeconds(quiet.out), withoutSeconds(plain.out));
            EXPECT_EQ(quiet.err, plain.err);
        }
    }
    // A copy: complete is silent, and it copied; students left out print.
    Rig rig({student(1, "Ana"), student(0, "Cero")});
    const Outcome leftOut = rig.run({"--copy", "--quiet"});
    EXPECT_EQ(leftOut.code, 3);
    expectSummary(leftOut, 1, 0, 1);
    EXPECT_NE(leftOut.err.find("1 student was not copied"), std::string::npos) << leftOut.err;
    rig.server.exec("DELETE FROM tallavent.alumnos WHERE id = 0");
    const Outcome complete = rig.run({"--copy", "--quiet"});
    EXPECT_EQ(complete.code, 0);
    EXPECT_EQ(complete.out, "");
    EXPECT_EQ(complete.err, "");
    EXPECT_EQ(rig.siteIds(), (std::vector<std::string>{"1"}));

    const Outcome alone = runProgram(rig.dir, {"--edit-settings", "--quiet"}, {});
    EXPECT_EQ(alone.code, 1);
    EXPECT_EQ(alone.err, "The option '--quiet' goes with '--copy' or '--preview'.\n");
}

// The schedule's modes as the command line has them, with a crontab of the
// test's own (no user systemd: the stand-in systemctl says so).
TEST(ScheduleMode, SetListedReplacedAndRemovedFromTheCommandLine)
{
    Rig rig({student(1, "Ana")});
    const std::string bin = rig.dir.filePath("bin");
    std::filesystem::create_directories(bin);
    const std::string crontab = rig.dir.filePath("crontab");
    ASSERT_TRUE(writeFile(bin + "/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n"));
    ASSERT_TRUE(writeFile(bin + "/crontab", "#!/bin/sh\ncase \"$1\" in\n"
                                            "  -l) [ -f '" + crontab + "' ] || { echo 'no crontab for x' >&2; exit 1; }; /bin/cat '" + crontab + "';;\n"
                                            "  -) /bin/cat > '" + crontab + "';;\nesac\n"));
    ::chmod((bin + "/systemctl").c_str(), 0755);
    ::chmod((bin + "/crontab").c_str(), 0755);
    const std::map<std::string, std::string> env{
        {"PATH", bin}, {"HOME", rig.dir.path()}, {"XDG_CONFIG_HOME", rig.dir.filePath("config")}};

    const Outcome set = runProgram(rig.dir, {"--schedule", "02:00", "--keep-going", "--settings", rig.settings}, env);
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out, "Scheduled: a copy with the settings file " + rig.settings
                           + " every day at 02:00, silent when it is complete, as a line in your crontab (crontab -l "
                             "shows it; cron mails what a run that was not complete prints, where mail is set up).\n");
    const std::string line = readFile(crontab).value_or("");
    EXPECT_EQ(line.rfind("0 2 * * * '" + environmentValue("KORVADEN_EXE") + "' '--copy' '--quiet' '--settings' '"
                             + rig.settings + "' '--keep-going' # korvaden-schedule ",
                         0),
              0u)
        << line;

    const Outcome replaced = runProgram(rig.dir, {"--schedule=23:45", "--settings", rig.settings}, env);
    EXPECT_EQ(replaced.code, 0) << replaced.err;
    const Outcome status = runProgram(rig.dir, {"--schedule-status"}, env);
    EXPECT_EQ(status.code, 0);
    EXPECT_TRUE(std::regex_match(status.out, std::regex(std::regex_replace(rig.settings, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")
                                                         + R"(: every day at 23:45; next run \d{4}-\d\d-\d\d 23:45; last run unknown \(crontab\)\n)")))
        << status.out;

    const Outcome removed = runProgram(rig.dir, {"--unschedule", "--settings", rig.settings}, env);
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.out, "Removed the schedule of the settings file " + rig.settings + ".\n");
    EXPECT_EQ(readFile(crontab).value_or("x"), "");
    EXPECT_EQ(runProgram(rig.dir, {"--schedule-status"}, env).out, "No copy is scheduled.\n");

    // A settings file that cannot be read is not scheduled; a time that is
    // not HH:MM is refused.
    const std::string missing = rig.dir.filePath("none.ini");
    const Outcome unreadable = runProgram(rig.dir, {"--schedule", "02:00", "--settings", missing}, env);
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_NE(unreadable.err.find("the file does not exist"), std::string::npos) << unreadable.err;
    EXPECT_EQ(readFile(crontab).value_or("x"), "");
    const Outcome badTime = runProgram(rig.dir, {"--schedule", "2:00"}, env);
    EXPECT_EQ(badTime.code, 1);
    EXPECT_EQ(badTime.err, "The option '--schedule' takes a local time as HH:MM, from 00:00 to 23:59, not '2:00'.\n");
}

// ---------------------------------------------------------------------------
// The end of a --copy, mailed (to the tests' SMTP server) and in the system
// log (a stand-in syslog socket).

namespace {

// A syslog socket of the test's own; records() takes what arrived.
class SyslogStandIn {
public:
    explicit SyslogStandIn(std::string path) : m_path(std::move(path))
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, m_path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
        timeval wait{0, 100000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~SyslogStandIn()
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    const std::string &path() const { return m_path; }
    std::vector<std::string> records()
    {
        std::vector<std::string> out;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;)
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// The rig's settings with [notify] to the tests' SMTP server (STARTTLS, its
// login, its authority), mailing to a recipient of the test's own.
std::string withNotify(Rig &rig, const std::string &extra = {}, std::uint16_t port = 0)
{
    TestSmtp &smtp = TestSmtp::instance();
    const std::string to = uniqueAddress("cli");
    const NotifySettings server =
        smtp.server(NotifySettings::Tls::StartTls, port ? port : smtp.starttlsPort, to);
    EXPECT_TRUE(writeFile(rig.settings, readFile(rig.settings).value_or("") + TestSmtp::section(server) + extra));
    return to;
}

std::string decodedSubject(const ReceivedMail &mail)
{
    // The subjects here are ASCII: written as they are.
    return mail.header("Subject");
}

}  // namespace

TEST(Notify, AStoppedCopyIsMailedAndLoggedACompleteOneOnlyLogged)
{
    TestSmtp &smtp = TestSmtp::instance();
    Rig rig({student(1, "Ana"), student(2, "Luis")});
    SyslogStandIn syslog(rig.dir.filePath("log"));
    const std::map<std::string, std::string> env{{"KORVADEN_SYSLOG_SOCKET", syslog.path()}};
    const std::string to = withNotify(rig);

    const Outcome complete = rig.run({"--copy"}, env);
    EXPECT_EQ(complete.code, 0);
    EXPECT_EQ(complete.err, "");
    EXPECT_TRUE(smtp.mailsTo(to).empty()) << "no mail for a complete run by default";
    std::vector<std::string> records = syslog.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(std::regex_search(records[0], std::regex(R"(^<14>.* korvaden\[\d+\]: --copy ended with exit code 0 \(complete\): 2 added, 0 already on the site, 0 left out; settings )")))
        << records[0];

    // A student whose full name is longer than the site's column stops the
    // copy there.
    rig.server.execAll({"ALTER TABLE wp_8vnal.SBLbUAz9_users MODIFY user_nicename varchar(12) NOT NULL DEFAULT ''",
                        "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, activo) "
                        "VALUES " + studentValues(student(3, "Eva", "Eva Has A Long Name")) + ", "
                            + studentValues(student(4, "Noa"))});
    const Outcome stopped = rig.run({"--copy"}, env);
    EXPECT_EQ(stopped.code, 2);
    const std::vector<ReceivedMail> mails = smtp.mailsTo(to);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(decodedSubject(mails[0]), "korvaden: stopped on wp_8vnal: 0 added");
    const std::string body = mails[0].body();
    EXPECT_NE(body.find("korvaden --copy on "), std::string::npos) << body;
    EXPECT_NE(body.find("ended with exit code 2: stopped at an error."), std::string::npos) << body;
    EXPECT_NE(body.find("SQL Error: Data too long for column 'user_nicename'"), std::string::npos) << body;
    EXPECT_NE(body.find("The error concerns " + siteConnection(rig.server) + "."), std::string::npos) << body;
    EXPECT_NE(body.find("Settings file: " + rig.settings), std::string::npos) << body;
    EXPECT_NE(body.find("Run log: " + rig.logFile()), std::string::npos) << body;
    EXPECT_NE(body.find("Site database: wp_8vnal on 127.0.0.1:" + std::to_string(rig.server.port)), std::string::npos)
        << body;
    for (const std::string &secret : {rig.server.plovaPassword, rig.server.wpPassword, smtp.password})
        EXPECT_EQ(mails[0].message.find(secret), std::string::npos) << "a password in the mail";
    EXPECT_NE(readFile(rig.logFile()).value_or("").find("mailed the outcome to " + to), std::string::npos);
    records = syslog.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("<11>", 0), 0u) << records[0];
    EXPECT_NE(records[0].find("--copy ended with exit code 2 (stopped at an error): 0 added"), std::string::npos)
        << records[0];
    EXPECT_EQ(records[0].find("Data too long"), std::string::npos) << "a server's message about a student";
    EXPECT_NE(records[0].find("; it concerns " + siteConnection(rig.server) + ";"), std::string::npos) << records[0];
    EXPECT_EQ(records[0].find("Eva"), std::string::npos);

    // A preview tells the system log, and mails nothing.
    const Outcome preview = rig.run({"--preview"}, env);
    EXPECT_EQ(preview.code, 2);
    EXPECT_EQ(smtp.mailsTo(to).size(), 1u);
    records = syslog.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("--preview ended with exit code 2 (stopped at an error at student 3)"), std::string::npos)
        << records[0];
}

TEST(Notify, AlwaysMailsACompleteRunAndHeldBackRemovalsAreMailed)
{
    TestSmtp &smtp = TestSmtp::instance();
    Rig rig(manyStudents(5));
    rig.withRole("subscriber");
    MetaRights rights(rig.server, removalRights());
    const std::string to = withNotify(rig, "When = always\n");
    ASSERT_EQ(rig.run({"--copy"}).code, 0);
    std::vector<ReceivedMail> mails = smtp.mailsTo(to);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(decodedSubject(mails[0]), "korvaden: complete on wp_8vnal: 5 added");

    // Three leavers, a limit of two: held back, exit code 5.
    withLeavers(rig, "Action = remove-role\nLimit = 2\n");
    rig.server.exec("UPDATE tallavent.alumnos SET activo = 0 WHERE id <= 3");
    const Outcome held = rig.run({"--copy"});
    EXPECT_EQ(held.code, 5);
    mails = smtp.mailsTo(to);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(decodedSubject(mails[1]), "korvaden: 3 roles held back by the limit");
    EXPECT_NE(mails[1].body().find("3 roles to remove, more than the limit of 2"), std::string::npos) << mails[1].body();
}

// The mail never changes the copy's exit code: a refused login and a server
// that says nothing are told on standard error, within the bound.
TEST(Notify, AMailThatCannotBeSentLeavesTheExitCodeTheCopys)
{
    TestSmtp &smtp = TestSmtp::instance();
    {
        Rig rig({student(0, "Cero"), student(1, "Ana")});
        const std::string to = withNotify(rig);
        std::string text = readFile(rig.settings).value_or("");
        text = std::regex_replace(text, std::regex("\nPassword = \"" + std::regex_replace(smtp.password, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\"\n"),
                                  "\nPassword = Wr0ng-Secret\n");
        ASSERT_TRUE(writeFile(rig.settings, text));
        const Outcome o = rig.run({"--copy", "--quiet"});
        EXPECT_EQ(o.code, 3);
        EXPECT_NE(o.err.find("The mail to " + to + " could not be sent through localhost:"
                             + std::to_string(smtp.starttlsPort) + ": Login denied"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.err.find("Wr0ng-Secret"), std::string::npos);
        EXPECT_TRUE(smtp.mailsTo(to).empty());
    }
    {
        Rig rig({student(0, "Cero"), student(1, "Ana")});
        const std::string to = withNotify(rig, {}, smtp.silentPort);
        const auto started = std::chrono::steady_clock::now();
        const Outcome o = rig.run({"--copy"});
        const double seconds = secondsSince(started);
        EXPECT_EQ(o.code, 3);
        EXPECT_LT(seconds, 45.0);
        EXPECT_GE(seconds, 29.0);
        EXPECT_NE(o.err.find("timed out"), std::string::npos) << o.err;
    }
}

TEST(Notify, ASettingsFileThatCannotBeReadSendsNoMailButIsLogged)
{
    Rig rig({student(1, "Ana")});
    SyslogStandIn syslog(rig.dir.filePath("log"));
    const std::string to = withNotify(rig, "Bogus = 1\n");
    const Outcome o = rig.run({"--copy"}, {{"KORVADEN_SYSLOG_SOCKET", syslog.path()}});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("unknown key \"Bogus\""), std::string::npos) << o.err;
    EXPECT_TRUE(TestSmtp::instance().mailsTo(to).empty());
    const std::vector<std::string> records = syslog.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("<11>", 0), 0u);
    EXPECT_NE(records[0].find("--copy ended with exit code 1 (could not start): 0 added, 0 already on the site, 0 left "
                              "out; Settings file \"" + rig.settings + "\""),
              std::string::npos)
        << records[0];
}

TEST(Notify, TheTestMailPrintsTheServersAnswers)
{
    TestSmtp &smtp = TestSmtp::instance();
    Rig rig({student(1, "Ana")});
    const Outcome none = rig.run({"--notify-test"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "The settings file " + rig.settings
                            + " names no mail server: fill in its [notify] section (HostName, MailTo and MailFrom at "
                              "least)\n");
    const std::string to = withNotify(rig);
    const Outcome sent = rig.run({"--notify-test"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.out.rfind("220 ", 0), 0u) << sent.out;
    EXPECT_NE(sent.out.find("\n235 2.7.0 Authentication successful\n"), std::string::npos) << sent.out;
    EXPECT_TRUE(text::endsWith(sent.out, "The test mail to " + to + " was sent through localhost:"
                                             + std::to_string(smtp.starttlsPort) + ".\n"))
        << sent.out;
    EXPECT_EQ(sent.out.find(smtp.password), std::string::npos);
    const std::vector<ReceivedMail> mails = smtp.mailsTo(to);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].header("Subject"), "korvaden: a test mail");
    EXPECT_TRUE(rig.siteIds().empty()) << "a test mail copies nothing";
}
