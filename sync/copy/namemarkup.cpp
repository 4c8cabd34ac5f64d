#include "sync/copy/namemarkup.h"

#include "sync/syncmessages.h"

namespace korvaden {

namespace {

bool holdsMarkup(const std::string &s) { return s.find_first_of("<>") != std::string::npos; }

CopyRefusal finding(const char *what, const char *column, const char *siteColumns)
{
    return CopyRefusal{column, render(msg::kNameMarkup, {what, column, siteColumns})};
}

}  // namespace

std::optional<CopyRefusal> nameMarkup(const SiteUser &user)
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

std::optional<CopyRefusal> cutValue(const SiteUser &user)
{
    for (const CutValue &cut : user.cuts) {
        const bool email = cut.column == "correo_alumno";
        if (!email && cut.column != "nombre")
            continue;
        return CopyRefusal{cut.column, render(msg::kValueCut, {email ? "e-mail" : "first name", cut.column,
                                                               std::to_string(cut.characters),
                                                               std::to_string(cut.size),
                                                               email ? "address" : "login"})};
    }
    return std::nullopt;
}

std::optional<CopyRefusal> copyRefusal(const SiteUser &user)
{
    if (std::optional<CopyRefusal> markup = nameMarkup(user))
        return markup;
    return cutValue(user);
}

}  // namespace korvaden
