// Where a DLL named without a folder is looked for, once the program has
// narrowed the search as it does at its start: the client library loads a
// login plugin that the server names as "<name>.dll", so a DLL planted in
// the current folder or in a folder on PATH must never be the one it gets.
#include "db/connection.h"
#include "db/dllsearch.h"
#include "db/error.h"
#include "db/paths.h"
#include "db/text.h"
#include "ports.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <windows.h>

#include <mysql.h>

using namespace korvaden;

namespace {

// MYSQL_CLIENT_AUTHENTICATION_PLUGIN of mysql/client_plugin.h, which needs
// headers that the library does not install.
constexpr int kLoginPlugin = 2;

namespace fs = std::filesystem;

// Waits up to `seconds` for `s` to become readable.
bool readable(Socket s, int seconds)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{seconds, 0};
    return select(0, &set, nullptr, nullptr, &wait) > 0;
}

// A stand-in server for one connection: its greeting names the login plugin
// `plugin`, which the client library then loads by name before it answers;
// the connection is closed once the answer has come.
class PluginAskingServer {
public:
    explicit PluginAskingServer(const std::string &plugin)
        : m_listening(listenOnLoopback(1)), m_thread([this, plugin] { serveOne(plugin); })
    {
    }
    ~PluginAskingServer()
    {
        m_thread.join();
        closeSocket(m_listening.socket);
    }
    PluginAskingServer(const PluginAskingServer &) = delete;
    PluginAskingServer &operator=(const PluginAskingServer &) = delete;

    std::uint16_t port() const { return m_listening.port; }

private:
    void serveOne(const std::string &plugin)
    {
        if (m_listening.socket == kNoSocket || !readable(m_listening.socket, 30))
            return;
        const Socket client = accept(m_listening.socket, nullptr, nullptr);
        if (client == kNoSocket)
            return;
        // Protocol 10 greeting: version, connection id, the two parts of the
        // scramble, capabilities (long password, connect with database,
        // protocol 4.1, secure connection, plugin login), utf8, and the
        // plugin's name last.
        std::string p;
        p += '\x0a';
        p += std::string("5.5.5-10.11.0-MariaDB") + '\0';
        p += std::string("\x01\x00\x00\x00", 4);
        p += "abcdefgh";
        p += '\0';
        p += "\x09\x82";
        p += '\x21';
        p += std::string("\x02\x00", 2);
        p += std::string("\x08\x00", 2);
        p += '\x15';
        p += std::string(10, '\0');
        p += "ijklmnopqrst";
        p += '\0';
        p += plugin + '\0';
        const auto n = static_cast<std::uint32_t>(p.size());
        const std::string packet = std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                                               static_cast<char>((n >> 16) & 0xff), '\0'}
                                   + p;
        send(client, packet.data(), static_cast<int>(packet.size()), 0);
        if (readable(client, 30)) {
            char answer[4096];
            recv(client, answer, sizeof answer, 0);
        }
        closeSocket(client);
    }

    Listening m_listening;
    std::thread m_thread;
};

// Opens a connection to a PluginAskingServer that names `plugin`; returns
// the error's message (the server never lets a login succeed).
std::string openAskedFor(const std::string &plugin)
{
    PluginAskingServer server(plugin);
    if (server.port() == 0)
        return "(no server)";
    ConnectionSettings s = ConnectionSettings::defaults("dbplova");
    s.hostName = "127.0.0.1";
    s.port = server.port();
    s.password = "not used";
    s.libraryLocation = environment("KORVADEN_TEST_LIBRARY");
    s.connectTimeout = s.readTimeout = s.writeTimeout = 30;
    Connection c(s);
    try {
        c.open();
    } catch (const DatabaseError &e) {
        return e.message();
    }
    return "(opened)";
}

std::wstring environmentW(const wchar_t *name)
{
    std::wstring value(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(n < value.size() ? n : 0);
    return value;
}

// The current folder and PATH of the test, put back when it ends.
class SearchPlaces {
public:
    SearchPlaces(const std::string &currentFolder, const std::string &pathFolder)
        : m_savedFolder(fs::current_path()), m_savedPath(environmentW(L"PATH"))
    {
        fs::current_path(pathFromUtf8(currentFolder));
        const std::wstring path =
            text::toWide(pathToUtf8(pathFromUtf8(pathFolder).make_preferred())) + L";" + m_savedPath;
        SetEnvironmentVariableW(L"PATH", path.c_str());
    }
    ~SearchPlaces()
    {
        std::error_code ec;
        fs::current_path(m_savedFolder, ec);
        SetEnvironmentVariableW(L"PATH", m_savedPath.c_str());
    }
    SearchPlaces(const SearchPlaces &) = delete;
    SearchPlaces &operator=(const SearchPlaces &) = delete;

private:
    fs::path m_savedFolder;
    std::wstring m_savedPath;
};

bool fileExists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(pathFromUtf8(path), ec);
}

void removeFile(const std::string &path)
{
    std::error_code ec;
    fs::remove(pathFromUtf8(path), ec);
}

TEST(DllSearch, APluginNamedByTheServerIsNeverTakenFromTheCurrentFolderOrPath)
{
    // The DLL as built, beside this program as korvaden_allowed.dll.
    const std::string allowed = hostPath(KORVADEN_PLANTED_DLL);
    ASSERT_TRUE(fileExists(allowed)) << allowed;
    const TempDir current;
    const TempDir onPath;
    const SearchPlaces places(current.path(), onPath.path());

    struct Place {
        const char *name;
        std::string dll;
    };
    const Place planted[] = {
        {"current folder", current.filePath("korvaden_planted.dll")},
        {"PATH", onPath.filePath("korvaden_planted.dll")},
    };
    const auto plant = [&](const Place &place) {
        std::error_code ec;
        fs::copy_file(pathFromUtf8(allowed), pathFromUtf8(place.dll), fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        removeFile(place.dll + ".loaded");
    };

    // Before the search is narrowed, each planted copy is loaded: the
    // server's plugin name does reach the DLL search, and the marker shows it.
    for (const Place &place : planted) {
        SCOPED_TRACE(std::string("not narrowed, planted on ") + place.name);
        plant(place);
        EXPECT_NE(openAskedFor("korvaden_planted"), "(opened)");
        EXPECT_TRUE(fileExists(place.dll + ".loaded"));
        removeFile(place.dll);
        removeFile(place.dll + ".loaded");
    }

    narrowDllSearch();
    for (const Place &place : planted)
        plant(place);
    const std::string message = openAskedFor("korvaden_planted");
    EXPECT_NE(message, "(opened)");
    for (const Place &place : planted) {
        SCOPED_TRACE(std::string("narrowed, planted on ") + place.name);
        EXPECT_FALSE(fileExists(place.dll + ".loaded")) << message;
    }

    // The program's own folder is still searched.
    removeFile(allowed + ".loaded");
    EXPECT_NE(openAskedFor("korvaden_allowed"), "(opened)");
    EXPECT_TRUE(fileExists(allowed + ".loaded"));
    removeFile(allowed + ".loaded");
}

// Every login method's plugin is part of the client library itself, so no
// login ever makes it look for a plugin DLL. Asked for one it lacks, the
// library would look for "<name>.dll", which exists nowhere here.
TEST(DllSearch, EveryLoginPluginIsBuiltIntoTheClientLibrary)
{
    narrowDllSearch();
    const std::wstring library = text::toWide(environment("KORVADEN_TEST_LIBRARY"));
    const HMODULE module = LoadLibraryExW(library.c_str(), nullptr,
                                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ASSERT_NE(module, nullptr);
    const auto init = reinterpret_cast<decltype(&mysql_init)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "mysql_init")));
    const auto close = reinterpret_cast<decltype(&mysql_close)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "mysql_close")));
    const auto find = reinterpret_cast<decltype(&mysql_client_find_plugin)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "mysql_client_find_plugin")));
    ASSERT_TRUE(init && close && find);
    MYSQL *mysql = init(nullptr);
    ASSERT_NE(mysql, nullptr);
    for (const char *plugin : {"mysql_native_password", "mysql_old_password", "mysql_clear_password", "dialog",
                               "client_ed25519", "caching_sha2_password", "sha256_password",
                               "auth_gssapi_client"}) {
        SCOPED_TRACE(plugin);
        EXPECT_NE(find(mysql, plugin, kLoginPlugin), nullptr);
    }
    // The check itself: a plugin the library does not have is not found.
    EXPECT_EQ(find(mysql, "korvaden_no_such_plugin", kLoginPlugin), nullptr);
    close(mysql);
    FreeLibrary(module);
}

} // namespace
