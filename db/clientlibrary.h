#pragma once

#include <memory>
#include <string>
#include <vector>

#include <mysql.h>

namespace korvaden {

// The client-library functions the program calls, resolved once when the
// library is loaded. The library is never linked: only its header is used.
// STDCALL matters on 32-bit Windows, where the library uses __stdcall.
// server_init, server_end, field_attr, get_info, send_query,
// read_query_result, get_server_info, get_socket and ping may be null: not
// every library exports them.
struct ClientApi {
    int (STDCALL *server_init)(int, char **, char **);
    void (STDCALL *server_end)();
    MYSQL *(STDCALL *init)(MYSQL *);
    const char *(STDCALL *character_set_name)(MYSQL *);
    int (STDCALL *set_character_set)(MYSQL *, const char *);
    int (STDCALL *options)(MYSQL *, enum mysql_option, const void *);
    MYSQL *(STDCALL *real_connect)(MYSQL *, const char *, const char *, const char *,
                                   const char *, unsigned int, const char *, unsigned long);
    int (STDCALL *real_query)(MYSQL *, const char *, unsigned long);
    MYSQL_RES *(STDCALL *store_result)(MYSQL *);
    void (STDCALL *free_result)(MYSQL_RES *);
    my_ulonglong (STDCALL *num_rows)(MYSQL_RES *);
    unsigned int (STDCALL *num_fields)(MYSQL_RES *);
    MYSQL_FIELD *(STDCALL *fetch_fields)(MYSQL_RES *);
    MYSQL_ROW (STDCALL *fetch_row)(MYSQL_RES *);
    unsigned long *(STDCALL *fetch_lengths)(MYSQL_RES *);
    void (STDCALL *data_seek)(MYSQL_RES *, my_ulonglong);
    unsigned int (STDCALL *field_count)(MYSQL *);
    my_ulonglong (STDCALL *affected_rows)(MYSQL *);
    unsigned long (STDCALL *real_escape_string)(MYSQL *, char *, const char *, unsigned long);
    const char *(STDCALL *error)(MYSQL *);
    unsigned int (STDCALL *errno_)(MYSQL *);
    const char *(STDCALL *get_ssl_cipher)(MYSQL *);
    unsigned long (STDCALL *thread_id)(MYSQL *);
    void (STDCALL *close)(MYSQL *);
    // MariaDB's extended column metadata: the name of a data type that the
    // classic metadata shows as another (INET6 and UUID look like CHAR).
    int (STDCALL *field_attr)(MARIADB_CONST_STRING *, const MYSQL_FIELD *, enum mariadb_field_attr_t);
    // Present in MariaDB Connector/C only; tells it from MySQL's libraries,
    // whose option numbers differ beyond the classic ones.
    my_bool (STDCALL *get_info)(MYSQL *, enum mariadb_value, void *);
    // A statement sent without waiting for its answer, and that answer read
    // later (see Pipeline). Only used with MariaDB Connector/C.
    int (STDCALL *send_query)(MYSQL *, const char *, unsigned long);
    my_bool (STDCALL *read_query_result)(MYSQL *);
    // The server's version text, for the run log; may be null.
    const char *(STDCALL *get_server_info)(MYSQL *);
    // The connection's socket, for a look at it that sends nothing, and a
    // ping that asks the server (see Connection::closedWhileIdle); either
    // may be null.
    my_socket (STDCALL *get_socket)(MYSQL *);
    int (STDCALL *ping)(MYSQL *);
};

// A loaded client library. One instance per library file in the process:
// loading the same file again shares it. The library is initialised when the
// first user loads it and ended and unloaded when the last user releases it,
// so that ending it never pulls the ground from under another open handle.
class ClientLibrary {
public:
    // Loads the library from `location`; when it is empty, tries the
    // platform's usual names in order (see candidateNames()). The current
    // directory plays no part: on Windows the DLLs the library needs are
    // found in its own folder. Throws LibraryError with the message the
    // operator sees.
    static std::shared_ptr<ClientLibrary> load(const std::string &location);

    // Names tried, in order, for an empty location.
    static std::vector<std::string> candidateNames();

    ~ClientLibrary();
    ClientLibrary(const ClientLibrary &) = delete;
    ClientLibrary &operator=(const ClientLibrary &) = delete;

    const ClientApi &api() const { return m_api; }
    // MariaDB Connector/C, whose option numbers the program uses for its
    // transport-security settings.
    bool isMariaDb() const { return m_api.get_info != nullptr; }
    // Several statements may be sent before their answers are read. Only
    // MariaDB Connector/C is trusted with it: MySQL's libraries export the
    // same two calls, but some of them throw away unread answers whenever a
    // new statement is sent.
    bool canSendAhead() const { return isMariaDb() && m_api.send_query && m_api.read_query_result; }
    const std::string &fileName() const { return m_fileName; }

private:
    struct Private;
    ClientLibrary(std::unique_ptr<Private> p, const ClientApi &api, const std::string &fileName);
    std::unique_ptr<Private> d;
    ClientApi m_api;
    std::string m_fileName;
};

}  // namespace korvaden
