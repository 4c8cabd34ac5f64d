#pragma once

#include <ctime>

namespace korvaden {

// The clock the copy dates its users by: the current time, as std::time
// gives it. Replaceable so that a test can stand on any moment of any day.
using Clock = std::time_t (*)();
std::time_t systemClock();

}  // namespace korvaden
