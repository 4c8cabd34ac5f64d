#pragma once

#include <string>

namespace korvaden {

// How bad a run's end was, as the system's log ranks it: info for a
// complete run (0), a warning where it is complete but left something for
// someone to do (3, 5), an error where it could not start, stopped or did
// not run (1, 2, 4).
enum class Severity { Info, Warning, Error };
Severity severityOf(int exitCode);

// The event id of a run's end in the Windows event log: one per exit code,
// 1000 + the code (korvaden.mc, the message resource of korvaden.exe, has
// a text for each).
inline constexpr unsigned kEventIdBase = 1000;

// The system's log, where an administrator looks first and which every user
// of the machine may read: only exit codes, counts and ids go there, never a
// name, a login or an e-mail.
//
// Linux: one datagram per record to the local syslog socket (/dev/log, which
// the journal reads), identity "korvaden", facility user, in the format of
// the C library's syslog() (RFC 3164). The socket's path can be set for the
// tests ($KORVADEN_SYSLOG_SOCKET). Windows: the Application event log, source
// "korvaden" (which the installer registers, with its message resource),
// the event id by the exit code.
class SystemLog {
public:
    // The system's own log.
    SystemLog();
    // Linux: the syslog socket at `socketPath` instead.
    explicit SystemLog(std::string socketPath);

    // What became of one record.
    struct Result {
        bool written = false;
        // The machine has no system log where one was looked for (no
        // socket at the path): nothing to tell beyond the run log.
        bool absent = false;
        std::string failure;   // why it was not written, when not absent
    };

    // One record of a run's end with `exitCode`, its severity by the code.
    // `text` is one line (control characters are made visible). Never
    // throws.
    Result write(int exitCode, const std::string &text) const;

    // Where it writes, for messages: the socket's path, or "the Application
    // event log".
    std::string place() const;

private:
    std::string m_socket;
};

}  // namespace korvaden
