#pragma once

#include "sync/siteuser.h"

#include <optional>
#include <string>

namespace korvaden {

// A student the copy itself refuses, like a value the site cannot take: the
// copy stops at it, or passes it over when told to keep going, and a
// preview names it. Nothing is stripped or changed: the school's record is
// what must be corrected.
struct CopyRefusal {
    std::string column;   // the school's column: "nombre", "apellidos", "nombre_completo", "correo_alumno"
    std::string reason;   // the whole sentence, naming that column
};

// A student's name that would become markup on the site. WordPress strips
// tags from these fields when it makes users itself, and themes print a
// user's display name trusting that; a name with "<" or ">" copied as it
// is could run in every visitor's browser. The first of the student's
// first name, surnames and full name (as the copy makes them into `user`:
// the login, the display name, the nice name) that holds "<" or ">"; none
// when no name does.
std::optional<CopyRefusal> nameMarkup(const SiteUser &user);

// A student's e-mail or first name longer than the program reads (its
// field's size): cut, the e-mail would be another address and the login,
// made from the first name, another login, someone else's perhaps. A cut
// surname or full name only shortens a name shown, and is told
// (RunReport::cutNameLines), not refused.
std::optional<CopyRefusal> cutValue(const SiteUser &user);

// What the copy refuses in a student: markup in a name first, then a cut
// e-mail or login.
std::optional<CopyRefusal> copyRefusal(const SiteUser &user);

}  // namespace korvaden
