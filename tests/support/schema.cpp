/*
 * Builds the SQL text and PHP-serialized data that fill the test tables; nothing is executed here.
 * The CREATE TABLE statements are cut out of kTablesSql, and student rows are put together from a
 * Student. Roles are meant to be chained by the caller: a list such as wordpressRoles() gives goes
 * through serializeRoles(), and the result into insertRolesOption().
 */
#include "schema.h"

#include "tables_sql.h"
#include "testserver.h"

using namespace korvaden;

namespace {

// The statement of tables.sql that creates `table`, without its ";".
std::string createStatement(const std::string &table)
{
    const std::string all = kTablesSql;
    // The " (" after the name keeps a longer name that starts the same from matching. If the table
    // is not there, find() gives npos and substr() below throws std::out_of_range.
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
    // The order must match the column list in insertStudent(). A missing text becomes the bare
    // word NULL, not a quoted one.
    return "(" + std::to_string(s.id) + ", " + orNull(s.nombre) + ", " + orNull(s.apellidos) + ", "
           + orNull(s.nombreCompleto) + ", " + orNull(s.correo) + ", " + std::to_string(s.activo) + ")";
}

std::string insertStudent(const Student &s)
{
    return "INSERT INTO tallavent.alumnos (id, nombre, apellidos, nombre_completo, correo_alumno, "
           "activo) VALUES "
           + studentValues(s);
}

std::vector<RoleDefinition> wordpressRoles()
{
    const auto levels = [](int top) {
        std::vector<std::pair<std::string, bool>> out;
        // Counts down to 0 inclusive: levels(2) gives level_2, level_1, level_0.
        for (int n = top; n >= 0; --n)
            out.emplace_back("level_" + std::to_string(n), true);
        return out;
    };
    const auto with = [](std::vector<std::pair<std::string, bool>> caps,
                         std::vector<std::pair<std::string, bool>> more) {
        // The named capabilities come first, then the levels, so the administrator has 3 + 11 = 14
        // entries.
        more.insert(more.end(), caps.begin(), caps.end());
        return more;
    };
    return {
        {"administrator", "Administrator",
         with(levels(10), {{"switch_themes", true}, {"edit_users", true}, {"read", true}})},
        {"editor", "Editor", with(levels(7), {{"moderate_comments", true}, {"read", true}})},
        {"author", "Author", with(levels(2), {{"upload_files", true}, {"read", true}})},
        {"contributor", "Contributor", with(levels(1), {{"edit_posts", true}, {"read", true}})},
        {"subscriber", "Subscriber", {{"read", true}, {"level_0", true}}},
    };
}

namespace {

std::string serializedString(const std::string &s)
{
    // PHP counts bytes, not characters, and so does size(): `read` becomes s:4:"read"; and an é in
    // UTF-8 counts as 2.
    return "s:" + std::to_string(s.size()) + ":\"" + s + "\";";
}

}  // namespace

std::string serializeRoles(const std::vector<RoleDefinition> &roles)
{
    std::string out = "a:" + std::to_string(roles.size()) + ":{";
    for (const RoleDefinition &r : roles) {
        // Each role is an array of two entries, name and capabilities, hence the fixed a:2.
        out += serializedString(r.key) + "a:2:{" + serializedString("name") + serializedString(r.name)
               + serializedString("capabilities") + "a:" + std::to_string(r.capabilities.size()) + ":{";
        for (const auto &[name, granted] : r.capabilities)
            out += serializedString(name) + (granted ? "b:1;" : "b:0;");
        out += "}}";
    }
    return out + "}";
}

std::string insertRolesOption(const std::string &value)
{
    return "INSERT INTO wp_8vnal.SBLbUAz9_options (option_name, option_value) VALUES "
           "('SBLbUAz9_user_roles', "
           + sqlQuote(value) + ")";
}
