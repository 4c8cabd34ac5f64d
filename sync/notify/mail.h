#pragma once

#include "db/settings.h"

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// One plain-text mail: its envelope and header addresses, subject and body
// (UTF-8, lines separated by "\n"). The addresses are plain ones, checked
// when the settings were read.
struct Mail {
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string body;
};

// The message as it goes to the server, lines ending in CRLF: Date (UTC),
// From, To, the subject (RFC 2047 encoded words where it is not plain
// ASCII, folded), Message-ID, Auto-Submitted (an automatic mail, which
// vacation responders leave unanswered), MIME headers, then the body in
// quoted-printable, so that any line and any character arrive as they were.
std::string mailText(const Mail &mail, std::time_t now, const std::string &messageId);

// Its parts, for the tests.
std::string mailDate(std::time_t now);                  // "Tue, 05 Nov 2024 02:00:03 +0000"
std::string encodedHeader(std::string_view name, std::string_view value);   // "Subject: ..." folded
std::string quotedPrintable(std::string_view body);     // "\n" line breaks become CRLF
// "<random.time@domain>", the domain the sender's.
std::string newMessageId(const std::string &from, std::time_t now);

// The longest a mail may take to send, from the first connection attempt
// to the server's last answer: a server or link that goes silent costs the
// run this much and no more.
inline constexpr std::chrono::seconds kMailTimeLimit{30};

// What became of a mail.
struct MailResult {
    bool sent = false;
    // The server's answers, a line each, in order ("220 mail.example
    // ESMTP", "250-STARTTLS", ...): what it said, never what was sent to it.
    std::vector<std::string> answers;
    // When not sent: why, as libcurl tells it, with the server's last
    // answer if it gave one. Never a password.
    std::string error;
};

// Sends `mail` through the server of `server` (its Tls, the login only over
// TLS, the server's certificate verified against the system's trusted roots
// or TlsCaFile), within `limit`. Never throws: a mail that cannot be sent
// is a result.
MailResult sendMail(const NotifySettings &server, const Mail &mail,
                    std::chrono::seconds limit = kMailTimeLimit);

// "host:port" of the mail server, as messages name it.
std::string mailServerName(const NotifySettings &server);

}  // namespace korvaden
