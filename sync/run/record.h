#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

struct RunOutcome;

// One run as its last line in the run log tells it, for those who look back
// (the setup window's last runs): the line's format is fixed and documented
// (docs/command-line.md, "The run log"), so that the other lines of the log
// may change without breaking its readers. After the log's own date, time
// and process id:
//
//   run record: start=2026-12-15T02:00:01 mode=copy exit=0 end=complete added=1 present=5
//   left-out=0 passed-over=0 roles-removed=0 roles-given-back=0 seconds=0.6 pid=4711
//
// (one line), each field `name=value` with no blank in the value. A reader
// takes the fields by name and passes over any it does not know, so that a
// later field breaks no reader.
struct RunRecord {
    // The local date and time the run began, "YYYY-MM-DDTHH:MM:SS".
    std::string start;
    // "copy", "preview" or "window" (a press of the window's button).
    std::string mode;
    // The run's exit code (a press's: the one --copy would have given). An
    // interrupted run's is 2, though its process then ends by the signal.
    int exitCode = 0;
    // How the run ended: "complete" (the walk reached its last student),
    // "stopped", "interrupted", "not-run" (another copy held the site) or
    // "could-not-start".
    std::string end;
    std::size_t added = 0;
    std::size_t present = 0;
    std::size_t leftOut = 0;
    std::size_t passedOver = 0;
    std::size_t rolesRemoved = 0;
    std::size_t rolesGivenBack = 0;
    double seconds = 0;
    long pid = 0;
};

// The record of a run's outcome, made by this process now.
RunRecord recordOf(const RunOutcome &outcome);
// The local time `t` as a record's start.
std::string recordTime(std::time_t t);

// The record as the log's line holds it (after the log's date, time and
// process id), and back: a line of the log (whole, or without its date,
// time and process id) that is no record gives nullopt.
std::string recordLine(const RunRecord &record);
std::optional<RunRecord> parseRecord(std::string_view line);

// The last runs of the log `logFile` and of its older part (FILE.1, see
// RunLog), newest first, at most `n`. A log that does not exist has no
// runs; one that cannot be read says why in `failure` (the runs of the other
// part are still given). Nothing is thrown.
struct LastRuns {
    std::vector<RunRecord> runs;
    std::string failure;
};
LastRuns lastRuns(const std::string &logFile, std::size_t n);

}  // namespace korvaden
