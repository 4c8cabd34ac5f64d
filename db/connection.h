#pragma once

#include "db/clientlibrary.h"
#include "db/settings.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// A whole result, buffered in client memory. Moving through its rows sends
// nothing to the server. Owns the client library's result handle.
class Result {
public:
    Result() = default;
    Result(std::shared_ptr<ClientLibrary> lib, MYSQL_RES *res);
    Result(Result &&) noexcept = default;
    Result &operator=(Result &&) noexcept = default;
    ~Result();

    bool isNull() const { return !m_res; }
    std::uint64_t rowCount() const;
    unsigned fieldCount() const;
    const MYSQL_FIELD *fields() const;
    // Fetches the next row; false after the last one. Values and lengths
    // stay valid until the next call or until the result is destroyed.
    bool fetch();
    const char *value(unsigned column) const { return m_row[column]; }
    unsigned long length(unsigned column) const { return m_lengths[column]; }

    // Rows after the current one, read without making them current:
    // fetchAhead() reads one more (false after the last row), and fetch()
    // later takes them in order. Row 0 is the first after the current one.
    bool fetchAhead();

    // Back before the first row, as the result was stored: the next fetch()
    // takes the first row again. Sends nothing.
    void rewind();
    std::size_t aheadCount() const { return m_ahead.size(); }
    const char *aheadValue(std::size_t row, unsigned column) const { return m_ahead[row].values[column]; }
    unsigned long aheadLength(std::size_t row, unsigned column) const { return m_ahead[row].lengths[column]; }

private:
    // A buffered result's values stay where the library put them until the
    // result is freed, but the library keeps the lengths of the row fetched
    // last only: those of a row read ahead are copied.
    struct AheadRow {
        MYSQL_ROW values;
        std::vector<unsigned long> lengths;
    };
    std::deque<AheadRow> m_ahead;
    std::vector<unsigned long> m_takenLengths;   // the current row's, when it was read ahead

    struct Free {
        std::shared_ptr<ClientLibrary> lib;
        void operator()(MYSQL_RES *r) const;
    };
    std::unique_ptr<MYSQL_RES, Free> m_res;
    MYSQL_ROW m_row = nullptr;
    unsigned long *m_lengths = nullptr;
};

// One connection to a MySQL/MariaDB server, with its settings and its client
// handle. Open loads the client library, connects and sets the character
// set; from then on statements and text values travel as UTF-8. Close closes
// the handle and sends nothing else. The object closes itself when destroyed.
// It knows nothing of the tables it is used for.
class Connection {
public:
    explicit Connection(ConnectionSettings settings);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const ConnectionSettings &settings() const { return m_settings; }
    const std::string &name() const { return m_settings.name; }
    // "the school's connection [dbplova] to HOST:PORT" (or the site's), as
    // the errors of open() and of the error check name it.
    std::string description() const;

    void open();             // no-op when open; throws LibraryError or DatabaseError
    void close();            // no-op when closed
    bool isOpen() const { return m_handle != nullptr; }
    // True after a statement met a lost connection (the server went away,
    // closed an idle session, or stopped answering within the time limit):
    // the handle is useless from then on. reopen() closes it and opens the
    // connection again, as open() does at start.
    bool isLost() const { return m_lost; }
    void reopen();
    // The server's id of the session this connection last found lost, kept
    // through reopen() (0: none yet), and the seconds since it was found
    // lost. Over a link that went silent that session may still be alive at
    // the server, holding what it held (a named lock, a transaction's row
    // locks) until the server notices, which can take hours. The id alone
    // proves nothing (after a restart, or on another server, it may belong
    // to anyone): SiteLock ends that session only when the server itself
    // names it as the holder of this program's lock.
    unsigned long lostSession() const { return m_lostSession; }
    long long secondsSinceLost() const;
    // Whether reopen() opened the connection again since the last call:
    // the session is new, perhaps on another server (a failover, a moved
    // database) that holds less than the lost one had committed.
    bool takeReopened();
    // True when the session is gone although nothing was sent on it since
    // its last answer: the server closed it while it sat idle (wait_timeout,
    // a restart) or the connection is lost already. Marks it lost then.
    // Call it only between statements, with no answer owed. It costs no
    // round trip where the client library shows its socket (see the .cpp);
    // otherwise it pings the server.
    bool closedWhileIdle();
    // reopen() when closedWhileIdle(); true when it did.
    bool reopenIfClosed();

    // Sends one statement and buffers its whole result; a statement without
    // a result set raises "Can not open a Resultset".
    Result runQuery(std::string_view sql);
    // Sends one statement that returns no rows; returns the affected rows.
    std::uint64_t runStatement(std::string_view sql);

    // The same two, split in halves for statements sent ahead of their
    // answers (see Pipeline, which is their one user): send() sends a
    // statement and reads nothing; readQuery() and readStatement() read the
    // oldest answer not yet read, as runQuery() and runStatement() do. Only
    // where canSendAhead() says so.
    bool canSendAhead() const;
    void send(std::string_view sql);
    Result readQuery();
    std::uint64_t readStatement();
    // Whether the session commits each statement on its own (autocommit),
    // as the server's last answer said; true where the library cannot
    // tell, as every session starts so. Sends nothing.
    bool autocommit() const;
    // Appends UTF-8 `text`, escaped for this connection (no quotes added).
    // Malformed UTF-8 is sent with U+FFFD in place of each bad byte.
    void appendEscaped(std::string &out, std::string_view text);
    std::string escape(std::string_view text);

    // After a failed client-library call: raises "SQL Error: %s" with the
    // library's text (trimmed) and number, when both are present.
    void check();

    // The handle and the library, for the few callers that need more
    // (tests, the encryption check). The handle is null when closed; api()
    // throws when the library was never loaded.
    MYSQL *handle() const { return m_handle; }
    const ClientApi &api() const;

    // For the run log: the loaded client library's file ("" before the
    // first open) and the server's version text ("" when closed or when the
    // library cannot tell). Neither sends anything.
    std::string libraryFile() const;
    std::string serverVersion() const;

    // How the open session is protected, as found when it was opened.
    struct Security {
        bool encrypted = false;   // TLS
        bool verified = false;    // the server's certificate checked against TlsCaFile
        // The login methods that send the password itself are kept to
        // verified sessions; false with a library that cannot be told.
        bool loginMethodsLimited = false;
    };
    const Security &security() const { return m_security; }
    // The same for the run log, e.g. "encrypted, certificate verified
    // against TlsCaFile"; "" when closed.
    std::string securityText() const;

private:
    MYSQL *openHandle();
    Result storeResult();
    std::uint64_t statementDone();
    void requireOpen() const;

    ConnectionSettings m_settings;
    // Loaded by the first open and kept until the object is destroyed, so
    // that closing sends nothing but the close itself.
    std::shared_ptr<ClientLibrary> m_lib;
    MYSQL *m_handle = nullptr;
    bool m_lost = false;
    Security m_security;
    void markLost();
    unsigned long m_lostSession = 0;                  // see lostSession()
    std::chrono::steady_clock::time_point m_lostAt;   // when it was found lost
    bool m_reopened = false;                          // see takeReopened()
};

}  // namespace korvaden
