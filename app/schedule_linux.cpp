// The schedule on Linux: a systemd user timer where the user's systemd
// runs, else a line in the user's crontab. systemctl, loginctl and crontab
// are the system's own programs, found on PATH and started without a shell.
#include "app/schedule.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "db/paths.h"
#include "db/text.h"
#include "db/shownames.h"

#include "systemd_units.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// A schedule lives only in what was written for it, a service and timer unit pair or a crontab
// line, and its state is read back by parsing that text into a ScheduleRequest again. Setup picks
// the kind by whether the user's systemd answers; as that can change later, status and removal
// look at the units first and then at the crontab. scheduleId() ties both kinds to the settings
// file. Commands go through runCommand(), which waits for them to end; its callers turn a failure
// into a fallback, an empty value or a ScheduleError.
extern char **environ;

namespace korvaden {

namespace fs = std::filesystem;

namespace {

// With started false the program could not be run at all and the other fields keep their defaults;
// callers test it before they trust status.
struct CommandResult {
    bool started = false;
    int status = -1;   // the exit code; -1 when it did not end normally
    std::string out;
    std::string err;
};

// Runs `args` (args[0] found on PATH) with `input` on its standard input
// and returns what it printed. No shell: nothing in an argument is
// interpreted.
CommandResult runCommand(const std::vector<std::string> &args, const std::string &input = {})
{
    CommandResult result;
    // Standard input is a socket, so that a program that ends without
    // reading it gives this process EPIPE (MSG_NOSIGNAL), not a signal.
    int in[2], out[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
        return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    // Each early return closes what was opened before it, so a failed setup leaks no descriptor.
    if (::pipe2(err, O_CLOEXEC) != 0) {
        for (const int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates at 0, 1 and 2 lose the close-on-exec flag, while the originals keep it and
    // vanish in the child. If the child inherited in[1], it would hold its own input open and
    // never see its end.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // posix_spawnp() needs a null pointer after the last argument. The pointers lead into args,
    // which outlives the call.
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The child's ends are closed next, whether the spawn worked or not: as long as this process
    // held out[1] or err[1], reading would never reach the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    result.started = true;
    // The input is small (a crontab): written whole before reading.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::send(in[1], input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The program closed its input early. The rest is dropped, and its exit code tells the
        // caller how it went.
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Both outputs are read side by side. Reading one to its end first could hang: a child that
    // fills the other pipe blocks and never finishes.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed output may report only POLLHUP, without POLLIN, so that counts as ready
            // too; the read then returns 0 and ends this stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so the finished stream stays in the array
                // without being reported again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Something is left to close only when poll() itself failed and ended the loop early.
    for (const pollfd &p : fds)
        if (p.fd >= 0)
            ::close(p.fd);
    int status = 0;
    // Waiting also reaps the child, which would otherwise remain as a zombie. A signal that
    // interrupts the wait just starts it again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What a command said when it failed: its standard error's first line.
std::string failureOf(const CommandResult &r)
{
    // Programs that print their complaint on standard output are covered by the fallback to out.
    std::string text(text::trimmed(r.err.empty() ? r.out : r.err));
    if (const std::size_t end = text.find('\n'); end != std::string::npos)
        text.resize(end);
    return text.empty() ? "exit code " + std::to_string(r.status) : shownText(text);
}

// Returns nullopt only when the file cannot be opened. An empty file gives an empty string:
// copying nothing marks the string stream as failed, but str() still works.
std::optional<std::string> readText(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The content goes to a file beside the target, which is then renamed over it, so a reader finds
// the old unit or the whole new one, never half of it.
void writeText(const fs::path &file, const std::string &content)
{
    std::error_code ec;
    // The error is not looked at here: without the folder, the write that follows fails and
    // throws.
    fs::create_directories(file.parent_path(), ec);
    const fs::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Flushed explicitly, because an error that showed only when the stream closes in its
        // destructor would go unnoticed. The block closes the file before the rename.
        if (!out.flush())
            throw ScheduleError(render(msg::kScheduleNotWritten, {pathToUtf8(file), std::strerror(errno)}));
    }
    fs::rename(temporary, file, ec);
    if (ec)
        throw ScheduleError(render(msg::kScheduleNotWritten, {pathToUtf8(file), ec.message()}));
}

// ~/.config/systemd/user ($XDG_CONFIG_HOME/systemd/user).
fs::path unitFolder()
{
    const std::string config = userConfigFolder();
    if (config.empty())
        throw ScheduleError(render(msg::kScheduleNoUnitFolder));
    return pathFromUtf8(config) / "systemd" / "user";
}

// Gives an instance of the template unit korvaden@: with the id korvaden-1a2b3c4d5e and kind
// "timer" it is korvaden@korvaden-1a2b3c4d5e.timer.
std::string unitName(const std::string &settingsFile, const char *kind)
{
    return "korvaden@" + scheduleId(settingsFile) + "." + kind;
}

// The template the Debian package ships beside the program
// (<prefix>/lib/systemd/user), else the copy built into the program.
std::string unitTemplate(const char *kind)
{
    // Two steps up from the program: for /usr/bin/korvaden this is
    // /usr/lib/systemd/user/korvaden@.service or korvaden@.timer.
    const fs::path installed = pathFromUtf8(executablePath()).parent_path().parent_path() / "lib" / "systemd"
                               / "user" / (std::string("korvaden@.") + kind);
    if (const std::optional<std::string> text = readText(installed))
        return *text;
    return std::string(kind) == "service" ? kServiceUnitTemplate : kTimerUnitTemplate;
}

// show-environment has to be answered by the user's manager, so exit code 0 shows that it can be
// reached, not just that systemctl is installed.
bool userSystemdRuns()
{
    const CommandResult r = runCommand({"systemctl", "--user", "show-environment"});
    return r.started && r.status == 0;
}

// systemctl --user show UNIT: its properties by name.
std::string property(const std::string &unit, const std::string &name)
{
    const CommandResult r = runCommand({"systemctl", "--user", "show", unit, "--property=" + name, "--value"});
    if (!r.started || r.status != 0)
        return {};
    return std::string(text::trimmed(r.out));
}

// A written unit of this program: it starts with our header.
bool isOurs(const std::string &unit)
{
    return text::startsWith(unit, "# Written by korvaden --schedule");
}

// Builds the state from the unit texts and, when the manager runs, asks it for the run times.
// settingsFile serves only if the units name none; allSchedules() passes it empty, having checked
// that they do.
ScheduleState stateOfUnits(const std::string &service, const std::string &timer, const std::string &settingsFile)
{
    const ScheduleRequest request = requestOfUnits(service, timer);
    ScheduleState s;
    s.set = true;
    s.settingsFile = request.settingsFile.empty() ? settingsFile : request.settingsFile;
    s.time = scheduleTime(request.hour, request.minute);
    const std::string timerName = unitName(s.settingsFile, "timer");
    s.how = "systemd user timer " + timerName;
    if (userSystemdRuns()) {
        s.nextRun = property(timerName, "NextElapseUSecRealtime");
        const std::string serviceName = unitName(s.settingsFile, "service");
        const std::string exited = property(serviceName, "ExecMainExitTimestamp");
        // The service has not ended a run that the manager knows of.
        if (exited.empty() || exited == "n/a")
            s.lastResult = "not run yet";
        else
            s.lastResult = "exit code " + property(serviceName, "ExecMainStatus") + " at " + exited;
    } else {
        // Nobody can be asked, so the next run is computed from the timer's time, and lastResult
        // stays empty for unknown.
        s.nextRun = localTimeText(nextDailyRun(request.hour, request.minute, std::time(nullptr)));
        s.how += " (the user's systemd does not run now)";
    }
    return s;
}

// The user's crontab, "" when there is none; nullopt when there is no cron.
std::optional<std::string> readCrontab()
{
    const CommandResult r = runCommand({"crontab", "-l"});
    if (!r.started)
        return std::nullopt;
    if (r.status == 0)
        return r.out;
    if (r.err.find("no crontab") != std::string::npos)
        return std::string();
    // Any other failure must not pass for an empty crontab: installSchedule() writes back what it
    // read plus one line, and would wipe the user's other entries.
    throw ScheduleError(render(msg::kScheduleCrontabFailed, {failureOf(r)}));
}

// "crontab -" replaces the whole table with its input, so text has to hold every line that is to
// stay.
void writeCrontab(const std::string &text)
{
    const CommandResult r = runCommand({"crontab", "-"}, text);
    if (!r.started || r.status != 0)
        throw ScheduleError(render(msg::kScheduleCrontabFailed, {failureOf(r)}));
}

// Cron keeps no result that could be read here, so lastResult stays empty, and the next run is
// computed.
ScheduleState stateOfCrontab(const ScheduleRequest &r)
{
    ScheduleState s;
    s.set = true;
    s.settingsFile = r.settingsFile;
    s.time = scheduleTime(r.hour, r.minute);
    s.nextRun = localTimeText(nextDailyRun(r.hour, r.minute, std::time(nullptr)));
    s.how = "crontab";
    return s;
}

// Removes the file's units (disabled first, and their link in
// timers.target.wants, should no manager be there to do it); true when
// there were any.
bool removeUnits(const std::string &settingsFile, bool manager)
{
    const fs::path folder = unitFolder();
    const std::string timer = unitName(settingsFile, "timer");
    const std::string service = unitName(settingsFile, "service");
    std::error_code ec;
    const bool there = fs::exists(folder / timer, ec) || fs::exists(folder / service, ec);
    if (!there)
        return false;
    // Needs the unit files still in place, hence before the deletion. Its result is ignored, since
    // the loop below removes the link itself.
    if (manager)
        runCommand({"systemctl", "--user", "disable", "--now", timer});
    // A file that does not exist is no error for fs::remove(), so a half-present pair is cleared
    // as well.
    for (const fs::path &file : {folder / "timers.target.wants" / timer, folder / timer, folder / service}) {
        fs::remove(file, ec);
        if (ec)
            throw ScheduleError(render(msg::kScheduleNotRemoved, {pathToUtf8(file), ec.message()}));
    }
    fs::remove(folder / "timers.target.wants", ec);   // only when empty
    // Makes the manager drop the units whose files are gone.
    if (manager)
        runCommand({"systemctl", "--user", "daemon-reload"});
    return true;
}

bool removeCrontabLine(const std::string &settingsFile)
{
    const std::optional<std::string> crontab = readCrontab();
    if (!crontab)
        return false;
    const std::string without = crontabWithout(*crontab, scheduleId(settingsFile));
    // The file has no line there, so the user's crontab is not rewritten for nothing.
    if (without == *crontab)
        return false;
    writeCrontab(without);
    return true;
}

}  // namespace

ScheduleState scheduleStatus(const std::string &settingsFile)
{
    const fs::path folder = unitFolder();
    const std::optional<std::string> service = readText(folder / unitName(settingsFile, "service"));
    const std::optional<std::string> timer = readText(folder / unitName(settingsFile, "timer"));
    // Both files must be readable and the service must carry the header; otherwise the crontab is
    // searched.
    if (service && timer && isOurs(*service))
        return stateOfUnits(*service, *timer, settingsFile);
    if (const std::optional<std::string> crontab = readCrontab())
        for (const ScheduleRequest &r : requestsOfCrontab(*crontab))
            if (scheduleId(r.settingsFile) == scheduleId(settingsFile))
                return stateOfCrontab(r);
    return {};
}

std::vector<ScheduleState> allSchedules()
{
    std::vector<ScheduleState> out;
    const fs::path folder = unitFolder();
    std::error_code ec;
    std::vector<fs::path> timers;
    // With the error code given, a missing folder yields no entries instead of an exception.
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const std::string name = pathToUtf8(entry.path().filename());
        if (text::startsWith(name, "korvaden@") && text::endsWith(name, ".timer") && name != "korvaden@.timer")
            timers.push_back(entry.path());
    }
    // The order of a directory listing is not defined; sorting keeps the list the same from call
    // to call.
    std::sort(timers.begin(), timers.end());
    for (const fs::path &timerFile : timers) {
        fs::path serviceFile = timerFile;
        serviceFile.replace_extension(".service");
        const std::optional<std::string> timer = readText(timerFile);
        const std::optional<std::string> service = readText(serviceFile);
        if (timer && service && isOurs(*service) && !requestOfUnits(*service, *timer).settingsFile.empty())
            out.push_back(stateOfUnits(*service, *timer, {}));
    }
    if (const std::optional<std::string> crontab = readCrontab())
        for (const ScheduleRequest &r : requestsOfCrontab(*crontab))
            out.push_back(stateOfCrontab(r));
    return out;
}

std::string installSchedule(const ScheduleRequest &request)
{
    const std::string program = executablePath();
    if (program.empty())
        throw ScheduleError(render(msg::kScheduleNoProgram));
    // Asked once, so that removing the old schedule and writing the new one act on the same
    // answer.
    const bool manager = userSystemdRuns();
    // One schedule per settings file, of whichever kind it was.
    removeUnits(request.settingsFile, manager);
    removeCrontabLine(request.settingsFile);
    const std::string time = scheduleTime(request.hour, request.minute);

    if (manager) {
        const fs::path folder = unitFolder();
        const std::string timer = unitName(request.settingsFile, "timer");
        writeText(folder / unitName(request.settingsFile, "service"),
                  serviceUnit(unitTemplate("service"), program, request));
        writeText(folder / timer, timerUnit(unitTemplate("timer"), request));
        // The manager has to read the new files before it can enable the timer.
        runCommand({"systemctl", "--user", "daemon-reload"});
        const CommandResult enabled = runCommand({"systemctl", "--user", "enable", "--now", timer});
        if (!enabled.started || enabled.status != 0) {
            // Units that could not be enabled would never run, yet scheduleStatus() would report
            // them as a schedule, so they are taken away again.
            removeUnits(request.settingsFile, manager);
            throw ScheduleError(render(msg::kScheduleNotEnabled, {timer, failureOf(enabled)}));
        }
        std::string told = render(msg::kScheduledTimer, {request.settingsFile, time, timer, pathToUtf8(folder)});
        // A user manager runs only while its user is logged on, unless
        // lingering is on.
        const CommandResult linger =
            runCommand({"loginctl", "show-user", std::to_string(::getuid()), "--property=Linger", "--value"});
        // When loginctl cannot be run or answers anything but "yes", the user is told about
        // lingering.
        if (!linger.started || text::trimmed(linger.out) != "yes")
            told += "\n" + render(msg::kScheduleLinger);
        return told;
    }

    const std::optional<std::string> crontab = readCrontab();
    if (!crontab)
        throw ScheduleError(render(msg::kScheduleNoScheduler));
    std::string text = *crontab;
    // Without this line break the new entry would be joined to an unfinished last line, spoiling
    // both.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    writeCrontab(text + crontabLine(program, request) + "\n");
    return render(msg::kScheduledCrontab, {request.settingsFile, time});
}

void removeSchedule(const std::string &settingsFile)
{
    // Both kinds are tried, as the schedule may have been set up while systemd was in another
    // state than now.
    const bool manager = userSystemdRuns();
    removeUnits(settingsFile, manager);
    removeCrontabLine(settingsFile);
}

}  // namespace korvaden
