#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvaden {

// The most users one run may change in a pass that could change many (the
// leavers' removals; a pass of updates likewise): a count ("25"), or a share
// ("10%") of the users the pass could change, so that the bound grows with
// the school. More than the bound and the pass changes none of them: that
// many is taken for a fault of the data, not a year's end.
//
// A settings value, read with parse(); what it allows for a pass is
// boundFor() of the number of users the pass looks at.
struct Limit {
    enum class Kind { Count, Share };

    // The largest count and share a settings file may give.
    static constexpr std::size_t kMaxCount = 99999;
    static constexpr std::size_t kMaxPercent = 100;

    Kind kind = Kind::Count;
    std::size_t value = 25;   // the count, or the share in percent

    constexpr Limit(std::size_t count = 25) : value(count) {}
    static constexpr Limit share(std::size_t percent)
    {
        Limit out(percent);
        out.kind = Kind::Share;
        return out;
    }

    // "25" (0 to kMaxCount) or "10%" (1% to 100%), digits only, no blank;
    // nullopt for any other text.
    static std::optional<Limit> parse(std::string_view text);

    // The most users a pass may change when `users` could be changed: the
    // count, or the share of `users` rounded down, but at least 1 (a share
    // of a small school still lets one go).
    std::size_t boundFor(std::size_t users) const;

    // As the settings file writes it: "25", "10%".
    std::string text() const;

    friend bool operator==(const Limit &, const Limit &) = default;
};

}  // namespace korvaden
