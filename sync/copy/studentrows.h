#pragma once

#include "sync/query/query.h"
#include "sync/siteuser.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvaden {

// The students query's rows as the copy reads them: a row's id, and the
// site user the copy derives from it. Rows are counted from the query's
// current row (0), as Query::hasRowAhead counts them.
class StudentRows {
public:
    explicit StudentRows(Query &qalumnos);

    bool has(std::size_t row) const { return m_q.hasRowAhead(row); }
    int id(std::size_t row) const { return m_id.asIntegerAhead(row); }
    bool idIsNull(std::size_t row) const { return m_id.isNullAhead(row); }
    // The id as the operator reads it: "NULL" for NULL.
    std::string idText(std::size_t row) const;
    // The login the copy makes: the id's digits and the first name, every
    // U+0020 taken out.
    std::string login(std::size_t row) const;
    // The whole user, registered at `registered`.
    SiteUser user(std::size_t row, const DateTime &registered) const;
    // The user of row `row` of the result (from 0, wherever the current row
    // is), its registration left unset; and its e-mail alone.
    SiteUser userOfRow(std::uint64_t row) const;
    std::string emailOfRow(std::uint64_t row) const { return m_correo.asTextOfRow(row); }

private:
    Query &m_q;
    const Field &m_id;
    const Field &m_nombre;
    const Field &m_apellidos;
    const Field &m_nombreCompleto;
    const Field &m_correo;
};

}  // namespace korvaden
