#include "sync/run/press.h"

#include "sync/run/run.h"

namespace korvaden {

void loggedPress(const std::string &logFile, const std::string &settingsFile, Query &qalumnos, Query &qesta,
                 Query &qinsertar, const SiteCheck &site)
{
    RunLog log(logFile);
    log.line(RunReport::startLine(programVersion() + " window", settingsFile));
    CopyOptions options;
    site.applyTo(options);
    const LoggedCopy walked = loggedCopy(log, qalumnos, qesta, qinsertar, options);
    if (!walked.notCopied.empty())
        throw StudentsNotCopiedError(walked.notCopied);
}

}  // namespace korvaden
