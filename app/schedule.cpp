/*
 * Turns a daily copy run into the text that systemd, cron or the Windows Task Scheduler takes, and
 * reads the systemd and crontab forms back into a ScheduleRequest. These functions only build and
 * parse strings; installing them is left to the caller. The three writers share scheduledArguments
 * for the command and then quote each word by the rules of their own scheduler. The readers undo
 * that quoting and hand the words to requestOfArguments. A hash of the settings file's path goes
 * into the ids and task names, so that schedules for different files stay apart.
 */
#include "app/schedule.h"

#include "app/appmessages.h"
#include "db/paths.h"
#include "db/shownames.h"
#include "db/text.h"
#include "sync/clock.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

namespace korvaden {

namespace {

// FNV-1a, 64 bits: a stable hash of a path, the same in every build.
std::uint64_t hashOf(std::string_view text)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) {
        // The cast matters for bytes above 0x7F: a signed char would extend its sign into the
        // upper bits and give another hash on such platforms. The multiplication wraps at 64 bits,
        // which is defined for unsigned numbers.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// Gives the low 40 bits of the hash as exactly ten hex digits. On Windows, paths that differ only
// in the case of ASCII letters give the same text; elsewhere they are different files. Changing
// this changes scheduleId, and crontabWithout would then no longer find lines already installed.
std::string hashText(const std::string &settingsFile)
{
#if defined(_WIN32)
    const std::string key = text::toLowerAscii(settingsFile);
#else
    const std::string &key = settingsFile;
#endif
    char out[16];
    std::snprintf(out, sizeof out, "%010llx", static_cast<unsigned long long>(hashOf(key) & 0xFFFFFFFFFFull));
    return out;
}

// The file's name without its folders.
std::string baseName(const std::string &file)
{
    // Both separators count on every platform, so "C:\data\office.ini" and "/data/office.ini" both
    // give "office.ini".
    const std::size_t slash = file.find_last_of("/\\");
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Refuses a path a scheduler's line or file could not hold as it is.
void checkPath(const std::string &path)
{
    // A line break in a path would end its line and let the rest be read as a new unit or crontab
    // entry. The cast lets UTF-8 bytes from 0x80 up pass, and an empty path passes too.
    for (const char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw ScheduleError(render(msg::kScheduleControlCharacter, {shownText(path)}));
}

// The value of the line "key=..." of a unit (the first such line).
std::string unitValue(const std::string &unit, const std::string &key)
{
    // The key must stand at the very start of the line. A missing key gives an empty string, the
    // same as a key with nothing after it.
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
        if (text::startsWith(line, key + "="))
            return line.substr(key.size() + 1);
    return {};
}

// A unit's command line split as systemd splits it: blanks between words,
// double quotes around a word, a backslash before a quote or a backslash,
// %% and $$ for % and $.
std::vector<std::string> unitWords(const std::string &line)
{
    // Reads back what unitQuoted writes. The text "50%% \"a\"" with its outer quotes becomes the
    // single word 50% "a". A quoted pair with nothing inside still counts as a word, an empty one.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size())
            break;
        std::string word;
        const bool quoted = line[i] == '"';
        if (quoted)
            ++i;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted && c == '"') {
                ++i;
                break;
            }
            if (!quoted && c == ' ')
                break;
            // The character after a backslash is taken as it is, before the tests for quotes and
            // blanks can see it again; a backslash at the very end of the line stays a plain
            // character.
            if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
                continue;
            }
            // Skips the first of a doubled sign, so that one is added below. A single % or $ is
            // kept.
            if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c)
                ++i;
            word += c;
        }
        out.push_back(word);
    }
    return out;
}

// Each word is quoted, so blanks need no special case. systemd would expand % as a specifier and $
// as a variable, hence the doubling: 5% "x" is written as "5%% \"x\"".
std::string unitQuoted(const std::string &word)
{
    std::string out = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '%' || c == '$')
            out += c;
        out += c;
    }
    return out + "\"";
}

// %-specifiers in a unit's text other than the command line.
std::string unitText(const std::string &text)
{
    std::string out;
    for (const char c : text)
        out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

// A word for sh in a crontab line: single quotes, each ' as '\'' and each
// % as \%, which cron would otherwise take for a line break.
std::string shellQuoted(const std::string &word)
{
    // The word it's 5% becomes 'it'\''s 5\%': the quotes close, an escaped quote follows, and they
    // open again.
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'')
            out += "'\\''";
        else if (c == '%')
            out += "\\%";
        else
            out += c;
    }
    return out + "'";
}

// The words of a crontab line's command as sh would take them (our own
// quoting only: single quotes, '\'' and \%).
std::vector<std::string> shellWords(const std::string &command)
{
    std::vector<std::string> out;
    std::string word;
    // Tells an empty quoted word, which must be kept, from the mere gap between two blanks. Parts
    // that touch join into one word: 'it'\''s' gives it, then a quote, then s, and is stored only
    // at the next blank or at the end.
    bool inWord = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '\'') {
            inWord = true;
            const std::size_t end = command.find('\'', i + 1);
            std::string part = command.substr(i + 1, (end == std::string::npos ? command.size() : end) - i - 1);
            for (std::size_t p; (p = part.find("\\%")) != std::string::npos;)
                part.replace(p, 2, "%");
            word += part;
            // Stands on the closing quote, which the loop's own step then passes. With no closing
            // quote the part takes the rest of the command and the loop ends.
            i = end == std::string::npos ? command.size() : end;
        } else if (c == '\\' && i + 1 < command.size()) {
            inWord = true;
            word += command[++i];
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                out.push_back(word);
            word.clear();
            // As in sh, a # opens a comment only where a word could start; inside a word it is an
            // ordinary character.
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else {
            inWord = true;
            word += c;
        }
    }
    if (inWord)
        out.push_back(word);
    return out;
}

// The request a scheduled run's arguments were made from.
ScheduleRequest requestOfArguments(const std::vector<std::string> &words)
{
    // The inverse of scheduledArguments: an option added there must be read here too, or it is
    // lost when a schedule is read back. Unknown words, such as the program, --copy and --quiet,
    // are passed over. The hour and minute are not among the arguments, so the callers fill them
    // in.
    ScheduleRequest r;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        // An option that takes a value is ignored when it is the last word. Otherwise its value is
        // consumed by the ++i below, so a file that happens to be named "--log" is not taken for
        // an option.
        const bool value = i + 1 < words.size();
        if (w == "--settings" && value)
            r.settingsFile = words[++i];
        else if (w == "--log" && value)
            r.logFile = words[++i];
        else if (w == "--accounts" && value)
            r.accountsFile = words[++i];
        else if (w == "--keep-going")
            r.keepGoing = true;
    }
    return r;
}

// Ends each crontab line written here, followed by the id. To sh the # starts a comment, so the
// program does not receive it. crontabWithout and requestsOfCrontab find the lines by this exact
// text, including the blank at its end.
const char *const kCrontabMark = "# korvaden-schedule ";

std::string xmlEscaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// A command-line argument as Windows programs split them
// (CommandLineToArgvW): quoted when it holds a blank or a quote, a quote
// as \", backslashes doubled before a quote.
std::string windowsQuoted(const std::string &word)
{
    // An empty word must be quoted or it would vanish from the command line. Backslashes alone
    // need no quotes, as they are special only before a quote.
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos)
        return word;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1: one backslash and a quote turn into three
        // backslashes and the quote. Before other characters they are written unchanged.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

}  // namespace

// Accepts exactly HH:MM from 00:00 to 23:59, so "7:05" and "24:00" are refused. On failure hour
// and minute are left untouched; the readers below rely on this to keep a request's default time
// when the text does not parse.
bool parseScheduleTime(const std::string &t, int &hour, int &minute)
{
    const auto digit = [&](std::size_t i) { return t[i] >= '0' && t[i] <= '9'; };
    // The length is tested first because digit() indexes the string without a check of its own.
    if (t.size() != 5 || t[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
        return false;
    const int h = (t[0] - '0') * 10 + (t[1] - '0');
    const int m = (t[3] - '0') * 10 + (t[4] - '0');
    if (h > 23 || m > 59)
        return false;
    hour = h;
    minute = m;
    return true;
}

std::string scheduleTime(int hour, int minute)
{
    char out[8];
    // The remainders keep numbers that are too large within a clock's range: 24 and 75 give
    // "00:15".
    std::snprintf(out, sizeof out, "%02d:%02d", hour % 24, minute % 60);
    return out;
}

std::string scheduleId(const std::string &settingsFile)
{
    // Builds a readable part and a hash: "/data/My Office.ini" gives "myoffice-" and ten hex
    // digits. The hash covers the whole path, so files of the same name in different folders get
    // different ids. A leading dot does not count as the start of an extension, so ".office" keeps
    // its name.
    std::string stem = baseName(settingsFile);
    if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0)
        stem.resize(dot);
    std::string name;
    for (const char c : text::toLowerAscii(stem))
        if (((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && name.size() < 32)
            name += c;
    // A name without ASCII letters or digits leaves nothing to show, so a fixed word takes its
    // place.
    return (name.empty() ? std::string("settings") : name) + "-" + hashText(settingsFile);
}

std::vector<std::string> scheduledArguments(const ScheduleRequest &request)
{
    // "--copy" must stay first: requestOfUnits expects it right after the program and otherwise
    // returns a default request. Empty file names are left out together with their option.
    std::vector<std::string> out{"--copy", "--quiet", "--settings", request.settingsFile};
    if (request.keepGoing)
        out.emplace_back("--keep-going");
    if (!request.logFile.empty()) {
        out.emplace_back("--log");
        out.push_back(request.logFile);
    }
    if (!request.accountsFile.empty()) {
        out.emplace_back("--accounts");
        out.push_back(request.accountsFile);
    }
    return out;
}

std::time_t nextDailyRun(int hour, int minute, std::time_t now)
{
    const std::tm local = localTime(now);
    // Day 0 is today. At 01:00 a run at 02:30 is still to come today; at exactly 02:30 the
    // comparison fails and tomorrow is taken. mktime carries a day past the end of the month into
    // the next one.
    for (int day = 0; day < 3; ++day) {
        std::tm at = local;
        at.tm_mday += day;
        at.tm_hour = hour;
        at.tm_min = minute;
        at.tm_sec = 0;
        at.tm_isdst = -1;   // the date's own daylight saving
        const std::time_t when = std::mktime(&at);
        if (when > now)
            return when;
    }
    // Reached only if none of the three days gave a later time, for example because mktime failed.
    return now;
}

std::string localTimeText(std::time_t when)
{
    const std::tm local = localTime(when);
    char out[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are printed as 2024-01.
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min);
    return out;
}

// ---------------------------------------------------------------------------
// systemd

std::string serviceUnit(const std::string &templateText, const std::string &program, const ScheduleRequest &request)
{
    // The paths are checked before any text is built, since each may end up on a line of its own
    // in the unit.
    checkPath(program);
    checkPath(request.settingsFile);
    checkPath(request.logFile);
    checkPath(request.accountsFile);
    std::string command = "ExecStart=" + unitQuoted(program);
    for (const std::string &word : scheduledArguments(request))
        command += " " + unitQuoted(word);
    std::string out = "# Written by korvaden --schedule for the settings file " + request.settingsFile
                      + "; korvaden --unschedule removes it.\n";
    std::istringstream lines(templateText);
    // The template decides which lines exist: only ExecStart= and Description= are replaced, and
    // neither is added if the template lacks it. Other lines are copied unchanged.
    for (std::string line; std::getline(lines, line);) {
        if (text::startsWith(line, "#"))
            continue;   // the template's own explanation
        if (text::startsWith(line, "ExecStart="))
            line = command;
        else if (text::startsWith(line, "Description="))
            line = "Description=korvaden: copy the new students into the web site (" + unitText(request.settingsFile) + ")";
        out += line + "\n";
    }
    return out;
}

std::string timerUnit(const std::string &templateText, const ScheduleRequest &request)
{
    // Of the paths in the request, only the settings file is written into the timer.
    checkPath(request.settingsFile);
    std::string out = "# Written by korvaden --schedule for the settings file " + request.settingsFile
                      + "; korvaden --unschedule removes it.\n";
    std::istringstream lines(templateText);
    for (std::string line; std::getline(lines, line);) {
        if (text::startsWith(line, "#"))
            continue;
        // For 2 and 30 this writes "*-*-* 02:30:00", that is, each day at that time.
        // requestOfUnits reads the time back by its position, so the two must change together.
        if (text::startsWith(line, "OnCalendar="))
            line = "OnCalendar=*-*-* " + scheduleTime(request.hour, request.minute) + ":00";
        else if (text::startsWith(line, "Description="))
            line = "Description=korvaden: the nightly copy of " + unitText(request.settingsFile);
        out += line + "\n";
    }
    return out;
}

ScheduleRequest requestOfUnits(const std::string &service, const std::string &timer)
{
    std::vector<std::string> words = unitWords(unitValue(service, "ExecStart"));
    ScheduleRequest r;
    // A unit whose command does not begin with the program and --copy yields a default request
    // instead of a half-filled one.
    if (words.size() < 2 || words[1] != "--copy")
        return r;
    r = requestOfArguments(words);
    const std::string calendar = unitValue(timer, "OnCalendar");   // "*-*-* HH:MM:00"
    // "*-*-* " takes six characters, so the HH:MM of "*-*-* 02:30:00" starts at index 6, and the
    // whole is 14 long. A shorter value leaves the default time.
    if (calendar.size() >= 14)
        parseScheduleTime(calendar.substr(6, 5), r.hour, r.minute);
    return r;
}

// ---------------------------------------------------------------------------
// crontab

std::string crontabLine(const std::string &program, const ScheduleRequest &request)
{
    checkPath(program);
    checkPath(request.settingsFile);
    checkPath(request.logFile);
    checkPath(request.accountsFile);
    // Cron wants the minute before the hour: 02:30 gives "30 2 * * *". The numbers have no leading
    // zero, which requestsOfCrontab allows for.
    std::string line = std::to_string(request.minute) + " " + std::to_string(request.hour) + " * * * "
                       + shellQuoted(program);
    for (const std::string &word : scheduledArguments(request))
        line += " " + shellQuoted(word);
    return line + " " + kCrontabMark + scheduleId(request.settingsFile);
}

std::string crontabWithout(const std::string &crontab, const std::string &id)
{
    std::string out;
    std::istringstream lines(crontab);
    // Only a line that ends with the mark and this id is dropped; the user's own entries and
    // schedules for other settings files stay. Each kept line gets a line break, even if the last
    // one had none.
    for (std::string line; std::getline(lines, line);)
        if (!text::endsWith(line, kCrontabMark + id))
            out += line + "\n";
    return out;
}

std::vector<ScheduleRequest> requestsOfCrontab(const std::string &crontab)
{
    std::vector<ScheduleRequest> out;
    std::istringstream lines(crontab);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t mark = line.find(kCrontabMark);
        // Lines without the mark belong to others, and a line that starts with # has been switched
        // off; neither counts as a schedule.
        if (mark == std::string::npos || text::startsWith(text::trimmed(line), "#"))
            continue;
        std::istringstream fields(line);
        std::string minute, hour;
        fields >> minute >> hour;
        std::vector<std::string> words = shellWords(line.substr(0, mark));
        // Five time fields and at least the program must be there, or the erase below would go
        // past the end.
        if (words.size() < 6)
            continue;
        words.erase(words.begin(), words.begin() + 5);   // the five time fields
        ScheduleRequest r = requestOfArguments(words);
        if (r.settingsFile.empty())
            continue;
        parseScheduleTime((hour.size() == 1 ? "0" + hour : hour) + ":" + (minute.size() == 1 ? "0" + minute : minute),
                          r.hour, r.minute);
        out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Task Scheduler

std::string taskName(const std::string &settingsFile)
{
    // The hash tells apart files of the same name in different folders.
    return "korvaden " + baseName(settingsFile) + " (" + hashText(settingsFile) + ")";
}

// startBoundary is the date alone, as "T" and the time are appended: "2024-01-05" and 02:30 give
// "2024-01-05T02:30:00", local time because no zone follows. S4U lets the task run while the user
// is not logged on; InteractiveToken needs a session. In the settings, a missed start is made up
// later, a second instance is not started beside a running one, and a run is ended after four
// hours (PT4H).
std::string taskXml(const std::string &program, const ScheduleRequest &request, const std::string &userId, bool s4u,
                    const std::string &startBoundary)
{
    // Two layers, in this order: windowsQuoted for the program that splits its command line, then
    // xmlEscaped on the joined text. The XML reader undoes its layer first, so swapping them would
    // spoil the arguments.
    std::string arguments;
    for (const std::string &word : scheduledArguments(request))
        arguments += (arguments.empty() ? "" : " ") + windowsQuoted(word);
    const std::string time = scheduleTime(request.hour, request.minute);
    // Task Scheduler's own schema (version 1.2, Windows Vista and later).
    // UTF-16 is what RegisterTask reads; the declaration says so, and the
    // caller converts.
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <RegistrationInfo>\n"
           "    <Author>korvaden</Author>\n"
           "    <Description>"
           + xmlEscaped("korvaden --copy of the settings file " + request.settingsFile + ", every day at " + time + ".")
           + "</Description>\n"
             "  </RegistrationInfo>\n"
             "  <Triggers>\n"
             "    <CalendarTrigger>\n"
             "      <StartBoundary>"
           + startBoundary + "T" + time
           + ":00</StartBoundary>\n"
             "      <Enabled>true</Enabled>\n"
             "      <ScheduleByDay>\n"
             "        <DaysInterval>1</DaysInterval>\n"
             "      </ScheduleByDay>\n"
             "    </CalendarTrigger>\n"
             "  </Triggers>\n"
             "  <Principals>\n"
             "    <Principal id=\"Author\">\n"
             "      <UserId>"
           + xmlEscaped(userId)
           + "</UserId>\n"
             "      <LogonType>"
           + (s4u ? "S4U" : "InteractiveToken")
           + "</LogonType>\n"
             "      <RunLevel>LeastPrivilege</RunLevel>\n"
             "    </Principal>\n"
             "  </Principals>\n"
             "  <Settings>\n"
             "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
             "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
             "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
             "    <AllowHardTerminate>true</AllowHardTerminate>\n"
             "    <StartWhenAvailable>true</StartWhenAvailable>\n"
             "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
             "    <IdleSettings>\n"
             "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
             "      <RestartOnIdle>false</RestartOnIdle>\n"
             "    </IdleSettings>\n"
             "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
             "    <Enabled>true</Enabled>\n"
             "    <Hidden>false</Hidden>\n"
             "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
             "    <WakeToRun>false</WakeToRun>\n"
             "    <ExecutionTimeLimit>PT4H</ExecutionTimeLimit>\n"
             "    <Priority>7</Priority>\n"
             "  </Settings>\n"
             "  <Actions Context=\"Author\">\n"
             "    <Exec>\n"
             "      <Command>"
           + xmlEscaped(program)
           + "</Command>\n"
             "      <Arguments>"
           + xmlEscaped(arguments)
           + "</Arguments>\n"
             "    </Exec>\n"
             "  </Actions>\n"
             "</Task>\n";
}

}  // namespace korvaden
