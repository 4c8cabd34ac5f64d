#pragma once

#include <string>
#include <string_view>

namespace korvaden {

class Connection;

// The names of the site's tables and of the keys that WordPress derives from
// its table prefix (`$table_prefix` in the site's wp-config.php): every
// statement sent to the site names them through this, never by a literal.
// The prefix is checked when the settings are read (letters, digits and
// underscores only), so the names are safe to write into a statement as they
// stand, but for one thing: a name that starts with a digit may read as a
// number (1e1_users as 1e1 and _users), so users(), userMeta() and
// options(), the names as a statement writes them, are quoted then
// (`1e1_users`), as they are nowhere else. The *Name() forms are the names
// themselves, for the catalogue's values and the messages.
//
// The program's own meta keys (the leavers' marker and its removal record)
// do not take the prefix: they are the same on every site.
struct SiteTables {
    // The prefix this program was first made for; the settings' default.
    static constexpr std::string_view kDefaultPrefix = "SBLbUAz9_";

    std::string prefix{kDefaultPrefix};

    std::string usersName() const { return prefix + "users"; }
    std::string userMetaName() const { return prefix + "usermeta"; }
    std::string optionsName() const { return prefix + "options"; }
    std::string users() const { return identifier(usersName()); }
    std::string userMeta() const { return identifier(userMetaName()); }
    std::string options() const { return identifier(optionsName()); }
    // User meta keys and the option that WordPress prefixes.
    std::string capabilitiesKey() const { return prefix + "capabilities"; }
    std::string userLevelKey() const { return prefix + "user_level"; }
    std::string rolesOption() const { return prefix + "user_roles"; }

private:
    std::string identifier(std::string name) const
    {
        return !name.empty() && name[0] >= '0' && name[0] <= '9' ? "`" + name + "`" : name;
    }
};

// The site's tables as the site connection's settings name them
// (TablePrefix).
SiteTables siteTablesOf(const Connection &site);

}  // namespace korvaden
