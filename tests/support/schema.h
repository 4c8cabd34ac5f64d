#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Tables the program works on, as the tests create them on the test server.

// CREATE TABLE tallavent.alumnos with the 29 columns in types that bind.
std::string alumnosTable();
// CREATE TABLE wp_8vnal.SBLbUAz9_users with WordPress's schema for it.
std::string siteUsersTable();
// CREATE TABLE wp_8vnal.SBLbUAz9_usermeta and wp_8vnal.SBLbUAz9_options,
// with WordPress's schema for them.
std::string siteUserMetaTable();
std::string siteOptionsTable();

// One student row; only what the copy reads is set, the rest takes defaults.
// Texts are UTF-8; nullopt is NULL.
struct Student {
    int id = 0;
    std::optional<std::string> nombre;
    std::optional<std::string> apellidos;
    std::optional<std::string> nombreCompleto;
    std::optional<std::string> correo;
    int activo = 1;
};
std::string insertStudent(const Student &s);
// The values of `s` as they follow "VALUES " in a multi-row insert into
// (id, nombre, apellidos, nombre_completo, correo_alumno, activo).
std::string studentValues(const Student &s);

// A site role as WordPress keeps it in its roles option: key, display name
// and capabilities (name => granted).
struct RoleDefinition {
    std::string key;
    std::string name;
    std::vector<std::pair<std::string, bool>> capabilities;
};
// The five roles of a fresh WordPress with their level_N capabilities and a
// few others (administrator: level 10, editor 7, author 2, contributor 1,
// subscriber 0).
std::vector<RoleDefinition> wordpressRoles();
// PHP serialize() of the roles, as WordPress stores them.
std::string serializeRoles(const std::vector<RoleDefinition> &roles);
// The INSERT of the site's roles option SBLbUAz9_user_roles with this value.
std::string insertRolesOption(const std::string &value);
