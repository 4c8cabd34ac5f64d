/*
 * Appends stamped lines to a text log, opening the file on the first line and giving up once
 * something fails. line() calls open() first, which returns at once while a file is held;
 * otherwise it makes the folder, moves an oversized log aside and opens the file for appending.
 * m_failure steers this: once it holds a text, open() starts no new attempt, so a failed write,
 * which also closes the file, ends the logging of that object. close() by itself leaves m_failure
 * empty, so a later line opens the file again.
 */
#include "runlog.h"

#include "copy.h"
#include "paths.h"
#include "shownames.h"
#include "syncmessages.h"

#include <cerrno>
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
#include <unistd.h>
#endif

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

long processId()
{
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<long>(getpid());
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
        // A folder that could not be made is not reported here: the opening below then fails and
        // gives the reason. For a new log file_size sets ec, which skips the move.
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (!ec && size >= m_limit) {
            std::filesystem::path older = path;
            older += ".1";
            // Neither result is looked at: if the log cannot be moved, the opening below goes on
            // appending to it.
            std::filesystem::remove(older, ec);
            std::filesystem::rename(path, older, ec);
        }
#if defined(_WIN32)
        // Sharing for write and delete lets another process append to the log, or rename it, while
        // this one holds it open.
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
        // Only the text is escaped; the line break added after it stays the single one.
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
        // A short write counts as a failure too; only an interrupted call that wrote nothing is
        // repeated.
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
