#include "connection.h"

#include "error.h"

#include <errmsg.h>

#include <QFile>
#include <QStringEncoder>

namespace {

// Raises the library's last error on `handle` when it has both a text and a
// number. The server sends its texts in the connection's character set,
// which is UTF-8 (or ASCII, before the connection is up).
void raiseLibraryError(const ClientApi &api, MYSQL *handle)
{
    const QString text = QString::fromUtf8(api.error(handle)).trimmed();
    const unsigned number = api.errno_(handle);
    if (!text.isEmpty() && number != 0)
        throw DatabaseError(QStringLiteral("SQL Error: ") + text, static_cast<int>(number));
}

QString cannotConnect() { return QStringLiteral("Cannot connect to SQL server"); }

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

quint64 Result::rowCount() const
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
    const ClientApi &api = m_res.get_deleter().lib->api();
    m_row = api.fetch_row(m_res.get());
    m_lengths = m_row ? api.fetch_lengths(m_res.get()) : nullptr;
    return m_row != nullptr;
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
        throw DatabaseError(QStringLiteral("Connection %1 has no client library loaded").arg(name()));
    return m_lib->api();
}

void Connection::requireOpen() const
{
    if (!m_handle)
        throw DatabaseError(QStringLiteral("Connection %1 is not open").arg(name()));
}

void Connection::open()
{
    if (m_handle)
        return;
    try {
        m_handle = openHandle();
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
        throw DatabaseError(cannotConnect());
    MYSQL *h = handle.get();

    // The login travels in the handle's default character set.
    const QByteArray defaultCharset(api.character_set_name(h));
    const bool utf8 = defaultCharset.startsWith("utf8");
    const auto eightBit = [utf8](const QString &s) { return utf8 ? s.toUtf8() : s.toLatin1(); };
    const QByteArray host = eightBit(m_settings.hostName);
    const QByteArray user = eightBit(m_settings.user);
    const QByteArray password = eightBit(m_settings.password);
    const QByteArray database = eightBit(m_settings.database);

    // Transport security only when the settings ask for it: without them no
    // option at all is set, and the library behaves as it does by default.
    if (!m_settings.tlsCaFile.isEmpty()) {
        const QByteArray ca = QFile::encodeName(m_settings.tlsCaFile);
        const my_bool verify = 1;
        if (api.options(h, MYSQL_OPT_SSL_CA, ca.constData()) != 0
            || api.options(h, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify) != 0)
            throw DatabaseError(QStringLiteral("The client library %1 cannot verify the server "
                                               "(TlsCaFile)")
                                    .arg(m_lib->fileName()));
    }
    if (m_settings.tlsRequired) {
        const my_bool enforce = 1;
        if (api.options(h, MYSQL_OPT_SSL_ENFORCE, &enforce) != 0)
            throw DatabaseError(QStringLiteral("The client library %1 cannot require encryption "
                                               "(TlsRequired)")
                                    .arg(m_lib->fileName()));
    }

    if (!api.real_connect(h, host.constData(), user.constData(), password.constData(),
                          database.constData(), m_settings.port, nullptr, 0)) {
        raiseLibraryError(api, h);
        throw DatabaseError(cannotConnect());
    }
    // Without verification the library takes TlsRequired as a wish: a server
    // that offers no encryption (or a man in the middle that hides it) gets a
    // plain session. Required means required, so look at the session itself,
    // and fail as the library does when it notices by itself.
    if ((m_settings.tlsRequired || !m_settings.tlsCaFile.isEmpty()) && !api.get_ssl_cipher(h))
        throw DatabaseError(QStringLiteral("SQL Error: TLS/SSL error: SSL is required, but the server "
                                           "does not support it"),
                            CR_SSL_CONNECTION_ERROR);

    // The library's own call rather than a plain "SET NAMES": it sends that
    // same statement, and also switches the character set it escapes with.
    const QByteArray codepage = m_settings.clientCodepage.toLatin1();
    if (defaultCharset != codepage) {
        if (api.set_character_set(h, codepage.constData()) != 0) {
            raiseLibraryError(api, h);
            throw DatabaseError(QStringLiteral("Cannot set the character set %1")
                                    .arg(m_settings.clientCodepage));
        }
    }
    return handle.release();
}

void Connection::close()
{
    if (!m_handle)
        return;
    m_lib->api().close(m_handle);
    m_handle = nullptr;
}

void Connection::check()
{
    if (m_handle)
        raiseLibraryError(m_lib->api(), m_handle);
}

Result Connection::runQuery(const QByteArray &sql)
{
    requireOpen();
    const ClientApi &api = m_lib->api();
    if (api.real_query(m_handle, sql.constData(), static_cast<unsigned long>(sql.size())) != 0)
        check();
    MYSQL_RES *res = api.store_result(m_handle);
    if (!res) {
        // A statement with columns but no result is a failure while reading
        // it; one without columns simply has no result set.
        if (api.field_count(m_handle) != 0)
            check();
        throw DatabaseError(QStringLiteral("Can not open a Resultset"));
    }
    return Result(m_lib, res);
}

quint64 Connection::runStatement(const QByteArray &sql)
{
    requireOpen();
    const ClientApi &api = m_lib->api();
    if (api.real_query(m_handle, sql.constData(), static_cast<unsigned long>(sql.size())) != 0)
        check();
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

void Connection::appendEscaped(QByteArray &out, QStringView text)
{
    requireOpen();
    QStringEncoder toUtf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    m_utf8.resize(toUtf8.requiredSpace(text.size()));
    const char *end = toUtf8.appendToBuffer(m_utf8.data(), text);
    const auto n = static_cast<unsigned long>(end - m_utf8.constData());

    // Worst case every byte doubles, plus the terminating NUL the library
    // writes; the tail is cut back to what was written.
    const qsizetype old = out.size();
    out.resize(old + 2 * static_cast<qsizetype>(n) + 1);
    const unsigned long written =
        m_lib->api().real_escape_string(m_handle, out.data() + old, m_utf8.constData(), n);
    if (written == static_cast<unsigned long>(-1)) {
        out.resize(old);
        throw DatabaseError(QStringLiteral("The client library could not escape a text value"));
    }
    out.resize(old + static_cast<qsizetype>(written));
}

QByteArray Connection::escape(QStringView text)
{
    QByteArray out;
    appendEscaped(out, text);
    return out;
}
