#pragma once

#include "app/background.h"
#include "app/schedule.h"
#include "sync/leavers/outcome.h"
#include "sync/observer.h"
#include "sync/run/record.h"
#include "sync/run/run.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvaden {

// The setup windows' runs (Preview, Copy now), without a toolkit: what a
// window shows while the core's run() goes on a thread of its own, and what
// it shows of the outcome, rendered from the outcome alone, as --copy and
// --preview render it.

// How far a run is, as a window's progress bar and the line beside it
// show it: the students looked at of those the school gave, then the
// leavers' changes written of those to write, then the users updated.
struct RunProgress {
    enum class Phase { Walk, Leavers, Updates };
    Phase phase = Phase::Walk;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::size_t added = 0;   // the walk's users added (a preview's: to add)
    bool preview = false;

    // "120 of 10000 students looked at, 37 added"; "3 of 5 leavers' changes
    // written"; "3 of 5 users' updates written".
    std::string text() const;
    // 0 to 1000, for a bar.
    int permille() const;
};

// What a window does with what a run tells, on the window's thread. Each
// shell's setup window implements it.
class RunView {
public:
    virtual ~RunView() = default;
    // Lines for the window's list, as --preview prints them while it goes.
    virtual void runLines(const std::vector<std::string> &lines) = 0;
    virtual void runProgress(const RunProgress &progress) = 0;
};

// The window's observer of a run, on the run's thread: it hands what the
// window shows to `view` through `tell` (Background's), so that the window
// is only ever touched on its own thread. A preview's first lines (how each
// connection is protected, the role) and each user a copy would add, as
// they come; the progress at most every `interval` (and its last step
// always), so that a copy of many students costs the window a few dozen
// updates, not one per student.
class WindowRunObserver : public RunObserver {
public:
    WindowRunObserver(RunView &view, const Background::Tell &tell, bool preview,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(100));

    void connected(const Connection &school, const Connection &site, const SiteRole *role) override;
    void foretold(const Foretold &foretold) override;
    void progress(const WalkProgress &progress) override;
    void leaversProgress(std::size_t changed, std::size_t toChange) override;
    void updatesProgress(std::size_t written, std::size_t toWrite) override;

    // Told so far: progress steps handed to the window.
    std::size_t progressTold() const { return m_told; }

private:
    void show(const RunProgress &progress, bool last);

    RunView &m_view;
    const Background::Tell &m_tell;
    bool m_preview;
    std::chrono::milliseconds m_interval;
    std::chrono::steady_clock::time_point m_last{};
    std::size_t m_told = 0;
};

// The lines --copy and --preview print once the run returned, after those
// the observer showed: what the leavers' and the updates' passes found (the
// updates with their old and new values, as the run log has them: the
// window is the operator's own, never mailed), a preview's e-mail notes,
// the summary. None for a run that could not start (its message is all
// there is).
std::vector<std::string> endLines(const RunOutcome &outcome);

// The counts a window shows of a run, each with its label: to add (or
// added), already on the site, left out, passed over, leavers, returners,
// changed, the users whose e-mail or name the school corrected, without an
// e-mail, sharing one.
std::vector<std::pair<std::string, std::size_t>> outcomeCounts(const RunOutcome &outcome);

// The run's message (as --copy prints it on standard error) and what to do
// next in the window; "" when there is nothing to say.
std::string outcomeMessage(const RunOutcome &outcome);

// The leavers whose removals the limit held back in a copy: the users a
// one-time allowance would take the role from. None when nothing was held
// back for the limit.
std::vector<LeaverEntry> heldRemovals(const RunOutcome &outcome);

// What a setup window's runs take from its command line (--setup with
// --log, --accounts, --keep-going).
struct WindowRunSettings {
    std::string settingsFile;   // absolute
    std::string logFile;        // absolute
    std::string accountsFile;   // absolute; empty: none
    bool keepGoing = false;
    bool logNamed = false;      // --log was given (a schedule then names it too)
};

// The nightly run of the window's settings file at `hour`:`minute`, with
// what the window's runs take from its command line.
ScheduleRequest scheduleRequestOf(const WindowRunSettings &settings, int hour, int minute);
// Its state as the window shows it: as --schedule-status lists it, or that
// none is set up.
std::string scheduleStateText(const WindowRunSettings &settings, const ScheduleState &state);

// What the window's schedule work (set up, remove, or nothing: a look)
// ended with, and the schedule's state after it, off the window's thread.
struct ScheduleWorkDone {
    std::string said;        // the work's own words, or its error
    bool failed = false;
    ScheduleState state;
    std::string stateText;   // scheduleStateText(), or the error of asking
};
ScheduleWorkDone doScheduleWork(const WindowRunSettings &settings, const std::function<std::string()> &work);

// A window's preview or copy, as --preview and --copy run it: the settings
// read from the saved file (the installed example named when it is
// missing), the run log appended to, the core's run(), then its end told
// as --copy tells it (tellOutcome: the system's log, and the mail where
// [notify] asks for one). Call it on the work's thread; `observer` is told
// there. What could not be told (a mail not sent) goes to `warnings`.
RunOutcome windowRun(const WindowRunSettings &settings, RunRequest request, RunObserver &observer,
                     std::vector<std::string> *warnings = nullptr);

// A run of the log as a window's list shows it: when, which mode, how it
// ended, and its counts.
std::vector<std::string> lastRunCells(const RunRecord &record);
// The list's headings, one per cell.
std::vector<std::string> lastRunHeadings();

}  // namespace korvaden
