#if defined(_WIN32)
#include <winsock2.h>   // before anything brings in windows.h
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include "db/connection.h"

#include "db/dbmessages.h"
#include "db/error.h"
#include "db/greeting.h"
#include "db/servererrors.h"
#include "db/text.h"

#include <errmsg.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace korvaden {

namespace {

// Raises the library's last error on `handle` when it has both a text and a
// number. The server sends its texts in the connection's character set,
// which is UTF-8 (or ASCII, before the connection is up).
void raiseLibraryError(const ClientApi &api, MYSQL *handle)
{
    const char *raw = api.error(handle);
    const std::string message = text::fromUtf8Lossy(raw ? raw : "");
    const std::string_view trimmed = text::trimmed(message);
    const unsigned number = api.errno_(handle);
    if (!trimmed.empty() && number != 0)
        throw DatabaseError(render(msg::kSqlError, {trimmed}), static_cast<int>(number));
}


// The login methods allowed always, and those allowed over a verified
// session only (see Connection::openHandle). The library matches a method's
// name anywhere in the list.
const char *const kHashingLoginMethods = "mysql_native_password,client_ed25519,caching_sha2_password,"
                                         "sha256_password";
const char *const kClearLoginMethods = ",mysql_clear_password,dialog";

// Client error numbers that mean the session is gone for good, and the one
// MySQL 8.0.24 and later sends before it closes a session that sat idle
// past its wait_timeout (which MariaDB does not have).
bool meansLostConnection(int code)
{
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED
           || code == kMySqlIdleSessionClosed;
}

// What the socket of an idle session shows without asking the server.
enum class IdleSocket { Quiet, Closed, Unknown };

// A server never sends anything unasked: on a session with no answer owed,
// bytes waiting to be read (the error packet some servers send before they
// close an idle session) or the end of the stream mean that the server has
// closed it. Nothing waiting means it is open as far as this side can tell
// (a link that went silent shows nothing; the first statement's read time
// limit finds it, as in the middle of a copy). Under encryption the bytes
// may be the server's session tickets, sent after the handshake and read
// only with the next answer: those the caller must ask the server about.
IdleSocket lookAtSocket(my_socket socket, bool encrypted)
{
#if defined(_WIN32)
    const SOCKET s = static_cast<SOCKET>(socket);
    if (s == INVALID_SOCKET)
        return IdleSocket::Unknown;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    const int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == 0)
        return IdleSocket::Quiet;
    if (ready < 0)
        return IdleSocket::Unknown;
    char byte = 0;
    const int n = recv(s, &byte, 1, MSG_PEEK);
    if (n < 0)
        return WSAGetLastError() == WSAEWOULDBLOCK ? IdleSocket::Quiet : IdleSocket::Closed;
#else
    const int fd = static_cast<int>(socket);
    if (fd < 0)
        return IdleSocket::Unknown;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready == 0)
        return IdleSocket::Quiet;
    if (ready < 0)
        return IdleSocket::Unknown;
    char byte = 0;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? IdleSocket::Quiet
                                                                         : IdleSocket::Closed;
#endif
    if (n == 0)
        return IdleSocket::Closed;
    return encrypted ? IdleSocket::Unknown : IdleSocket::Closed;
}

} // namespace

// ---------------------------------------------------------------- Result

Result::Result(std::shared_ptr<ClientLibrary> lib, MYSQL_RES *res)
    : m_res(res, Free{std::move(lib)})
{
}

Result::~Result() = default;

void Result::Free::operator()(MYSQL_RES *r) const
{
    lib->api().free_result(r);
}

std::uint64_t Result::rowCount() const
{
    return m_res ? m_res.get_deleter().lib->api().num_rows(m_res.get()) : 0;
}

unsigned Result::fieldCount() const
{
    return m_res ? m_res.get_deleter().lib->api().num_fields(m_res.get()) : 0;
}

const MYSQL_FIELD *Result::fields() const
{
    return m_res ? m_res.get_deleter().lib->api().fetch_fields(m_res.get()) : nullptr;
}

bool Result::fetch()
{
    if (!m_res)
        return false;
    if (!m_ahead.empty()) {
        m_row = m_ahead.front().values;
        m_takenLengths = std::move(m_ahead.front().lengths);
        m_lengths = m_takenLengths.data();
        m_ahead.pop_front();
        return true;
    }
    const ClientApi &api = m_res.get_deleter().lib->api();
    m_row = api.fetch_row(m_res.get());
    m_lengths = m_row ? api.fetch_lengths(m_res.get()) : nullptr;
    return m_row != nullptr;
}

bool Result::fetchAhead()
{
    if (!m_res)
        return false;
    // The current row's lengths, where they are still the library's, are
    // about to become those of the row read ahead: keep a copy.
    if (m_row && m_lengths != m_takenLengths.data()) {
        m_takenLengths.assign(m_lengths, m_lengths + fieldCount());
        m_lengths = m_takenLengths.data();
    }
    const ClientApi &api = m_res.get_deleter().lib->api();
    MYSQL_ROW row = api.fetch_row(m_res.get());
    if (!row)
        return false;
    const unsigned long *lengths = api.fetch_lengths(m_res.get());
    m_ahead.push_back(AheadRow{row, std::vector<unsigned long>(lengths, lengths + fieldCount())});
    return true;
}

void Result::rewind()
{
    if (!m_res)
        return;
    m_res.get_deleter().lib->api().data_seek(m_res.get(), 0);
    m_ahead.clear();
    m_takenLengths.clear();
    m_row = nullptr;
    m_lengths = nullptr;
}

// ------------------------------------------------------------ Connection

Connection::Connection(ConnectionSettings settings) : m_settings(std::move(settings)) {}

Connection::~Connection()
{
    close();
}

const ClientApi &Connection::api() const
{
    if (!m_lib)
        throw DatabaseError(render(msg::kConnectionNoLibrary, {name()}));
    return m_lib->api();
}

std::string Connection::libraryFile() const
{
    return m_lib ? m_lib->fileName() : std::string();
}

std::string Connection::securityText() const
{
    if (!m_handle)
        return {};
    const std::string out = render(!m_security.encrypted ? msg::kSecurityPlain
                                   : m_security.verified ? msg::kSecurityVerified
                                                         : msg::kSecurityUnverified);
    if (!m_security.loginMethodsLimited)
        return render(msg::kSecurityLoginNotLimited, {out, m_lib->fileName()});
    return out;
}

std::string Connection::serverVersion() const
{
    if (!m_handle || !m_lib->api().get_server_info)
        return {};
    const char *version = m_lib->api().get_server_info(m_handle);
    return version ? version : "";
}

void Connection::requireOpen() const
{
    if (!m_handle)
        throw DatabaseError(render(msg::kConnectionNotOpen, {name()}));
}

std::string Connection::description() const
{
    return render(m_settings.name == "dbplova" ? msg::kSchoolConnection : msg::kSiteConnection,
                  {m_settings.name, m_settings.hostName, std::to_string(m_settings.port)});
}

void Connection::open()
{
    if (m_handle)
        return;
    try {
        m_handle = openHandle();
    } catch (const DatabaseError &e) {
        m_lib.reset();
        if (e.connection().empty())
            throw e.naming(description());
        throw;
    } catch (...) {
        m_lib.reset();
        throw;
    }
}

MYSQL *Connection::openHandle()
{
    if (!m_lib)
        m_lib = ClientLibrary::load(m_settings.libraryLocation);
    const ClientApi &api = m_lib->api();

    const auto closeHandle = [&api](MYSQL *h) { api.close(h); };
    std::unique_ptr<MYSQL, decltype(closeHandle)> handle(api.init(nullptr), closeHandle);
    if (!handle)
        throw DatabaseError(render(msg::kCannotConnect));
    MYSQL *h = handle.get();

    // The login travels in the handle's default character set: UTF-8 as it
    // is, Latin-1 for the libraries of old whose default is latin1.
    const std::string defaultCharset(api.character_set_name(h));
    const bool utf8 = text::startsWith(defaultCharset, "utf8");
    const auto eightBit = [utf8](const std::string &s) { return utf8 ? s : text::toLatin1(s); };
    const std::string host = eightBit(m_settings.hostName);
    const std::string user = eightBit(m_settings.user);
    const std::string password = eightBit(m_settings.password);
    const std::string database = eightBit(m_settings.database);

    // Always TCP/IP to HostName and Port, as the settings say: for the name
    // "localhost" the library would otherwise take a local socket file and
    // could reach another server than the one configured. These option
    // numbers are the classic ones, the same in every client library.
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    const unsigned connectTimeout = m_settings.connectTimeout;
    const unsigned readTimeout = m_settings.readTimeout;
    const unsigned writeTimeout = m_settings.writeTimeout;
    if (api.options(h, MYSQL_OPT_PROTOCOL, &tcp) != 0
        || api.options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) != 0
        || api.options(h, MYSQL_OPT_READ_TIMEOUT, &readTimeout) != 0
        || api.options(h, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout) != 0)
        throw DatabaseError(render(msg::kLibraryNoOptions, {m_lib->fileName()}));

    // Transport security. The options are given by MariaDB's numbers,
    // which mean other options (or none) to MySQL's libraries: refuse those
    // rather than guess. MySQL's libraries (5.7 on) encrypt whenever the
    // server offers it by themselves, and keep the login method that sends
    // the password in the clear off unless LIBMYSQL_ENABLE_CLEARTEXT_PLUGIN
    // is set.
    const bool verify = !m_settings.tlsCaFile.empty();
    const bool required = verify || m_settings.tlsRequired;
    Security security;
    if (!m_lib->isMariaDb()) {
        if (required)
            throw DatabaseError(render(msg::kLibraryNotConnectorC, {m_lib->fileName()}));
        if (m_settings.tlsTurnedOff)
            throw DatabaseError(render(msg::kLibraryTlsOffNotConnectorC, {m_lib->fileName()}));
        const char *clearText = std::getenv("LIBMYSQL_ENABLE_CLEARTEXT_PLUGIN");
        const bool clearTextOn = clearText && (clearText[0] == '1' || clearText[0] == 'Y' || clearText[0] == 'y');
        security.loginMethodsLimited = !clearTextOn;
    } else {
        // Encryption whenever the server offers it: with this option alone
        // the library asks for TLS in its answer to a greeting that offers
        // it, and goes on plainly with one that does not.
        if (m_settings.tlsWhenOffered || required) {
            const my_bool on = 1;
            if (api.options(h, MYSQL_OPT_SSL_ENFORCE, &on) != 0)
                throw DatabaseError(render(required ? msg::kLibraryCannotRequireTls : msg::kLibraryCannotEncrypt,
                                           {m_lib->fileName()}));
        }
        if (verify) {
            const my_bool on = 1;
            if (api.options(h, MYSQL_OPT_SSL_CA, m_settings.tlsCaFile.c_str()) != 0
                || api.options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on) != 0)
                throw DatabaseError(render(msg::kLibraryCannotVerify, {m_lib->fileName()}));
        }
        // The login methods the library may use, whatever the server asks
        // for. The hashing ones never send the password itself
        // (caching_sha2_password and sha256_password without encryption send
        // it encrypted to the server's key); those that do
        // (mysql_clear_password, dialog) only over a session encrypted to a
        // verified server: with TlsCaFile the library checks the certificate
        // before any login. An older library that cannot be told is named in
        // the run log (see securityText).
        const std::string methods = std::string(kHashingLoginMethods) + (verify ? kClearLoginMethods : "");
        security.loginMethodsLimited = api.options(h, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str()) == 0;
    }

    // TlsRequired without a certificate to check: the library would log in
    // in the clear to a server that offers no encryption (it refuses one
    // by itself only when it verifies), so the greeting is looked at before
    // the library answers it (see greeting.h). With TlsCaFile the library's
    // own refusal comes before the login.
    std::optional<GreetingLook> look;
    if (m_settings.tlsRequired && !verify) {
        look.emplace();
        if (api.options(h, MARIADB_OPT_IO_WAIT, reinterpret_cast<const void *>(&GreetingLook::wait)) != 0)
            throw DatabaseError(render(msg::kLibraryCannotLookAtGreeting, {m_lib->fileName()}));
    }

    if (!api.real_connect(h, host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                          m_settings.port, nullptr, 0)) {
        if (look && look->refused())
            throw DatabaseError(render(msg::kTlsNotOffered), CR_SSL_CONNECTION_ERROR);
        const unsigned number = api.errno_(h);
        if (number == CR_PLUGIN_NOT_ALLOWED)
            throw DatabaseError(render(msg::kLoginMethodNotAllowed), CR_PLUGIN_NOT_ALLOWED);
        // Encryption the program asked for only because the server offers
        // it: name the way out for a server whose TLS is broken.
        if (number == CR_SSL_CONNECTION_ERROR && !required && m_settings.tlsWhenOffered) {
            try {
                raiseLibraryError(api, h);
            } catch (const DatabaseError &e) {
                throw DatabaseError(render(msg::kTlsHandshakeFailed, {e.message(), name()}), e.code());
            }
        }
        raiseLibraryError(api, h);
        throw DatabaseError(render(msg::kCannotConnect));
    }
    if (look)
        api.options(h, MARIADB_OPT_IO_WAIT, nullptr);
    // The library's own word, where the look at the greeting was missed
    // (it never is on the systems the program is built for: see
    // GreetingLook::wait): required means required, even after the fact.
    security.encrypted = api.get_ssl_cipher(h) != nullptr;
    if (required && !security.encrypted)
        throw DatabaseError(render(msg::kTlsNotOffered), CR_SSL_CONNECTION_ERROR);
    security.verified = security.encrypted && verify;

    // The library's own call rather than a plain "SET NAMES": it sends that
    // same statement, and also switches the character set it escapes with.
    // Always, even when the library's default is that set already: the
    // login's handshake names a set too, but a server may ignore it
    // (skip-character-set-client-handshake) or set another in init_connect,
    // and would then read every escaped statement in a set the escaping did
    // not know (in gbk, the escaped quote of "\xE4\xB8\xAD'" ends the
    // literal). SET NAMES is obeyed in both cases.
    const std::string &codepage = m_settings.clientCodepage;
    if (api.set_character_set(h, codepage.c_str()) != 0) {
        raiseLibraryError(api, h);
        throw DatabaseError(render(msg::kCannotSetCharset, {codepage}));
    }
    m_security = security;
    return handle.release();
}

void Connection::close()
{
    m_lost = false;
    if (!m_handle)
        return;
    m_lib->api().close(m_handle);
    m_handle = nullptr;
}

void Connection::reopen()
{
    close();
    try {
        open();
    } catch (...) {
        // Still lost: the next attempt opens it again.
        m_lost = true;
        throw;
    }
    m_reopened = true;
}

void Connection::markLost()
{
    if (m_handle && !m_lost) {
        m_lostSession = m_lib->api().thread_id(m_handle);
        m_lostAt = std::chrono::steady_clock::now();
    }
    m_lost = true;
}

long long Connection::secondsSinceLost() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_lostAt)
        .count();
}

bool Connection::takeReopened()
{
    const bool reopened = m_reopened;
    m_reopened = false;
    return reopened;
}

bool Connection::closedWhileIdle()
{
    // Lost first: a reopen that failed (the server still down) leaves no
    // handle, and the connection must still be opened again.
    if (m_lost)
        return true;
    if (!m_handle)
        return false;
    const ClientApi &api = m_lib->api();
    IdleSocket state = IdleSocket::Unknown;
    if (api.get_socket)
        state = lookAtSocket(api.get_socket(m_handle), api.get_ssl_cipher(m_handle) != nullptr);
    if (state == IdleSocket::Unknown && api.ping) {
        // Reconnecting is off (the library's default, never changed here):
        // a ping on a closed session fails and opens nothing by itself.
        if (api.ping(m_handle) == 0)
            return false;
        state = meansLostConnection(static_cast<int>(api.errno_(m_handle))) ? IdleSocket::Closed
                                                                            : IdleSocket::Quiet;
    }
    if (state != IdleSocket::Closed)
        return false;
    markLost();
    return true;
}

bool Connection::reopenIfClosed()
{
    if (!closedWhileIdle())
        return false;
    reopen();
    return true;
}

void Connection::check()
{
    if (!m_handle)
        return;
    try {
        raiseLibraryError(m_lib->api(), m_handle);
    } catch (const DatabaseError &e) {
        if (meansLostConnection(e.code()))
            markLost();
        throw e.naming(description());
    }
}

Result Connection::runQuery(std::string_view sql)
{
    requireOpen();
    const ClientApi &api = m_lib->api();
    if (api.real_query(m_handle, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
        check();
    return storeResult();
}

Result Connection::storeResult()
{
    const ClientApi &api = m_lib->api();
    MYSQL_RES *res = api.store_result(m_handle);
    if (!res) {
        // A link lost while the rows came in: the library drops the
        // result's columns with the link, so only its error tells.
        if (api.errno_(m_handle) != 0) {
            try {
                check();
            } catch (const DatabaseError &error) {
                if (!meansLostConnection(error.code()))
                    throw;
                throw DatabaseError(render(msg::kLostInResult, {error.message(), name()}), error.code());
            }
        }
        // A statement with columns but no result is a failure while reading
        // it; one without columns simply has no result set.
        if (api.field_count(m_handle) != 0)
            check();
        throw DatabaseError(render(msg::kNoResultset));
    }
    return Result(m_lib, res);
}

std::uint64_t Connection::runStatement(std::string_view sql)
{
    requireOpen();
    const ClientApi &api = m_lib->api();
    if (api.real_query(m_handle, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
        check();
    return statementDone();
}

std::uint64_t Connection::statementDone()
{
    const ClientApi &api = m_lib->api();
    // A statement that does return rows anyway must have them read, or the
    // next command on this connection fails as out of sync.
    if (api.field_count(m_handle) != 0) {
        if (MYSQL_RES *res = api.store_result(m_handle))
            api.free_result(res);
        else
            check();
    }
    return api.affected_rows(m_handle);
}

bool Connection::canSendAhead() const
{
    return m_lib && m_lib->canSendAhead();
}

void Connection::send(std::string_view sql)
{
    requireOpen();
    if (m_lib->api().send_query(m_handle, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        check();
        // Not sent, so no answer will come: never leave the caller waiting
        // for one.
        throw DatabaseError(render(msg::kCannotSend));
    }
}

Result Connection::readQuery()
{
    requireOpen();
    if (m_lib->api().read_query_result(m_handle) != 0)
        check();
    return storeResult();
}

std::uint64_t Connection::readStatement()
{
    requireOpen();
    if (m_lib->api().read_query_result(m_handle) != 0)
        check();
    return statementDone();
}

bool Connection::autocommit() const
{
    if (!m_handle || !m_lib->api().get_info)
        return true;
    unsigned int status = 0;
    if (m_lib->api().get_info(m_handle, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0)
        return true;
    return (status & SERVER_STATUS_AUTOCOMMIT) != 0;
}

void Connection::appendEscaped(std::string &out, std::string_view text)
{
    requireOpen();
    // Text from the program is well-formed; anything else must not reach
    // the server as it is, where it would be refused or stored damaged.
    std::string repaired;
    if (!text::isValidUtf8(text)) {
        repaired = text::fromUtf8Lossy(text);
        text = repaired;
    }
    // Worst case every byte doubles, plus the terminating NUL the library
    // writes; the tail is cut back to what was written.
    const std::size_t old = out.size();
    out.resize(old + 2 * text.size() + 1);
    const unsigned long written = m_lib->api().real_escape_string(
        m_handle, out.data() + old, text.data(), static_cast<unsigned long>(text.size()));
    if (written == static_cast<unsigned long>(-1)) {
        out.resize(old);
        throw DatabaseError(render(msg::kCannotEscape));
    }
    out.resize(old + written);
}

std::string Connection::escape(std::string_view text)
{
    std::string out;
    appendEscaped(out, text);
    return out;
}

}  // namespace korvaden
