#pragma once

#include "db/settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvaden {

// A mail the tests' SMTP server took (tests/support/smtpserver.py).
struct ReceivedMail {
    std::string port;               // "starttls", "tls" or "plain"
    std::string from;
    std::vector<std::string> to;
    std::string login;              // empty: none
    std::string message;            // as it came, CRLF line ends
    // The value of the header `name` (its folded lines joined), "" without it.
    std::string header(const std::string &name) const;
    // The body, quoted-printable undone, "\n" line ends.
    std::string body() const;
};

// The SMTP server of the test run (the `testsmtp` CTest fixture,
// scripts/testsmtp), as tests see it: its ports, its login, the authority
// of its certificate, and the mails it took.
class TestSmtp {
public:
    // The server named by $KORVADEN_TESTSMTP. Throws std::runtime_error when
    // the fixture did not run.
    static TestSmtp &instance();

    std::uint16_t starttlsPort = 0, tlsPort = 0, plainPort = 0, wirePort = 0, silentPort = 0;
    std::string dir;
    std::string ca;        // the authority of its certificate, as this program opens it
    std::string otherCa;   // an unrelated one
    std::string user;
    std::string password;

    // The [notify] settings of a server at `port` (host "localhost", which
    // its certificate names), with its login unless Tls is off, verified
    // against its authority, mailing to `to`.
    NotifySettings server(NotifySettings::Tls tls, std::uint16_t port, const std::string &to) const;
    // The same as a settings file's [notify] section.
    static std::string section(const NotifySettings &server);

    // The mails it took for `address`, in the order it took them.
    std::vector<ReceivedMail> mailsTo(const std::string &address) const;
    // What each connection to the wire port sent, in the order they came.
    std::vector<std::string> wire() const;

private:
    TestSmtp() = default;
};

// A recipient no other test uses: "<what>.<random>@school.example".
std::string uniqueAddress(const std::string &what);

}  // namespace korvaden
