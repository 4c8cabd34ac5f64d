#pragma once

#include "sync/clock.h"
#include "sync/query/query.h"

#include <ctime>

namespace korvaden {

// The registration value for the moment `now`: the local calendar date of
// that moment (the machine's time zone), with the time of day 00:00:00. It
// is built from the local year, month and day alone, so a day whose local
// midnight does not exist (the clocks jump from 23:59:59 to 01:00) or comes
// twice still has its date.
DateTime registrationValue(std::time_t now);

// The registration value is taken afresh for every student, so that a copy
// running past midnight dates the later students with the new day. The
// local date only changes from one second to another, so it is worked out
// once per second of the clock. No clock: the system's.
class Today {
public:
    explicit Today(Clock clock) : m_clock(clock ? clock : systemClock) {}

    const DateTime &midnight();

private:
    Clock m_clock;
    std::time_t m_second = 0;
    bool m_valid = false;
    DateTime m_midnight;
};

}  // namespace korvaden
