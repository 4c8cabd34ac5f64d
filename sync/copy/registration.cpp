#include "sync/copy/registration.h"

namespace korvaden {

std::time_t systemClock()
{
    return std::time(nullptr);
}

std::tm localTime(std::time_t now)
{
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

DateTime registrationValue(std::time_t now)
{
    const std::tm local = localTime(now);
    return DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0};
}

const DateTime &Today::midnight()
{
    const std::time_t now = m_clock();
    if (!m_valid || now != m_second) {
        m_midnight = registrationValue(now);
        m_second = now;
        m_valid = true;
    }
    return m_midnight;
}

}  // namespace korvaden
