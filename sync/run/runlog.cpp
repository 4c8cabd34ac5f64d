#include "sync/run/runlog.h"

#include "db/paths.h"
#include "db/shownames.h"
#include "sync/clock.h"
#include "sync/syncmessages.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <cwctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace korvaden {

void (*runLogRotationPause)() = nullptr;

std::string defaultLogFile()
{
    return programFileIn(userStateFolder(), "korvaden.log");
}

namespace {

std::string timestamp()
{
    const std::tm local = localTime(std::time(nullptr));
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local);
    return out;
}

// Moves a log that has grown past `limit` aside to FILE.1, replacing the
// older one. Two processes (a nightly copy and the window) may find it past
// its limit at the same moment: each then moves it under an exclusive lock
// and looks at its size again first, so that the second one finds the new,
// small log and leaves it, rather than moving it over the first one's FILE.1
// (which would lose the older log and a line of the new one). The move
// itself replaces FILE.1 in one step.
void rotate(const std::filesystem::path &path, std::uintmax_t limit)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size < limit)
        return;
    if (runLogRotationPause)
        runLogRotationPause();
    std::filesystem::path older = path;
    older += ".1";
    const auto stillPast = [&] {
        std::error_code again;
        const std::uintmax_t now = std::filesystem::file_size(path, again);
        return !again && now >= limit;
    };
#if defined(_WIN32)
    // A mutex named for the log file (its path, as one name for every
    // process of the session: a hash, as a name cannot hold a backslash).
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : path.wstring()) {
        hash ^= static_cast<std::uint64_t>(towlower(c));
        hash *= 1099511628211ull;
    }
    std::wstring name = L"Local\\korvaden-log-";
    for (int shift = 60; shift >= 0; shift -= 4)
        name += L"0123456789abcdef"[(hash >> shift) & 0xf];
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex)
        return;   // not moved this time: the log grows a little more
    const DWORD waited = WaitForSingleObject(mutex, 10000);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        if (stillPast())
            MoveFileExW(path.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
#else
    // The lock is on the log's folder, which every process opens as it is;
    // a lock file would be one more file to leave behind.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    int locked;
    do
        locked = ::flock(dir, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked == 0 && stillPast())
        ::rename(path.c_str(), older.c_str());
    ::close(dir);   // and with it the lock
#endif
}

}  // namespace

RunLog::RunLog(std::string file, std::uintmax_t limit) : m_file(std::move(file)), m_limit(limit) {}

RunLog::~RunLog()
{
    close();
}

bool RunLog::open() noexcept
{
#if defined(_WIN32)
    if (m_handle)
        return true;
#else
    if (m_fd >= 0)
        return true;
#endif
    if (!m_failure.empty())
        return false;
    try {
        if (m_file.empty()) {
            m_failure = render(msg::kLogNoFolder);
            return false;
        }
        const std::filesystem::path path = pathFromUtf8(m_file);
        std::error_code ec;
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path(), ec);
        rotate(path, m_limit);
#if defined(_WIN32)
        const HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            m_failure = render(msg::kLogNotOpenedError, {std::to_string(GetLastError())});
            return false;
        }
        m_handle = handle;
#else
        // The log names students: a new one is its owner's alone, like the
        // settings file. (On Windows the user's own folder is private.)
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_failure = errno ? std::string(std::strerror(errno)) : render(msg::kLogNotOpened);
            return false;
        }
#endif
        return true;
    } catch (const std::exception &error) {
        m_failure = error.what();
        return false;
    }
}

void RunLog::line(const std::string &text) noexcept
{
    if (!open())
        return;
    try {
        const std::string whole = timestamp() + " [" + std::to_string(processId()) + "] " + shownText(text) + '\n';
        bool written = false;
#if defined(_WIN32)
        DWORD done = 0;
        written = WriteFile(m_handle, whole.data(), static_cast<DWORD>(whole.size()), &done, nullptr)
                  && done == whole.size();
#else
        ssize_t done;
        do
            done = ::write(m_fd, whole.data(), whole.size());
        while (done < 0 && errno == EINTR);
        written = done == static_cast<ssize_t>(whole.size());
#endif
        if (!written) {
            m_failure = render(msg::kLogWritingFailed);
            close();
        }
    } catch (const std::exception &error) {
        m_failure = error.what();
    }
}

void RunLog::close() noexcept
{
#if defined(_WIN32)
    if (m_handle)
        CloseHandle(m_handle);
    m_handle = nullptr;
#else
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
#endif
}

}  // namespace korvaden
