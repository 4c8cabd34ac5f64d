#pragma once

#include "connection.h"
#include "settings.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

// The throwaway MariaDB server of the test run (started by the `testdb`
// CTest fixture), as tests see it: its address, its users, an administrative
// connection, and its general query log, which shows exactly what reached
// the server.
class TestServer {
public:
    // The server named by $KORVADEN_TESTDB. Fails the calling test (via a
    // thrown std::runtime_error) when the fixture did not run.
    static TestServer &instance();
    // A server described by another env file of `scripts/testdb start`, such
    // as one a test directory's own fixture started. Throws like instance().
    static std::unique_ptr<TestServer> fromEnvFile(const QString &envFile);

    QString host;
    quint16 port = 0;
    QString socket;
    QString dir;
    QString generalLog;
    QString errorLog;
    QString library;        // full path of the client library
    QString rootUser;
    QString rootPassword;
    QString plovaPassword;
    QString wpPassword;
    QString envFile;

    // Settings for the program's two connections, pointing at this server.
    ConnectionSettings dbplova() const;
    ConnectionSettings dbkorvaden() const;
    // Administrative settings (all rights, utf8mb4).
    ConnectionSettings rootSettings(const QString &database = QString()) const;

    // The administrative connection, opened on first use and reopened when
    // it was lost (e.g. after the server was restarted).
    Connection &root();
    void exec(const QString &sql);                     // one statement as root
    void execAll(const QStringList &statements);
    QList<QStringList> rows(const QString &sql);       // NULL reads as a null QString
    QString scalar(const QString &sql);

    // Resets the two program databases: drops and recreates `tallavent` and
    // `wp_8vnal` empty (the users keep their rights).
    void resetDatabases();

    // General log. mark() is a position; entriesSince() the entries after it,
    // leaving out those of the administrative connection.
    struct LogEntry {
        qint64 thread = 0;
        QString command;    // "Connect", "Query", "Quit", "Init DB", ...
        QString argument;   // the statement text for "Query"
    };
    qint64 mark() const;
    QList<LogEntry> entriesSince(qint64 mark, bool includeRoot = false) const;
    // Just the statements ("Query" entries) since the mark.
    QStringList queriesSince(qint64 mark) const;
    QByteArray rawLogSince(qint64 mark) const;

    // Writes a private (mode 600) settings file korvaden.ini into `dir` with
    // both connections pointing at this server. An override replaces a key's
    // value (written quoted) or adds the key; a null value leaves the key
    // out. Returns the file's path.
    using Overrides = QMap<QString, QString>;
    QString writeSettingsFile(const QString &dir, const Overrides &dbplova = {},
                              const Overrides &dbkorvaden = {}) const;

    // Stops the server with SIGKILL / starts it again on the same data.
    void killServer();
    void restartServer();

private:
    TestServer() = default;
    void runScript(const QString &command);
    std::unique_ptr<Connection> m_root;
    unsigned long m_rootThread = 0;
};

// Quotes a text as an SQL string literal for statements the tests write.
QString sqlQuote(const QString &text);
