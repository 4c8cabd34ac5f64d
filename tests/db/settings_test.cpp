// Reading and checking the settings file.
#include "error.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Passwords that must never show up in a message.
const QString kSchoolPassword = QStringLiteral("Sch00l-Secret;#=\"\\");
const QString kSitePassword = QStringLiteral("S1te-Secret");

// A folder of settings files, each private unless asked otherwise.
class SettingsFile : public ::testing::Test {
protected:
    QString write(const QByteArray &content, int mode = 0600)
    {
        const QString path = dir.filePath(QStringLiteral("korvaden.ini"));
        QFile::remove(path);   // the last case may have left it read-only
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
#if defined(Q_OS_UNIX)
        ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
#else
        Q_UNUSED(mode);
#endif
        return path;
    }

    // loadSettings' message for `path`, or "" when it loads.
    static QString messageOf(const QString &path)
    {
        try {
            loadSettings(path);
        } catch (const SettingsError &e) {
            return e.message();
        }
        return QString();
    }

    QTemporaryDir dir;
};

// Both sections with the required keys; the school password needs quoting.
const QByteArray kValidFile = "[dbplova]\n"
                              "HostName = school.example\n"
                              "Password = \"Sch00l-Secret;#=\\\"\\\\\"\n"
                              "\n"
                              "[dbkorvaden]\n"
                              "HostName = site.example\n"
                              "Password = S1te-Secret\n";

TEST_F(SettingsFile, MinimalFileTakesEveryOtherValueFromTheDefaults)
{
    const Settings s = loadSettings(write(kValidFile));
    EXPECT_EQ(s.dbplova.name, QStringLiteral("dbplova"));
    EXPECT_EQ(s.dbplova.hostName, QStringLiteral("school.example"));
    EXPECT_EQ(s.dbplova.password, kSchoolPassword);
    EXPECT_EQ(s.dbplova.database, QStringLiteral("tallavent"));
    EXPECT_EQ(s.dbplova.user, QStringLiteral("plova"));
    EXPECT_EQ(s.dbkorvaden.name, QStringLiteral("dbkorvaden"));
    EXPECT_EQ(s.dbkorvaden.hostName, QStringLiteral("site.example"));
    EXPECT_EQ(s.dbkorvaden.password, kSitePassword);
    EXPECT_EQ(s.dbkorvaden.database, QStringLiteral("wp_8vnal"));
    EXPECT_EQ(s.dbkorvaden.user, QStringLiteral("wp_fqnbx"));
    for (const ConnectionSettings *c : {&s.dbplova, &s.dbkorvaden}) {
        EXPECT_EQ(c->protocol, QStringLiteral("mysql-5"));
        EXPECT_EQ(c->port, 3306);
        EXPECT_EQ(c->clientCodepage, QStringLiteral("utf8"));
#if defined(Q_OS_WIN)
        EXPECT_EQ(c->libraryLocation, QStringLiteral("C:\\TALLAVENT\\libmysql.dll"));
#else
        EXPECT_EQ(c->libraryLocation, QString());
#endif
        EXPECT_EQ(c->tlsCaFile, QString());
        EXPECT_FALSE(c->tlsRequired);
    }
}

TEST_F(SettingsFile, EveryKeyIsRead)
{
    const Settings s = loadSettings(write("[dbkorvaden]\n"
                                          "Protocol = mysql-5\n"
                                          "HostName = 10.0.0.7\n"
                                          "Port = 3307\n"
                                          "Database = wpdb\n"
                                          "User = wpuser\n"
                                          "Password = S1te-Secret\n"
                                          "ClientCodepage = utf8mb4\n"
                                          "LibraryLocation = /opt/mariadb/lib/libmariadb.so.3\n"
                                          "TlsCaFile = /etc/ssl/site-ca.pem\n"
                                          "TlsRequired = true\n"
                                          "[dbplova]\n"
                                          "HostName = h\n"
                                          "Password = p\n"
                                          "TlsRequired = FALSE\n"));
    const ConnectionSettings &k = s.dbkorvaden;
    EXPECT_EQ(k.hostName, QStringLiteral("10.0.0.7"));
    EXPECT_EQ(k.port, 3307);
    EXPECT_EQ(k.database, QStringLiteral("wpdb"));
    EXPECT_EQ(k.user, QStringLiteral("wpuser"));
    EXPECT_EQ(k.clientCodepage, QStringLiteral("utf8mb4"));
    EXPECT_EQ(k.libraryLocation, QStringLiteral("/opt/mariadb/lib/libmariadb.so.3"));
    EXPECT_EQ(k.tlsCaFile, QStringLiteral("/etc/ssl/site-ca.pem"));
    EXPECT_TRUE(k.tlsRequired);
    EXPECT_FALSE(s.dbplova.tlsRequired);
    EXPECT_EQ(s.file, dir.filePath(QStringLiteral("korvaden.ini")));
}

TEST_F(SettingsFile, QuotedAndUnquotedValues)
{
    struct Case {
        const char *written;   // as it stands after "Password ="
        QString value;
    };
    const Case cases[] = {
        {R"("pl'ova;pw#1")", QStringLiteral("pl'ova;pw#1")},
        {R"("wp\"fq\\nbx=2")", QStringLiteral("wp\"fq\\nbx=2")},
        {R"(   "  blanks kept  "   )", QStringLiteral("  blanks kept  ")},
        {R"("")", QString()},
        {R"("\\")", QStringLiteral("\\")},
        // Unquoted: literal to the end of the line, blanks trimmed.
        {R"(  a;b#c=d  )", QStringLiteral("a;b#c=d")},
        {R"(C:\TALLAVENT\x\"y)", QStringLiteral("C:\\TALLAVENT\\x\\\"y")},
        {R"(say "hi")", QStringLiteral("say \"hi\"")},
        {"", QString()},
        {"\"\xc3\xb1" "and\xc3\xba \xf0\x9f\x98\x80\"", QStringLiteral(u"ñandú 😀")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        const QByteArray file = QByteArray("[dbplova]\nHostName = h\nPassword =") + c.written
            + "\n[dbkorvaden]\nHostName = h\nPassword = p\n";
        const Settings s = loadSettings(write(file));
        EXPECT_EQ(s.dbplova.password, c.value);
    }
}

TEST_F(SettingsFile, CommentsBlankLinesCrLfAndByteOrderMark)
{
    const Settings s = loadSettings(write("\xef\xbb\xbf; korvaden settings\r\n"
                                          "# another comment\r\n"
                                          "   ; indented comment\r\n"
                                          "\r\n"
                                          "  [ dbplova ]  \r\n"
                                          "  HostName=school\r\n"
                                          "Password = \"x;y\"  \r\n"
                                          "[dbkorvaden]\r\n"
                                          "HostName = site\r\n"
                                          "Password = ;not a comment\r\n"));
    EXPECT_EQ(s.dbplova.hostName, QStringLiteral("school"));
    EXPECT_EQ(s.dbplova.password, QStringLiteral("x;y"));
    EXPECT_EQ(s.dbkorvaden.password, QStringLiteral(";not a comment"));
}

TEST_F(SettingsFile, BadFilesNameTheFilePlaceAndProblem)
{
    // Each case replaces one line of the valid file (or adds one) and expects
    // the whole message; %1 is the file's path.
    struct Case {
        const char *name;
        QByteArray file;
        const char *message;
    };
    const QByteArray plovaHead = "[dbplova]\nHostName = school.example\n";
    const QByteArray plovaPassword = "Password = \"Sch00l-Secret;#=\\\"\\\\\"\n";
    const QByteArray site = "[dbkorvaden]\nHostName = site.example\nPassword = S1te-Secret\n";
    const auto withPlova = [&](const QByteArray &line) { return plovaHead + plovaPassword + line + site; };
    const Case cases[] = {
        {"unknown section", "[dbplva]\n" + site,
         R"(Settings file "%1", line 1: unknown section [dbplva] (likely a typo; the sections are [dbplova] and [dbkorvaden]))"},
        {"unknown key, wrong case", withPlova("Hostname = x\n"),
         R"(Settings file "%1", line 4, section [dbplova]: unknown key "Hostname" (likely a typo: the key is spelt HostName))"},
        {"unknown key", withPlova("Server = x\n"),
         R"(Settings file "%1", line 4, section [dbplova]: unknown key "Server" (likely a typo; the keys are Protocol, HostName, Port, Database, User, Password, ClientCodepage, LibraryLocation, TlsCaFile, TlsRequired))"},
        {"section missing", plovaHead + plovaPassword,
         R"(Settings file "%1": section [dbkorvaden] is missing)"},
        {"host name missing", plovaHead + plovaPassword + "[dbkorvaden]\nPassword = S1te-Secret\n",
         R"(Settings file "%1", section [dbkorvaden], key HostName: the key is required and missing)"},
        {"password missing", plovaHead + site,
         R"(Settings file "%1", section [dbplova], key Password: the key is required and missing)"},
        {"host name empty", "[dbplova]\nHostName =\n" + plovaPassword + site,
         R"(Settings file "%1", line 2, section [dbplova], key HostName: the host name is empty)"},
        {"port not a number", withPlova("Port = 33o6\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: "33o6" is not a port number from 1 to 65535)"},
        {"port zero", withPlova("Port = 0\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: "0" is not a port number from 1 to 65535)"},
        {"port too big", withPlova("Port = 65536\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: "65536" is not a port number from 1 to 65535)"},
        {"port negative", withPlova("Port = -1\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: "-1" is not a port number from 1 to 65535)"},
        {"port empty", withPlova("Port =\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: "" is not a port number from 1 to 65535)"},
        {"port wraps around", withPlova("Port = 4294970602\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: "4294970602" is not a port number from 1 to 65535)"},
        {"protocol", withPlova("Protocol = mysql-4.1\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Protocol: "mysql-4.1" is not supported; the protocol must be "mysql-5")"},
        {"tls flag", withPlova("TlsRequired = yes\n"),
         R"(Settings file "%1", line 4, section [dbplova], key TlsRequired: "yes" must be true or false)"},
        {"unterminated quote", plovaHead + "Password = \"Sch00l-Secret\n" + site,
         R"(Settings file "%1", line 3, section [dbplova], key Password: the quoted value has no closing double quote)"},
        {"quote ends in a backslash", plovaHead + "Password = \"Sch00l-Secret\\\"\n" + site,
         R"(Settings file "%1", line 3, section [dbplova], key Password: the quoted value has no closing double quote)"},
        {"unknown escape", plovaHead + "Password = \"Sch00l-Secret\\n\"\n" + site,
         R"(Settings file "%1", line 3, section [dbplova], key Password: in a quoted value a backslash must be followed by \" or \\ (write \\ for a backslash))"},
        {"text after the quote", plovaHead + "Password = \"Sch00l\" -Secret\n" + site,
         R"(Settings file "%1", line 3, section [dbplova], key Password: unexpected text after the closing double quote)"},
        {"key set twice", withPlova("HostName = other\n"),
         R"(Settings file "%1", line 4, section [dbplova], key HostName: the key is set twice (first on line 2))"},
        {"key before any section", "HostName = x\n" + plovaHead + plovaPassword + site,
         R"(Settings file "%1", line 1: key HostName comes before any section; put it under [dbplova] or [dbkorvaden])"},
        {"line without =", withPlova("Sch00l-Secret\n"),
         R"(Settings file "%1", line 4, section [dbplova]: expected "Key = value", a [section] or a comment starting with ; or #)"},
        {"stray text with =", withPlova("Sch00l-Secret;#=x\n"),
         R"(Settings file "%1", line 4, section [dbplova]: expected "Key = value", and the text before "=" is not a key name)"},
        {"stray section-like line", withPlova("[Sch00l-Secret;#]\n"),
         R"(Settings file "%1", line 4: unknown section (the sections are [dbplova] and [dbkorvaden]))"},
        {"section line with trailing text", withPlova("[dbkorvaden] x\n"),
         R"(Settings file "%1", line 4: a section line must be [name] alone on its line)"},
        {"not UTF-8", withPlova("User = pl\xe9va\n"),
         R"(Settings file "%1": the file is not UTF-8 text)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(c.file);
        const QString message = messageOf(path);
        EXPECT_EQ(message, QString::fromUtf8(c.message).arg(path));
        EXPECT_FALSE(message.contains(QStringLiteral("Secret")));
    }
}

// The example file documents every key with its default: it must load, and
// setting each commented default explicitly must change nothing.
TEST_F(SettingsFile, ExampleFileShowsTheDefaults)
{
    QFile example(qEnvironmentVariable("KORVADEN_SOURCE_DIR") + QStringLiteral("/korvaden.ini.example"));
    ASSERT_TRUE(example.open(QIODevice::ReadOnly)) << example.fileName().toStdString();
    const QByteArray text = example.readAll();
    const Settings asShipped = loadSettings(write(text));

    QByteArray uncommented;
    int keys = 0;
    static const QRegularExpression commentedKey(QStringLiteral("^;([A-Za-z]+) ="));
    for (const QByteArray &line : text.split('\n')) {
        const bool isKey = commentedKey.match(QString::fromUtf8(line)).hasMatch();
        keys += isKey;
        uncommented += (isKey ? line.mid(1) : line) + '\n';
    }
    EXPECT_EQ(keys, 16);   // all but HostName and Password, in both sections
    const Settings explicitDefaults = loadSettings(write(uncommented));
    for (const auto &[a, b] : {std::pair(&asShipped.dbplova, &explicitDefaults.dbplova),
                               std::pair(&asShipped.dbkorvaden, &explicitDefaults.dbkorvaden)}) {
        EXPECT_EQ(a->protocol, b->protocol);
        EXPECT_EQ(a->port, b->port);
        EXPECT_EQ(a->database, b->database);
        EXPECT_EQ(a->user, b->user);
        EXPECT_EQ(a->clientCodepage, b->clientCodepage);
#if !defined(Q_OS_WIN)
        EXPECT_EQ(a->libraryLocation, b->libraryLocation);
#endif
        EXPECT_EQ(a->tlsCaFile, b->tlsCaFile);
        EXPECT_EQ(a->tlsRequired, b->tlsRequired);
    }
    EXPECT_EQ(explicitDefaults.dbkorvaden.database, QStringLiteral("wp_8vnal"));
}

TEST_F(SettingsFile, MissingFileOrFolder)
{
    const QString missing = dir.filePath(QStringLiteral("nowhere/korvaden.ini"));
    EXPECT_EQ(messageOf(missing),
              QStringLiteral("Settings file \"%1\": the file does not exist (korvaden.ini.example "
                             "shows what it must hold)")
                  .arg(missing));
    EXPECT_EQ(messageOf(dir.path()),
              QStringLiteral("Settings file \"%1\": this is a folder, not a file").arg(dir.path()));
}

#if defined(Q_OS_UNIX)
TEST_F(SettingsFile, UnreadableFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    const QString path = write(kValidFile, 0200);
    EXPECT_EQ(messageOf(path),
              QStringLiteral("Settings file \"%1\": the file cannot be read: Permission denied").arg(path));
}

TEST_F(SettingsFile, FileWithPasswordsMustBePrivate)
{
    struct Case {
        int mode;
        bool refused;
    };
    const Case cases[] = {
        {0600, false}, {0400, false}, {0700, false}, {0610, false},
        {0640, true},  {0620, true},  {0604, true},  {0602, true},
        {0644, true},  {0666, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QString::number(c.mode, 8).toStdString());
        const QString path = write(kValidFile, c.mode);
        const QString message = messageOf(path);
        if (c.refused)
            EXPECT_EQ(message,
                      QStringLiteral("Settings file \"%1\": the file holds passwords but can be "
                                     "read or written by other users; make it private with: "
                                     "chmod 600 \"%1\"")
                          .arg(path));
        else
            EXPECT_EQ(message, QString());
    }
}

TEST_F(SettingsFile, FileWithoutPasswordsNeedNotBePrivate)
{
    // The rule guards passwords; a file without any still fails, but for
    // what it lacks.
    const QString path = write("[dbplova]\nHostName = h\n[dbkorvaden]\nHostName = h\n", 0644);
    EXPECT_EQ(messageOf(path),
              QStringLiteral("Settings file \"%1\", section [dbplova], key Password: the key is "
                             "required and missing")
                  .arg(path));
}

TEST(DefaultSettingsFile, IsUnderTheUsersConfigurationFolder)
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/home/operator/.config-test");
    const QString file = defaultSettingsFile();
    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
    EXPECT_EQ(file, QStringLiteral("/home/operator/.config-test/korvaden/korvaden.ini"));
}
#endif

} // namespace
