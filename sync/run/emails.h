#pragma once

#include "sync/site/sitetables.h"
#include "sync/siteuser.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What a copy keeps of each user it added, for its e-mail notes: a bit at
// its student's row of the students query, a bit a student however long
// the run. The notes are worked out at the end from the students' rows,
// which the students query holds anyway: a copy that adds the whole
// school keeps little more than one that adds no one.
class AddedEmails {
public:
    void add(std::uint64_t row);
    std::size_t size() const { return m_count; }
    // emailNotesAmong's notes of the users added, exact (users whose
    // e-mails hash alike are compared e-mail to e-mail), reading each
    // row's e-mail with `emailAt` and a named user with `userAt`; `named`
    // gets the users the notes name, in their order.
    EmailNotes notes(const std::function<std::string(std::uint64_t row)> &emailAt,
                     const std::function<SiteUser(std::uint64_t row)> &userAt, std::vector<SiteUser> &named) const;

private:
    std::vector<bool> m_added;   // by row
    std::size_t m_count = 0;
};

// A preview's: as emailNotesAmong, and an e-mail is shared too when a user
// of the site already has it, as the site's server compares it: by the
// collation of the users table's e-mail column, as WordPress's own check
// does. Read-only: one query per `batch` distinct e-mails, each counting
// the site users that have each of them, a few sent ahead of their answers.
EmailNotes emailNotesOnSite(Connection &site, const SiteTables &tables, const std::vector<SiteUser> &users,
                            std::size_t batch = 500);

}  // namespace korvaden
