#include "sync/notify/systemlog.h"

#include "db/paths.h"
#include "db/text.h"
#include "db/shownames.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace korvaden {

namespace {

// Long enough for any run's record; syslog daemons take 1024 bytes at least
// and the journal far more.
constexpr std::size_t kMaxText = 2000;

std::string oneLine(const std::string &text)
{
    std::string out = shownText(text);   // well-formed UTF-8, one line
    if (out.size() > kMaxText)
        text::truncateCharacters(out, text::characterIndex(out, kMaxText));
    return out;
}

}  // namespace

Severity severityOf(int exitCode)
{
    switch (exitCode) {
    case 0: return Severity::Info;
    case 3:
    case 5: return Severity::Warning;
    default: return Severity::Error;
    }
}

#if defined(_WIN32)

SystemLog::SystemLog() = default;
SystemLog::SystemLog(std::string) {}

std::string SystemLog::place() const
{
    return "the Application event log";
}

SystemLog::Result SystemLog::write(int exitCode, const std::string &text) const
{
    Result result;
    // Without the source registered (a program not installed by the
    // installer) Windows still takes the event into the Application log;
    // Event Viewer then shows the text without the message resource's frame.
    const HANDLE source = RegisterEventSourceW(nullptr, L"korvaden");
    if (!source) {
        result.failure = "error " + std::to_string(GetLastError());
        return result;
    }
    const std::wstring wide = text::toWide(oneLine(text));
    const wchar_t *strings[] = {wide.c_str()};
    const Severity severity = severityOf(exitCode);
    const WORD type = severity == Severity::Info      ? EVENTLOG_INFORMATION_TYPE
                      : severity == Severity::Warning ? EVENTLOG_WARNING_TYPE
                                                      : EVENTLOG_ERROR_TYPE;
    const DWORD id = kEventIdBase + static_cast<DWORD>(exitCode >= 0 && exitCode <= 5 ? exitCode : 2);
    if (ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr))
        result.written = true;
    else
        result.failure = "error " + std::to_string(GetLastError());
    DeregisterEventSource(source);
    return result;
}

#else

namespace {

// The environment's socket, for the tests; /dev/log otherwise.
std::string defaultSocket()
{
    const char *set = std::getenv("KORVADEN_SYSLOG_SOCKET");
    return set && *set ? std::string(set) : std::string("/dev/log");
}

}  // namespace

SystemLog::SystemLog() : m_socket(defaultSocket()) {}
SystemLog::SystemLog(std::string socketPath) : m_socket(std::move(socketPath)) {}

std::string SystemLog::place() const
{
    return m_socket;
}

SystemLog::Result SystemLog::write(int exitCode, const std::string &text) const
{
    Result result;
    // user.info, user.warning, user.err.
    const Severity severity = severityOf(exitCode);
    const int priority = 8 + (severity == Severity::Info ? 6 : severity == Severity::Warning ? 4 : 3);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char head[64];
    std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d korvaden[%ld]: ", priority,
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, processId());
    const std::string record = head + oneLine(text);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socket.size() >= sizeof address.sun_path) {
        result.failure = std::strerror(ENAMETOOLONG);
        return result;
    }
    std::memcpy(address.sun_path, m_socket.c_str(), m_socket.size() + 1);
    // A datagram socket, as the journal's and rsyslog's are; some daemons
    // listen on a stream socket instead, which takes the record ended by a
    // NUL, as the C library sends it there.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            result.failure = std::strerror(errno);
            return result;
        }
        int error = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            error = errno;
        } else {
            const std::string data = type == SOCK_STREAM ? record + '\0' : record;
            if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
                error = errno ? errno : EIO;
        }
        ::close(fd);
        if (error == 0) {
            result.written = true;
            return result;
        }
        if (error == EPROTOTYPE && type == SOCK_DGRAM)
            continue;
        if (error == ENOENT) {
            result.absent = true;
            return result;
        }
        result.failure = std::strerror(error);
        return result;
    }
    return result;
}

#endif

}  // namespace korvaden
