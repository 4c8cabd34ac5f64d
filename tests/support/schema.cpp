#include "schema.h"

#include "tables_sql.h"
#include "testserver.h"

namespace {

// The statement of tables.sql that creates `table`, without its ";".
std::string createStatement(const std::string &table)
{
    const std::string all = kTablesSql;
    const std::size_t start = all.find("CREATE TABLE " + table + " (");
    const std::size_t end = all.find(";\n", start);
    return all.substr(start, end - start);
}

} // namespace

std::string alumnosTable()
{
    return createStatement("tallavent.alumnos");
}

std::string siteUsersTable()
{
    return createStatement("wp_8vnal.SBLbUAz9_users");
}

std::string siteUserMetaTable()
{
    return createStatement("wp_8vnal.SBLbUAz9_usermeta");
}

std::string siteOptionsTable()
{
    return createStatement("wp_8vnal.SBLbUAz9_options");
}

static std::string orNull(const std::optional<std::string> &s)
{
    return s ? sqlQuote(*s) : std::string("NULL");
}

std::string studentValues(const Student &s)
{
    return "(" + std::to_string(s.id) + ", " + orNull(s.nombre) + ", " + orNull(s.apellidos) + ", "
           + orNull(s.nombreCompleto) + ", " + orNull(s.correo) + ", " + std::to_string(s.activo) + ")";
}

std::string insertStudent(const Student &s)
{
    return "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
           "activo) VALUES "
           + studentValues(s);
}
