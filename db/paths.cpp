/*
 * Converts file names between UTF-8 and the file system's form, and works out where the user's
 * settings and state live on each platform. A folder lookup that finds nothing gives an empty
 * string, which programFileIn passes on, so a caller can test the final path once. Nothing is
 * cached: each call asks the environment or the system again.
 */
#include "db/paths.h"

#include <cstdlib>

#if defined(_WIN32)
#include "db/text.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace korvaden {

std::filesystem::path pathFromUtf8(std::string_view utf8)
{
    // The char8_t string makes the path take the bytes as UTF-8; from plain char, Windows would
    // apply its own code page.
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t *>(utf8.data()), utf8.size()));
}

std::string pathToUtf8(const std::filesystem::path &path)
{
    const std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char *>(s.data()), s.size());
}

namespace {

#if defined(_WIN32)
std::string localAppData()
{
    PWSTR folder = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)))
        out = text::fromWide(folder);
    // Needed after a failed call too; freeing null does nothing.
    CoTaskMemFree(folder);
    return out;
}
#else
// The XDG rule: $VARIABLE when it is absolute (a relative value is
// ignored), else `fallback` under the home folder.
std::string xdgFolder(const char *variable, const char *fallback)
{
    if (const char *xdg = std::getenv(variable); xdg && xdg[0] == '/')
        return xdg;
    // An unset or empty HOME falls back to the password database.
    std::string home;
    if (const char *h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    // With no home, adding the fallback would give "/.config", a folder at the root.
    return home.empty() ? std::string() : home + fallback;
}
#endif

}  // namespace

std::string userConfigFolder()
{
#if defined(_WIN32)
    return localAppData();
#else
    return xdgFolder("XDG_CONFIG_HOME", "/.config");
#endif
}

std::string programFileIn(const std::string &folder, const std::string &name)
{
    if (folder.empty())
        return {};
#if defined(_WIN32)
    return folder + "\\korvaden\\" + name;
#else
    return folder + "/korvaden/" + name;
#endif
}

std::string userStateFolder()
{
#if defined(_WIN32)
    return localAppData();
#else
    return xdgFolder("XDG_STATE_HOME", "/.local/state");
#endif
}

#if defined(_WIN32)
std::string moduleFileName(void *module)
{
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(),
                                       static_cast<DWORD>(buffer.size()));
    // Cuts the buffer to the length written; a failed call returns 0, which leaves an empty name.
    buffer.resize(n);
    return text::fromWide(buffer);
}
#endif

long processId()
{
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

}  // namespace korvaden
