// The notification mail: its text as RFC 5322, 2045 and 2047 want it, and
// sending it with libcurl to a real SMTP server (aiosmtpd, the testsmtp
// fixture) with STARTTLS, with TLS from the first byte and without, a
// login, a wrong authority, a refused login and a server that says nothing.
#include "sync/notify/mail.h"

#include "testserver.h"
#include "testsmtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

// Collects six bits per digit and puts out a byte as soon as eight are there. For "TWE=", T and W
// (19, 22) give 1238 in 12 bits, and 1238 >> 4 is 77, 'M'; E (4) makes the 4 bits left into 10,
// whose upper eight are 97, 'a'. The 2 bits still left at the end are padding and are dropped.
std::string decodeBase64(std::string_view in)
{
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : in) {
        const std::size_t d = digits.find(c);
        if (d == std::string::npos)
            continue;   // '=' and anything else
        // Bits already put out are not cleared: they move up and fall off the top of the unsigned
        // value, and the 0xFF mask below hides those still there. Fewer than 8 bits are pending at
        // this point, so nothing still needed is lost.
        value = (value << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// A header value as a reader shows it: encoded words decoded, and the
// white space between two of them dropped (RFC 2047 section 6.2).
std::string decodeHeader(std::string value)
{
    std::string out;
    std::size_t i = 0;
    // False only for the text in front of the first word. It needs no reset, because every later
    // turn of the loop starts right behind a decoded word.
    bool lastWasWord = false;
    while (i < value.size()) {
        const std::size_t start = value.find("=?UTF-8?B?", i);
        if (start == std::string::npos) {
            out += value.substr(i);
            break;
        }
        const std::string between = value.substr(i, start - i);
        // Text between two words is dropped only if it is all white space; "a" between them is
        // kept together with its blanks. White space before the first word and after the last one
        // is kept too.
        if (!(lastWasWord && between.find_first_not_of(" \t\r\n") == std::string::npos))
            out += between;
        // The opening "=?UTF-8?B?" is 10 characters long. The search starts behind it, and as
        // base64 has no '?', the first "?=" found is the word's end.
        const std::size_t end = value.find("?=", start + 10);
        out += decodeBase64(value.substr(start + 10, end - start - 10));
        i = end + 2;
        lastWasWord = true;
    }
    return out;
}

// Splits at CRLF only, so a bare LF stays inside its line, where the callers' check for printable
// characters reports it. A CRLF at the very end adds no empty line, but an empty line in the
// middle is kept: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// 148 characters, 157 with "Subject: " in front: more than two lines of 76 can hold.
const std::string kLongAscii =
    "korvaden: stopped at student 50 on wp_8vnal: 12 added, 6 already on the site, 0 left out, "
    "and some more words so that it has to be folded twice over";

// Subjects that must arrive as they were, whatever they hold, on lines of
// 76 characters at most, each line of the header starting with the name
// or with white space.
TEST(MailText, HeadersArriveAsWrittenWithinTheLineLength)
{
    // The subject that itself looks like an encoded word has to be encoded again: sent as it is,
    // decodeHeader would decode its middle and the comparison would fail. Tab and control
    // characters must be encoded as well, since no raw byte below the blank is accepted in a line.
    const std::string cases[] = {
        "korvaden: 12 added",
        kLongAscii,
        "korvaden: parado en el alumno 50 (Pérez López, Ana María): 12 añadidos",
        "korvaden: " + std::string(120, 'x'),          // one long word: left whole
        "Ölçü ünlü şarkı " + std::string(40, 'e') + " 日本語のテキスト 🙂 end",
        "looks =?UTF-8?B?encoded?= but is not",
        "tab\tand control \x01 characters",
        "",
    };
    for (const std::string &subject : cases) {
        SCOPED_TRACE(subject);
        const std::string header = encodedHeader("Subject", subject);
        const std::vector<std::string> lines = linesOf(header);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().rfind("Subject:", 0), 0u);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (subject.find(std::string(120, 'x')) == std::string::npos) {
                EXPECT_LE(lines[i].size(), 76u) << lines[i];
            }
            if (i > 0) {
                EXPECT_TRUE(lines[i].front() == ' ') << lines[i];
            }
            for (const char c : lines[i])
                EXPECT_TRUE(c >= ' ' && c <= '~') << "a byte outside printable ASCII in " << lines[i];
        }
        // Unfolded (CRLF removed) and decoded: the subject again.
        std::string unfolded;
        for (const std::string &line : lines)
            unfolded += line;
        // Skips the name and the one blank after the colon; for the empty subject the header must
        // end at the colon, so there is no blank to skip. Only the CRLFs were removed, so the
        // blank that starts a folded line is still there: in plain text it is the blank between
        // two words, and between encoded words decodeHeader drops it.
        EXPECT_EQ(decodeHeader(unfolded.substr(std::string("Subject:").size() + (subject.empty() ? 0 : 1))), subject);
    }
    // Plain ASCII stays readable as it is.
    EXPECT_EQ(encodedHeader("Subject", "korvaden: 3 roles held back by the limit"),
              "Subject: korvaden: 3 roles held back by the limit");
}

TEST(MailText, BodyIsQuotedPrintableAndComesBackWhole)
{
    // The long lines force soft line breaks. Each '=' has to be written as "=3D", so the 77 of
    // them become 231 characters, and a break inside one of these triples would spoil the decoded
    // text.
    const std::string cases[] = {
        "line one\nline two\n",
        "a=b, 100% sure\n",
        "trailing blank \nand tab\t\n",
        std::string(200, 'a') + "\n" + std::string(77, '=') + "\n",
        "Pérez López, Ana María; 日本語 🙂\n",
        ".\n..a line with dots\n",
        "no line break at the end",
        "\n\nempty lines\n\n",
    };
    for (const std::string &body : cases) {
        SCOPED_TRACE(body);
        const std::string encoded = quotedPrintable(body);
        for (const std::string &line : linesOf(encoded)) {
            EXPECT_LE(line.size(), 76u) << line;
            if (!line.empty()) {
                // A tab at the end needs no check of its own, because the loop below accepts no
                // tab anywhere in the encoded text.
                EXPECT_NE(line.back(), ' ') << "a blank at a line's end is lost on the way";
            }
            for (const char c : line)
                EXPECT_TRUE(c >= ' ' && c <= '~') << line;
        }
        ReceivedMail mail;
        mail.message = "Subject: x\r\n\r\n" + encoded;
        // A body whose last line has no line break comes back with one. back() needs a body that
        // is not empty, which holds for every case above.
        const std::string expected = body.back() == '\n' ? body : body + "\n";
        EXPECT_EQ(mail.body(), expected);
    }
}

TEST(MailText, DateMessageIdAndHeaders)
{
    EXPECT_EQ(mailDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    // 1730772003 is 20032 whole days and 7203 seconds after the epoch, so 02:00:03 in UTC,
    // whatever the machine's time zone. The day of the month keeps its leading zero.
    EXPECT_EQ(mailDate(1730772003), "Tue, 05 Nov 2024 02:00:03 +0000");
    const std::string id = newMessageId("korvaden@school.example", 1730772003);
    EXPECT_EQ(id.front(), '<');
    EXPECT_NE(id.find("@school.example>"), std::string::npos) << id;
    // The address and the second are the same in both calls, so the difference has to come from
    // something other than the arguments.
    EXPECT_NE(id, newMessageId("korvaden@school.example", 1730772003)) << "two mails, two ids";

    Mail mail{"korvaden@school.example", {"office@school.example", "it@school.example"}, "korvaden: 12 added",
              "12 added\n"};
    // The time and the id are passed in, not made inside, so the headers can be compared with
    // fixed values.
    const std::string text = mailText(mail, 1730772003, "<1.2@school.example>");
    ReceivedMail received;
    received.message = text;
    EXPECT_EQ(received.header("Date"), "Tue, 05 Nov 2024 02:00:03 +0000");
    EXPECT_EQ(received.header("From"), "korvaden@school.example");
    EXPECT_EQ(received.header("To"), "office@school.example, it@school.example");
    EXPECT_EQ(received.header("Subject"), "korvaden: 12 added");
    EXPECT_EQ(received.header("Message-ID"), "<1.2@school.example>");
    EXPECT_EQ(received.header("Auto-Submitted"), "auto-generated");
    EXPECT_EQ(received.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(received.header("Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(received.body(), "12 added\n");
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "every line ends in CRLF";
}

// ---------------------------------------------------------------------------
// Sending, to the tests' SMTP server.

class Sending : public ::testing::Test {
protected:
    // The tests share this server and the mails it has received. Each mail therefore goes to an
    // address from uniqueAddress, and mailsTo finds that test's mail alone.
    TestSmtp &smtp = TestSmtp::instance();

    Mail mailTo(const std::string &to)
    {
        // The body ends in a line break, so it comes back exactly as it was and can be compared
        // without adding one.
        return Mail{"korvaden@school.example", {to}, "korvaden: stopped at student 50 on wp_8vnal: 12 added",
                    "12 added, 6 already on the site, 0 left out\nPérez López: ñ\n"};
    }
};

TEST_F(Sending, EachWayOfEncryptionDeliversTheMail)
{
    using T = NotifySettings::Tls;
    struct Case {
        // Not just a label for the trace: the server records the port a mail came in on under this
        // same name, and the test compares the two.
        const char *name;
        T tls;
        std::uint16_t port;
        const char *login;   // as the server saw it
    };
    const Case cases[] = {
        {"starttls", T::StartTls, smtp.starttlsPort, "korvaden@school.example"},
        {"tls", T::Implicit, smtp.tlsPort, "korvaden@school.example"},
        {"plain", T::Off, smtp.plainPort, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string to = uniqueAddress(c.name);
        const Mail mail = mailTo(to);
        const MailResult result = sendMail(smtp.server(c.tls, c.port, to), mail);
        EXPECT_TRUE(result.sent) << result.error;
        EXPECT_EQ(result.error, "");
        ASSERT_FALSE(result.answers.empty());
        // The answers start with the server's greeting, the 220 line sent before the client has
        // said anything.
        EXPECT_EQ(result.answers.front().rfind("220 ", 0), 0u) << result.answers.front();
        const std::vector<ReceivedMail> got = smtp.mailsTo(to);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].port, c.name);
        EXPECT_EQ(got[0].login, c.login);
        EXPECT_EQ(got[0].from, "korvaden@school.example");
        EXPECT_EQ(decodeHeader(got[0].header("Subject")), mail.subject);
        EXPECT_EQ(got[0].body(), mail.body);
        EXPECT_NE(got[0].header("Date"), "");
        EXPECT_NE(got[0].header("Message-ID"), "");
        EXPECT_EQ(got[0].message.find(smtp.password), std::string::npos);
        for (const std::string &answer : result.answers)
            EXPECT_EQ(answer.find(smtp.password), std::string::npos) << answer;
    }
}

// What the client sent before the encryption began, read on the wire: the
// greeting and STARTTLS, then the TLS handshake; the login only inside it.
TEST_F(Sending, NoLoginBeforeStartTls)
{
    const std::string to = uniqueAddress("wire");
    // The wire record may hold earlier connections, so the count taken here shows that exactly one
    // was added and that the last entry is this one.
    const std::size_t before = smtp.wire().size();
    const MailResult result = sendMail(smtp.server(NotifySettings::Tls::StartTls, smtp.wirePort, to), mailTo(to));
    ASSERT_TRUE(result.sent) << result.error;
    const std::vector<std::string> wire = smtp.wire();
    ASSERT_EQ(wire.size(), before + 1);
    const std::string &sent = wire.back();
    const std::size_t starttls = sent.find("STARTTLS\r\n");
    ASSERT_NE(starttls, std::string::npos) << sent.substr(0, 200);
    // "STARTTLS\r\n" is 10 bytes long, so this is all that was sent in the clear, the command
    // included.
    const std::string plain = sent.substr(0, starttls + 10);
    EXPECT_EQ(plain.rfind("EHLO ", 0), 0u) << plain;
    EXPECT_EQ(plain.find("AUTH"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("MAIL FROM"), std::string::npos) << plain;
    // The next byte opens a TLS handshake record (22, then version 3.x).
    ASSERT_GT(sent.size(), starttls + 12);
    EXPECT_EQ(static_cast<unsigned char>(sent[starttls + 10]), 0x16);
    EXPECT_EQ(static_cast<unsigned char>(sent[starttls + 11]), 0x03);
    // The login did happen, inside.
    ASSERT_EQ(smtp.mailsTo(to).size(), 1u);
    EXPECT_EQ(smtp.mailsTo(to)[0].login, "korvaden@school.example");
    // Searched in everything sent on the connection, not just in the part before STARTTLS.
    EXPECT_EQ(sent.find(smtp.user), std::string::npos) << "the user name went in the clear";
}

// Each case spoils one thing in settings that otherwise work. sendMail must return the failure as
// a result, not throw it, with a piece of text that tells the causes apart.
TEST_F(Sending, RefusalsAreResultsThatNameTheCauseAndNoPassword)
{
    using T = NotifySettings::Tls;
    struct Case {
        const char *name;
        NotifySettings server;
        const char *said;   // in the error
    };
    std::vector<Case> cases;
    {
        NotifySettings s = smtp.server(T::StartTls, smtp.starttlsPort, uniqueAddress("wrongpassword"));
        s.password = "Wr0ng-Secret";
        cases.push_back({"wrong password", s, "535"});
    }
    {
        NotifySettings s = smtp.server(T::StartTls, smtp.starttlsPort, uniqueAddress("otherca"));
        // The server's certificate does not lead up to this authority, so the handshake has to
        // fail. The wording comes from the TLS library, hence the two expectations.
        s.tlsCaFile = smtp.otherCa;
#if defined(_WIN32)
        cases.push_back({"another authority", s, "CERT_TRUST_IS_PARTIAL_CHAIN"});   // schannel's words
#else
        cases.push_back({"another authority", s, "certificate"});
#endif
    }
    {
        // A server that offers no STARTTLS gets no mail (and no login).
        NotifySettings s = smtp.server(T::StartTls, smtp.plainPort, uniqueAddress("nostarttls"));
        cases.push_back({"no STARTTLS offered", s, "STARTTLS"});
    }
    {
        // A login the server requires, not given.
        NotifySettings s = smtp.server(T::StartTls, smtp.starttlsPort, uniqueAddress("nologin"));
        s.user.clear();
        s.password.clear();
        cases.push_back({"no login", s, "530 5.7.0 Authentication required"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The recipient comes from the case's own settings, so the check for delivered mail below
        // looks for the very address used here.
        const std::string to = c.server.mailTo.front();
        const MailResult result = sendMail(c.server, mailTo(to));
        EXPECT_FALSE(result.sent);
        EXPECT_NE(result.error.find(c.said), std::string::npos) << result.error;
        // An empty password would be found at position 0 of any text and fail the check, so the
        // case without a login searches for a byte that no error message holds.
        EXPECT_EQ(result.error.find(c.server.password.empty() ? "\x01" : c.server.password), std::string::npos);
        EXPECT_EQ(result.error.find(smtp.password), std::string::npos);
        EXPECT_TRUE(smtp.mailsTo(to).empty());
    }
}

TEST_F(Sending, ASilentServerEndsWithinTheLimit)
{
    const std::string to = uniqueAddress("silent");
    const auto started = std::chrono::steady_clock::now();
    const MailResult result =
        sendMail(smtp.server(NotifySettings::Tls::StartTls, smtp.silentPort, to), mailTo(to), std::chrono::seconds(2));
    const double seconds = secondsSince(started);
    EXPECT_FALSE(result.sent);
    // The lower bound shows that the call waited for its limit of 2 seconds and did not fail at
    // once for another reason; the upper one leaves room for a slow machine.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 5.0);
    // Without its first letter the text matches both "Timed out" and "timed out".
    EXPECT_NE(result.error.find("imed out"), std::string::npos) << result.error;
}

}  // namespace
