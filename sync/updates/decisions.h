#pragma once

#include "sync/leavers/leavers.h"
#include "sync/leavers/marked.h"
#include "sync/site/limits.h"
#include "sync/updates/outcome.h"
#include "sync/updates/updates.h"
#include "sync/updates/written.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvaden {

// What the updates' pass decides, apart from what it reads and writes:
// from the marked users as read, the students the copy walked and what the
// site answered about the values it would write, which column of which user
// changes, which is left alone and why, what --adopt records, and whether
// the limit holds the changes back. Nothing here sends or writes.

// An e-mail the pass would write to a user, which the site is asked about
// before the decisions (another of its users may have it).
struct NewEmail {
    int id = 0;
    std::string email;
};
// Those e-mails: the ones that pass every check a site need not be asked.
std::vector<NewEmail> newEmails(const std::vector<MarkedUser> &marked, const ActiveStudents &active,
                                const UpdateOptions &options);

// What the site answered.
struct UpdateFacts {
    // Of the new e-mails, those another site user has already, as the
    // site's server compares them: the user's id, the other user's id.
    std::map<int, int> emailTaken;
    // What the users table's columns take; none: the pass did not ask
    // (nothing would change), every value is taken.
    const PreviewJudge *judge = nullptr;
};

// One user's write: the columns it changes and the record it leaves, on
// the condition that the site's values (of every column it changes or
// records, and the record itself) are still what the pass read.
struct UpdateChange {
    int id = 0;
    std::vector<std::size_t> entries;                        // its entries in the outcome
    std::vector<std::pair<UpdateField, std::string>> site;   // the values read, for the condition
    std::vector<std::pair<UpdateField, std::string>> set;    // the columns changed, their new values
    std::optional<std::string> writtenBefore;                // the record's row as read; none: no row
    std::string writtenAfter;                                // the record afterwards
    bool changes(UpdateField field) const;
};

struct UpdateDecisions {
    // Every entry, nothing done yet; the limit's hold, if any.
    UpdateOutcome outcome;
    // What a run writes (a preview writes nothing of it), in id order.
    std::vector<UpdateChange> changes;
};

// The decisions on what was read. The same for a preview and a run: only
// outcome.preview differs.
UpdateDecisions decideUpdates(const std::vector<MarkedUser> &marked, const ActiveStudents &active,
                              const UpdateFacts &facts, const UpdateOptions &options);

// Whether WordPress takes `email` as an address (its is_email(): at least
// six characters, a local part of letters, digits and !#$%&'*+/=?^_`{|}~.-,
// one "@" not first, a domain of two or more dot-separated labels of
// letters, digits and hyphens, no label starting or ending with a hyphen).
bool wordpressTakesEmail(std::string_view email);

}  // namespace korvaden
