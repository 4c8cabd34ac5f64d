#pragma once

#include <QString>

// The settings of one database connection, as read from its section of the
// settings file. Every member starts at its default; HostName and Password
// have none and must come from the file.
struct ConnectionSettings {
    QString name;                 // section name: "dbplova" or "dbkorvaden"
    QString protocol = QStringLiteral("mysql-5");
    QString hostName;
    quint16 port = 3306;
    QString database;
    QString user;
    QString password;
    QString clientCodepage = QStringLiteral("utf8");
    QString libraryLocation;      // empty: try the platform's usual names
    // Optional transport security; both off unless the file sets them.
    QString tlsCaFile;            // CA file: encrypt and verify the server against it
    bool tlsRequired = false;     // encrypt or fail, even without verification

    // Defaults of the named connection ("dbplova" or "dbkorvaden").
    static ConnectionSettings defaults(const QString &name);
};

// Both connections' settings and the file they came from.
struct Settings {
    QString file;
    ConnectionSettings dbplova;
    ConnectionSettings dbkorvaden;
};

// Where the settings file is looked for when none is given:
// korvaden/korvaden.ini under the per-user generic configuration folder.
QString defaultSettingsFile();

// Reads and checks a settings file. Throws SettingsError with a message that
// names the file and, where it applies, the section and key. The file must be
// private when it holds a password (POSIX: no group or other permission bits).
// No message ever contains a password.
Settings loadSettings(const QString &file);
