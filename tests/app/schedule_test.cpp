// The nightly schedule: what it writes for each scheduler, read back, and,
// on Linux, setting it up, replacing and removing it with HOME,
// XDG_CONFIG_HOME and stand-ins of systemctl, loginctl and crontab of the
// test's own; on Windows (under Wine) the task registered and deleted.
#include "app/schedule.h"

#include "app/boxtexts.h"
#include "db/paths.h"
#include "db/text.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#endif

using namespace korvaden;

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
const std::string kFolder = "C:\\Users\\Anna Pérez\\AppData\\Local\\korvaden";
const char kSep = '\\';
#else
// The folder holds a blank and a letter beyond ASCII, so the paths built from it test both, even
// where the file name is plain.
const std::string kFolder = "/home/anna pérez/.config/korvaden";
const char kSep = '/';
#endif

// Sets the file and the time and leaves the other fields at their defaults, which
// scheduledArguments turns into no option at all, as TimeIdAndArguments checks.
ScheduleRequest requestFor(const std::string &file, int hour, int minute)
{
    ScheduleRequest r;
    r.settingsFile = file;
    r.hour = hour;
    r.minute = minute;
    return r;
}

TEST(ScheduleParts, TimeIdAndArguments)
{
    // hour and minute are compared only where ok is true; in the rejected rows the zeros are just
    // filling.
    struct Case {
        const char *text;
        bool ok;
        int hour, minute;
    };
    // The form is exactly HH:MM. 24:00 and 12:60 lie one past the end of their ranges, 2:00 lacks
    // its leading zero, and the row with a blank at its end shows that nothing may follow the
    // minutes.
    const Case cases[] = {
        {"02:00", true, 2, 0}, {"00:00", true, 0, 0}, {"23:59", true, 23, 59}, {"24:00", false, 0, 0},
        {"12:60", false, 0, 0}, {"2:00", false, 0, 0}, {"02.00", false, 0, 0}, {"02:00 ", false, 0, 0},
        {"", false, 0, 0},      {"-1:00", false, 0, 0}, {"0a:00", false, 0, 0},
    };
    for (const Case &c : cases) {
        // Starting at -1 rather than 0 makes the 00:00 row count: a parser that returned true
        // without storing anything would still leave -1 here and fail.
        int hour = -1, minute = -1;
        EXPECT_EQ(parseScheduleTime(c.text, hour, minute), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(hour, c.hour);
            EXPECT_EQ(minute, c.minute);
            // The way back has to pad both numbers: 2 and 0 give 02:00 again, not 2:0.
            EXPECT_EQ(scheduleTime(hour, minute), c.text);
        }
    }

    // The id: stable, one per file, and only what a unit's or a task's name
    // may hold.
    const std::string file = kFolder + kSep + "korvaden.ini";
    const std::string id = scheduleId(file);
    EXPECT_TRUE(std::regex_match(id, std::regex("korvaden-[0-9a-f]{10}"))) << id;
    EXPECT_EQ(scheduleId(file), id);
    EXPECT_NE(scheduleId(kFolder + kSep + "other.ini"), id);
    // Same file name in another folder: the readable part is korvaden in both ids, so the ten hex
    // digits alone have to tell them apart. They must therefore depend on the whole path.
    EXPECT_NE(scheduleId(kFolder + "2" + kSep + "korvaden.ini"), id);
    EXPECT_TRUE(std::regex_match(scheduleId(kFolder + kSep + "Schule Nord (2024).INI"),
                                 std::regex("schulenord2024-[0-9a-f]{10}")));
    // A name that is nothing but an extension still gives a readable part, ini, instead of an id
    // that starts with the hyphen.
    EXPECT_TRUE(std::regex_match(scheduleId(kFolder + kSep + ".ini"), std::regex("ini-[0-9a-f]{10}")));
#if defined(_WIN32)
    EXPECT_EQ(scheduleId(text::toLowerAscii(file)), id) << "Windows' paths are the same in any case";
#endif

    ScheduleRequest r = requestFor(file, 2, 30);
    // Comparing whole vectors fixes the order of the arguments as well, and shows that options not
    // asked for leave no empty words behind.
    EXPECT_EQ(scheduledArguments(r), (std::vector<std::string>{"--copy", "--quiet", "--settings", file}));
    r.keepGoing = true;
    r.logFile = kFolder + kSep + "night.log";
    r.accountsFile = kFolder + kSep + "new users.csv";
    EXPECT_EQ(scheduledArguments(r), (std::vector<std::string>{"--copy", "--quiet", "--settings", file, "--keep-going",
                                                               "--log", r.logFile, "--accounts", r.accountsFile}));
}

TEST(ScheduleParts, NextDailyRunIsTheNextSuchLocalTime)
{
    // std::tm counts years from 1900 and months from 0, so tm_mon 10 is November. With tm_isdst at
    // -1, mktime works out itself whether summer time applies; a fixed value could shift the hour
    // in some time zones.
    std::tm at{};
    at.tm_year = 2024 - 1900;
    at.tm_mon = 10;
    at.tm_mday = 5;
    at.tm_hour = 1;
    at.tm_min = 59;
    at.tm_isdst = -1;
    const std::time_t before = std::mktime(&at);
    EXPECT_EQ(localTimeText(nextDailyRun(2, 0, before)), "2024-11-05 02:00");
    at.tm_hour = 2;
    at.tm_min = 0;
    const std::time_t exactly = std::mktime(&at);
    // A run due at this very moment counts as past: at 02:00 sharp on the 5th the next one is on
    // the 6th. One minute earlier, above, it was still the same day.
    EXPECT_EQ(localTimeText(nextDailyRun(2, 0, exactly)), "2024-11-06 02:00");
    at.tm_mday = 30;
    at.tm_mon = 11;
    // The minute is still 0 from above, so this is 23:00 on 30 December. 00:15 has gone by on that
    // day, and the next one falls on the 31st, only 75 minutes later.
    at.tm_hour = 23;
    EXPECT_EQ(localTimeText(nextDailyRun(0, 15, std::mktime(&at))), "2024-12-31 00:15");
}

// Paths that each scheduler's quoting must carry: blanks, quotes, %, $ and
// backslashes, letters beyond ASCII.
std::vector<ScheduleRequest> awkwardRequests()
{
    std::vector<ScheduleRequest> out;
    for (const std::string name : {"korvaden.ini", "Schule \"Nord\".ini", "100% it's $HOME.ini", "a\\b;c&d.ini",
                                   "Ölçü 日本.ini"}) {
        // Hour and minute differ, so swapping them shows, and both have one digit, so padding
        // shows too: 03:07 in the XML and the timer, but 7 3 in the crontab line.
        ScheduleRequest r = requestFor(kFolder + kSep + name, 3, 7);
        out.push_back(r);
    }
    // These indexes follow the order of the names above: 2 is the name with % and $HOME, 3 the one
    // with the backslash. A name inserted before them moves the options to another request.
    out[2].keepGoing = true;
    out[2].logFile = kFolder + kSep + "log 100%.log";
    out[3].accountsFile = kFolder + kSep + "it's.csv";
    return out;
}

// The callers are all in the part for systems other than Windows, so a Windows build would warn of
// an unused function without the attribute.
[[maybe_unused]] void expectSameRequest(const ScheduleRequest &got, const ScheduleRequest &want)
{
    // Compared field by field, so that a failure names the field that was lost. A field added to
    // ScheduleRequest needs a line here, or the tests that read a schedule back will not notice
    // when it is dropped.
    EXPECT_EQ(got.settingsFile, want.settingsFile);
    EXPECT_EQ(got.hour, want.hour);
    EXPECT_EQ(got.minute, want.minute);
    EXPECT_EQ(got.keepGoing, want.keepGoing);
    EXPECT_EQ(got.logFile, want.logFile);
    EXPECT_EQ(got.accountsFile, want.accountsFile);
}

// The task's definition as it is registered (Wine's Task Scheduler drops
// the triggers and actions when it reads a task back, so the XML is
// checked as built).
TEST(ScheduleParts, TaskXmlAsBuilt)
{
    const std::string program = "C:\\Program Files\\korvaden\\korvaden.exe";
    // s4u chooses the logon type: S4U runs the task without the user being logged on and without a
    // stored password, InteractiveToken only in the user's own session.
    for (const bool s4u : {true, false}) {
        for (const ScheduleRequest &r : awkwardRequests()) {
            SCOPED_TRACE(r.settingsFile);
            const std::string xml = taskXml(program, r, "SCHOOL\\anna", s4u, "2024-11-05");
            // Returns the text between a tag and its end tag, and fails if the tag is missing or
            // occurs twice. The 2 stands for the angle brackets: for
            // <DaysInterval>1</DaysInterval> the text starts 12 + 2 characters after start, and 15
            // - 12 - 2 = 1 character is taken. A tag with attributes is not found this way.
            const auto element = [&](const std::string &name) {
                const std::size_t start = xml.find("<" + name + ">");
                const std::size_t end = xml.find("</" + name + ">");
                EXPECT_NE(start, std::string::npos) << name;
                EXPECT_EQ(xml.find("<" + name + ">", start + 1), std::string::npos) << name << " twice";
                return start == std::string::npos ? std::string()
                                                  : xml.substr(start + name.size() + 2, end - start - name.size() - 2);
            };
            // rfind with position 0 can only match at the very start, so comparing with 0 means
            // "begins with". The same form is used for the units and the crontab line below.
            EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" ", 0), 0u);
            EXPECT_EQ(element("StartBoundary"), "2024-11-05T03:07:00");
            EXPECT_EQ(element("DaysInterval"), "1");
            EXPECT_EQ(element("UserId"), "SCHOOL\\anna");
            EXPECT_EQ(element("LogonType"), s4u ? "S4U" : "InteractiveToken");
            EXPECT_EQ(element("RunLevel"), "LeastPrivilege");
            EXPECT_EQ(element("MultipleInstancesPolicy"), "IgnoreNew");
            EXPECT_EQ(element("DisallowStartIfOnBatteries"), "false");
            EXPECT_EQ(element("StopIfGoingOnBatteries"), "false");
            EXPECT_EQ(element("StartWhenAvailable"), "true");
            EXPECT_EQ(element("ExecutionTimeLimit"), "PT4H");
            EXPECT_EQ(element("Command"), program);
            EXPECT_EQ(xml.find("<Password>"), std::string::npos) << "no stored password";
            // What the XML holds, unescaped, is what the task runs.
            std::string arguments = element("Arguments");
            // &amp; has to come last: the text &amp;lt; stands for a literal &lt;, and resolving
            // the ampersand first would make a < of it. Each replacement shortens the text, so the
            // inner loop ends.
            for (const auto &[entity, c] : {std::pair{"&quot;", "\""}, std::pair{"&apos;", "'"},
                                            std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}})
                for (std::size_t p; (p = arguments.find(entity)) != std::string::npos;)
                    arguments.replace(p, std::string(entity).size(), c);
            EXPECT_EQ(arguments.find_first_of("<>"), std::string::npos);
            EXPECT_NE(element("Description").find("every day at 03:07"), std::string::npos);
#if defined(_WIN32)
            // As korvaden.exe will split it.
            int count = 0;
            // CommandLineToArgvW reads the first word by the simpler rules for a program name. A
            // name is put in front so that the arguments are split by the rules meant for them,
            // and the loop below starts at 1 to leave it out.
            const std::wstring line = L"korvaden.exe " + text::toWide(arguments);
            wchar_t **words = CommandLineToArgvW(line.c_str(), &count);
            ASSERT_NE(words, nullptr);
            std::vector<std::string> split;
            for (int i = 1; i < count; ++i)
                split.push_back(text::fromWide(words[i]));
            // The array and its strings are one block, so a single LocalFree releases them, and
            // only after the words have been copied into split.
            LocalFree(words);
            EXPECT_EQ(split, scheduledArguments(r));
#else
            // Windows' splitter is not available here, so only the fixed beginning of the
            // arguments is checked.
            EXPECT_NE(arguments.find("--copy --quiet --settings "), std::string::npos) << arguments;
#endif
        }
    }
    EXPECT_EQ(taskName("C:\\x\\korvaden.ini").rfind("korvaden korvaden.ini (", 0), 0u);
    // The two files have the same name, so the folder must show in the task's name, or the second
    // schedule would overwrite the first.
    EXPECT_NE(taskName("C:\\x\\korvaden.ini"), taskName("C:\\y\\korvaden.ini"));
}

#if !defined(_WIN32)

std::string sourceTemplate(const char *kind)
{
    // A template that cannot be read comes back as an empty string; the caller asserts that it is
    // not empty before it builds units from it.
    return readFile(environment("KORVADEN_SOURCE_DIR") + "/app/systemd/korvaden@." + kind).value_or("");
}

// The units written from the shipped templates: read back to the same
// request, and valid for systemd (systemd-analyze verify, in system mode:
// the user mode needs a running manager).
TEST(ScheduleParts, SystemdUnitsFromTheTemplates)
{
    const std::string service = sourceTemplate("service");
    const std::string timer = sourceTemplate("timer");
    ASSERT_FALSE(service.empty());
    ASSERT_FALSE(timer.empty());
    TempDir dir;
    const std::string program = executablePath();   // a file that exists, for the verification
    for (const ScheduleRequest &r : awkwardRequests()) {
        SCOPED_TRACE(r.settingsFile);
        const std::string s = serviceUnit(service, program, r);
        const std::string t = timerUnit(timer, r);
        expectSameRequest(requestOfUnits(s, t), r);
        // The line breaks on both sides make the search match a whole line, so a setting that is
        // commented out or has something added does not pass.
        EXPECT_NE(t.find("\nOnCalendar=*-*-* 03:07:00\n"), std::string::npos) << t;
        EXPECT_NE(t.find("\nPersistent=true\n"), std::string::npos);
        EXPECT_NE(t.find("\nWantedBy=timers.target\n"), std::string::npos);
        EXPECT_NE(s.find("\nType=oneshot\n"), std::string::npos);
        EXPECT_EQ(s.rfind("# Written by korvaden --schedule for the settings file " + r.settingsFile, 0), 0u);

        // The units are named by the id because a settings path contains slashes, which no file
        // name can hold. The path itself is carried inside the service.
        const std::string name = "korvaden@" + scheduleId(r.settingsFile);
        ASSERT_TRUE(writeFile(dir.filePath(name + ".service"), s));
        ASSERT_TRUE(writeFile(dir.filePath(name + ".timer"), t));
        // Without systemd-analyze only the verification is left out; the checks above have already
        // been made for this request, and the loop goes on with the next.
        if (std::system("command -v systemd-analyze >/dev/null") != 0)
            continue;
        // popen reads standard output alone, so 2>&1 is needed to catch what the program reports
        // on standard error.
        const std::string command = "systemd-analyze verify --man=no '" + dir.filePath(name + ".service") + "' '"
                                    + dir.filePath(name + ".timer") + "' 2>&1";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string said;
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
            said.append(buffer, n);
        // pclose returns a wait status, from which WEXITSTATUS takes the exit code. The output
        // must be empty as well, since a warning can come with exit code 0.
        EXPECT_EQ(WEXITSTATUS(pclose(p)), 0) << said;
        EXPECT_EQ(said, "");
    }
}

// The crontab line as cron and sh take it: cron makes each unescaped % a
// line break and \% a %, sh splits the rest.
TEST(ScheduleParts, CrontabLineCarriesEveryArgument)
{
    const std::string program = "/usr/bin/korvaden";
    for (const ScheduleRequest &r : awkwardRequests()) {
        SCOPED_TRACE(r.settingsFile);
        const std::string line = crontabLine(program, r);
        EXPECT_EQ(line.rfind("7 3 * * * ", 0), 0u) << line;
        // What is left after the five time fields is the command, on which the loop below does
        // cron's part: a name written 100\% becomes 100% again.
        std::string command = line.substr(std::string("7 3 * * * ").size());
        ASSERT_EQ(command.find('\n'), std::string::npos);
        for (std::size_t i = 0; i < command.size(); ++i) {
            if (command[i] == '%' && (i == 0 || command[i - 1] != '\\'))
                FAIL() << "an unescaped % in " << line;
            if (command[i] == '%')
                command.erase(i - 1, 1);
        }
        // sh prints the words that follow the program.
        std::string script = "set -- " + command.substr(command.find(' ') + 1) + "\nfor a; do printf '%s\\n' \"$a\"; done\n";
        TempDir dir;
        // "set --" makes the words the script's parameters, even those that begin with hyphens,
        // and the loop prints one per line. The script goes through a file because passing it on
        // popen's command line would put it through a second round of quoting.
        ASSERT_TRUE(writeFile(dir.filePath("s.sh"), script));
        FILE *p = popen(("/bin/sh '" + dir.filePath("s.sh") + "'").c_str(), "r");
        std::string said;
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
            said.append(buffer, n);
        pclose(p);
        // One word per line is unambiguous because none of these arguments contains a line break.
        // A word split at a blank would show as an extra line.
        std::string expected;
        for (const std::string &word : scheduledArguments(r))
            expected += word + "\n";
        EXPECT_EQ(said, expected);
        // The MAILTO line in front must be passed over: exactly one request comes back, not an
        // error or an empty second one.
        const std::vector<ScheduleRequest> back = requestsOfCrontab("MAILTO=it@school.example\n" + line + "\n");
        ASSERT_EQ(back.size(), 1u);
        expectSameRequest(back[0], r);
    }
    // Only the schedule's own line goes.
    const ScheduleRequest a = requestFor("/a.ini", 1, 0), b = requestFor("/b.ini", 2, 0);
    const std::string crontab = "# the user's own\n30 6 * * 1 /usr/bin/backup\n" + crontabLine(program, a) + "\n"
                                + crontabLine(program, b) + "\n";
    // The line is picked by the id of its settings file. The comment, the foreign job and the
    // other schedule must keep their text and their order.
    EXPECT_EQ(crontabWithout(crontab, scheduleId("/a.ini")),
              "# the user's own\n30 6 * * 1 /usr/bin/backup\n" + crontabLine(program, b) + "\n");
    EXPECT_EQ(requestsOfCrontab("# " + crontabLine(program, a) + "\n").size(), 0u) << "a line commented out";
}

// ---------------------------------------------------------------------------
// Setting it up, with stand-ins of the system's programs.

class UserSchedule : public ::testing::Test {
protected:
    // The environment belongs to the whole process, which all tests share. The old values are
    // therefore saved before the first setenv, and TearDown puts them back so that later tests do
    // not look into this test's folders.
    void SetUp() override
    {
        saved = {{"PATH", environment("PATH")}, {"HOME", environment("HOME")},
                 {"XDG_CONFIG_HOME", environment("XDG_CONFIG_HOME")}};
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
        // Only the stand-ins: a real crontab or systemctl of this machine
        // must not be found.
        ::setenv("PATH", bin.path().c_str(), 1);
        settings = home.path() + "/config/korvaden/korvaden.ini";
    }
    void TearDown() override
    {
        for (const auto &[name, value] : saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

    void standIn(const std::string &name, const std::string &script)
    {
        const std::string path = bin.filePath(name);
        ASSERT_TRUE(writeFile(path, "#!/bin/sh\n" + script));
        ::chmod(path.c_str(), 0755);
    }
    // systemctl that answers as a user manager would (or fails as it does
    // without one), keeping its calls, and makes the link `enable` makes.
    void systemd(bool running)
    {
        // The words are taken by position: in "--user enable --now X.timer" the verb is $2 and the
        // unit $4, and show has its property in $4. Another order of arguments in the program
        // would miss these branches. When not running, the call is still recorded before the
        // script fails. disable has no branch: it succeeds and changes nothing.
        standIn("systemctl",
                "echo \"$*\" >> '" + calls() + "'\n" + (running ? "" : "echo 'Failed to connect to bus' >&2; exit 1\n")
                    + "case \"$2\" in\n"
                      "  show) case \"$4\" in --property=NextElapseUSecRealtime) echo 'Wed 2024-11-06 02:00:00 CET';;\n"
                      "        --property=ExecMainExitTimestamp) echo 'Tue 2024-11-05 02:00:07 CET';;\n"
                      "        --property=ExecMainStatus) echo 2;; esac;;\n"
                      "  enable) /bin/mkdir -p \"$XDG_CONFIG_HOME/systemd/user/timers.target.wants\" &&\n"
                      "          /bin/ln -sf \"$XDG_CONFIG_HOME/systemd/user/$4\" \"$XDG_CONFIG_HOME/systemd/user/timers.target.wants/$4\";;\n"
                      "esac\n");
        // "no" is the answer for a user without linger, which makes installSchedule mention
        // loginctl enable-linger.
        standIn("loginctl", "echo no\n");
    }
    // crontab that keeps the user's crontab in a file of the test's.
    void cron(const std::string &initial)
    {
        // An empty text leaves the file missing rather than empty, so that -l fails as it does for
        // a user who has no crontab yet.
        if (!initial.empty()) {
            ASSERT_TRUE(writeFile(crontabFile(), initial));
        }
        // "-" replaces the whole crontab with standard input, so the program has to hand back the
        // user's own lines together with its own. Any other argument ends with exit code 2.
        standIn("crontab", "case \"$1\" in\n"
                           "  -l) [ -f '" + crontabFile() + "' ] || { echo \"no crontab for $USER\" >&2; exit 1; }\n"
                           "      /bin/cat '" + crontabFile() + "';;\n"
                           "  -) /bin/cat > '" + crontabFile() + "';;\n"
                           "  *) exit 2;;\n"
                           "esac\n");
    }
    // Each call is appended, so the file holds the whole test's calls and is searched for a call,
    // not compared as a whole.
    std::string calls() const { return home.path() + "/systemctl.calls"; }
    std::string crontabFile() const { return home.path() + "/crontab"; }
    std::string unitDir() const { return home.path() + "/config/systemd/user"; }
    // Lists folders and links as well as files, relative to the unit folder. With the error code a
    // folder that does not exist gives an empty list instead of an exception. Sorting is needed
    // because directory entries come in no fixed order.
    std::vector<std::string> unitFiles() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::recursive_directory_iterator(unitDir(), ec))
            out.push_back(e.path().lexically_relative(unitDir()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // googletest builds a new fixture for each test, so every test starts with empty folders. The
    // crontab and the list of calls lie outside the unit folder and do not show in unitFiles.
    TempDir home;
    TempDir bin;
    std::string settings;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(UserSchedule, SystemdUserTimerSetReplacedAndRemoved)
{
    systemd(true);
    cron("");
    ScheduleRequest r = requestFor(settings, 2, 0);
    // Both systems are available here, and the systemd timer has to win; the check at the end that
    // no crontab file exists confirms it.
    const std::string told = installSchedule(r);
    const std::string timer = "korvaden@" + scheduleId(settings) + ".timer";
    const std::string service = "korvaden@" + scheduleId(settings) + ".service";
    EXPECT_NE(told.find("as the systemd user timer " + timer), std::string::npos) << told;
    EXPECT_NE(told.find("loginctl enable-linger"), std::string::npos) << "no linger: the step is said";
    EXPECT_EQ(unitFiles(), (std::vector<std::string>{service, timer, "timers.target.wants",
                                                     "timers.target.wants/" + timer}));
    EXPECT_NE(readFile(calls()).value_or("").find("--user enable --now " + timer), std::string::npos);
    expectSameRequest(requestOfUnits(readFile(unitDir() + "/" + service).value_or(""),
                                     readFile(unitDir() + "/" + timer).value_or("")),
                      r);
    const std::string unit = readFile(unitDir() + "/" + service).value_or("");
    EXPECT_NE(unit.find("ExecStart=\"" + executablePath() + "\" \"--copy\" \"--quiet\" \"--settings\""), std::string::npos)
        << unit;

    // The time is the one written in the timer, while the next run and the last result are put
    // together from the three answers of systemctl show: status 2 and the exit time become "exit
    // code 2 at ...".
    ScheduleState s = scheduleStatus(settings);
    EXPECT_TRUE(s.set);
    EXPECT_EQ(s.settingsFile, settings);
    EXPECT_EQ(s.time, "02:00");
    EXPECT_EQ(s.nextRun, "Wed 2024-11-06 02:00:00 CET");
    EXPECT_EQ(s.lastResult, "exit code 2 at Tue 2024-11-05 02:00:07 CET");
    EXPECT_EQ(s.how, "systemd user timer " + timer);

    // A second schedule of the same file replaces it; another file's stays.
    const std::string other = home.path() + "/other.ini";
    installSchedule(requestFor(other, 4, 30));
    r.hour = 1;
    r.minute = 15;
    r.keepGoing = true;
    installSchedule(r);
    std::vector<ScheduleState> all = allSchedules();
    // Two, not three, shows that the second schedule of the same file took the place of the first.
    // No order is assumed for the list, so each state is told apart by its settings file.
    ASSERT_EQ(all.size(), 2u);
    for (const ScheduleState &state : all)
        EXPECT_EQ(state.time, state.settingsFile == settings ? "01:15" : "04:30") << state.settingsFile;
    EXPECT_EQ(unitFiles().size(), 7u);   // two services, two timers, the folder of links and its two links

    // Removed: nothing of it is left.
    removeSchedule(settings);
    EXPECT_FALSE(scheduleStatus(settings).set);
    EXPECT_NE(readFile(calls()).value_or("").find("--user disable --now " + timer), std::string::npos);
    removeSchedule(other);
    EXPECT_EQ(unitFiles(), std::vector<std::string>{});
    EXPECT_EQ(allSchedules().size(), 0u);
    EXPECT_FALSE(fs::exists(crontabFile())) << "the crontab was not touched";
}

TEST_F(UserSchedule, WithoutUserSystemdALineInTheCrontab)
{
    systemd(false);
    // A variable, a comment and a weekly job, which have to survive setting, replacing and
    // removing without a changed character.
    const std::string own = "MAILTO=it@school.example\n# backups\n30 6 * * 1 /usr/bin/backup\n";
    cron(own);
    ScheduleRequest r = requestFor(settings, 2, 5);
    r.logFile = home.path() + "/night.log";
    const std::string told = installSchedule(r);
    EXPECT_NE(told.find("as a line in your crontab"), std::string::npos) << told;
    EXPECT_EQ(readFile(crontabFile()).value_or(""), own + crontabLine(executablePath(), r) + "\n");
    // The systemctl call that failed must not leave units behind, or the copy could run twice once
    // systemd is there.
    EXPECT_EQ(unitFiles(), std::vector<std::string>{});

    ScheduleState s = scheduleStatus(settings);
    EXPECT_TRUE(s.set);
    EXPECT_EQ(s.time, "02:05");
    EXPECT_EQ(s.how, "crontab");
    // The program works this time out from the present clock, so the test can fix its form and the
    // 02:05 but not the date. cron keeps no result to ask for, hence the empty lastResult below.
    EXPECT_TRUE(std::regex_match(s.nextRun, std::regex(R"(\d{4}-\d\d-\d\d 02:05)"))) << s.nextRun;
    EXPECT_EQ(s.lastResult, "");

    r.hour = 3;
    installSchedule(r);
    // The user's lines plus a single line of the schedule: the one for 02:05 is gone, not joined
    // by the one for 03:05.
    EXPECT_EQ(readFile(crontabFile()).value_or(""), own + crontabLine(executablePath(), r) + "\n");
    removeSchedule(settings);
    EXPECT_EQ(readFile(crontabFile()).value_or(""), own) << "the user's own lines, as they were";
    EXPECT_FALSE(scheduleStatus(settings).set);

    // A user without any crontab yet.
    fs::remove(crontabFile());
    // crontab -l now fails with "no crontab", which has to be taken as an empty crontab and not as
    // a system without cron.
    installSchedule(r);
    EXPECT_EQ(readFile(crontabFile()).value_or(""), crontabLine(executablePath(), r) + "\n");
}

TEST_F(UserSchedule, NeitherSystemdNorCron)
{
    systemd(false);
    try {
        installSchedule(requestFor(settings, 2, 0));
        FAIL() << "scheduled with nothing to schedule with";
    } catch (const ScheduleError &e) {
        EXPECT_EQ(e.message(), "There is nothing to schedule the copy with: the user's systemd does not run and there "
                               "is no crontab (install cron, or log in to a session with systemd)");
    }
}

#else

// True under Wine (its ntdll has wine_get_version).
bool underWine()
{
    // GetModuleHandleW takes no reference to the module, so there is nothing to release.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Task Scheduler's service, which Windows always runs and Wine starts only
// when asked; false when it does not run within 20 seconds.
bool taskSchedulerRuns()
{
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager ? OpenServiceW(manager, L"Schedule", SERVICE_START | SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    if (service) {
        // The result is not looked at, because starting a service that already runs counts as a
        // failure too. What matters is the state that the loop reads: at most 100 waits of 200 ms,
        // 20 seconds in all, ending early if the query fails.
        StartServiceW(service, 0, nullptr);
        for (int i = 0; i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_RUNNING; ++i)
            Sleep(200);
        CloseServiceHandle(service);
    }
    if (manager)
        CloseServiceHandle(manager);
    // status began as all zeros, which is not SERVICE_RUNNING, so a manager or service that could
    // not be opened also gives false.
    return status.dwCurrentState == SERVICE_RUNNING;
}

// Under Wine: the task is registered for this user and deleted again.
// (What Wine's Task Scheduler cannot show: the trigger and the action it
// drops when it reads a task back, the next run and the last result.)
TEST(TaskScheduler, RegisteredAndDeleted)
{
    // Wine 8's service manager leaves Task Scheduler's service starting
    // forever in a prefix that has run other services ("database locked"):
    // there the registration cannot be reached at all.
    if (!taskSchedulerRuns() && underWine())
        GTEST_SKIP() << "Wine did not start Task Scheduler's service";
    TempDir dir;
    const std::string file = dir.filePath("korvaden.ini");
    // Nothing is registered for this new path yet, so this also shows that removing a schedule
    // that does not exist raises no error.
    removeSchedule(file);
    const std::string told = installSchedule(requestFor(file, 2, 0));
    EXPECT_NE(told.find("as the task \"" + taskName(file) + "\" in Task Scheduler"), std::string::npos) << told;
    const ScheduleState s = scheduleStatus(file);
    EXPECT_TRUE(s.set);
    EXPECT_EQ(s.settingsFile, file);
    bool listed = false;
    // The real Task Scheduler may hold other schedules, so the list is searched for this file
    // instead of being counted.
    for (const ScheduleState &state : allSchedules())
        listed = listed || state.settingsFile == file;
    EXPECT_TRUE(listed);
    removeSchedule(file);
    EXPECT_FALSE(scheduleStatus(file).set);
}

#endif

}  // namespace
