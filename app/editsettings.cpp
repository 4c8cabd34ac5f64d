// --edit-settings: makes the settings file from the example when it is
// missing (private to the user from the start) and opens it in an editor.
// The platform's own ways of making a private file and of starting an editor
// live here, apart from the copy's road.
#include "app/editsettings.h"

#include "app/appmessages.h"

#include "db/paths.h"
#include "db/settings.h"
#include "db/text.h"
#include "example_settings.h"
#include "sync/run/exitcode.h"
#include "sync/run/privatefile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korvaden {

namespace {

#if defined(_WIN32)
// Creates `file` (which must not exist) with an access list of its own,
// not inherited from its folder: full access for the current user and for
// SYSTEM, nobody else. Returns "" or the reason it failed.
std::string createPrivateFile(const std::string &file, const std::string &content)
{
    const PrivateFile made = korvaden::createPrivateFile(file);
    if (!made.reason.empty())
        return made.reason;
    if (!made.handle)
        return render(msg::kEditNotCreatedError, {std::to_string(made.error)});
    const HANDLE handle = made.handle;
    DWORD written = 0;
    const bool ok = WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written,
                              nullptr)
                    && written == content.size();
    CloseHandle(handle);
    return ok ? "" : render(msg::kEditNotWrittenError, {std::to_string(GetLastError())});
}

// Notepad from the system folder (not whatever notepad.exe the search path
// finds first), not waited for.
std::string openInEditor(const std::string &file)
{
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return render(msg::kEditNoSystemFolder);
    const std::wstring notepad = std::wstring(system) + L"\\notepad.exe";
    std::wstring commandLine = L"\"" + notepad + L"\" \"" + text::toWide(file) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(notepad.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return render(msg::kEditNoNotepad, {std::to_string(GetLastError())});
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return "";
}
#else
std::string createPrivateFile(const std::string &file, const std::string &content)
{
    // Mode 600 from the start: there is no moment at which others may read.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return render(msg::kEditNotCreated, {std::strerror(errno)});
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return render(msg::kEditNotWritten, {reason});
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 ? "" : render(msg::kEditNotWritten, {std::strerror(errno)});
}

// On a terminal (standard input is one), $VISUAL, else $EDITOR: either may
// hold arguments and quotes, which the shell reads as if they were typed.
// Without a terminal (the desktop entry's action), or with neither set,
// xdg-open, as a terminal editor could not run there. Waited for, so that
// a terminal editor has the terminal. The file goes as the shell's $1,
// never into the command text.
std::string openInEditor(const std::string &file)
{
    std::string command = "xdg-open";
    if (isatty(STDIN_FILENO) == 1) {
        const char *visual = std::getenv("VISUAL");
        const char *editor = std::getenv("EDITOR");
        if (visual && *visual)
            command = visual;
        else if (editor && *editor)
            command = editor;
    }
    const std::string script = "exec " + command + " \"$1\"";
    const pid_t child = fork();
    if (child < 0)
        return render(msg::kEditNoEditorStarted, {std::strerror(errno)});
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), "sh", file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return render(msg::kEditNoEditor);
    return render(msg::kEditEditorFailed);
}
#endif

}  // namespace

std::string exampleSettingsText()
{
    const std::string installed = exampleSettingsFile();
    if (!installed.empty()) {
        std::ifstream in(pathFromUtf8(installed), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in && !bytes.str().empty())
            return bytes.str();
    }
    return kExampleSettings;
}

int runEditSettings(const CommandLine &commandLine, Console &console)
{
    const std::string file = settingsFileOf(commandLine);
    if (file.empty()) {
        console.err(noUserFolderMessage() + "\n");
        return kCouldNotStart;
    }
    const std::filesystem::path path = pathFromUtf8(file);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            console.err(render(msg::kSettingsError, {render(msg::kSettingsWhereFile, {file}),
                                                     render(msg::kEditFolderNotMade, {ec.message()})})
                        + "\n");
            return kCouldNotStart;
        }
        if (const std::string failed = createPrivateFile(file, exampleSettingsText()); !failed.empty()) {
            console.err(render(msg::kSettingsError, {render(msg::kSettingsWhereFile, {file}), failed})
                        + "\n");
            return kCouldNotStart;
        }
        console.out(render(msg::kEditMade, {file}) + "\n");
    }
    if (const std::string failed = openInEditor(file); !failed.empty()) {
        console.err(render(msg::kSettingsError, {render(msg::kSettingsWhereFile, {file}), failed})
                    + ".\n");
        return kCouldNotStart;
    }
    return kComplete;
}

}  // namespace korvaden
