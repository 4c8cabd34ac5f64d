/*
 * Runs one copy walk and ends the run log with a single record of it, whether loggedCopy returns
 * or throws. An observer counts users into the record during the walk; recordEnd then fills in
 * exit code, end and duration, writes the line and closes the log, so it has to come last. Errors
 * are rethrown after that.
 */
#include "sync/run/press.h"

#include "db/paths.h"
#include "sync/run/exitcode.h"
#include "sync/run/record.h"
#include "sync/run/run.h"
#include "sync/site/sitelock.h"

#include <chrono>
#include <ctime>

namespace korvaden {

namespace {

// What the press's record counts, whatever its end.
struct PressCounts : CopyObserver {
    RunRecord &record;
    explicit PressCounts(RunRecord &r) : record(r) {}
    void added(const SiteUser &) override { ++record.added; }
    void present(int) override { ++record.present; }
    void skipped(const std::string &) override { ++record.leftOut; }
    void passedOver(const SiteUser &, const std::string &) override { ++record.passedOver; }
};

}  // namespace

void loggedPress(const std::string &logFile, const std::string &settingsFile, Query &qalumnos, Query &qesta,
                 Query &qinsertar, const SiteCheck &site)
{
    RunLog log(logFile);
    RunRecord record;
    record.start = recordTime(std::time(nullptr));
    record.mode = "window";
    record.pid = processId();
    log.line(RunReport::startLine(programVersion() + " window", settingsFile));
    PressCounts counts(record);
    CopyOptions options;
    site.applyTo(options);
    options.observer = &counts;
    const auto started = std::chrono::steady_clock::now();
    // The record of the press, with the exit code --copy would have given.
    const auto recordEnd = [&](int exitCode, const char *end) {
        record.exitCode = exitCode;
        record.end = end;
        record.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        log.line(recordLine(record));
        log.close();
    };
    LoggedCopy walked;
    try {
        walked = loggedCopy(log, qalumnos, qesta, qinsertar, options);
    } catch (const SiteBusyError &) {
        // Caught ahead of the catch-all, which would record a busy site as 2 instead of 4.
        recordEnd(kNotRun, "not-run");
        throw;
    } catch (...) {
        recordEnd(kStopped, "stopped");
        throw;
    }
    // Passed over outranks left out: one passed over and three left out give 2, not 3.
    recordEnd(!walked.walk.passedOver.empty() ? kStopped : !walked.walk.leftOut.empty() ? kLeftOut : kComplete,
              "complete");
    // Thrown outside the try, after the record: inside it, the catch-all would record the press
    // again, as stopped.
    if (!walked.walk.allCopied())
        throw StudentsNotCopiedError(walked.walk.message());
}

}  // namespace korvaden
