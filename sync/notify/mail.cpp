/*
 * Builds a plain-text mail in the form SMTP wants and sends it with libcurl. sendMail makes the
 * Message-ID and calls mailText, which joins the headers and the quoted-printable body into one
 * string. libcurl draws that string through readUpload and reports the session to keepAnswers,
 * which collects the server's lines for the result. The global set-up of libcurl must come before
 * the first handle, and the message, the Upload and the recipient list must live until
 * curl_easy_perform returns.
 */
#include "sync/notify/mail.h"

#include "db/text.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

namespace korvaden {

namespace {

constexpr const char *kCrlf = "\r\n";

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. A short
// last group is filled up with zero bits and marked with "=": the single byte "A" (0x41) gives
// "QQ==".
std::string base64(std::string_view bytes)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        // The cast keeps a byte above 0x7F from being sign-extended, which would overwrite the
        // bytes already shifted up.
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += n > 1 ? kDigits[(v >> 6) & 63] : '=';
        out += n > 2 ? kDigits[v & 63] : '=';
    }
    return out;
}

// Printable ASCII and blanks, and no "=?" that a reader would take for the
// start of an encoded word.
bool isPlainHeaderText(std::string_view s)
{
    // Bytes of 0x80 and above fail on either kind of char: as negative values they are below the
    // blank, as positive ones above "~". Line breaks fail too, so in encodedHeader they end up
    // inside base64 and cannot start a new header line.
    for (const char c : s)
        if (c < ' ' || c > '~')
            return false;
    return s.find("=?") == std::string_view::npos;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray
// byte, which travels alone).
std::size_t sequenceLength(unsigned char lead)
{
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

const char *hexDigits = "0123456789ABCDEF";

}  // namespace

// The day and month names come from these tables, so the process's locale cannot translate them.
// tm_year counts from 1900, so 124 is printed as 2024.
std::string mailDate(std::time_t now)
{
    static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char out[48];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return out;
}

// Plain text is folded at its blanks; other text is cut into encoded words. The result has no line
// end of its own, which the caller adds. An empty value gives just the name and the colon.
std::string encodedHeader(std::string_view name, std::string_view value)
{
    std::string out(name);
    out += ":";
    if (isPlainHeaderText(value)) {
        // Folded at blanks to keep lines under 78 characters where it can.
        std::size_t lineLength = out.size();
        std::size_t start = 0;
        while (start < value.size()) {
            // From the second word on, start stands on the blank before the word, so the search
            // begins one further. A word thus carries its leading blank, and unfolding the lines
            // gives back the same text.
            std::size_t end = value.find(' ', start + 1);
            if (end == std::string_view::npos)
                end = value.size();
            const std::string_view word = value.substr(start, end - start);
            const std::string_view piece = start == 0 ? std::string_view() : word;
            if (start == 0) {
                out += " ";
                out += word;
                // The first word stays on the header's own line whatever its length. A later one
                // moves to a new line when it would take the line past 76 characters; a longer
                // word is not split.
                lineLength += 1 + word.size();
            } else if (lineLength + piece.size() > 76) {
                out += kCrlf;
                out += piece;   // starts with its blank: the fold's white space
                lineLength = piece.size();
            } else {
                out += piece;
                lineLength += piece.size();
            }
            start = end;
        }
        return out;
    }
    // Encoded words of UTF-8 in base64, each under 76 characters and each
    // holding whole characters (RFC 2047 section 5), one per line.
    constexpr std::size_t kBytesPerWord = 39;   // 52 base64 digits + 12 = 64, after "Subject: " 73
    std::size_t i = 0;
    bool first = true;
    while (i < value.size()) {
        std::size_t end = i;
        while (end < value.size()) {
            // Whole characters are added while the word stays within 39 bytes. With 38 bytes
            // taken, a two-byte character would make 40, so it opens the next word instead.
            const std::size_t next = end + sequenceLength(static_cast<unsigned char>(value[end]));
            if (next - i > kBytesPerWord && end > i)
                break;
            // A sequence cut off at the end of the value would reach past it, so the end is held
            // at the last byte.
            end = std::min(next, value.size());
        }
        // Readers drop the white space between neighbouring encoded words, so the fold adds no
        // blank to the subject.
        out += first ? " " : std::string(kCrlf) + " ";
        out += "=?UTF-8?B?" + base64(value.substr(i, end - i)) + "?=";
        first = false;
        i = end;
    }
    return out;
}

// Goes line by line, so that line breaks stay real ones and only the bytes within a line are
// escaped: "=" becomes "=3D", and "é" becomes "=C3=A9". An empty body gives an empty text.
std::string quotedPrintable(std::string_view body)
{
    std::string out;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view line = body.substr(start, end - start);
        // A body that already has CRLF would otherwise show an escaped "=0D" at the end of its
        // lines.
        if (text::endsWith(line, "\r"))
            line.remove_suffix(1);
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            const bool last = i + 1 == line.size();
            std::string piece;
            // A blank or tab that ends a line is escaped, as mail servers may strip white space
            // there.
            if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
                piece = static_cast<char>(c);
            } else {
                piece = {'=', hexDigits[c >> 4], hexDigits[c & 15]};
            }
            // A soft line break ("=" at the end) keeps every line within 76.
            if (column + piece.size() > 75) {
                out += "=";
                out += kCrlf;
                column = 0;
            }
            out += piece;
            column += piece.size();
        }
        start = end + 1;
        // A last line without "\n" still gets its CRLF, while the empty rest after a final "\n"
        // adds none: "a" and "a\n" both give one line.
        if (end < body.size() || !line.empty())
            out += kCrlf;
    }
    return out;
}

// Sixteen random hex digits and the time in hex make the left part. The domain is what follows the
// last "@" of the sender, or a fixed name under .invalid when there is no "@".
std::string newMessageId(const std::string &from, std::time_t now)
{
    std::random_device random;
    char id[64];
    std::snprintf(id, sizeof id, "%08x%08x.%llx", random(), random(), static_cast<unsigned long long>(now));
    const std::size_t at = from.rfind('@');
    return "<" + std::string(id) + "@" + (at == std::string::npos ? std::string("korvaden.invalid") : from.substr(at + 1))
           + ">";
}

std::string mailText(const Mail &mail, std::time_t now, const std::string &messageId)
{
    // The blank after each comma is where encodedHeader can fold a long list of recipients.
    std::string to;
    for (const std::string &address : mail.to)
        to += (to.empty() ? "" : ", ") + address;
    std::string out;
    out += "Date: " + mailDate(now) + kCrlf;
    out += "From: " + mail.from + kCrlf;
    out += encodedHeader("To", to) + kCrlf;
    out += encodedHeader("Subject", mail.subject) + kCrlf;
    out += "Message-ID: " + messageId + kCrlf;
    out += std::string("Auto-Submitted: auto-generated") + kCrlf;
    out += std::string("MIME-Version: 1.0") + kCrlf;
    out += std::string("Content-Type: text/plain; charset=utf-8") + kCrlf;
    out += std::string("Content-Transfer-Encoding: quoted-printable") + kCrlf;
    // The empty line ends the headers; any header must be added above it.
    out += kCrlf;
    out += quotedPrintable(mail.body);
    return out;
}

std::string mailServerName(const NotifySettings &server)
{
    // A colon in the host name means an IPv6 address, which needs brackets to keep it apart from
    // the port: "::1" with port 25 gives "[::1]:25". sendMail builds its URL from this too.
    const bool v6 = server.hostName.find(':') != std::string::npos;
    return (v6 ? "[" + server.hostName + "]" : server.hostName) + ":" + std::to_string(server.port);
}

// ---------------------------------------------------------------------------
// Sending

namespace {

struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// The message, handed to libcurl in pieces as it asks.
struct Upload {
    std::string_view rest;
};

// Copies as much as fits into the buffer and moves the view on, so that the next call goes on from
// there. With nothing left it returns 0, which libcurl takes as the end of the message.
std::size_t readUpload(char *buffer, std::size_t size, std::size_t count, void *data)
{
    Upload &upload = *static_cast<Upload *>(data);
    const std::size_t n = std::min(size * count, upload.rest.size());
    upload.rest.copy(buffer, n);
    upload.rest.remove_prefix(n);
    return n;
}

// libcurl's account of the session: only what the server said (HEADER_IN
// is a response line for SMTP) is kept, never what was sent to it, which
// holds the login.
int keepAnswers(CURL *, curl_infotype type, char *data, std::size_t size, void *user)
{
    if (type != CURLINFO_HEADER_IN)
        return 0;
    auto &answers = *static_cast<std::vector<std::string> *>(user);
    // The data has no closing zero, so its size must be given. One call may bring several lines.
    std::string_view text(data, size);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(0, end);
        if (text::endsWith(line, "\r"))
            line.remove_suffix(1);
        if (!line.empty())
            answers.emplace_back(text::fromUtf8Lossy(line));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return 0;
}

// call_once lets several threads send mails while the global set-up still runs a single time.
void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

MailResult sendMail(const NotifySettings &server, const Mail &mail, std::chrono::seconds limit)
{
    initialiseOnce();
    MailResult result;
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        result.error = "libcurl could not start";
        return result;
    }
    CURL *c = curl.get();
    // With smtps the TLS handshake comes first; with smtp the session starts in the clear and
    // STARTTLS may follow.
    const std::string url =
        std::string(server.tls == NotifySettings::Tls::Implicit ? "smtps://" : "smtp://") + mailServerName(server);
    const std::time_t now = std::time(nullptr);
    const std::string message = mailText(mail, now, newMessageId(mail.from, now));
    Upload upload{message};
    curl_slist *list = nullptr;
    for (const std::string &address : mail.to)
        list = curl_slist_append(list, ("<" + address + ">").c_str());
    const std::unique_ptr<curl_slist, ListDeleter> recipients(list);
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limit.count()));
    // STARTTLS is required, not tried: a server (or something between)
    // that does not offer it gets nothing, the login least of all.
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     static_cast<long>(server.tls == NotifySettings::Tls::Off ? CURLUSESSL_NONE : CURLUSESSL_ALL));
    // The first option checks the certificate's chain, the second that it was issued for this host
    // name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!server.tlsCaFile.empty()) {
        // That CA alone, not the system's roots besides it.
        curl_easy_setopt(c, CURLOPT_CAINFO, server.tlsCaFile.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
#if defined(_WIN32)
    // Schannel refuses a certificate whose revocation it cannot check, which
    // is where no revocation list or responder can be reached (a school's
    // network that lets only the mail through); revoked ones stay refused.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    if (!server.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
    }
    // libcurl copies string options, so this temporary may go at once. It does not copy the list
    // of recipients set next.
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + mail.from + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    // Without the upload flag libcurl would send a mail command instead of a message.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, keepAnswers);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &result.answers);
    // libcurl calls the debug function only when it is verbose; without this the answers would
    // stay empty.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

    const CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) {
        result.sent = true;
        return result;
    }
    // The buffer starts out empty, so a first byte of zero means that libcurl left no details, and
    // the general text for the code is used.
    result.error = *error ? std::string(error) : std::string(curl_easy_strerror(code));
    // The answer that refused, not the farewell to the QUIT libcurl sends
    // after it.
    for (auto answer = result.answers.rbegin(); answer != result.answers.rend(); ++answer) {
        // 221 is the reply to QUIT. Of "250 OK", "550 No such user" and "221 Bye", the search from
        // the end takes the 550 line.
        if (text::startsWith(*answer, "221"))
            continue;
        result.error += "; the server's last answer: " + *answer;
        break;
    }
    return result;
}

}  // namespace korvaden
