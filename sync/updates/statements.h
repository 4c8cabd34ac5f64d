#pragma once

#include "sync/site/sitetables.h"
#include "sync/updates/decisions.h"
#include "sync/writer/units.h"

#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

class Connection;

// The updates' statements on the site's tables: the question of the
// e-mails another user has, and each user's write, a unit of the chunked
// writer (units.h) that holds its own condition, so that a user changed on
// the site since it was read is left as it is. Builds text only; sends
// nothing.
class UpdateStatements {
public:
    // Texts are escaped for `site` and name the tables of its prefix.
    explicit UpdateStatements(Connection &site);

    const SiteTables &tables() const { return m_tables; }

    // The site users that have one of `emails` (a batch of them), as the
    // site's server compares e-mails (the column's collation, as WordPress's
    // own lookup): ID, then per e-mail 1 where the row's e-mail is it.
    std::string emailsTaken(const std::vector<NewEmail> &emails);

    // The write of one user's change: the columns it sets (with a new
    // e-mail, the pending password reset cleared, as WordPress does), then
    // its record, on the condition that the site's values and the record
    // are still exactly what was read; one unit, whole or not at all.
    WriteUnit unit(const UpdateChange &change);

private:
    std::string quoted(std::string_view text);
    // `column` holds exactly `text`, byte for byte once both are UTF-8: no
    // collation's folding of case, accents or trailing blanks.
    std::string exactly(const std::string &column, std::string_view text);

    Connection &m_site;
    SiteTables m_tables;
};

}  // namespace korvaden
