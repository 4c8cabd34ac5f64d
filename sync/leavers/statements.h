#pragma once

#include "sync/leavers/decisions.h"
#include "sync/site/siterole.h"
#include "sync/site/sitetables.h"
#include "sync/writer/units.h"

#include <string>
#include <string_view>

namespace korvaden {

class Connection;

// The leavers' statements on the site's tables: the reads of the pass and
// each user's write, a unit of the chunked writer (units.h) whose every
// statement holds its condition, so that a user the site changed since it
// was read is left as it is. Builds text only; sends nothing.
class LeaverStatements {
public:
    // Texts are escaped for `site` and name the tables of its prefix.
    explicit LeaverStatements(Connection &site);

    const SiteTables &tables() const { return m_tables; }

    // The one query for the marked users, with their capabilities, e-mail,
    // display name and removal record: ID, login, e-mail, display name,
    // marker, capabilities, removal record, in ID order; `written`: then
    // the nice name.
    std::string marked(bool written = false) const;
    // With the updates' pass, the records of what the copy wrote: user ID,
    // record, in ID order.
    std::string written() const;
    // The users without the marker who have no capabilities row, and with
    // `adopting` those whose capabilities are `role`'s (as the column's
    // collation compares): ID, login, capabilities (NULL: no row), in ID
    // order; `written`: then the e-mail, display name and nice name.
    std::string adoptable(const SiteRole &role, bool adopting, bool written = false);

    // The write of one decided change for its user; a removal records
    // `removedAt` (the local date and time, "YYYY-MM-DD HH:MM:SS").
    WriteUnit unit(const LeaverChange &change, const LeaverEntry &entry, const std::string &removedAt);

private:
    std::string quoted(std::string_view text);

    Connection &m_site;
    SiteTables m_tables;
};

}  // namespace korvaden
