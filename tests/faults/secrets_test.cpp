// No password in anything the program shows or writes: every failure the
// operator can meet at start-up (settings files that are wrong, refused
// logins, unreachable servers, a missing library, failed encryption) and in
// a press (a lost connection, a refusing site) is provoked here, in this
// process, and what its box shows and what the process writes to its
// standard output and error are searched for the test passwords.
#include "app/qt/fprincipal.h"
#include "app/qt/startup.h"
#include "boxwatcher.h"
#include "db/paths.h"
#include "db/settings.h"
#include "faultrig.h"
#include "ports.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace korvaden;

// The application object is made first because the tests open windows and message boxes, which
// need it. Both initialisers take argc and argv by reference and remove the options they know, so
// Qt's options and GoogleTest's can share one command line.
int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// The semicolon, the quote and the backslash mean something to settings files, SQL or escaping, so
// a message that rewrites the password shows it changed. Its 17 characters still leave long
// unchanged runs to find.
const std::string wrongPassword = "Wr0ng;Pa55'word\\x";

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty: an empty one is found at each position and the loop would
    // not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The passwords to search for: the wrong one the cases log in with, and the three of each test
// server. Servers may share a password, so each text is taken once.
std::vector<std::string> secrets()
{
    std::vector<std::string> out{wrongPassword};
    for (TestServer *s : {&schoolServer(), &siteServer(), &tlsServer(), &tlsOtherServer()})
        for (const std::string *p : {&s->plovaPassword, &s->wpPassword, &s->rootPassword})
            if (std::ranges::find(out, *p) == out.end())
                out.push_back(*p);
    return out;
}

// The whole of a password, or any 8 characters of it in a row (so that a
// password shown quoted, escaped or cut still counts).
testing::AssertionResult holdsNoSecret(const std::string &text)
{
    for (const std::string &secret : secrets()) {
        // Byte offsets of the password's characters, and of its end.
        std::vector<std::size_t> starts;
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so only the other bytes
        // start one. For "aéb" (4 bytes) the starts are 0, 1 and 3.
        for (std::size_t i = 0; i < secret.size(); ++i)
            if ((static_cast<unsigned char>(secret[i]) & 0xC0) != 0x80)
                starts.push_back(i);
        const std::size_t characters = starts.size();
        // The end offset lets the last piece be cut like the others, as starts[at + piece] then
        // exists for it too.
        starts.push_back(secret.size());
        // A password shorter than 8 characters is searched for whole. It must not be empty: the
        // empty piece is found in whatever text is given, and the check would fail.
        const std::size_t piece = std::min<std::size_t>(8, characters);
        // The window moves one character at a time: 17 characters give ten pieces, at 0 to 9. One
        // piece found is enough to fail.
        for (std::size_t at = 0; at + piece <= characters; ++at)
            if (contains(text, std::string_view(secret).substr(starts[at], starts[at + piece] - starts[at])))
                return testing::AssertionFailure() << "\"" << text << "\" holds a piece of the password \""
                                                   << secret << "\"";
    }
    return testing::AssertionSuccess();
}

// What the process writes to its standard output and error while it lives.
class OutputCapture {
public:
    // Redirects descriptors 1 and 2 themselves, not the C++ streams, so that what libraries in the
    // process write directly is caught as well.
    OutputCapture() : m_file(m_dir.filePath("output"))
    {
        const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot capture the output");
        // Text buffered before the capture must go out to the real output now, or it would land in
        // the file later.
        std::fflush(stdout);
        std::fflush(stderr);
        // The copies keep the real output and error open while 1 and 2 point to the file;
        // restore() puts them back from here.
        m_out = ::dup(1);
        m_err = ::dup(2);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~OutputCapture() { restore(); }
    // Ends the capture before it reads, so that buffered text has reached the file. What is
    // written afterwards goes to the real output again.
    std::string text()
    {
        restore();
        return readFile(m_file).value_or(std::string());
    }

private:
    void restore()
    {
        // Already restored: the destructor comes here again after text(), and must not close
        // descriptors that are no longer its own.
        if (m_out < 0)
            return;
        // Flushed while 1 and 2 still point to the file; after the dup2 calls the rest of the
        // captured text would go to the real output.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_out, 1);
        ::dup2(m_err, 2);
        ::close(m_out);
        ::close(m_err);
        m_out = m_err = -1;
    }
    // Declared before m_file, whose initialiser asks it for the path: members are built in the
    // order of declaration.
    TempDir m_dir;
    std::string m_file;
    int m_out = -1, m_err = -1;
};


// A password line as the settings file holds it.
std::string passwordLine(const std::string &password)
{
    // Must give exactly the line writeSettingsFile writes, since the edits find it by its text;
    // the test asserts that it is there.
    return "Password = " + iniQuote(password);
}

// One way for the start to fail. Server and overrides are functions, so listing the cases calls
// none of them; an empty function means no overrides or no edit.
struct StartCase {
    const char *name;
    std::function<TestServer &()> server;
    std::function<TestServer::Overrides()> dbplova, dbkorvaden;   // made when the case runs
    // Changes the file's text (its [dbplova] password line is `line`).
    std::function<std::string(const std::string &text, const std::string &line)> edit;
    bool readableByOthers;
    std::string shows;   // a piece of the message the box must show
};

// Names the case in GoogleTest's messages, which would otherwise dump the bytes of the struct.
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class SecretsAtStartUp : public testing::TestWithParam<StartCase> {};

// Writes the case's settings file, spoils it if asked, runs the program's start-up on it in this
// process, and then searches the one box and the captured output.
TEST_P(SecretsAtStartUp, BoxAndOutputHoldNoPassword)
{
    const StartCase &c = GetParam();
    TestServer &server = c.server();
    TempDir dir;
    // Calling an empty std::function throws, so a case without overrides gets an empty map here.
    const auto made = [](const std::function<TestServer::Overrides()> &f) { return f ? f() : TestServer::Overrides{}; };
    const std::string file = server.writeSettingsFile(dir.path(), made(c.dbplova), made(c.dbkorvaden));
    if (c.edit) {
        const std::optional<std::string> text = readFile(file);
        ASSERT_TRUE(text);
        const std::string line = passwordLine(server.plovaPassword);
        ASSERT_TRUE(contains(*text, line)) << *text;
        const std::string edited = c.edit(*text, line);
        // An edit that changed nothing would leave a good file, and the case would not test what
        // its name says.
        ASSERT_NE(edited, *text);
        ASSERT_TRUE(writeFile(file, edited));
    }
    if (c.readableByOthers) {
        std::error_code error;
        std::filesystem::permissions(pathFromUtf8(file),
                                     std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add, error);
        ASSERT_FALSE(error) << error.message();
    }

    // Must exist before runKorvaden, which returns only after its box has come and gone.
    BoxWatcher watcher;
    // Should the program start after all, close its window.
    QTimer closer;
    // The timer fires from the event loop inside runKorvaden. Without it a start that succeeds
    // would wait for the operator, and the test would hang instead of failing on the exit code.
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (Form1 && Form1->isVisible())
            Form1->close();
    });
    closer.start();
    int code = 0;
    std::string output;
    {
        // The inner scope gives the real output back before the checks below, so that their
        // failure messages are seen and not captured.
        OutputCapture capture;
        code = runKorvaden({"korvaden", "--settings", file});
        output = capture.text();
    }
    EXPECT_EQ(code, 1);
    // Fatal, because first() below needs a box to be there.
    ASSERT_EQ(watcher.seen().size(), 1);
    const BoxWatcher::Seen &box = watcher.seen().first();
    const std::string title = box.title.toStdString();
    const std::string text = box.text.toStdString();
    EXPECT_TRUE(contains(text, c.shows)) << text;
    EXPECT_TRUE(holdsNoSecret(title + '\n' + text));
    EXPECT_TRUE(holdsNoSecret(output));
}

using O = TestServer::Overrides;
const std::string password = "Password";

// `text` with its first `from` replaced by `to` (the test has checked that
// there is one).
std::string firstReplaced(std::string text, const std::string &from, const std::string &to)
{
    // If `from` is missing, find gives npos and replace throws std::out_of_range.
    return text.replace(text.find(from), from.size(), to);
}

// Takes the closing quote off a password line: Password = "abc" becomes Password = "abc without
// its end.
std::string chopped(const std::string &text) { return text.substr(0, text.size() - 1); }

// The last argument makes the case's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, SecretsAtStartUp,
    testing::Values(
        // Settings files that are wrong on the password's own line or around it.
        StartCase{"Unterminated", siteServer, {}, {},
                  [](const std::string &file, const std::string &pw) { return firstReplaced(file, pw, chopped(pw)); },
                  false, "no closing double quote"},
        StartCase{"TextAfterTheQuote", siteServer, {}, {},
                  [](const std::string &file, const std::string &pw) { return firstReplaced(file, pw, pw + " tail"); },
                  false, "after the closing double quote"},
        StartCase{"BadEscape", siteServer, {}, {},
                  [](const std::string &file, const std::string &pw) {
                      // The closing quote is taken off and put back behind the unknown escape, so
                      // only the escape is wrong: "abc" becomes "abc\q".
                      return firstReplaced(file, pw, chopped(pw) + "\\q\"");
                  },
                  false, "backslash"},
        StartCase{"MisspelledKey", siteServer, {}, {},
                  [](const std::string &file, const std::string &pw) {
                      return firstReplaced(file, pw, replaced(pw, "Password", "Passwort"));
                  },
                  false, "Passwort"},
        StartCase{"SetTwice", siteServer, {}, {},
                  [](const std::string &file, const std::string &pw) { return firstReplaced(file, pw, pw + '\n' + pw); },
                  false, "set twice"},
        StartCase{"BeforeAnySection", siteServer, {}, {},
                  [](const std::string &file, const std::string &pw) { return pw + '\n' + file; }, false,
                  "before any section"},
        StartCase{"NoEqualsSign", siteServer, {}, {},
                  [](const std::string &file, const std::string &pw) {
                      return firstReplaced(file, pw, replaced(pw, " = ", " "));
                  },
                  false, "Key = value"},
        StartCase{"PasswordAsSection", siteServer, {}, {},
                  [](const std::string &file, const std::string &) {
                      // Here the password itself stands as a section's name, so a message that
                      // quoted the unknown section would show it.
                      return file + "[" + siteServer().plovaPassword + "]\n";
                  },
                  false, "unknown section"},
        StartCase{"ReadableByOthers", siteServer, {}, {}, {}, true, "chmod 600"},
        // Servers and libraries that refuse.
        StartCase{"WrongSchoolPassword", siteServer, [] { return O{{password, wrongPassword}}; }, {}, {}, false,
                  "SQL Error: Access denied for user 'plova'"},
        StartCase{"WrongSitePassword", siteServer, {}, [] { return O{{password, wrongPassword}}; }, {}, false,
                  "SQL Error: Access denied for user 'wp_fqnbx'"},
        StartCase{"UnknownUser", siteServer, [] { return O{{"User", "nobody"}}; }, {}, {}, false,
                  "SQL Error: Access denied for user 'nobody'"},
        StartCase{"UnknownDatabase", siteServer, {}, [] { return O{{"Database", "nodb"}}; }, {},
                  false, "SQL Error: Access denied for user 'wp_fqnbx'"},
        StartCase{"NothingListening", siteServer, [] { return O{{"Port", std::to_string(closedPort())}}; }, {},
                  {}, false, "SQL Error: Can't connect to server on '127.0.0.1'"},
        StartCase{"NoLibrary", siteServer,
                  [] { return O{{"LibraryLocation", "/nonexistent/libmysql.so"}}; },
                  {}, {}, false, "/nonexistent/libmysql.so"},
        StartCase{"UnknownCodepage", siteServer, {}, [] { return O{{"ClientCodepage", "klingon"}}; },
                  {}, false, "klingon"},
        StartCase{"WrongCa", tlsServer, {},
                  [] { return O{{"TlsCaFile", tlsServer().dir + "/tls/other-ca.pem"}}; },
                  {}, false, "SQL Error: TLS/SSL error"},
        StartCase{"HostNotInCertificate", tlsOtherServer,
                  [] { return O{{"TlsCaFile", tlsOtherServer().dir + "/tls/ca.pem"}}; },
                  {}, {}, false, "SQL Error: TLS/SSL error"},
        StartCase{"EncryptionRequiredFromAPlainServer", schoolServer,
                  [] { return O{{"TlsRequired", "true"}}; },
                  {}, {}, false, "SQL Error: TLS/SSL error"}),
    [](const testing::TestParamInfo<StartCase> &p) { return p.param.name; });

// Errors of a press, shown in the event loop's box: a site session lost, a
// site turned read-only.
TEST(Secrets, PressBoxesAndOutputHoldNoPassword)
{
    makeTables(manyStudents(20));
    TestServer &site = siteServer();
    // The site server is shared with the other tests, so it must be writable again even when an
    // ASSERT leaves this one early.
    struct Restore {
        ~Restore() { siteServer().exec("SET GLOBAL read_only = 0"); }
    } restore;
    QCoreApplication::setApplicationName(QStringLiteral("Korvaden"));

    std::vector<std::string> shown;
    std::string output;
    {
        // Stays open around the form's whole life, so what the form writes while it is destroyed
        // is searched too.
        OutputCapture capture;
        {
            Settings settings{std::string(), schoolServer().dbplova(), site.dbkorvaden()};
            TForm1 form(settings);
            form.show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
            site.exec("SET GLOBAL read_only = 1");
            BoxWatcher watcher;
            QTest::keyClick(form.windowHandle(), Qt::Key_Space);
            // Ends the form's own site session from another connection, by the id its client
            // library holds, so the second press meets a lost connection.
            site.exec("KILL CONNECTION "
                      + std::to_string(form.dbkorvaden->api().thread_id(form.dbkorvaden->handle())));
            QTest::keyClick(form.windowHandle(), Qt::Key_Space);
            // Copied out here because the watcher ends with this scope.
            for (const BoxWatcher::Seen &box : watcher.seen())
                shown.push_back(box.title.toStdString() + '\n' + box.text.toStdString());
        }
        output = capture.text();
    }
    // Exactly one box for each press, in order: first the refusal of the read-only site, then the
    // lost session. Fatal, because both are indexed below.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(contains(shown[0], "--read-only")) << shown[0];
    EXPECT_TRUE(contains(shown[1], "SQL Error: ")) << shown[1];
    for (const std::string &text : shown)
        EXPECT_TRUE(holdsNoSecret(text));
    EXPECT_TRUE(holdsNoSecret(output));
}

} // namespace
