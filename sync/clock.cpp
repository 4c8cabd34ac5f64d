/*
 * Reads the current time and converts times to local calendar fields.
 */
#include "sync/clock.h"

namespace korvaden {

std::time_t systemClock()
{
    return std::time(nullptr);
}

std::tm localTime(std::time_t now)
{
    std::tm local{};
#if defined(_WIN32)
    // Windows takes the result first, POSIX the time first.
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

}  // namespace korvaden
