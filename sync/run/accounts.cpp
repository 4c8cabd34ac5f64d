#include "sync/run/accounts.h"

#include "db/paths.h"
#include "db/settings.h"
#include "db/text.h"
#include "sync/run/privatefile.h"
#include "sync/syncmessages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace korvaden {

std::string accountsCell(const std::string &value)
{
    std::string cell = value;
    if (!cell.empty() && std::strchr("=+-@\t\r", cell.front()))
        cell.insert(cell.begin(), '\'');
    if (cell.find_first_of(";\"\r\n") == std::string::npos)
        return cell;
    std::string quoted = "\"";
    for (const char c : cell) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

namespace {

std::string dateText(const DateTime &t)
{
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return out;
}

}  // namespace

std::string accountsText(const std::vector<SiteUser> &users)
{
    std::string out = "\xEF\xBB\xBF" "id;login;display name;e-mail;registration date\r\n";
    for (const SiteUser &user : users)
        out += std::to_string(user.id) + ";" + accountsCell(user.login) + ";"
               + accountsCell(user.displayName) + ";" + accountsCell(user.email) + ";"
               + dateText(user.registered) + "\r\n";
    return out;
}

AccountsFile::AccountsFile(std::string file) : m_file(std::move(file))
{
    // Beside the file, so that the rename stays within one file system;
    // the process id keeps two runs apart.
    m_temporary = m_file + "." + std::to_string(processId()) + ".tmp";
}

AccountsFile::~AccountsFile()
{
    closeHandle();
    if (!m_keep && !m_temporary.empty()) {
        std::error_code ec;
        std::filesystem::remove(pathFromUtf8(m_temporary), ec);
    }
}

void AccountsFile::closeHandle() noexcept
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

void AccountsFile::open()
{
    const auto refuse = [this](const std::string &reason) {
        m_keep = true;   // not ours: nothing to remove
        return AccountsError(render(msg::kAccountsNotMade, {m_file, reason}));
    };
    std::error_code ec;
    const std::filesystem::path target = pathFromUtf8(m_file);
    if (std::filesystem::is_directory(target, ec))
        throw refuse(render(msg::kAccountsIsFolder));
#if defined(_WIN32)
    const PrivateFile made = createPrivateFile(m_temporary);
    if (!made.reason.empty())
        throw refuse(made.reason);
    if (!made.handle)
        throw refuse(made.error == ERROR_PATH_NOT_FOUND
                         ? render(msg::kAccountsNoFolder)
                         : render(msg::kAccountsErrorNumber, {std::to_string(made.error)}));
    const HANDLE handle = made.handle;
    m_handle = handle;
#else
    // Mode 600 from the start: there is no moment at which others may read.
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        const int error = errno;
        throw refuse(error == ENOENT ? render(msg::kAccountsNoFolder) : std::string(std::strerror(error)));
    }
#endif
    m_keep = false;
}

void AccountsFile::finish()
{
    const std::string content = accountsText(m_users);
    bool written = false;
    std::string reason;
#if defined(_WIN32)
    DWORD done = 0;
    written = m_handle
              && WriteFile(m_handle, content.data(), static_cast<DWORD>(content.size()), &done, nullptr)
              && done == content.size() && FlushFileBuffers(m_handle);
    if (!written)
        reason = render(msg::kAccountsErrorNumber, {std::to_string(GetLastError())});
#else
    std::size_t done = 0;
    while (m_fd >= 0 && done < content.size()) {
        const ssize_t n = ::write(m_fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    written = m_fd >= 0 && done == content.size() && ::fsync(m_fd) == 0;
    if (!written && reason.empty())
        reason = m_fd >= 0 ? std::string(std::strerror(errno)) : render(msg::kAccountsNeverMade);
    if (m_fd >= 0 && ::close(m_fd) != 0 && written) {
        written = false;
        reason = std::strerror(errno);
    }
    m_fd = -1;
#endif
    closeHandle();
    if (!written)
        throw AccountsError(render(msg::kAccountsNotWritten, {m_file, reason}));
    std::string failed;
#if defined(_WIN32)
    // Replacing a file that is there, as rename does on Linux; a file open
    // in a spreadsheet program cannot be replaced.
    if (!MoveFileExW(text::toWide(m_temporary).c_str(), text::toWide(m_file).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        failed = render(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? msg::kAccountsInUse
                                                                                          : msg::kAccountsErrorNumber,
                        {std::to_string(error)});
    }
#else
    std::error_code ec;
    std::filesystem::rename(pathFromUtf8(m_temporary), pathFromUtf8(m_file), ec);
    if (ec)
        failed = ec.message();
#endif
    m_keep = true;
    if (!failed.empty())
        throw AccountsError(render(msg::kAccountsNotReplaced, {m_file, failed, m_temporary}));
}

}  // namespace korvaden
