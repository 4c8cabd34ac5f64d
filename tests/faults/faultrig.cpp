#include "faultrig.h"

#include "sync/copy/registration.h"
#include "sync/copy/walk.h"
#include "sync/query/statements.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace korvaden {

namespace {

TestServer &serverOf(const char *variable)
{
    // One object per fixture server for the whole test program.
    static std::map<std::string, std::unique_ptr<TestServer>> servers;
    auto &s = servers[variable];
    // The variable holds the path of an environment file, which is read on first use only; later
    // calls get the same object back.
    if (!s)
        s = TestServer::fromEnvFile(environment(variable));
    return *s;
}

#if !defined(_WIN32)
pid_t serverPid(const TestServer &server)
{
    const std::optional<std::string> text = readFile(server.dir + "/mysqld.pid");
    // A missing pid file and text without a leading number both give 0, which ensureRunning takes
    // as not running.
    return text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
}

// Some thread of the process is still running: not yet a zombie (nothing
// may reap the killed server here). The leader turns zombie as soon as it
// has exited itself, while the other threads may still be on their way out
// and hold the listening socket open; so every thread is looked at.
bool processAlive(pid_t pid)
{
    // If the process is gone, this directory cannot be opened; the error code then ends the loop
    // without an exception and the answer is false.
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (std::filesystem::directory_iterator it(task, error), end; !error && it != end; it.increment(error)) {
        const std::optional<std::string> s = readFile(it->path().string() + "/stat");
        if (!s)
            continue;   // that thread has just gone
        // The state letter follows the command name, which is in parentheses and may itself
        // contain spaces or parentheses. Searching from the end copes with that: in "12 (a) b) S
        // 1" the last parenthesis is the one before " S".
        const std::size_t close = s->rfind(')');
        if (close != std::string::npos && s->size() > close + 2 && (*s)[close + 2] != 'Z'
            && (*s)[close + 2] != 'X')
            return true;
    }
    return false;
}
#endif

} // namespace

TestServer &schoolServer() { return serverOf("KORVADEN_FAULTDB_SCHOOL"); }
TestServer &siteServer() { return serverOf("KORVADEN_FAULTDB_SITE"); }
TestServer &tlsServer() { return serverOf("KORVADEN_TLSDB"); }
TestServer &tlsOtherServer() { return serverOf("KORVADEN_TLSDB_OTHER"); }

void ensureRunning(TestServer &server)
{
#if defined(_WIN32)
    (void)server;   // the servers are started and watched from Linux
#else
    const pid_t pid = serverPid(server);
    if (pid > 0 && processAlive(pid))
        return;
    server.restartServer();
#endif
}

void killHard(TestServer &server)
{
    server.killServer();
}

// The order matters: both servers must be up before the reset, and the tables must exist before
// rows go in. siteSetup runs last, so its statements can already use the users table.
void makeTables(const std::vector<Student> &students, const std::vector<std::string> &siteSetup)
{
    TestServer &school = schoolServer();
    TestServer &site = siteServer();
    ensureRunning(school);
    ensureRunning(site);
    school.resetDatabases();
    site.resetDatabases();
    school.exec(alumnosTable());
    site.exec(siteUsersTable());
    insertStudents(school, students);
    site.execAll(siteSetup);
}

void insertStudents(TestServer &school, const std::vector<Student> &students)
{
    constexpr std::size_t batch = 1000;
    // Splits the rows into statements of at most 1000: 2500 students give 1000, 1000 and 500. An
    // empty list sends nothing, as an INSERT without values would be a syntax error.
    for (std::size_t from = 0; from < students.size(); from += batch) {
        std::string sql = "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, "
                          "correo_alumno, activo) VALUES ";
        for (std::size_t i = from; i < std::min(from + batch, students.size()); ++i)
            sql += (i > from ? "," : "") + studentValues(students[i]);
        school.exec(sql);
    }
}

// Ids run from 1 to count without gaps. With inactiveEvery 3, students 3, 6, 9 and so on are
// inactive; a value above count leaves all of them active. Zero is not allowed, since it is used
// as a divisor.
std::vector<Student> manyStudents(int count, int inactiveEvery)
{
    std::vector<Student> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int id = 1; id <= count; ++id) {
        const std::string n = std::to_string(id);
        out.push_back(Student{id, "Ana " + n, "Pérez Díaz", "ana-" + n,
                              "ana" + n + "@example.org", id % inactiveEvery == 0 ? 0 : 1});
    }
    return out;
}

// ------------------------------------------------------------------ Program

Program::Program() : Program(schoolServer().dbplova(), siteServer().dbkorvaden()) {}

Program::Program(const ConnectionSettings &school, const ConnectionSettings &site)
{
    dbplova = std::make_unique<Connection>(school);
    dbkorvaden = std::make_unique<Connection>(site);
    dbplova->open();
    dbkorvaden->open();
    qalumnos = makeQalumnos(*dbplova);
    qesta = makeQesta(*dbkorvaden);
    qinsertar = makeQinsertar(*dbkorvaden);
}

Program::~Program() = default;

void Program::press()
{
    copyStudents(*qalumnos, *qesta, *qinsertar, options);
}

// Returns a copy of the error for the test to inspect. Exceptions of other types pass through, and
// a press that succeeds is itself reported as an exception.
DatabaseError Program::pressFails()
{
    try {
        press();
    } catch (const DatabaseError &e) {
        return e;
    }
    throw std::runtime_error("the press raised no error");
}

// Reads the row qalumnos stands on now, so after a failed press it tells how far the copy had got.
int Program::currentStudent() const
{
    return qalumnos->fieldByName("id").asInteger();
}

unsigned long Program::siteThread() const
{
    return dbkorvaden->api().thread_id(dbkorvaden->handle());
}

// ------------------------------------------------------------------- tables

Rows siteTable(TestServer &site)
{
    // Sorted by ID because sameTable compares position by position and expectedTable also delivers
    // its rows in id order.
    return site.rows("SELECT * FROM wp_8vnal.SBLbUAz9_users ORDER BY ID");
}

std::string todayMidnight()
{
    // The copy's own rule for the date is tested on its own (copy_test);
    // here it only has to agree with the rows the copy wrote today.
    const DateTime today = registrationValue(std::time(nullptr));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d 00:00:00", today.year, today.month, today.day);
    return buffer;
}

Row expectedUser(const Student &s)
{
    // Missing names count as empty text. For id 7 and nombre "Ana 7" the login starts as "7Ana 7"
    // and becomes "7Ana7" once the spaces are removed; the display name keeps its spaces.
    const std::string first = s.nombre.value_or("");
    std::string login = std::to_string(s.id) + first;
    std::erase(login, ' ');
    // ID, user_login, user_pass, user_nicename, user_email, user_url,
    // user_registered, user_activation_key, user_status, display_name
    return {std::to_string(s.id), login, "", s.nombreCompleto.value_or(""), s.correo.value_or(""),
            "", todayMidnight(), "", "0", s.apellidos.value_or("") + ' ' + first};
}

// Rows already present win over students with the same id and stay unchanged. A negative below
// means no limit; otherwise only ids under it are added. With below 5 and an existing row 3,
// active students 1, 2 and 4 are added.
Rows expectedTable(const std::vector<Student> &students, const Rows &existing, int below)
{
    std::map<long long, Row> rows;
    for (const Row &r : existing)
        rows.emplace(std::stoll(r[0].value_or("0")), r);
    for (const Student &s : students)
        if (s.activo == 1 && !rows.count(s.id) && (below < 0 || s.id < below))
            rows.emplace(s.id, expectedUser(s));
    Rows out;
    for (auto &[id, row] : rows)
        out.push_back(row);
    return out;
}

namespace {
// Prints NULL as a word so that it can be told from an empty string in the failure text.
std::string joined(const Row &row)
{
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i)
        out += (i ? " | " : "") + row[i].value_or("NULL");
    return out;
}
} // namespace

testing::AssertionResult sameTable(const Rows &actual, const Rows &expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << actual.size() << " rows, expected " << expected.size() << ".";
    int shown = 0;
    // Runs to the longer table's end, so a missing or surplus row shows up against an empty one.
    // Only differing rows count towards the limit of five.
    for (std::size_t i = 0; i < std::max(actual.size(), expected.size()) && shown < 5; ++i) {
        const Row a = i < actual.size() ? actual[i] : Row{};
        const Row e = i < expected.size() ? expected[i] : Row{};
        if (a == e)
            continue;
        ++shown;
        failure << "\n  row " << i << ": got [" << joined(a) << "]\n         expected [" << joined(e)
                << "]";
    }
    return failure;
}

std::map<std::string, std::string> checksums(TestServer &server, const std::string &database)
{
    std::map<std::string, std::string> out;
    const Rows tables = server.rows(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = " + sqlQuote(database));
    for (const Row &t : tables) {
        const std::string name = database + '.' + t[0].value_or("");
        const Rows sum = server.rows("CHECKSUM TABLE " + name + " EXTENDED");
        // The checksum is in the second column; a NULL there or an absent result is stored as an
        // empty string.
        out[name] = sum.empty() || sum[0].size() < 2 ? std::string() : sum[0][1].value_or("");
    }
    return out;
}

// ------------------------------------------------------------------ Watcher

Watcher::Watcher(TestServer &site, int threshold, std::function<void(Connection &admin)> action)
    : m_thread([this, &site, threshold, action = std::move(action)] { run(site, threshold, action); })
{
}

// The thread uses the site reference and this object's members, so it has to end before they go
// away; site must outlive the watcher.
Watcher::~Watcher()
{
    stop();
}

void Watcher::stop()
{
    m_stop = true;
    // Makes a repeated call harmless, such as an explicit stop followed by the destructor. An
    // action already under way is waited for, not interrupted.
    if (m_thread.joinable())
        m_thread.join();
}

std::string Watcher::failure() const
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

void Watcher::run(TestServer &site, int threshold, const std::function<void(Connection &)> &action)
{
    try {
        Connection admin(site.rootSettings("wp_8vnal"));
        admin.open();
        while (!m_stop) {
            Result r = admin.runQuery(sitePrefixed("SELECT COUNT(*) FROM SBLbUAz9_users"));
            r.fetch();
            const int count = std::stoi(std::string(r.value(0), r.length(0)));
            if (count >= threshold) {
                m_count = count;
                action(admin);
                m_fired = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::exception &e) {
        std::lock_guard lock(m_mutex);
        m_failure = e.what();
    }
}

// Code and text must match as a pair: 2013 when the connection breaks during a query, 2006 when it
// is found to be gone already.
bool isLostConnection(const DatabaseError &e)
{
    return (e.code() == 2013 && e.message() == "SQL Error: Lost connection to server during query")
           || (e.code() == 2006 && e.message() == "SQL Error: Server has gone away");
}

}  // namespace korvaden
