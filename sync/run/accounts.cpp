#include "sync/run/accounts.h"

#include "db/paths.h"
#include "db/settings.h"
#include "db/text.h"
#include "sync/clock.h"
#include "sync/run/privatefile.h"
#include "sync/syncmessages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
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

// What is at a path, the path's last part not followed if it is a link.
enum class Found { Nothing, RegularFile, Folder, Other };

#if defined(_WIN32)
// A handle on what is at `file` that reads nothing (no right asked, every
// sharing allowed: a sheet open in a spreadsheet program opens too), or
// INVALID_HANDLE_VALUE.
HANDLE lookAt(const std::string &file, DWORD flags)
{
    return CreateFileW(text::toWide(file).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}
#endif

Found whatIsAt(const std::string &file)
{
#if defined(_WIN32)
    // A device name (NUL, CON, COM1), in any folder, opens the device: only
    // a file on a disk is one.
    const HANDLE handle = lookAt(file, FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE)
        return Found::Nothing;   // not there, or what fails here fails when it is made
    BY_HANDLE_FILE_INFORMATION info{};
    Found found = Found::Other;
    if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info)) {
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            found = Found::Folder;
        else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            found = Found::RegularFile;
    }
    CloseHandle(handle);
    return found;
#else
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return Found::Nothing;
    return S_ISREG(st.st_mode) ? Found::RegularFile : S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
#endif
}

// Whether two names reach one file: the same file where both are there
// (another name, a link, a hard link), else the same path once made
// absolute and its links resolved.
bool sameFile(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty())
        return false;
#if defined(_WIN32)
    const HANDLE first = lookAt(a, 0);
    const HANDLE second = first == INVALID_HANDLE_VALUE ? INVALID_HANDLE_VALUE : lookAt(b, 0);
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    const bool both = second != INVALID_HANDLE_VALUE && GetFileInformationByHandle(first, &x)
                      && GetFileInformationByHandle(second, &y);
    if (first != INVALID_HANDLE_VALUE)
        CloseHandle(first);
    if (second != INVALID_HANDLE_VALUE)
        CloseHandle(second);
    if (both)
        return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh
               && x.nFileIndexLow == y.nFileIndexLow;
#else
    struct stat x {}, y {};
    if (::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0)
        return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
#endif
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(pathFromUtf8(a), ec);
    if (ec)
        p = pathFromUtf8(a);
    std::filesystem::path q = std::filesystem::weakly_canonical(pathFromUtf8(b), ec);
    if (ec)
        q = pathFromUtf8(b);
#if defined(_WIN32)
    // Windows' file names compare without regard to case.
    std::wstring x1 = p.lexically_normal().wstring(), y1 = q.lexically_normal().wstring();
    for (wchar_t &c : x1)
        c = static_cast<wchar_t>(std::towlower(c));
    for (wchar_t &c : y1)
        c = static_cast<wchar_t>(std::towlower(c));
    return x1 == y1;
#else
    return p.lexically_normal() == q.lexically_normal();
#endif
}

}  // namespace

std::string accountsFileName(const std::string &pattern, std::time_t start)
{
    static constexpr std::string_view kDate = "{date}";
    const std::size_t first = pattern.find(kDate);
    if (first == std::string::npos)
        return pattern;
    const std::tm t = localTime(start);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string out = pattern.substr(0, first);
    for (std::size_t at = first; at != std::string::npos;) {
        out += stamp;
        const std::size_t from = at + kDate.size();
        at = pattern.find(kDate, from);
        out += pattern.substr(from, at == std::string::npos ? std::string::npos : at - from);
    }
    return out;
}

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

void AccountsFile::open(const std::string &settingsFile, const std::string &logFile)
{
    const auto refuse = [this](const std::string &reason) {
        m_keep = true;   // not ours: nothing to remove
        return AccountsError(render(msg::kAccountsNotMade, {m_file, reason}));
    };
    // What the sheet would replace, at the file itself and where the
    // earlier sheet goes: only an earlier sheet, never a device, a pipe or
    // a link (renamed over, or as root made a private file in their place),
    // nor the settings file or the run log under another name.
    const std::string earlier = earlierFile();
    for (const std::string &place : {m_file, earlier}) {
        std::string reason;
        switch (whatIsAt(place)) {
        case Found::Folder: reason = render(msg::kAccountsIsFolder); break;
        case Found::Other: reason = render(msg::kAccountsNotAFile); break;
        case Found::Nothing:
        case Found::RegularFile: break;
        }
        if (reason.empty() && sameFile(place, settingsFile))
            reason = render(msg::kAccountsIsSettings);
        if (reason.empty() && sameFile(place, logFile))
            reason = render(msg::kAccountsIsLog);
        if (reason.empty())
            continue;
        throw refuse(place == m_file ? reason : render(msg::kAccountsEarlierPlace, {earlier, reason}));
    }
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
    // An earlier sheet first goes to FILE.1, replacing an older one; only a
    // regular file (open() refused anything else, and it is looked at again).
    const bool keepEarlier = whatIsAt(m_file) == Found::RegularFile;
#if defined(_WIN32)
    // Replacing a file that is there, as rename does on Linux; a file open
    // in a spreadsheet program cannot be moved.
    const auto move = [&failed](const std::string &from, const std::string &to) {
        if (MoveFileExW(text::toWide(from).c_str(), text::toWide(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        failed = render(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ? msg::kAccountsInUse
                                                                                          : msg::kAccountsErrorNumber,
                        {std::to_string(error)});
        return false;
    };
#else
    const auto move = [&failed](const std::string &from, const std::string &to) {
        std::error_code ec;
        std::filesystem::rename(pathFromUtf8(from), pathFromUtf8(to), ec);
        if (ec)
            failed = ec.message();
        return !ec;
    };
#endif
    if (!keepEarlier || move(m_file, earlierFile()))
        move(m_temporary, m_file);
    m_keep = true;
    if (!failed.empty())
        throw AccountsError(render(msg::kAccountsNotReplaced, {m_file, failed, m_temporary}));
}

}  // namespace korvaden
