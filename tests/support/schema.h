#pragma once

#include <QString>
#include <QStringList>

// Tables the program works on, as the tests create them on the test server.

// CREATE TABLE tallavent.alumnos with the 29 columns in types that bind.
QString alumnosTable();
// CREATE TABLE wp_8vnal.SBLbUAz9_users with WordPress's schema for it.
QString siteUsersTable();

// One student row; only what the copy reads is set, the rest takes defaults.
struct Student {
    int id = 0;
    QString nombre;           // null QString: NULL
    QString apellidos;
    QString nombreCompleto;
    QString correo;           // null QString: NULL
    int activo = 1;
};
QString insertStudent(const Student &s);
