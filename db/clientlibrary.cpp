#include "db/clientlibrary.h"

#include "db/dbmessages.h"

#include "db/error.h"
#include "db/filetrust.h"
#include "db/paths.h"
#include "db/text.h"

#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace korvaden {

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
using NativeHandle = HMODULE;

NativeHandle openNative(const std::string &name)
{
    // A full path is loaded from there, and the DLLs it needs are found in
    // its own folder first; a bare name (empty location) is looked for in
    // the program's folder and Windows' system folder. Never the current
    // folder or PATH: folders that other users may be able to write.
    std::wstring wide = text::toWide(name);
    for (wchar_t &c : wide)
        if (c == L'/')
            c = L'\\';
    const bool fullPath = wide.find(L'\\') != std::wstring::npos;
    return LoadLibraryExW(wide.c_str(), nullptr,
                          fullPath ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                   : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

void closeNative(NativeHandle h) { FreeLibrary(h); }

template <typename F>
bool resolve(NativeHandle h, F &fn, const char *name)
{
    fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(h, name)));
    return fn != nullptr;
}

std::string modulePath(NativeHandle h, const ClientApi &)
{
    return moduleFileName(h);
}
#else
using NativeHandle = void *;

NativeHandle openNative(const std::string &name)
{
    // RTLD_NOW: a library with unresolved dependencies fails here, at load,
    // rather than at its first call. RTLD_LOCAL: its symbols stay its own.
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void closeNative(NativeHandle h) { dlclose(h); }

template <typename F>
bool resolve(NativeHandle h, F &fn, const char *name)
{
    fn = reinterpret_cast<F>(dlsym(h, name));
    return fn != nullptr;
}

std::string modulePath(NativeHandle, const ClientApi &api)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(api.init), &info) == 0 || !info.dli_fname)
        return {};
    return info.dli_fname;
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
    resolve(h, api.get_info, "mariadb_get_info");
    resolve(h, api.send_query, "mysql_send_query");
    resolve(h, api.read_query_result, "mysql_read_query_result");
    resolve(h, api.get_server_info, "mysql_get_server_info");
    resolve(h, api.get_socket, "mysql_get_socket");
    resolve(h, api.ping, "mysql_ping");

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
    need(api.data_seek, "mysql_data_seek");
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

std::string notFoundMessage(const std::string &what)
{
    return render(msg::kLibraryNotFound, {what});
}

std::string notLoadableMessage(const std::string &what)
{
    return render(msg::kLibraryNotLoadable, {what});
}

// Loaded libraries by canonical file path. Deliberately never destroyed:
// a library released during static destruction still finds it.
struct Registry {
    std::recursive_mutex mutex;
    std::map<std::string, std::weak_ptr<ClientLibrary>> libraries;
};

Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

} // namespace

struct ClientLibrary::Private {
    NativeHandle handle;
    std::string key;
};

ClientLibrary::ClientLibrary(std::unique_ptr<Private> p, const ClientApi &api,
                             const std::string &fileName)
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

std::vector<std::string> ClientLibrary::candidateNames()
{
#if defined(_WIN32)
    return {"libmysql55.dll", "libmysql51.dll", "libmysql50.dll", "libmariadb.dll", "libmysql.dll"};
#elif defined(__APPLE__)
    // Found through the dynamic loader's search path (DYLD_LIBRARY_PATH and
    // its fallbacks, which include /usr/local/lib).
    return {"libmariadb.3.dylib", "libmysqlclient.21.dylib", "libmysqlclient.18.dylib"};
#else
    return {"libmariadb.so.3", "libmysqlclient.so.21", "libmysqlclient.so.18"};
#endif
}

std::shared_ptr<ClientLibrary> ClientLibrary::load(const std::string &location)
{
    NativeHandle handle{};
    std::string shownName;
    if (!location.empty()) {
        std::error_code ec;
        const fs::path path = pathFromUtf8(location);
        const fs::file_status status = fs::status(path, ec);
        if (!fs::exists(status) || fs::is_directory(status))
            throw LibraryError(notFoundMessage(location));
        // Always an absolute path: a bare file name would send the loader
        // searching its own folders, and then another file could be used.
        const fs::path absolute = fs::absolute(path, ec).lexically_normal();
        // Judged before it is loaded: loading already runs its code.
        if (std::string refused = filetrust::libraryMessage(location, pathToUtf8(absolute)); !refused.empty())
            throw LibraryError(refused);
        handle = openNative(pathToUtf8(absolute));
        if (!handle)
            throw LibraryError(notLoadableMessage(location));
        shownName = location;
    } else {
        const std::vector<std::string> names = candidateNames();
        for (const std::string &name : names) {
            handle = openNative(name);
            if (handle) {
                shownName = name;
                break;
            }
        }
        if (!handle) {
            std::string list;
            for (const std::string &name : names)
                list += (list.empty() ? "" : ", ") + name;
            throw LibraryError(notFoundMessage(list));
        }
    }

    ClientApi api{};
    if (resolveAll(handle, api)) {
        closeNative(handle);
        throw LibraryError(notLoadableMessage(shownName));
    }

    // Two locations (or a location and a bare name) may be the same file;
    // key by the file actually loaded so that it is initialised only once.
    const std::string loaded = modulePath(handle, api);
    // A library found by name is judged where the system found it.
    if (std::string refused = location.empty() ? filetrust::libraryMessage(shownName, loaded) : "";
        !refused.empty()) {
        closeNative(handle);
        throw LibraryError(refused);
    }
    std::error_code ec;
    const fs::path canonicalPath = loaded.empty() ? fs::path() : fs::canonical(pathFromUtf8(loaded), ec);
    const std::string canonical = ec ? std::string() : pathToUtf8(canonicalPath);
    const std::string key = !canonical.empty() ? canonical : (!loaded.empty() ? loaded : shownName);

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

}  // namespace korvaden
