#pragma once

#include "sync/siteuser.h"

#include <string>

namespace korvaden {

// What a copy tells, student by student, while it goes: on the copying
// thread, in the order of the students, each once it is settled (an added
// student once the site committed it). A student the copy stops at (its
// lookup or insert raised) is told nothing. The defaults do nothing.
class CopyObserver {
public:
    virtual ~CopyObserver() = default;
    // The student's user was inserted and the server confirmed it; in a
    // preview, the user that a copy would insert.
    virtual void added(const SiteUser &) {}
    // A site user already has the student's id: nothing is written.
    virtual void present(int /*id*/) {}
    // Left out, nothing sent: the id (its text, "NULL" for NULL) is below 1.
    virtual void skipped(const std::string & /*id*/) {}
    // Passed over by a copy told to keep going: the site refused the
    // user's own data, with the server's `message` (e.g. "Data too long
    // for column 'user_nicename' at row 1"); nothing of it was kept.
    virtual void passedOver(const SiteUser &, const std::string & /*message*/) {}
    // Every student with an id of 1 or more, as the copy would write its
    // user, once it is settled (added, present or passed over), before
    // that event; in a preview too.
    virtual void walked(const SiteUser &) {}
};

}  // namespace korvaden
