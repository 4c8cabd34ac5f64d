// The system's log: the record of a run's end, its priority by the exit
// code, through a stand-in syslog socket of the test's own (Linux); under
// Windows the event log's calls (their trace is read by the Windows tests,
// tests/win).
#include "sync/notify/systemlog.h"

#include "db/paths.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <string>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#endif

using namespace korvaden;

namespace {

TEST(SystemLog, SeverityFollowsTheExitCode)
{
    const std::pair<int, Severity> cases[] = {
        {0, Severity::Info},  {1, Severity::Error},   {2, Severity::Error},
        {3, Severity::Warning}, {4, Severity::Error}, {5, Severity::Warning},
    };
    for (const auto &[code, severity] : cases)
        EXPECT_EQ(severityOf(code), severity) << code;
}

#if !defined(_WIN32)

// A syslog daemon's socket at a path of the test's own.
class StandInSocket {
public:
    StandInSocket(const std::string &path, int type) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, type, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(m_fd, 4), 0);
        }
        timeval wait{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_type = type;
    }
    ~StandInSocket()
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    // The next record that arrived, "" after 2 seconds without one.
    std::string next()
    {
        char buffer[4096];
        if (m_type == SOCK_DGRAM) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        }
        const int client = ::accept(m_fd, nullptr, nullptr);
        if (client < 0)
            return {};
        timeval wait{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string out;
        for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        ::close(client);
        return out;
    }

private:
    std::string m_path;
    int m_fd = -1;
    int m_type = SOCK_DGRAM;
};

TEST(SystemLog, RecordsGoToTheSyslogSocketWithTheirPriority)
{
    TempDir dir;
    const std::string path = dir.filePath("log");
    StandInSocket socket(path, SOCK_DGRAM);
    const SystemLog log(path);
    EXPECT_EQ(log.place(), path);
    // user.info, user.err, user.warning.
    const std::pair<int, const char *> cases[] = {{0, "<14>"}, {1, "<11>"}, {2, "<11>"},
                                                  {3, "<12>"}, {4, "<11>"}, {5, "<12>"}};
    for (const auto &[code, priority] : cases) {
        SCOPED_TRACE(code);
        const SystemLog::Result result = log.write(code, "exit " + std::to_string(code) + ": 12 added");
        EXPECT_TRUE(result.written) << result.failure;
        const std::string record = socket.next();
        // As the C library's syslog() writes it: the priority, the local
        // time, the identity with the process id, the text.
        const std::regex shape(std::string("^") + priority
                               + R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d korvaden\[)" + std::to_string(processId())
                               + R"(\]: exit \d: 12 added$)");
        EXPECT_TRUE(std::regex_match(record, shape)) << record;
    }
    // One line, whatever the text holds.
    EXPECT_TRUE(log.write(2, "SQL Error: two\nlines\r").written);
    const std::string record = socket.next();
    EXPECT_NE(record.find(": SQL Error: two\\u{000A}lines\\u{000D}"), std::string::npos) << record;
    EXPECT_EQ(record.find('\n'), std::string::npos);
}

TEST(SystemLog, AStreamSocketTakesTheRecordEndedByANul)
{
    TempDir dir;
    const std::string path = dir.filePath("log");
    StandInSocket socket(path, SOCK_STREAM);
    EXPECT_TRUE(SystemLog(path).write(0, "end 3 added").written);
    const std::string record = socket.next();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back(), '\0');
    EXPECT_NE(record.find("korvaden["), std::string::npos);
}

TEST(SystemLog, NoSocketIsNoSystemLogAndAnyOtherFailureIsTold)
{
    TempDir dir;
    const SystemLog::Result missing = SystemLog(dir.filePath("none")).write(2, "x");
    EXPECT_FALSE(missing.written);
    EXPECT_TRUE(missing.absent);
    EXPECT_EQ(missing.failure, "");

    // A socket nobody reads any more: refused.
    const std::string path = dir.filePath("gone");
    { StandInSocket gone(path, SOCK_DGRAM); }
    ASSERT_TRUE(writeFile(path, ""));   // a plain file where the socket was
    const SystemLog::Result refused = SystemLog(path).write(2, "x");
    EXPECT_FALSE(refused.written);
    EXPECT_FALSE(refused.absent);
    EXPECT_EQ(refused.failure, "Connection refused");
}

#else

TEST(SystemLog, TheEventLogTakesARecord)
{
    const SystemLog log;
    EXPECT_EQ(log.place(), "the Application event log");
    const SystemLog::Result result = log.write(2, "stopped 12 added; SQL Error: x");
    EXPECT_TRUE(result.written) << result.failure;
}

#endif

}  // namespace
