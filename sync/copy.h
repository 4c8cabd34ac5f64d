#pragma once

#include "error.h"
#include "query.h"

#include <ctime>

// The clock the copy dates its users by: the current time, as std::time
// gives it. Replaceable so that a test can stand on any moment of any day.
using Clock = std::time_t (*)();
std::time_t systemClock();

// The registration value for the moment `now`: the local calendar date of
// that moment (the machine's time zone), with the time of day 00:00:00. It
// is built from the local year, month and day alone, so a day whose local
// midnight does not exist (the clocks jump from 23:59:59 to 01:00) or comes
// twice still has its date.
DateTime registrationValue(std::time_t now);

// Students the copy walked past without writing anything for them: their id
// is below 1 (0 for a NULL id), which the site's AUTO_INCREMENT id column
// would replace by an id of its own. Raised at the end of the walk that met
// them, after every other student was copied.
class SkippedStudentsError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit SkippedStudentsError(const std::string &message) : Error(message) {}
};

// Copies every active student that has no site user of the same id into the
// site's users table. Keeps no state of its own: what carries over between
// calls is the state of the three query objects (see copy.cpp). A connection
// that an earlier call found lost is opened again first.
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, Clock clock = systemClock);
