/*
 * Derives site users from rows of the students query. user() counts from the current row and
 * passes the result's own row number to userOfRow(), which makes the values and notes those read
 * cut; login() makes the login alone.
 */
#include "sync/copy/studentrows.h"

#include <algorithm>

namespace korvaden {

// The fields are found once and kept by reference, so the query must outlive this object.
StudentRows::StudentRows(Query &qalumnos)
    : m_q(qalumnos), m_id(qalumnos.fieldByName("id")), m_nombre(qalumnos.fieldByName("nombre")),
      m_apellidos(qalumnos.fieldByName("apellidos")), m_nombreCompleto(qalumnos.fieldByName("nombre_completo")),
      m_correo(qalumnos.fieldByName("correo_alumno"))
{
}

std::string StudentRows::idText(std::size_t row) const
{
    return idIsNull(row) ? std::string("NULL") : std::to_string(id(row));
}

// Must make the same login as userOfRow(): the walk checks the site for this one and inserts that
// one. Id 12 and "Ana María" give "12AnaMaría".
std::string StudentRows::login(std::size_t row) const
{
    // Only U+0020 goes: tabs, no-break spaces and other blanks stay.
    // (A blank byte is never part of a longer UTF-8 character.)
    std::string login = m_id.asTextAhead(row) + m_nombre.asTextAhead(row);
    login.erase(std::remove(login.begin(), login.end(), ' '), login.end());
    return login;
}

SiteUser StudentRows::user(std::size_t row, const DateTime &registered) const
{
    // With the current row at 5, row 2 is row 7 of the result.
    SiteUser user = userOfRow(m_q.rowNumber() + row);
    user.registered = registered;
    return user;
}

SiteUser StudentRows::userOfRow(std::uint64_t row) const
{
    SiteUser user;
    user.id = m_id.asIntegerOfRow(row);
    const std::string firstName = m_nombre.asTextOfRow(row);
    user.login = m_id.asTextOfRow(row) + firstName;
    user.login.erase(std::remove(user.login.begin(), user.login.end(), ' '), user.login.end());
    user.niceName = m_nombreCompleto.asTextOfRow(row);
    user.email = m_correo.asTextOfRow(row);
    // The space stays even when either part is empty.
    user.displayName = m_apellidos.asTextOfRow(row) + ' ' + firstName;
    // The values the copy writes that the students query read cut.
    for (const Field *field : {&m_nombre, &m_apellidos, &m_nombreCompleto, &m_correo})
        if (field->isCutOfRow(row))
            user.cuts.push_back(CutValue{field->fieldName(), field->fullLengthOfRow(row),
                                         static_cast<std::size_t>(field->size())});
    return user;
}

}  // namespace korvaden
