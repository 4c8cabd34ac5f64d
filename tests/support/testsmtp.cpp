/*
 * Lets tests look at what an SMTP test server received and build the notify settings that point at
 * it. The server's env file gives the ports, login and certificate files, read once by instance().
 * server() makes the settings as an object and section() turns such an object into settings file
 * text. After a send, mailsTo() reads the numbered files of the mail folder into ReceivedMail
 * objects, whose header() and body() decode the message, while wire() returns the numbered raw
 * files of another folder.
 */
#include "testsmtp.h"

#include "db/paths.h"
#include "testserver.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace korvaden {

namespace fs = std::filesystem;

namespace {

// The files N.ext of `folder` in the order of N.
std::vector<std::string> numberedFiles(const std::string &folder, const std::string &ext)
{
    // Sorting by number puts 10.txt after 9.txt, where sorting by name would put it before 2.txt.
    // A folder that cannot be opened gives an empty list, as the error goes into ec.
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(pathFromUtf8(folder), ec)) {
        const std::string name = pathToUtf8(entry.path().filename());
        // Skips names no longer than the extension, which also keeps the subtraction from wrapping
        // around. Together with the digits test below, 3.txt is taken but 3.txt.tmp and a3.txt are
        // not.
        if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        const std::string number = name.substr(0, name.size() - ext.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        found.emplace_back(std::stol(number), pathToUtf8(entry.path()));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &[n, path] : found)
        out.push_back(path);
    return out;
}

// Returns -1 for anything but a hex digit, which body() uses to tell an escape from a plain equals
// sign.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// Joins folded lines: "Subject: a" followed by a line " b" gives "a b". The name is compared with
// its case, a repeated header yields its last value, and a missing one yields an empty string.
std::string ReceivedMail::header(const std::string &name) const
{
    const std::size_t end = message.find("\r\n\r\n");
    // Without an empty line end is npos, and the whole message is taken as the head.
    const std::string head = message.substr(0, end);
    std::string value;
    bool in = false;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A line starting with a blank continues the header above it, so it counts just when that
        // header is the wanted one.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (in)
                value += line;
            continue;
        }
        in = line.size() > name.size() && line.compare(0, name.size() + 1, name + ":") == 0;
        if (in)
            value = line.substr(name.size() + 1);
    }
    const std::size_t first = value.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first);
}

// Decodes quoted-printable without looking at the message's encoding header, so it suits bodies
// sent that way. Plain carriage returns are dropped, which leaves line breaks as a single \n.
std::string ReceivedMail::body() const
{
    const std::size_t start = message.find("\r\n\r\n");
    if (start == std::string::npos)
        return {};
    const std::string encoded = message.substr(start + 4);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '\r')
            continue;
        if (c == '=' && i + 1 < encoded.size() && (encoded[i + 1] == '\r' || encoded[i + 1] == '\n')) {
            // Stops on the line feed, and the loop's own step then passes it: two characters
            // further for =\r\n, one for =\n.
            i += encoded[i + 1] == '\r' ? 2 : 1;   // a soft line break
            continue;
        }
        if (c == '=' && i + 2 < encoded.size() && hexValue(encoded[i + 1]) >= 0 && hexValue(encoded[i + 2]) >= 0) {
            // For =C3 this is 12 * 16 + 3 = 195, one byte of a UTF-8 character. An equals sign
            // without two hex digits behind it is kept as text.
            out += static_cast<char>(hexValue(encoded[i + 1]) * 16 + hexValue(encoded[i + 2]));
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

TestSmtp &TestSmtp::instance()
{
    // Never deleted, so the reference stays valid until the program ends. When the lambda throws,
    // the next call runs it again.
    static TestSmtp *server = [] {
        const std::string env = environment("KORVADEN_TESTSMTP");
        const std::optional<std::string> text = readFile(hostPath(env));
        if (env.empty() || !text)
            throw std::runtime_error("no SMTP server: the testsmtp fixture did not run (KORVADEN_TESTSMTP=" + env + ")");
        std::map<std::string, std::string> values;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);)
            if (const std::size_t eq = line.find('='); eq != std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        auto *s = new TestSmtp;
        // at() throws for a key the env file lacks, so an incomplete file fails the test here
        // instead of leaving a port at 0.
        const auto port = [&](const char *key) { return static_cast<std::uint16_t>(std::stoi(values.at(key))); };
        s->starttlsPort = port("SMTP_STARTTLS_PORT");
        s->tlsPort = port("SMTP_TLS_PORT");
        s->plainPort = port("SMTP_PLAIN_PORT");
        s->wirePort = port("SMTP_WIRE_PORT");
        s->silentPort = port("SMTP_SILENT_PORT");
        // The env file holds paths of the Linux side, so they are converted before this program
        // opens them.
        s->dir = hostPath(values.at("SMTP_DIR"));
        s->ca = hostPath(values.at("SMTP_CA"));
        s->otherCa = hostPath(values.at("SMTP_OTHER_CA"));
        s->user = values.at("SMTP_USER");
        s->password = values.at("SMTP_PASSWORD");
        return s;
    }();
    return *server;
}

NotifySettings TestSmtp::server(NotifySettings::Tls tls, std::uint16_t port, const std::string &to) const
{
    NotifySettings s;
    s.configured = true;
    s.hostName = "localhost";
    s.tls = tls;
    s.port = port;
    // Without TLS the user stays empty too, and section() then writes neither User nor Password.
    if (tls != NotifySettings::Tls::Off) {
        s.user = user;
        s.password = password;
        s.tlsCaFile = ca;
    }
    s.mailTo = {to};
    s.mailFrom = "korvaden@school.example";
    return s;
}

// Optional keys are left out when unset, so the text has no empty User, Password or TlsCaFile
// line. Of the values, the password alone goes through iniQuote(). Two recipients are joined as
// "a, b".
std::string TestSmtp::section(const NotifySettings &server)
{
    std::string to;
    for (const std::string &address : server.mailTo)
        to += (to.empty() ? "" : ", ") + address;
    std::string out = "[notify]\nHostName = " + server.hostName + "\nPort = " + std::to_string(server.port) + "\nTls = "
                      + (server.tls == NotifySettings::Tls::StartTls  ? "starttls"
                         : server.tls == NotifySettings::Tls::Implicit ? "tls"
                                                                       : "off")
                      + "\nMailTo = " + to + "\nMailFrom = " + server.mailFrom + "\n";
    if (!server.user.empty())
        out += "User = " + server.user + "\nPassword = " + iniQuote(server.password) + "\n";
    if (!server.tlsCaFile.empty())
        out += "TlsCaFile = " + server.tlsCaFile + "\n";
    if (server.when == NotifySettings::When::Always)
        out += "When = always\n";
    return out;
}

// Each file has a head of "key value" lines, an empty line and then the message. Files that cannot
// be read or have no empty line are skipped.
std::vector<ReceivedMail> TestSmtp::mailsTo(const std::string &address) const
{
    std::vector<ReceivedMail> out;
    for (const std::string &file : numberedFiles(dir + "/mail", ".txt")) {
        const std::optional<std::string> text = readFile(file);
        if (!text)
            continue;
        // The first \n\n ends the head. The message's own empty line is \r\n\r\n, which does not
        // contain that pair.
        const std::size_t split = text->find("\n\n");
        if (split == std::string::npos)
            continue;
        ReceivedMail mail;
        std::istringstream head(text->substr(0, split));
        for (std::string line; std::getline(head, line);) {
            const std::size_t blank = line.find(' ');
            const std::string key = line.substr(0, blank);
            const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
            if (key == "port")
                mail.port = value;
            else if (key == "from")
                mail.from = value;
            else if (key == "login")
                mail.login = value;
            else if (key == "to") {
                // One line can name several recipients, and further "to" lines add to the list.
                // The address must match one of them exactly.
                std::istringstream words(value);
                for (std::string word; words >> word;)
                    mail.to.push_back(word);
            }
        }
        mail.message = text->substr(split + 2);
        if (std::find(mail.to.begin(), mail.to.end(), address) != mail.to.end())
            out.push_back(std::move(mail));
    }
    return out;
}

std::vector<std::string> TestSmtp::wire() const
{
    std::vector<std::string> out;
    // An unreadable file still adds an empty string, so the positions keep matching the order of
    // the files.
    for (const std::string &file : numberedFiles(dir + "/wire", ".bin"))
        out.push_back(readFile(file).value_or(std::string()));
    return out;
}

std::string uniqueAddress(const std::string &what)
{
    // The random number keeps tests apart that share one mail folder: mailsTo() with this address
    // does not pick up mail from other tests or earlier runs.
    std::random_device random;
    return what + "." + std::to_string(random()) + "@school.example";
}

}  // namespace korvaden
