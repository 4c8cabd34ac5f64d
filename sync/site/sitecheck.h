#pragma once

#include "db/error.h"
#include "sync/copy/walk.h"
#include "sync/site/siterole.h"
#include "sync/site/sitetables.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

class Connection;

// The site cannot take the copy as configured: its users table is not in
// its database (most often a table prefix that is not the site's), the
// role is not one of the site's, its roles cannot be read, or a table the
// role needs is missing or cannot roll back. Raised at start, before
// anything is copied.
class SiteCheckError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit SiteCheckError(const std::string &message) : Error(message) {}
};

// What the start-up look at the site found: the role the added students get
// (none unless one is configured) and whether the users table can roll
// back. Every press or run of the same start passes it on to the copy.
struct SiteCheck {
    std::optional<SiteRole> role;
    bool transactions = true;
    // The session's max_allowed_packet (asked with the tables' engines;
    // 0: not told), and whether the user meta table is there.
    std::uint64_t maxAllowedPacket = 0;
    bool userMeta = false;
    // The site's roles option as read (PHP-serialized); only with a role.
    std::string roles;
    // The settings have an [updates] section: with the role, the copy
    // records what it wrote (CopyOptions::recordWritten). Set by the caller
    // from the settings; checkSite() leaves it false.
    bool recordWritten = false;

    // Sets the copy's role, transactions, statement bound, meta rows'
    // check and record; options.role then points into this object, which
    // must outlive the copy.
    void applyTo(CopyOptions &options) const;
};

// Looks at the site over its open connection, right after it opened: one
// query of the catalogue for the engines of the users and user meta tables
// (and the session's max_allowed_packet), in the same flight a look at
// whether the site's user may read the user meta table, and, only when
// `roleKey` is not empty, one query for the site's roles in its options
// table. The tables are those of the connection's table prefix. A users
// table that is not there stops the start, and with a role so do the user
// meta and options tables. Throws SiteCheckError (or the connection's
// DatabaseError) when the copy cannot start.
SiteCheck checkSite(Connection &site, const std::string &roleKey);

// The role `key` out of the value of the site's roles option (PHP
// serialize() of role key => {name, capabilities}). Throws SiteCheckError
// when the value cannot be read or has no such role; its message names the
// option and table of `tables`.
SiteRole siteRoleFrom(std::string_view serializedRoles, const std::string &key,
                      const SiteTables &tables = SiteTables{});

// The user level WordPress derives from capability names: the highest N of
// the names level_0 .. level_10 (any case of "level_"), 0 when none.
int userLevelOf(const std::vector<std::string> &capabilityNames);

// For the run log: "role subscriber, in transactions", "no role, one
// insert at a time".
std::string writeModeText(const CopyOptions &options);

}  // namespace korvaden
