/*
 * Reads, applies and writes back the bound on how many users a pass may change, given as a count
 * or a percentage.
 */
#include "db/limit.h"

namespace korvaden {

std::optional<Limit> Limit::parse(std::string_view text)
{
    const bool share = !text.empty() && text.back() == '%';
    if (share)
        text.remove_suffix(1);
    // With five digits at most, n stays within 99999 and cannot overflow.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    std::size_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!share)
        return n <= kMaxCount ? std::optional<Limit>(Limit(n)) : std::nullopt;
    if (n < 1 || n > kMaxPercent)
        return std::nullopt;
    return Limit::share(n);
}

std::size_t Limit::boundFor(std::size_t users) const
{
    if (kind == Kind::Count)
        return value;
    // 10% of 25 users is 250 / 100 = 2; of 5 users it is 0, raised to 1.
    const std::size_t bound = users * value / 100;
    return bound < 1 ? 1 : bound;
}

std::string Limit::text() const
{
    return std::to_string(value) + (kind == Kind::Share ? "%" : "");
}

}  // namespace korvaden
