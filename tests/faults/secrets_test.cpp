// No password in anything the program shows or writes: every failure the
// operator can meet at start-up (settings files that are wrong, refused
// logins, unreachable servers, a missing library, failed encryption) and in
// a press (a lost connection, a refusing site) is provoked here, in this
// process, and what its box shows and what the process writes to its
// standard output and error are searched for the test passwords.
#include "boxwatcher.h"
#define KORVADEN_QSTRING_PRINTED
#include "faultrig.h"
#include "fprincipal.h"
#include "settings.h"
#include "startup.h"
#include "ports.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <functional>

#include <unistd.h>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

const QString wrongPassword = QStringLiteral("Wr0ng;Pa55'word\\x");

QStringList secrets()
{
    QStringList out{wrongPassword};
    for (TestServer *s : {&schoolServer(), &siteServer(), &tlsServer(), &tlsOtherServer()})
        out << s->plovaPassword << s->wpPassword << s->rootPassword;
    out.removeDuplicates();
    return out;
}

// The whole of a password, or any 8 characters of it in a row (so that a
// password shown quoted, escaped or cut still counts).
testing::AssertionResult holdsNoSecret(const QString &text)
{
    for (const QString &secret : secrets()) {
        const qsizetype piece = qMin<qsizetype>(8, secret.size());
        for (qsizetype at = 0; at + piece <= secret.size(); ++at)
            if (text.contains(secret.mid(at, piece)))
                return testing::AssertionFailure() << "\"" << text.toStdString() << "\" holds a piece of the password \""
                                                   << secret.toStdString() << "\"";
    }
    return testing::AssertionSuccess();
}

// What the process writes to its standard output and error while it lives.
class OutputCapture {
public:
    OutputCapture()
    {
        m_file.open();
        std::fflush(stdout);
        std::fflush(stderr);
        m_out = ::dup(1);
        m_err = ::dup(2);
        ::dup2(m_file.handle(), 1);
        ::dup2(m_file.handle(), 2);
    }
    ~OutputCapture() { restore(); }
    QString text()
    {
        restore();
        QFile f(m_file.fileName());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    void restore()
    {
        if (m_out < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_out, 1);
        ::dup2(m_err, 2);
        ::close(m_out);
        ::close(m_err);
        m_out = m_err = -1;
    }
    QTemporaryFile m_file;
    int m_out = -1, m_err = -1;
};


// A password line as the settings file holds it.
QString passwordLine(const QString &password)
{
    QString quoted = password;
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1String("\""), QLatin1String("\\\""));
    return QStringLiteral("Password = \"%1\"").arg(quoted);
}

struct StartCase {
    const char *name;
    std::function<TestServer &()> server;
    std::function<TestServer::Overrides()> dbplova, dbkorvaden;   // made when the case runs
    // Changes the file's text (its [dbplova] password line is `line`).
    std::function<QString(const QString &text, const QString &line)> edit;
    bool readableByOthers;
    QString shows;   // a piece of the message the box must show
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class SecretsAtStartUp : public testing::TestWithParam<StartCase> {};

TEST_P(SecretsAtStartUp, BoxAndOutputHoldNoPassword)
{
    const StartCase &c = GetParam();
    TestServer &server = c.server();
    QTemporaryDir dir;
    const auto made = [](const std::function<TestServer::Overrides()> &f) { return f ? f() : TestServer::Overrides{}; };
    QString file = server.writeSettingsFile(dir.path(), made(c.dbplova), made(c.dbkorvaden));
    if (c.edit) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        f.close();
        const QString line = passwordLine(server.plovaPassword);
        ASSERT_TRUE(text.contains(line)) << text.toStdString();
        const QString edited = c.edit(text, line);
        ASSERT_NE(edited, text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(edited.toUtf8());
    }
    if (c.readableByOthers)
        QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ReadGroup | QFileDevice::ReadOther);

    BoxWatcher watcher;
    // Should the program start after all, close its window.
    QTimer closer;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (Form1 && Form1->isVisible())
            Form1->close();
    });
    closer.start();
    int code = 0;
    QString output;
    {
        OutputCapture capture;
        code = runKorvaden({QStringLiteral("korvaden"), QStringLiteral("--settings"), file});
        output = capture.text();
    }
    EXPECT_EQ(code, 1);
    ASSERT_EQ(watcher.seen().size(), 1);
    const BoxWatcher::Seen &box = watcher.seen().first();
    EXPECT_TRUE(box.text.contains(c.shows)) << box.text.toStdString();
    EXPECT_TRUE(holdsNoSecret(box.title + QLatin1Char('\n') + box.text));
    EXPECT_TRUE(holdsNoSecret(output));
}

using O = TestServer::Overrides;
const QString password = QStringLiteral("Password");

QString firstReplaced(QString text, const QString &from, const QString &to)
{
    return text.replace(text.indexOf(from), from.size(), to);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SecretsAtStartUp,
    testing::Values(
        // Settings files that are wrong on the password's own line or around it.
        StartCase{"Unterminated", siteServer, {}, {},
                  [](const QString &file, const QString &pw) { return firstReplaced(file, pw, pw.chopped(1)); }, false,
                  QStringLiteral("no closing double quote")},
        StartCase{"TextAfterTheQuote", siteServer, {}, {},
                  [](const QString &file, const QString &pw) { return firstReplaced(file, pw, pw + QStringLiteral(" tail")); },
                  false, QStringLiteral("after the closing double quote")},
        StartCase{"BadEscape", siteServer, {}, {},
                  [](const QString &file, const QString &pw) {
                      return firstReplaced(file, pw, pw.chopped(1) + QStringLiteral("\\q\""));
                  },
                  false, QStringLiteral("backslash")},
        StartCase{"MisspelledKey", siteServer, {}, {},
                  [](const QString &file, const QString &pw) {
                      return firstReplaced(file, pw, QString(pw).replace(QStringLiteral("Password"), QStringLiteral("Passwort")));
                  },
                  false, QStringLiteral("Passwort")},
        StartCase{"SetTwice", siteServer, {}, {},
                  [](const QString &file, const QString &pw) { return firstReplaced(file, pw, pw + QLatin1Char('\n') + pw); },
                  false, QStringLiteral("set twice")},
        StartCase{"BeforeAnySection", siteServer, {}, {},
                  [](const QString &file, const QString &pw) { return pw + QLatin1Char('\n') + file; }, false,
                  QStringLiteral("before any section")},
        StartCase{"NoEqualsSign", siteServer, {}, {},
                  [](const QString &file, const QString &pw) {
                      return firstReplaced(file, pw, QString(pw).replace(QStringLiteral(" = "), QStringLiteral(" ")));
                  },
                  false, QStringLiteral("Key = value")},
        StartCase{"PasswordAsSection", siteServer, {}, {},
                  [](const QString &file, const QString &) {
                      return file + QStringLiteral("[%1]\n").arg(siteServer().plovaPassword);
                  },
                  false, QStringLiteral("unknown section")},
        StartCase{"ReadableByOthers", siteServer, {}, {}, {}, true, QStringLiteral("chmod 600")},
        // Servers and libraries that refuse.
        StartCase{"WrongSchoolPassword", siteServer, [] { return O{{password, wrongPassword}}; }, {}, {}, false,
                  QStringLiteral("SQL Error: Access denied for user 'plova'")},
        StartCase{"WrongSitePassword", siteServer, {}, [] { return O{{password, wrongPassword}}; }, {}, false,
                  QStringLiteral("SQL Error: Access denied for user 'wp_fqnbx'")},
        StartCase{"UnknownUser", siteServer, [] { return O{{QStringLiteral("User"), QStringLiteral("nobody")}}; }, {}, {}, false,
                  QStringLiteral("SQL Error: Access denied for user 'nobody'")},
        StartCase{"UnknownDatabase", siteServer, {}, [] { return O{{QStringLiteral("Database"), QStringLiteral("nodb")}}; }, {},
                  false, QStringLiteral("SQL Error: Access denied for user 'wp_fqnbx'")},
        StartCase{"NothingListening", siteServer, [] { return O{{QStringLiteral("Port"), QString::number(closedPort())}}; }, {},
                  {}, false, QStringLiteral("SQL Error: Can't connect to server on '127.0.0.1'")},
        StartCase{"NoLibrary", siteServer,
                  [] { return O{{QStringLiteral("LibraryLocation"), QStringLiteral("/nonexistent/libmysql.so")}}; },
                  {}, {}, false, QStringLiteral("/nonexistent/libmysql.so")},
        StartCase{"UnknownCodepage", siteServer, {}, [] { return O{{QStringLiteral("ClientCodepage"), QStringLiteral("klingon")}}; },
                  {}, false, QStringLiteral("klingon")},
        StartCase{"WrongCa", tlsServer, {},
                  [] { return O{{QStringLiteral("TlsCaFile"), tlsServer().dir + QStringLiteral("/tls/other-ca.pem")}}; },
                  {}, false, QStringLiteral("SQL Error: TLS/SSL error")},
        StartCase{"HostNotInCertificate", tlsOtherServer,
                  [] { return O{{QStringLiteral("TlsCaFile"), tlsOtherServer().dir + QStringLiteral("/tls/ca.pem")}}; },
                  {}, {}, false, QStringLiteral("SQL Error: TLS/SSL error")},
        StartCase{"EncryptionRequiredFromAPlainServer", schoolServer,
                  [] { return O{{QStringLiteral("TlsRequired"), QStringLiteral("true")}}; },
                  {}, {}, false, QStringLiteral("SQL Error: TLS/SSL error")}),
    [](const testing::TestParamInfo<StartCase> &p) { return p.param.name; });

// Errors of a press, shown in the event loop's box: a site session lost, a
// site turned read-only.
TEST(Secrets, PressBoxesAndOutputHoldNoPassword)
{
    makeTables(manyStudents(20));
    TestServer &site = siteServer();
    struct Restore {
        ~Restore() { siteServer().exec(QStringLiteral("SET GLOBAL read_only = 0")); }
    } restore;
    QCoreApplication::setApplicationName(QStringLiteral("Korvaden"));

    QStringList shown;
    QString output;
    {
        OutputCapture capture;
        {
            Settings settings{QString(), schoolServer().dbplova(), site.dbkorvaden()};
            TForm1 form(settings);
            form.show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
            site.exec(QStringLiteral("SET GLOBAL read_only = 1"));
            BoxWatcher watcher;
            QTest::keyClick(form.windowHandle(), Qt::Key_Space);
            site.exec(QStringLiteral("KILL CONNECTION %1").arg(form.dbkorvaden->api().thread_id(form.dbkorvaden->handle())));
            QTest::keyClick(form.windowHandle(), Qt::Key_Space);
            for (const BoxWatcher::Seen &box : watcher.seen())
                shown << box.title + QLatin1Char('\n') + box.text;
        }
        output = capture.text();
    }
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("--read-only"))) << shown[0].toStdString();
    EXPECT_TRUE(shown[1].contains(QStringLiteral("SQL Error: "))) << shown[1].toStdString();
    for (const QString &text : shown)
        EXPECT_TRUE(holdsNoSecret(text));
    EXPECT_TRUE(holdsNoSecret(output));
}

} // namespace
