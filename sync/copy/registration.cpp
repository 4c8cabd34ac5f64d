/*
 * Gives the local date at 00:00:00, worked out again only when the clock's second changes.
 */
#include "sync/copy/registration.h"

namespace korvaden {

DateTime registrationValue(std::time_t now)
{
    const std::tm local = localTime(now);
    return DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0};
}

const DateTime &Today::midnight()
{
    const std::time_t now = m_clock();
    // Unequal, not later: a clock set back counts too.
    if (!m_valid || now != m_second) {
        m_midnight = registrationValue(now);
        m_second = now;
        m_valid = true;
    }
    return m_midnight;
}

}  // namespace korvaden
