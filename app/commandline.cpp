/*
 * Turns the argument list into one checked CommandLine, and that in turn into the paths, settings
 * and help text the program needs. Parsing has two stages: a loop reads the arguments from left to
 * right and refuses unknown, repeated or incomplete ones, then checks after the loop refuse
 * options that do not suit the chosen mode. Both report through CommandLineError. Paths stay as
 * typed until a lookup function such as settingsFileOf() makes them absolute or falls back to a
 * default; settingsOf() goes on from there to load the file.
 */
#include "app/commandline.h"

#include "app/appmessages.h"

#include "app/boxtexts.h"
#include "app/schedule.h"
#include "db/paths.h"
#include "db/settings.h"
#include "db/text.h"
#include "sync/run/runlog.h"

#include <filesystem>
#include <tuple>

#ifndef KORVADEN_VERSION
#error "KORVADEN_VERSION must be defined by the build"
#endif

namespace korvaden {

namespace {

// Ties a mode's spelling to its action. The parser and both questions about windows search these
// rows, so a new mode starts with a row here; its lines in helpText() are written by hand.
struct ModeOption {
    const char *name;
    CommandLine::Action action;
    bool console;   // runs without a window
};
// Run, Help and Version have no row: Run is what remains when no mode is given, and the parser
// answers the other two before it searches the table. The names must stay distinct, because the
// search goes on after a match and a second one would be reported as a repeated option.
constexpr ModeOption kModes[] = {
    {"--copy", CommandLine::Action::Copy, true},
    {"--preview", CommandLine::Action::Preview, true},
    {"--edit-settings", CommandLine::Action::EditSettings, true},
    {"--schedule", CommandLine::Action::Schedule, true},   // takes HH:MM
    {"--schedule-status", CommandLine::Action::ScheduleStatus, true},
    {"--unschedule", CommandLine::Action::Unschedule, true},
    {"--notify-test", CommandLine::Action::NotifyTest, true},
    {"--check", CommandLine::Action::Check, true},
    {"--setup", CommandLine::Action::Setup, false},
};

// "--name VALUE" or "--name=VALUE" at arguments[i]: true and the value (i
// moved past it) when it is that option.
bool valueOption(const std::vector<std::string> &arguments, std::size_t &i, const std::string &name,
                 std::string &value, bool &seen)
{
    const std::string &argument = arguments[i];
    if (argument == name) {
        // The next argument is taken whatever it looks like: "--log --copy" makes "--copy" the
        // log's name. Only the end of the list counts as a missing value here.
        if (i + 1 >= arguments.size())
            throw CommandLineError(render(msg::kMissingValue, {name}));
        value = arguments[++i];
    } else if (text::startsWith(argument, name + "=")) {
        // The extra 1 skips the "=": for "--log=a=b" six characters are cut and "a=b" remains.
        value = argument.substr(name.size() + 1);
    } else {
        // Nothing has been changed at this point, so the caller can try the next option on the
        // same argument.
        return false;
    }
    // The caller keeps one flag per option, shared by both spellings: "--log a --log=b" is refused
    // too.
    if (seen)
        throw CommandLineError(render(msg::kOptionTwice, {name}));
    seen = true;
    // Catches "--log=" as well as "--log" followed by an empty argument, so a caller that gets
    // true holds a value that is not empty.
    if (value.empty())
        throw CommandLineError(render(msg::kMissingValue, {name}));
    return true;
}

}  // namespace

bool isConsoleMode(CommandLine::Action action)
{
    for (const ModeOption &mode : kModes)
        if (mode.action == action)
            return mode.console;
    // Reached for Run, Help and Version, which the table does not hold.
    return false;
}

// Works on the raw arguments and throws no CommandLineError, so it can be asked about a list the
// parser refuses. The "=" form counts for every console mode, though only --schedule takes a
// value: "--copy=x" gives true here and is an unknown option to the parser.
bool namesConsoleMode(const std::vector<std::string> &arguments)
{
    for (const std::string &argument : arguments)
        for (const ModeOption &mode : kModes)
            if ((argument == mode.name || text::startsWith(argument, std::string(mode.name) + "=")) && mode.console)
                return true;
    return false;
}

CommandLine parseCommandLine(const std::vector<std::string> &arguments)
{
    CommandLine out;
    bool settingsSeen = false;
    bool logSeen = false;
    bool allowSeen = false;
    std::string allow;
    bool allowUpdatesSeen = false;
    std::string allowUpdates;
    bool accountsSeen = false;
    std::string mode;
    std::string time;
    bool timeSeen = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // Help and version return at once, without the later arguments or the checks after the
        // loop: "--help --bogus" shows the help, while "--bogus --help" throws at its first
        // argument.
        if (argument == "-h" || argument == "--help") {
            out.action = CommandLine::Action::Help;
            return out;
        }
        if (argument == "-v" || argument == "--version") {
            out.action = CommandLine::Action::Version;
            return out;
        }
        // The || stops at the first option that matches, so at most one call moves i. `argument`
        // still refers to the option's own text afterwards, not to the value.
        if (valueOption(arguments, i, "--settings", out.settingsFile, settingsSeen)
            || valueOption(arguments, i, "--log", out.logFile, logSeen)
            || valueOption(arguments, i, "--accounts", out.accountsFile, accountsSeen))
            continue;
        if (valueOption(arguments, i, "--allow-removals", allow, allowSeen)) {
            // Five digits at most keep the number at 99999 or below, so std::stoul cannot
            // overflow. The digit test also refuses "-1" and "+5"; an empty value has already been
            // thrown out by valueOption().
            if (allow.size() > 5 || allow.find_first_not_of("0123456789") != std::string::npos)
                throw CommandLineError(render(msg::kAllowRemovalsNotANumber, {allow}));
            // Being optional, the field tells a given 0 from an option that was not given.
            out.allowRemovals = static_cast<std::size_t>(std::stoul(allow));
            continue;
        }
        if (valueOption(arguments, i, "--allow-updates", allowUpdates, allowUpdatesSeen)) {
            if (allowUpdates.empty() || allowUpdates.size() > 5
                || allowUpdates.find_first_not_of("0123456789") != std::string::npos)
                throw CommandLineError(render(msg::kAllowUpdatesNotANumber, {allowUpdates}));
            out.allowUpdates = static_cast<std::size_t>(std::stoul(allowUpdates));
            continue;
        }
        if (argument == "--keep-going" || argument == "--adopt" || argument == "--quiet") {
            // Each of these flags is its own record of having been seen, since all three start out
            // false: a second "--quiet" finds it true and is refused.
            bool &flag = argument == "--adopt" ? out.adopt : argument == "--quiet" ? out.quiet : out.keepGoing;
            if (flag)
                throw CommandLineError(render(msg::kOptionTwice, {argument}));
            flag = true;
            continue;
        }
        bool isMode = false;
        for (const ModeOption &option : kModes) {
            const bool scheduleTime = option.action == CommandLine::Action::Schedule;
            // Only --schedule may carry a value after "="; the other modes must match whole, so
            // "--copy=1" passes through the table without a match and ends as an unknown option.
            if (scheduleTime ? argument != option.name && !text::startsWith(argument, "--schedule=")
                             : argument != option.name)
                continue;
            // `mode` is empty until the first mode is found and then keeps its name for this
            // message: "--copy --preview" reports the two in that order.
            if (!mode.empty())
                throw CommandLineError(mode == argument ? render(msg::kOptionTwice, {argument})
                                                        : render(msg::kModesCombined, {mode, argument}));
            mode = option.name;
            out.action = option.action;
            isMode = true;
            if (scheduleTime) {
                // The result needs no test, as the argument has just matched one of the two forms.
                // For "--schedule 07:30" the call also moves i onto the time, which the outer loop
                // would otherwise refuse as an unexpected argument.
                valueOption(arguments, i, option.name, time, timeSeen);
                if (!parseScheduleTime(time, out.scheduleHour, out.scheduleMinute))
                    throw CommandLineError(render(msg::kScheduleBadTime, {time}));
            }
        }
        // Has to stand outside the table's loop, where a continue would only go on to the next
        // row.
        if (isMode)
            continue;
        // The message names "--foo" as "foo", but "-x" below with its dash. A lone "-" and an
        // empty argument pass both tests and end as unexpected arguments.
        if (text::startsWith(argument, "--"))
            throw CommandLineError(render(msg::kUnknownOption, {argument.substr(2)}));
        if (text::startsWith(argument, "-") && argument.size() > 1)
            throw CommandLineError(render(msg::kUnknownOption, {argument}));
        throw CommandLineError(render(msg::kUnexpectedArgument, {argument}));
    }
    using A = CommandLine::Action;
    // A mode may stand after its options, so the action is final only here: "--log x --check" and
    // "--check --log x" are refused alike.
    const A a = out.action;
    if (logSeen
        && (a == A::EditSettings || a == A::ScheduleStatus || a == A::Unschedule || a == A::NotifyTest || a == A::Check))
        throw CommandLineError(render(msg::kLogWithoutRun));
    // Run does not count, so the options tested below are refused when no mode is given.
    const bool walks = a == A::Copy || a == A::Preview;
    // A schedule carries --keep-going and --accounts to the runs it starts;
    // the setup window's copy and preview run as --copy and --preview do.
    for (const auto &[given, name] : {std::pair{out.keepGoing, "--keep-going"}, std::pair{accountsSeen, "--accounts"}})
        if (given && !walks && a != A::Schedule && a != A::Setup)
            throw CommandLineError(render(msg::kScheduleOptionWithoutSchedule, {name}));
    // Stricter than the loop above: these are refused with --schedule and --setup too. has_value()
    // asks whether the option was given, so a limit of 0 counts as well.
    for (const auto &[given, name] : {std::pair{out.allowRemovals.has_value(), "--allow-removals"},
                                      std::pair{out.allowUpdates.has_value(), "--allow-updates"},
                                      std::pair{out.adopt, "--adopt"}, std::pair{out.quiet, "--quiet"}})
        if (given && !walks)
            throw CommandLineError(render(msg::kOptionWithoutRun, {name}));
    return out;
}

namespace {

std::string defaultFileForHelp()
{
    const std::string file = defaultSettingsFile();
#if defined(_WIN32)
    const char *relative = "korvaden\\korvaden.ini";
#else
    const char *relative = "korvaden/korvaden.ini";
#endif
    // Without a default file the help still has to name a place, so it gives the path relative to
    // the user's settings folder.
    return file.empty() ? std::string(relative) + " in your own settings folder" : file;
}

} // namespace

// The two default paths are looked up at each call, so the text shows those of the user who asks.
// The rest is fixed text, its lines broken by hand to keep the columns.
std::string helpText(const std::string &program)
{
    return "Usage: " + program + " [options]\n"
           "Copies the active students of the school database into the web site's users.\n"
           "\n"
           "Without a mode it opens its window; the button copies.\n"
           "\n"
           "  --setup            Open the setup window: the settings as fields, a test of\n"
           "                     both connections, a preview, a copy with its progress\n"
           "                     and the last runs.\n"
           "\n"
           "Modes (no window, for a terminal, cron or Task Scheduler):\n"
           "  --copy             Copy once, print a summary and exit with 0 (complete),\n"
           "                     1 (could not start), 2 (stopped at an error),\n"
           "                     3 (complete, students with an id below 1 left out),\n"
           "                     4 (not run: another copy into the site still running,\n"
           "                     or the site server kept cutting the lock's wait short) or\n"
           "                     5 (complete, removals or updates held back: over the\n"
           "                     leavers' or the updates' limit, or a school without an\n"
           "                     active student). When several apply: 1, then 4, 2, 5,\n"
           "                     3, 0.\n"
           "  --preview          Write nothing: list the students a copy would add, the\n"
           "                     leavers it would find and the names and e-mails it\n"
           "                     would update, tell what would stop it, exit with the\n"
           "                     code a copy would.\n"
           "  --edit-settings    Make the settings file from the example if it is\n"
           "                     missing (private to you) and open it in an editor.\n"
           "  --check            Test both connections: the server, the encryption, the\n"
           "                     login method, every column of the school's table the\n"
           "                     copy cannot read, the site's tables and role, each right\n"
           "                     the settings need (with its GRANT); exit with 0 when a\n"
           "                     copy could run, 1 otherwise.\n"
           "  --schedule <HH:MM> Set up a --copy --quiet of the settings file every day\n"
           "                     at that local time (a systemd user timer, else a\n"
           "                     crontab line; a task in Task Scheduler on Windows),\n"
           "                     with --keep-going, --log and --accounts if given;\n"
           "                     it replaces the file's earlier schedule.\n"
           "  --schedule-status  List the schedules (with --settings: that file's):\n"
           "                     time, next run, how the last one ended.\n"
           "  --unschedule       Remove the settings file's schedule.\n"
           "  --notify-test      Send a test mail as [notify] in the settings file says,\n"
           "                     print the server's answers, exit with 0 or 1.\n"
           "\n"
           "Options:\n"
           "  --keep-going       With --copy: pass over a student whose data the site\n"
           "                     refuses (too long, a character it cannot hold), copy\n"
           "                     the rest, name each one and exit with 2. With\n"
           "                     --preview: list every student it would pass over.\n"
           "  --accounts <file>  With --copy: write the accounts it added (id, login,\n"
           "                     display name, e-mail, registration date) to <file>,\n"
           "                     a spreadsheet file private to you; an earlier one is\n"
           "                     kept as <file>.1, {date} in <file> is the run's start.\n"
           "                     With --preview: the accounts a copy would add.\n"
           "  --allow-removals <n>\n"
           "                     With [leavers] Action = remove-role: remove up to <n>\n"
           "                     leavers' roles in this run instead of the Limit.\n"
           "  --allow-updates <n>\n"
           "                     With [updates] Action = apply: update up to <n> users'\n"
           "                     e-mails and names in this run instead of the Limit.\n"
           "  --adopt            With --copy: give this program's marker to the users\n"
           "                     made before it that are exactly what the copy makes,\n"
           "                     with the configured role, and with [updates] record\n"
           "                     what the copy would write for the marked users where\n"
           "                     the site has just that. With --preview: list them.\n"
           "  --quiet            With --copy or --preview: print nothing at all when the\n"
           "                     run ends with 0 (for cron: silence is success).\n"
           "  --settings <file>  Read the connection settings from <file> instead of\n"
           "                     " + defaultFileForHelp() + ".\n"
           "  --log <file>       Append the run log to <file> instead of\n"
           "                     " + defaultLogFile() + ".\n"
           "  -h, --help         Displays help on commandline options.\n"
           "  -v, --version      Displays version information.\n";
}

// KORVADEN_VERSION must be a string literal: it is joined to its neighbours at compile time,
// before the title is put in front.
std::string versionText(const std::string &title)
{
    return title + " " KORVADEN_VERSION "\n";
}

// A relative path is taken from the current directory at the time of the call, and the file need
// not exist. Callers test for an empty name first.
std::string absoluteSettingsPath(const std::string &file)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(pathFromUtf8(file), ec);
    // Normalising works on the text alone and follows no symbolic links: "../x.ini" from /home/a
    // gives /home/x.ini. If no absolute path can be made, the name is returned as typed.
    return ec ? file : pathToUtf8(absolute.lexically_normal());
}

std::string exampleSettingsFile()
{
    return exampleSettingsFileOf(executablePath());
}

// Elsewhere than on Windows two steps up lead from the program to its prefix: /usr/bin/korvaden
// gives /usr, then /usr/share/doc/korvaden/korvaden.ini.example.
std::string exampleSettingsFileOf(const std::string &programPath)
{
    const std::filesystem::path program = pathFromUtf8(programPath);
#if defined(_WIN32)
    const std::filesystem::path example = program.parent_path() / "korvaden.ini.example";
#else
    const std::filesystem::path example =
        program.parent_path().parent_path() / "share" / "doc" / "korvaden" / "korvaden.ini.example";
#endif
    // With an error code a failed look at the disk throws nothing and counts as no example.
    std::error_code ec;
    return std::filesystem::is_regular_file(example, ec) ? pathToUtf8(example.lexically_normal())
                                                          : std::string();
}

// Only builds the path, without looking at the disk, so a caller can name the place even when the
// guide is absent; guideFile() adds that test.
std::string guideFileOf(const std::string &programPath)
{
    const std::filesystem::path program = pathFromUtf8(programPath);
#if defined(_WIN32)
    const std::filesystem::path guide = program.parent_path() / "docs" / "guide.html";
#else
    const std::filesystem::path guide =
        program.parent_path().parent_path() / "share" / "doc" / "korvaden" / "docs" / "guide.md";
#endif
    return pathToUtf8(guide.lexically_normal());
}

std::string guideFile()
{
    const std::string guide = guideFileOf(executablePath());
    std::error_code ec;
    return std::filesystem::is_regular_file(pathFromUtf8(guide), ec) ? guide : std::string();
}

// Can return "" when there is no default file; settingsOf() and runEditSettings() both test for
// that before they use the path.
std::string settingsFileOf(const CommandLine &commandLine)
{
    return commandLine.settingsFile.empty() ? defaultSettingsFile()
                                            : absoluteSettingsPath(commandLine.settingsFile);
}

std::string logFileOf(const CommandLine &commandLine)
{
    return commandLine.logFile.empty() ? defaultLogFile() : absoluteSettingsPath(commandLine.logFile);
}

// Has no default, unlike the settings and the log: "" stays "" and means that no accounts file was
// asked for.
std::string accountsFileOf(const CommandLine &commandLine)
{
    return commandLine.accountsFile.empty() ? std::string() : absoluteSettingsPath(commandLine.accountsFile);
}

Settings settingsOf(const CommandLine &commandLine)
{
    const std::string file = settingsFileOf(commandLine);
    // Only a missing default leads here, as a name given with --settings does not come back empty.
    if (file.empty())
        throw SettingsError(noUserFolderMessage());
    return loadSettings(file, exampleSettingsFile());
}

}  // namespace korvaden
