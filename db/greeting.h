#pragma once

#include <string_view>

#include <mysql.h>

namespace korvaden {

// A look at the first packet a MySQL/MariaDB server sends, its greeting,
// before the client library answers it: the answer carries the user name
// and the password's hash, in the clear unless the greeting offers
// encryption. MariaDB Connector/C refuses a server that offers none only
// when it verifies the server's certificate; told to require encryption
// without a certificate to check (MYSQL_OPT_SSL_ENFORCE) it goes on in the
// clear. The library gives no hook between reading the greeting and
// answering it, but it lets the program wait on its socket
// (MARIADB_OPT_IO_WAIT): it first waits for its non-blocking connect to
// complete, and there, before it has read anything, the greeting can be
// read without taking it (MSG_PEEK) and the connection refused.

// What the first bytes a server sent say.
enum class Greeting {
    Incomplete,   // not all of it yet
    OffersTls,    // a greeting whose capabilities include encryption
    NoTls,        // anything else that is not an error packet: no encryption to be had
    Error,        // an error packet (too many connections, host blocked): no login follows
};
Greeting judgeGreeting(std::string_view bytes);

// While an object lives, the library's socket waits on this thread that
// belong to a connection being opened with it installed (install()) look at
// the greeting first, once. Use it around mysql_real_connect only, on the
// thread that calls it, and remove the hook from the handle afterwards.
class GreetingLook {
public:
    GreetingLook();
    ~GreetingLook();
    GreetingLook(const GreetingLook &) = delete;
    GreetingLook &operator=(const GreetingLook &) = delete;

    // The function to give the library as MARIADB_OPT_IO_WAIT.
    static int wait(my_socket socket, my_bool isRead, int timeoutMs);

    // The server offered no encryption: the connect was failed before the
    // library sent anything.
    bool refused() const { return m_refused; }

private:
    bool m_looked = false;    // done with, one way or the other
    bool m_refused = false;
    GreetingLook *m_outer = nullptr;
};

}  // namespace korvaden
