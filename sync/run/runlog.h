#pragma once

#include <cstdint>
#include <string>

namespace korvaden {

// The run log's place when none is given: korvaden/korvaden.log in the
// user's state folder ($XDG_STATE_HOME or ~/.local/state on Linux, the local
// application data folder on Windows).
std::string defaultLogFile();

// For the tests only, a pause point: called, when set, after a log was
// found past its limit and before it is moved aside. Null in the program.
extern void (*runLogRotationPause)();

// An append-only text log of runs, one line per call, each starting with
// the local date and time and the process id. The file and its folder are
// made on the first line; a file that has grown past `limit` bytes is moved
// aside to FILE.1 (replacing the older one) when it is opened, so at most
// two files of about that size are kept.
//
// A log must never stop the work it tells of: nothing here throws, and a
// line that cannot be written is dropped. failure() says why the first one
// failed; later lines are not tried again.
class RunLog {
public:
    static constexpr std::uintmax_t kDefaultLimit = 4u * 1024 * 1024;

    explicit RunLog(std::string file, std::uintmax_t limit = kDefaultLimit);
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // Appends "YYYY-MM-DD HH:MM:SS [pid] text". Control characters in
    // `text` (a line break in a student's name) are written as \xNN so that
    // a line of the log is always one line.
    void line(const std::string &text) noexcept;
    // Closes the file; the next line opens it again.
    void close() noexcept;

    const std::string &file() const { return m_file; }
    // Empty while every line was written.
    const std::string &failure() const { return m_failure; }

private:
    bool open() noexcept;

    std::string m_file;
    std::uintmax_t m_limit;
    // Opened for appending only, so that each line, written in one call,
    // lands whole at the end even while another process (a second copy, a
    // window) appends to the same log: O_APPEND on Linux, FILE_APPEND_DATA
    // on Windows, where a C runtime's append mode would seek and write in
    // two steps and let two lines overwrite each other.
#if defined(_WIN32)
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    std::string m_failure;
};

}  // namespace korvaden
