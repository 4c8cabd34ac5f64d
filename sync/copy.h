#pragma once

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

// Copies every active student that has no site user of the same id into the
// site's users table. Keeps no state of its own: what carries over between
// calls is the state of the three query objects (see copy.cpp).
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar, Clock clock = systemClock);
