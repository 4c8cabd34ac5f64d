#pragma once

#include <ctime>

namespace korvaden {

// The clock the copy dates its users by: the current time, as std::time
// gives it. Replaceable so that a test can stand on any moment of any day.
using Clock = std::time_t (*)();
std::time_t systemClock();

// The local calendar date and time of `now`, in the machine's time zone.
std::tm localTime(std::time_t now);

}  // namespace korvaden
