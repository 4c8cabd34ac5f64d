#pragma once

namespace korvaden {

struct RunOutcome;

// The exit codes of --copy and --preview.
enum ExitCode : int {
    kComplete = 0,
    kCouldNotStart = 1,
    kStopped = 2,
    kLeftOut = 3,
    kNotRun = 4,   // another copy into the site held its lock past the bound
    kHeldBack = 5, // complete, the leavers' removals (limit, empty school) or the updates (limit) held back
};

// The exit code of a run: when several apply, the first of 1, 4, 2, 5, 3, 0.
// An interrupted run ends with 2 (unless the process then ends as the
// signal would have).
int exitCodeOf(const RunOutcome &outcome);

}  // namespace korvaden
