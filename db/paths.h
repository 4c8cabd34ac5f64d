#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvaden {

// File names are UTF-8 text inside the program; these convert them at the
// file system's boundary (wide on Windows, bytes elsewhere).
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path &path);

// The client library's file when the settings name none: where the school's
// program keeps it on Windows; elsewhere none (the platform's usual names
// are tried).
#if defined(_WIN32)
inline constexpr std::string_view kDefaultLibraryLocation = "C:\\TALLAVENT\\libmysql.dll";
#else
inline constexpr std::string_view kDefaultLibraryLocation = "";
#endif

// The folder of the user's own settings: $XDG_CONFIG_HOME (when absolute)
// or ~/.config on Linux and other Unix systems, the local application data
// folder on Windows. Empty when there is none.
std::string userConfigFolder();

// The folder of the user's own state (logs): $XDG_STATE_HOME (when
// absolute) or ~/.local/state on Linux and other Unix systems, the local
// application data folder on Windows. Empty when there is none.
std::string userStateFolder();

// `name` in the program's own folder inside the user's `folder`
// (<folder>/korvaden/<name>, with the system's separator); empty when
// `folder` is: a path made from no folder would be one at the drive's root,
// where any user can put a file.
std::string programFileIn(const std::string &folder, const std::string &name);

// The id of this process, as the system shows it.
long processId();

#if defined(_WIN32)
// Full path of a loaded module (an HMODULE; null: the executable), or empty.
std::string moduleFileName(void *module);
#endif

}  // namespace korvaden
