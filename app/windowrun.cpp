/*
 * Carries a run of the sync and the nightly schedule between the program's core and a window,
 * without touching a control itself. windowRun completes the request, passes the run an observer,
 * then hands the outcome on to be told. While the run goes on, WindowRunObserver turns its events
 * into text or counts and passes them through the tell function as small closures that call the
 * view. Afterwards endLines, outcomeCounts and outcomeMessage read the finished outcome, and
 * doScheduleWork does the same service for calls of the scheduler. Results come back as plain
 * values and strings.
 */
#include "app/windowrun.h"

#include "app/appmessages.h"
#include "app/commandline.h"
#include "app/schedulemode.h"
#include "db/dbmessages.h"
#include "sync/notify/notify.h"
#include "sync/run/report.h"
#include "sync/site/siterole.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace korvaden {

std::string RunProgress::text() const
{
    if (phase == Phase::Leavers)
        return std::to_string(done) + " of " + std::to_string(total) + " leavers' changes written";
    if (phase == Phase::Updates)
        return std::to_string(done) + " of " + std::to_string(total) + " users' updates written";
    return std::to_string(done) + " of " + std::to_string(total) + " students looked at, " + std::to_string(added)
           + (preview ? " to add" : " added");
}

int RunProgress::permille() const
{
    // With nothing to do, the bar stays empty until something is counted, then is full; this also
    // keeps the division below from dividing by zero.
    if (total == 0)
        return done == 0 ? 0 : 1000;
    // Multiplied in 64 bits before dividing, so that a large count doesn't overflow where size_t
    // has 32. 3 of 7 gives 3000 / 7 = 428, and a done above total is held at 1000.
    return int(std::min<std::uint64_t>(done, total) * 1000 / total);
}

WindowRunObserver::WindowRunObserver(RunView &view, const Background::Tell &tell, bool preview,
                                     std::chrono::milliseconds interval)
    : m_view(view), m_tell(tell), m_preview(preview), m_interval(interval)
{
}

void WindowRunObserver::connected(const Connection &school, const Connection &site, const SiteRole *role)
{
    // A copy adds no lines here; only a preview shows the security and role lines in the window.
    if (!m_preview)
        return;
    std::vector<std::string> lines{RunReport::securityLine(school, site)};
    if (role)
        lines.push_back(RunReport::roleLine(role->key, role->level));
    // The closure holds the view's address and its own copy of the lines, not this observer or the
    // arguments, so it can run after this call has returned. The view itself must still exist
    // then.
    RunView *view = &m_view;
    m_tell([view, lines] { view->runLines(lines); });
}

void WindowRunObserver::foretold(const Foretold &f)
{
    // The text is made here, while the entry is at hand; the closure takes only the finished line.
    std::string line;
    switch (f.kind) {
    case Foretold::Kind::Add: line = RunReport::wouldAddLine(f.user); break;
    case Foretold::Kind::PassOver: line = RunReport::wouldPassOverLine(f.user, f.reason); break;
    case Foretold::Kind::Stop: line = RunReport::wouldStopLine(f.user, f.reason); break;
    }
    RunView *view = &m_view;
    m_tell([view, line] { view->runLines({line}); });
}

void WindowRunObserver::progress(const WalkProgress &p)
{
    RunProgress shown;
    shown.done = p.looked;
    shown.total = p.total;
    shown.added = p.added;
    shown.preview = m_preview;
    // The report where looked equals total counts as the last, so the final figures get through
    // even within the interval.
    show(shown, p.looked == p.total);
}

void WindowRunObserver::leaversProgress(std::size_t changed, std::size_t toChange)
{
    RunProgress shown;
    shown.phase = RunProgress::Phase::Leavers;
    shown.done = changed;
    shown.total = toChange;
    shown.preview = m_preview;
    show(shown, changed == toChange);
}

void WindowRunObserver::updatesProgress(std::size_t written, std::size_t toWrite)
{
    RunProgress shown;
    shown.phase = RunProgress::Phase::Updates;
    shown.done = written;
    shown.total = toWrite;
    shown.preview = m_preview;
    show(shown, written == toWrite);
}

void WindowRunObserver::show(const RunProgress &shown, bool last)
{
    const auto now = std::chrono::steady_clock::now();
    // The first report and a last one always pass; others wait until the interval since the last
    // one told is over. With 100 ms, reports at 0, 40 and 120 ms show the first and third. A
    // withheld report leaves m_last alone, or a quick stream would never be shown. The three
    // phases share this clock, so a new phase's first report can be withheld too.
    if (!last && m_told > 0 && now - m_last < m_interval)
        return;
    m_last = now;
    ++m_told;
    RunView *view = &m_view;
    m_tell([view, shown] { view->runProgress(shown); });
}

std::vector<std::string> endLines(const RunOutcome &outcome)
{
    std::vector<std::string> out;
    // No lines at all, not even the summary; outcomeMessage still gives the reason.
    if (outcome.end == RunOutcome::End::CouldNotStart)
        return out;
    // A pass that found nothing is told in the log alone, as by --copy.
    if (const auto &leavers = outcome.leavers;
        leavers && (!leavers->entries.empty() || leavers->couldNotLook || outcome.heldBack()))
        for (const std::string &line : RunReport::leaverConsoleLines(*leavers))
            out.push_back(line);
    if (const auto &updates = outcome.updates;
        updates && (!updates->entries.empty() || updates->couldNotLook || !updates->heldMessage.empty()))
        for (const std::string &line : RunReport::updateConsoleLines(*updates, true))
            out.push_back(line);
    // The e-mail notes are for a preview that went through to its end; one stopped or interrupted
    // goes straight to the summary, which comes last in each case.
    if (outcome.preview() && outcome.end == RunOutcome::End::WalkedThrough) {
        RunReport notes(true);
        for (const std::string &line : notes.emailLines(outcome.users, outcome.emailNotes))
            out.push_back(line);
    }
    out.push_back(summaryOf(outcome));
    return out;
}

std::vector<std::pair<std::string, std::size_t>> outcomeCounts(const RunOutcome &outcome)
{
    using Kind = LeaverEntry::Kind;
    // Stands in when the run has no leavers' outcome, so the counts below need no test of their
    // own. It must live as long as the reference bound to it.
    const LeaverOutcome none;
    const LeaverOutcome &leavers = outcome.leavers ? *outcome.leavers : none;
    // A preview takes this from its forecast, a copy from the walk.
    const std::size_t passedOver = outcome.preview() ? outcome.forecast.passedOver.size() : outcome.walk.passedOver.size();
    // A copy that applies them counts the users it updated; else those the
    // school corrected.
    const bool updatesApplied = outcome.updates && outcome.updates->acting && !outcome.preview();
    return {
        {outcome.preview() ? "to add" : "added", outcome.counts.added},
        {"already on the site", outcome.counts.present},
        {"left out", outcome.counts.skipped},
        {"passed over", passedOver},
        {"leavers", leavers.count(Kind::Leaver)},
        {"returners", leavers.count(Kind::Returner) + leavers.count(Kind::RoleGone)},
        {"changed", leavers.count(Kind::Changed)},
        {updatesApplied ? "e-mails or names updated" : "e-mails or names changed",
         !outcome.updates ? 0 : outcome.updates->users(UpdateEntry::Kind::Update, updatesApplied)},
        {"without an e-mail", outcome.counts.withoutEmail},
        {"sharing an e-mail", outcome.counts.sharedEmail},
    };
}

std::string outcomeMessage(const RunOutcome &outcome)
{
    std::string hint;
    switch (outcome.end) {
    case RunOutcome::End::CouldNotStart: break;   // the message says what to do
    case RunOutcome::End::NotRun: hint = render(msg::kSetupRunNotRun); break;
    case RunOutcome::End::Stopped: hint = render(msg::kSetupRunStopped); break;
    case RunOutcome::End::Interrupted: hint = render(outcome.preview() ? msg::kSetupPreviewInterrupted
                                                                       : msg::kSetupRunInterrupted);
        break;
    case RunOutcome::End::WalkedThrough:
        if (!heldRemovals(outcome).empty())
            hint = render(msg::kSetupRunHeld);
        break;
    }
    // Parts are joined only where something stands before them: message A, failure B and hint C
    // give A, a new line, then B C. With A empty the text starts at B, without a blank line.
    std::string out = outcome.message;
    if (!outcome.accountsFailure.empty())
        out += (out.empty() ? "" : "\n") + outcome.accountsFailure;
    if (!hint.empty())
        out += (out.empty() ? "" : " ") + hint;
    return out;
}

std::vector<LeaverEntry> heldRemovals(const RunOutcome &outcome)
{
    std::vector<LeaverEntry> out;
    // Only a copy that acts on leavers and was held for going over the limit has removals to
    // offer; a preview, or a hold of another kind, gives an empty list. outcomeMessage relies on
    // this to choose its hint.
    if (outcome.preview() || !outcome.leavers || !outcome.leavers->acting
        || outcome.leavers->held != LeaverOutcome::Hold::OverLimit)
        return out;
    for (const LeaverEntry &e : outcome.leavers->entries)
        if (e.kind == LeaverEntry::Kind::Leaver && !e.done)
            out.push_back(e);
    return out;
}

RunOutcome windowRun(const WindowRunSettings &settings, RunRequest request, RunObserver &observer,
                     std::vector<std::string> *warnings)
{
    RunLog log(settings.logFile);
    // The request is this function's own copy. What the caller put in these fields is overwritten,
    // while the mode and the rest go through as given.
    request.keepGoing = settings.keepGoing;
    request.accountsFile = settings.accountsFile;
    request.what = programVersion() + (request.mode == RunRequest::Mode::Preview ? " --setup, preview"
                                                                                 : " --setup, copy");
    const std::string &file = settings.settingsFile;
    // Kept for the end's mail: a file that cannot be read sends none.
    std::optional<Settings> loaded;
    // The loader fills loaded as a side effect. If reading throws, it stays empty, and tellOutcome
    // below gets a null pointer instead of settings.
    const RunOutcome outcome =
        run(file, [&] { return loaded.emplace(loadSettings(file, exampleSettingsFile())); }, request, log, observer);
    tellOutcome(loaded ? &*loaded : nullptr, file, request, outcome, log, [warnings](const std::string &warning) {
        if (warnings)
            warnings->push_back(warning);
    });
    return outcome;
}

ScheduleRequest scheduleRequestOf(const WindowRunSettings &settings, int hour, int minute)
{
    ScheduleRequest request;
    request.settingsFile = settings.settingsFile;
    request.hour = hour;
    request.minute = minute;
    request.keepGoing = settings.keepGoing;
    // The log file goes into the request only when logNamed is set; otherwise the field keeps its
    // default.
    if (settings.logNamed)
        request.logFile = settings.logFile;
    request.accountsFile = settings.accountsFile;
    return request;
}

std::string scheduleStateText(const WindowRunSettings &settings, const ScheduleState &state)
{
    return state.set ? scheduleLine(state) : render(msg::kScheduleNoneFor, {settings.settingsFile});
}

ScheduleWorkDone doScheduleWork(const WindowRunSettings &settings, const std::function<std::string()> &work)
{
    // Two separate tries: the state is looked up after the work, even when the work failed, so the
    // result shows how things stand now. An empty work function makes this a plain look-up.
    ScheduleWorkDone done;
    try {
        done.said = work ? work() : std::string();
    } catch (const std::exception &error) {
        done.said = errorMessage(error);
        done.failed = true;
    }
    try {
        done.state = scheduleStatus(settings.settingsFile);
        done.stateText = scheduleStateText(settings, done.state);
    } catch (const std::exception &error) {
        // A failed look-up shows its error in place of the state, but doesn't set failed, which
        // speaks of the work alone.
        done.stateText = errorMessage(error);
    }
    return done;
}

std::vector<std::string> lastRunHeadings()
{
    // The same eleven columns in the same order as lastRunCells; a column added, moved or dropped
    // here must be changed there too.
    return {"When", "Mode", "Ended", "Exit code", "Added", "Already there", "Left out", "Passed over",
            "Roles removed", "Given back", "Seconds"};
}

std::vector<std::string> lastRunCells(const RunRecord &r)
{
    std::string when = r.start;
    // Puts a space between date and time: 01T02:30 becomes 01 02:30.
    std::replace(when.begin(), when.end(), 'T', ' ');
    char seconds[32];
    // One decimal, so 12.34 reads 12.3; snprintf cuts off what would not fit the buffer.
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    return {when,
            r.mode,
            r.end,
            std::to_string(r.exitCode),
            std::to_string(r.added),
            std::to_string(r.present),
            std::to_string(r.leftOut),
            std::to_string(r.passedOver),
            std::to_string(r.rolesRemoved),
            std::to_string(r.rolesGivenBack),
            seconds};
}

}  // namespace korvaden
