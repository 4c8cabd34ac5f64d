#pragma once

#include <optional>
#include <string>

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
