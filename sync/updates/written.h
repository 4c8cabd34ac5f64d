#pragma once

#include "sync/siteuser.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvaden {

// What the copy wrote into the site columns the updates may change, kept
// per user in one user meta row of this program's own beside the marker
// (kWrittenKey, without the site's table prefix), so that a later run can
// tell a value the school corrected from one somebody edited on the site.
// The row's value is PHP-serialized, WordPress's own form for meta values,
// one entry per column recorded:
//   a:2:{s:10:"user_email";s:15:"ana@example.org";s:12:"display_name";s:7:"Gil Ana";}
// A column without an entry has no record: nothing is known of what the
// copy wrote there, so it is never changed.

inline constexpr std::string_view kWrittenKey = "_korvaden_wrote";

// A site column the updates may change.
enum class UpdateField { Email, DisplayName, NiceName };
inline constexpr std::array<UpdateField, 3> kUpdateFields = {UpdateField::Email, UpdateField::DisplayName,
                                                             UpdateField::NiceName};
// Its name in the users table: "user_email", "display_name", "user_nicename".
std::string_view columnOf(UpdateField field);

struct Written {
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    std::optional<std::string> niceName;

    std::optional<std::string> &of(UpdateField field);
    const std::optional<std::string> &of(UpdateField field) const;
    bool empty() const { return !email && !displayName && !niceName; }

    // The meta row's value: the columns recorded, in kUpdateFields' order.
    std::string text() const;
    // A value this program wrote; nullopt for anything else (not an array
    // of those columns' strings), which no run takes for a record.
    static std::optional<Written> read(std::string_view text);
};

// What the copy writes for `user`: every column the updates may change.
Written writtenOf(const SiteUser &user);

}  // namespace korvaden
