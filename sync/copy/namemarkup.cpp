#include "sync/copy/namemarkup.h"

#include "sync/syncmessages.h"

namespace korvaden {

namespace {

bool holdsMarkup(const std::string &s) { return s.find_first_of("<>") != std::string::npos; }

NameMarkup finding(const char *what, const char *column, const char *siteColumns)
{
    return NameMarkup{column, render(msg::kNameMarkup, {what, column, siteColumns})};
}

}  // namespace

std::optional<NameMarkup> nameMarkup(const SiteUser &user)
{
    // The login is the id and the first name, the display name the surnames
    // and the first name: markup in the display name but not in the login
    // is the surnames'.
    if (holdsMarkup(user.login))
        return finding("first name", "nombre", "user_login and display_name");
    if (holdsMarkup(user.displayName))
        return finding("surnames", "apellidos", "display_name");
    if (holdsMarkup(user.niceName))
        return finding("full name", "nombre_completo", "user_nicename");
    return std::nullopt;
}

}  // namespace korvaden
