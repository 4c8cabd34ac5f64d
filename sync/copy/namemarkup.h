#pragma once

#include "sync/siteuser.h"

#include <optional>
#include <string>

namespace korvaden {

// A student's name that would become markup on the site. WordPress strips
// tags from these fields when it makes users itself, and themes print a
// user's display name trusting that; a name with "<" or ">" copied as it
// is could run in every visitor's browser. Such a student is refused like
// a value the site cannot take: the copy stops at it, or passes it over
// when told to keep going, and a preview names it. Nothing is stripped or
// changed: the school's record is what must be corrected.
struct NameMarkup {
    std::string column;   // the school's column: "nombre", "apellidos" or "nombre_completo"
    std::string reason;   // the whole sentence, naming that column and the site's
};

// The first of the student's first name, surnames and full name (as the
// copy makes them into `user`: the login, the display name, the nice name)
// that holds "<" or ">"; none when no name does.
std::optional<NameMarkup> nameMarkup(const SiteUser &user);

}  // namespace korvaden
