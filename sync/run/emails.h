#pragma once

#include "sync/site/sitetables.h"
#include "sync/siteuser.h"

#include <cstddef>
#include <vector>

namespace korvaden {

class Connection;

// What an added student's e-mail means for signing in. WordPress's "Lost
// your password?" mails a link to the account's e-mail: a student without
// one cannot set a password; students who share one (siblings, a parent's
// address) get their links in one inbox, and WordPress itself would not
// have made the second account. Nothing is refused for it: the site's
// administrator decides.
struct EmailNotes {
    std::vector<int> without;   // ids of the users without an e-mail, in their order
    std::vector<int> shared;    // ids of those whose e-mail another one has, in their order
};

// Among `users` alone (the users a copy added), asking no server: two
// e-mails are one when they are equal but for the case of ASCII letters
// (Ana@x.org is ana@x.org).
EmailNotes emailNotesAmong(const std::vector<SiteUser> &users);

// A preview's: as emailNotesAmong, and an e-mail is shared too when a user
// of the site already has it, as the site's server compares it: by the
// collation of the users table's e-mail column, as WordPress's own check
// does. Read-only: one query per `batch` users, each counting the site
// users that have each of their e-mails.
EmailNotes emailNotesOnSite(Connection &site, const SiteTables &tables, const std::vector<SiteUser> &users,
                            std::size_t batch = 500);

}  // namespace korvaden
