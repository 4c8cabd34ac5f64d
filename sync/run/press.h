#pragma once

#include "db/error.h"
#include "sync/query/query.h"
#include "sync/site/sitecheck.h"

#include <string>

namespace korvaden {

// Students a press could not copy (left out for an id below 1, or passed
// over): raised at the end of a press that walked every other student, for
// the event loop's box, which is how a window tells the operator. Only the
// window's press raises it; a run returns them in its outcome.
class StudentsNotCopiedError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit StudentsNotCopiedError(const std::string &message) : Error(message) {}
};

// One press of a window's button (Button1Click): one walk on the window's
// open queries (loggedCopy), told in the run log `logFile` (its start, each
// user added, its end), with the role and the way of writing that the
// window's start-up check of the site found. It resumes where a stopped
// press left the students query, sends nothing after a complete walk and
// does no leaver work. A log that cannot be written is passed over in
// silence: the window shows nothing new. Errors pass through to the
// window's box unchanged; students not copied end it with
// StudentsNotCopiedError.
void loggedPress(const std::string &logFile, const std::string &settingsFile, Query &qalumnos, Query &qesta,
                 Query &qinsertar, const SiteCheck &site);

}  // namespace korvaden
