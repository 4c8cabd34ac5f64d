#include "app/batch.h"

#include "app/appmessages.h"
#include "app/boxtexts.h"
#include "app/checkmode.h"
#include "app/editsettings.h"
#include "app/notifymode.h"
#include "app/schedulemode.h"
#include "sync/notify/notify.h"
#include "app/stopsignal.h"
#include "sync/run/report.h"
#include "sync/run/run.h"
#include "sync/site/siterole.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace korvaden {

namespace {

// The terminal's side of a run: what the run tells as it goes, and its
// outcome once it returns, as lines on standard output and standard error.
//
// While the walk goes, a line on standard error, rewritten in place, for a
// copy that takes long enough for someone to wonder: only on a terminal,
// only after the first second, at most five times a second. It is cleared
// before any other line.
class Terminal : public RunObserver {
public:
    Terminal(Console &console, const RunLog &log, bool preview)
        : m_console(console), m_log(log), m_on(console.errIsTerminal()), m_preview(preview) {}

    void started() override { checkLog(); }

    void connected(const Connection &school, const Connection &site, const SiteRole *role) override
    {
        if (!m_preview)
            return;
        m_console.out(RunReport::securityLine(school, site) + "\n");
        if (role)
            m_console.out(RunReport::roleLine(role->key, role->level) + "\n");
    }

    void progress(const WalkProgress &p) override
    {
        if (!m_on)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - m_start < std::chrono::seconds(1) || now - m_last < std::chrono::milliseconds(200))
            return;
        m_last = now;
        const std::string line = std::to_string(p.looked) + " students looked at, " + std::to_string(p.added)
                                 + (m_preview ? " to add" : " added");
        m_width = std::max(m_width, line.size());
        m_console.err("\r" + line);
    }

    void foretold(const Foretold &f) override
    {
        finishLine();
        switch (f.kind) {
        case Foretold::Kind::Add: {
            std::string lines = RunReport::wouldAddLine(f.user) + "\n";
            for (const std::string &cut : RunReport::cutNameLines(f.user))
                lines += cut + "\n";
            m_console.out(lines);
            break;
        }
        case Foretold::Kind::PassOver:
            m_console.out(RunReport::wouldPassOverLine(f.user, f.reason) + "\n");
            break;
        case Foretold::Kind::Stop:
            m_console.out(RunReport::wouldStopLine(f.user, f.reason) + "\n");
            break;
        }
    }

    // The run's end: what the leavers' and updates' passes found, the e-mail notes of a
    // preview that walked through, the summary, the message.
    void render(const RunOutcome &outcome)
    {
        if (outcome.end == RunOutcome::End::CouldNotStart) {
            checkLog();
            m_console.err(RunReport::withConnection(outcome.message, outcome.connection) + "\n");
            return;
        }
        finishLine();
        if (outcome.leaversNotRun)
            m_console.out(leaversNotRunLine(outcome) + "\n");
        // A pass that found nothing is told in the log alone.
        if (const auto &leavers = outcome.leavers;
            leavers && (!leavers->entries.empty() || leavers->couldNotLook || outcome.heldBack())) {
            std::string told;
            for (const std::string &line : RunReport::leaverConsoleLines(*leavers))
                told += line + "\n";
            m_console.out(told);
        }
        // The updates' lines name the user and the column, never a value:
        // the console's output is often mailed. The log has the values.
        if (const auto &updates = outcome.updates;
            updates && (!updates->entries.empty() || updates->couldNotLook || !updates->heldMessage.empty())) {
            std::string told;
            for (const std::string &line : RunReport::updateConsoleLines(*updates))
                told += line + "\n";
            m_console.out(told);
        }
        if (outcome.preview() && outcome.end == RunOutcome::End::WalkedThrough) {
            RunReport notes(true);
            for (const std::string &line : notes.emailLines(outcome.users, outcome.emailNotes))
                m_console.out(line + "\n");
        }
        m_console.out(summaryOf(outcome) + "\n");
        if (!outcome.message.empty())
            m_console.err(RunReport::withConnection(outcome.message, outcome.connection) + "\n");
        if (!outcome.accountsFailure.empty())
            m_console.err(outcome.accountsFailure + "\n");
        checkLog();
    }

private:
    // Tells standard error, once per run, that the log cannot be written.
    void checkLog()
    {
        if (m_logTold || m_log.failure().empty())
            return;
        m_logTold = true;
        m_console.warn(korvaden::render(msg::kLogNotWritable, {m_log.file(), m_log.failure()}) + "\n");
    }

    // Clears the progress line, if one was shown.
    void finishLine()
    {
        if (m_width) {
            // Blanks between two carriage returns, made in place: GCC 12
            // wrongly warns of overlapping copies for "\r" + blanks + "\r"
            // in an optimised build.
            std::string blank(m_width + 2, ' ');
            blank.front() = blank.back() = '\r';
            m_console.err(blank);
        }
        m_width = 0;
    }

    Console &m_console;
    const RunLog &m_log;
    bool m_on;
    bool m_preview;
    bool m_logTold = false;
    std::size_t m_width = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

// --copy and --preview: the request from the command line, the run in the
// core, its outcome rendered. `stop` is set when the run is asked to stop
// (StopSignals).
int runWalk(const CommandLine &commandLine, Console &console, RunRequest::Mode mode,
            const std::atomic<bool> &stop)
{
    RunLog log(logFileOf(commandLine));
    RunRequest request;
    request.mode = mode;
    request.keepGoing = commandLine.keepGoing;
    request.adopt = commandLine.adopt;
    request.allowRemovals = commandLine.allowRemovals;
    request.allowUpdates = commandLine.allowUpdates;
    request.accountsFile = accountsFileOf(commandLine);
    request.stop = &stop;
    Terminal terminal(console, log, mode == RunRequest::Mode::Preview);
    // Kept for the end's mail: a file that cannot be read sends none.
    std::optional<Settings> settings;
    const RunOutcome outcome = run(
        settingsFileOf(commandLine), [&] { return settings.emplace(settingsOf(commandLine)); }, request, log,
        terminal);
    terminal.render(outcome);
    tellOutcome(settings ? &*settings : nullptr, settingsFileOf(commandLine), request, outcome, log,
                [&](const std::string &warning) { console.warn(warning + "\n"); });
    return exitCodeOf(outcome);
}

}  // namespace


int runCopy(const CommandLine &commandLine, Console &console)
{
    StopSignals signals;
    const int code = runWalk(commandLine, console, RunRequest::Mode::Copy, signals.flag());
    // Settled, logged and closed by now.
    console.finish(code);
    signals.endAsTheSignalWould();
    return code;
}

int runPreview(const CommandLine &commandLine, Console &console)
{
    StopSignals signals;
    const int code = runWalk(commandLine, console, RunRequest::Mode::Preview, signals.flag());
    console.finish(code);
    signals.endAsTheSignalWould();
    return code;
}

std::optional<int> runConsoleMode(const std::vector<std::string> &arguments, Console &console)
{
    if (!namesConsoleMode(arguments))
        return std::nullopt;
    CommandLine commandLine;
    try {
        commandLine = parseCommandLine(arguments);
    } catch (const CommandLineError &error) {
        console.err(error.message() + "\n");
        return kCouldNotStart;
    }
    switch (commandLine.action) {
    case CommandLine::Action::Copy:
    case CommandLine::Action::Preview: {
        if (!commandLine.quiet)
            return commandLine.action == CommandLine::Action::Copy ? runCopy(commandLine, console)
                                                                   : runPreview(commandLine, console);
        QuietConsole quiet(console);
        return commandLine.action == CommandLine::Action::Copy ? runCopy(commandLine, quiet)
                                                               : runPreview(commandLine, quiet);
    }
    case CommandLine::Action::EditSettings:
        return runEditSettings(commandLine, console);
    case CommandLine::Action::Check:
        return runCheck(commandLine, console);
    case CommandLine::Action::Schedule:
    case CommandLine::Action::ScheduleStatus:
    case CommandLine::Action::Unschedule:
        return runScheduleMode(commandLine, console);
    case CommandLine::Action::NotifyTest:
        return runNotifyTest(commandLine, console);
    default:
        return std::nullopt;   // --help or --version came first
    }
}

}  // namespace korvaden
