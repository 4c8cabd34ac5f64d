#include "clientlibrary.h"

#include "error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <iterator>
#include <map>
#include <mutex>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(Q_OS_WIN)
using NativeHandle = HMODULE;

NativeHandle openNative(const QString &name)
{
    // No search of other folders for a full path; a bare name (empty
    // location) goes through the usual DLL search.
    return LoadLibraryW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(name).utf16()));
}

void closeNative(NativeHandle h) { FreeLibrary(h); }

template <typename F>
bool resolve(NativeHandle h, F &fn, const char *name)
{
    fn = reinterpret_cast<F>(GetProcAddress(h, name));
    return fn != nullptr;
}

QString modulePath(NativeHandle h, const ClientApi &)
{
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(h, buffer, static_cast<DWORD>(std::size(buffer)));
    return QString::fromWCharArray(buffer, static_cast<qsizetype>(n));
}
#else
using NativeHandle = void *;

NativeHandle openNative(const QString &name)
{
    // RTLD_NOW: a library with unresolved dependencies fails here, at load,
    // rather than at its first call. RTLD_LOCAL: its symbols stay its own.
    return dlopen(QFile::encodeName(name).constData(), RTLD_NOW | RTLD_LOCAL);
}

void closeNative(NativeHandle h) { dlclose(h); }

template <typename F>
bool resolve(NativeHandle h, F &fn, const char *name)
{
    fn = reinterpret_cast<F>(dlsym(h, name));
    return fn != nullptr;
}

QString modulePath(NativeHandle, const ClientApi &api)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(api.init), &info) == 0 || !info.dli_fname)
        return {};
    return QFile::decodeName(info.dli_fname);
}
#endif

// Resolves every symbol; returns the name of the first required one that is
// missing, or null.
const char *resolveAll(NativeHandle h, ClientApi &api)
{
    // mysql_library_init/_end are macros in some headers and functions in
    // some libraries; take whichever is exported.
    if (!resolve(h, api.server_init, "mysql_server_init"))
        resolve(h, api.server_init, "mysql_library_init");
    if (!resolve(h, api.server_end, "mysql_server_end"))
        resolve(h, api.server_end, "mysql_library_end");
    resolve(h, api.field_attr, "mariadb_field_attr");

    const char *missing = nullptr;
    const auto need = [&](auto &fn, const char *name) {
        if (!resolve(h, fn, name) && !missing)
            missing = name;
    };
    need(api.init, "mysql_init");
    need(api.character_set_name, "mysql_character_set_name");
    need(api.set_character_set, "mysql_set_character_set");
    need(api.options, "mysql_options");
    need(api.real_connect, "mysql_real_connect");
    need(api.real_query, "mysql_real_query");
    need(api.store_result, "mysql_store_result");
    need(api.free_result, "mysql_free_result");
    need(api.num_rows, "mysql_num_rows");
    need(api.num_fields, "mysql_num_fields");
    need(api.fetch_fields, "mysql_fetch_fields");
    need(api.fetch_row, "mysql_fetch_row");
    need(api.fetch_lengths, "mysql_fetch_lengths");
    need(api.field_count, "mysql_field_count");
    need(api.affected_rows, "mysql_affected_rows");
    need(api.real_escape_string, "mysql_real_escape_string");
    need(api.error, "mysql_error");
    need(api.errno_, "mysql_errno");
    need(api.get_ssl_cipher, "mysql_get_ssl_cipher");
    need(api.thread_id, "mysql_thread_id");
    need(api.close, "mysql_close");
    return missing;
}

QString notFoundMessage(const QString &what)
{
    return QStringLiteral("None of the dynamic libraries can be found or is not loadable: %1 !")
               .arg(what)
        + QStringLiteral("\n\r")
        + QStringLiteral("Use TZConnection.LibraryLocation if the location is invalid.");
}

QString notLoadableMessage(const QString &what)
{
    return QStringLiteral("Client-Library %1 found but could not be loaded. Check compile-target "
                          "and library compatibility!")
        .arg(what);
}

// The library's folder is the current directory while it loads, so that a
// library next to its own dependencies (the usual Windows layout) finds them.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const QString &dir) : m_saved(QDir::currentPath())
    {
        m_changed = QDir::setCurrent(dir);
    }
    ~CurrentDirectory()
    {
        if (m_changed)
            QDir::setCurrent(m_saved);
    }
    CurrentDirectory(const CurrentDirectory &) = delete;
    CurrentDirectory &operator=(const CurrentDirectory &) = delete;

private:
    QString m_saved;
    bool m_changed = false;
};

// Loaded libraries by canonical file path. Deliberately never destroyed:
// a library released during static destruction still finds it.
struct Registry {
    std::recursive_mutex mutex;
    std::map<QString, std::weak_ptr<ClientLibrary>> libraries;
};

Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

} // namespace

struct ClientLibrary::Private {
    NativeHandle handle;
    QString key;
};

ClientLibrary::ClientLibrary(std::unique_ptr<Private> p, const ClientApi &api, const QString &fileName)
    : d(std::move(p)), m_api(api), m_fileName(fileName)
{
}

ClientLibrary::~ClientLibrary()
{
    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    const auto it = r.libraries.find(d->key);
    if (it != r.libraries.end() && it->second.expired())
        r.libraries.erase(it);
    if (m_api.server_end)
        m_api.server_end();
    closeNative(d->handle);
}

QStringList ClientLibrary::candidateNames()
{
#if defined(Q_OS_WIN)
    return {QStringLiteral("libmysql55.dll"), QStringLiteral("libmysql51.dll"),
            QStringLiteral("libmysql50.dll"), QStringLiteral("libmariadb.dll"),
            QStringLiteral("libmysql.dll")};
#elif defined(Q_OS_MACOS)
    // Found through the dynamic loader's search path (DYLD_LIBRARY_PATH and
    // its fallbacks, which include /usr/local/lib).
    return {QStringLiteral("libmariadb.3.dylib"), QStringLiteral("libmysqlclient.21.dylib"),
            QStringLiteral("libmysqlclient.18.dylib")};
#else
    return {QStringLiteral("libmariadb.so.3"), QStringLiteral("libmysqlclient.so.21"),
            QStringLiteral("libmysqlclient.so.18")};
#endif
}

std::shared_ptr<ClientLibrary> ClientLibrary::load(const QString &location)
{
    NativeHandle handle{};
    QString shownName;
    if (!location.isEmpty()) {
        const QFileInfo info(location);
        if (!info.exists() || info.isDir())
            throw LibraryError(notFoundMessage(location));
        // Always an absolute path: a bare file name would send the loader
        // searching its own folders, and then another file could be used.
        const CurrentDirectory cd(info.absolutePath());
        handle = openNative(info.absoluteFilePath());
        if (!handle)
            throw LibraryError(notLoadableMessage(location));
        shownName = location;
    } else {
        const QStringList names = candidateNames();
        for (const QString &name : names) {
            handle = openNative(name);
            if (handle) {
                shownName = name;
                break;
            }
        }
        if (!handle)
            throw LibraryError(notFoundMessage(names.join(QStringLiteral(", "))));
    }

    ClientApi api{};
    if (resolveAll(handle, api)) {
        closeNative(handle);
        throw LibraryError(notLoadableMessage(shownName));
    }

    // Two locations (or a location and a bare name) may be the same file;
    // key by the file actually loaded so that it is initialised only once.
    const QString loaded = modulePath(handle, api);
    const QString canonical = QFileInfo(loaded).canonicalFilePath();
    const QString key = canonical.isEmpty() ? (loaded.isEmpty() ? shownName : loaded) : canonical;

    Registry &r = registry();
    const std::lock_guard lock(r.mutex);
    if (std::shared_ptr<ClientLibrary> existing = r.libraries[key].lock()) {
        closeNative(handle);   // drops only the reference taken above
        return existing;
    }

    if (api.server_init) {
        static char embedded[] = "embedded";
        static char server[] = "server";
        static char *groups[] = {embedded, server, nullptr};
        if (api.server_init(0, nullptr, groups) != 0) {
            closeNative(handle);
            throw LibraryError(notLoadableMessage(shownName));
        }
    }
    std::shared_ptr<ClientLibrary> lib(
        new ClientLibrary(std::make_unique<Private>(Private{handle, key}), api, key));
    r.libraries[key] = lib;
    return lib;
}
