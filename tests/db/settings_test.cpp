// Reading and checking the settings file.
#include "db/error.h"
#include "db/filetrust.h"
#include "db/paths.h"
#include "db/settings.h"
#include "db/text.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <sddl.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace korvaden;

namespace {

namespace fs = std::filesystem;

// Passwords that must never show up in a message.
const std::string kSchoolPassword = "Sch00l-Secret;#=\"\\";
// Both passwords contain the word "Secret", which the bad-file test searches every message for.
// This one has no character that needs quoting, so the valid file writes it bare, while the
// school's goes through the quoting rules.
const std::string kSitePassword = "S1te-Secret";

// A folder of settings files, each private unless asked otherwise.
class SettingsFile : public ::testing::Test {
protected:
    // Puts `content` into the settings file and returns its path, ready for loadSettings. The
    // default mode 0600 passes the privacy check, so a test that expects another complaint need
    // not think about it.
    std::string write(const std::string &content, int mode = 0600)
    {
        // The name is fixed, so each call replaces the file of the call before. A path kept from
        // an earlier call then names the new content: load a file before writing the next one.
        const std::string path = dir.filePath("korvaden.ini");
        std::error_code ec;
        // On the first call there is nothing to remove, which is no error, and `ec` is not looked
        // at here. If a removal does fail, the write below reports it.
        fs::remove(pathFromUtf8(path), ec);   // the last case may have left it read-only
        EXPECT_TRUE(writeFile(path, content));
#if !defined(_WIN32)
        // The mode is set after the content is written and with `replace`, so the umask has no say
        // in the result and a mode without the write bit, such as 0400, can still be tested.
        fs::permissions(pathFromUtf8(path), static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
        EXPECT_FALSE(ec) << ec.message();
#else
        // The mode cannot be applied here, so a test that asks for another one fails on Windows
        // instead of passing with a private file.
        EXPECT_EQ(mode, 0600) << "Windows has access lists: see SettingsFileAccessList";
        EXPECT_TRUE(makePrivate(path));
#endif
        return path;
    }

    // loadSettings' message for `path`, or "" when it loads.
    static std::string messageOf(const std::string &path, const std::string &example = {})
    {
        // Only SettingsError becomes text. An exception of another type leaves this function and
        // fails the test, so it cannot be taken for a file that loaded.
        try {
            // The settings are thrown away: the call is made only to see whether it raises. Tests
            // that need the values call loadSettings themselves.
            loadSettings(path, example);
        } catch (const SettingsError &e) {
            return e.message();
        }
        return {};
    }

    // googletest builds a new fixture object for each test, so tests do not find each other's
    // files. Tests load files from here and expect no complaint, so the folders above it have to
    // pass the folder check that AFolderOthersCanChangeIsRefusedAsForTheClientLibrary tries out;
    // the Shared kind of TempDir is made there to fail it.
    TempDir dir;
};

// Both sections with the required keys; the school password needs quoting.
const std::string kValidFile = "[dbplova]\n"
                               "HostName = school.example\n"
                               "Password = \"Sch00l-Secret;#=\\\"\\\\\"\n"
                               "\n"
                               "[dbkorvaden]\n"
                               "HostName = site.example\n"
                               "Password = S1te-Secret\n";

// The valid file sets only HostName and Password in each section, so whatever else is expected
// here is a default. Changing a default in the program means changing this test and, for a key the
// example file shows, that file too.
TEST_F(SettingsFile, MinimalFileTakesEveryOtherValueFromTheDefaults)
{
    const Settings s = loadSettings(write(kValidFile));
    EXPECT_EQ(s.dbplova.name, "dbplova");
    EXPECT_EQ(s.dbplova.hostName, "school.example");
    EXPECT_EQ(s.dbplova.password, kSchoolPassword);
    EXPECT_EQ(s.dbplova.database, "tallavent");
    EXPECT_EQ(s.dbplova.user, "plova");
    EXPECT_EQ(s.dbkorvaden.name, "dbkorvaden");
    EXPECT_EQ(s.dbkorvaden.hostName, "site.example");
    EXPECT_EQ(s.dbkorvaden.password, kSitePassword);
    EXPECT_EQ(s.dbkorvaden.database, "wp_8vnal");
    EXPECT_EQ(s.dbkorvaden.user, "wp_fqnbx");
    // The site's connection is encrypted whenever its server offers it; the
    // school's only where its section asks.
    EXPECT_TRUE(s.dbkorvaden.tlsWhenOffered);
    EXPECT_FALSE(s.dbplova.tlsWhenOffered);
    // From here on the two connections share their defaults. Database, user and tlsWhenOffered
    // differ between them and are checked one by one above.
    for (const ConnectionSettings *c : {&s.dbplova, &s.dbkorvaden}) {
        EXPECT_EQ(c->protocol, "mysql-5");
        EXPECT_EQ(c->port, 3306);
        EXPECT_EQ(c->clientCodepage, "utf8");
#if defined(_WIN32)
        // The one default that depends on the platform. The example-file test leaves this key out
        // of its comparison on Windows for that reason.
        EXPECT_EQ(c->libraryLocation, "C:\\TALLAVENT\\libmysql.dll");
#else
        EXPECT_EQ(c->libraryLocation, "");
#endif
        EXPECT_EQ(c->tlsCaFile, "");
        EXPECT_FALSE(c->tlsRequired);
        EXPECT_FALSE(c->tlsTurnedOff);
        EXPECT_EQ(c->connectTimeout, 30u);
        EXPECT_EQ(c->readTimeout, 60u);
        EXPECT_EQ(c->writeTimeout, 60u);
    }
}

TEST_F(SettingsFile, EveryKeyIsRead)
{
    // The site's section comes first here, the other way round from the valid file, so the order
    // of the sections cannot matter. Almost every value differs from its default, so a key that
    // was read but not stored would show up below.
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
                                          "Tls = on\n"
                                          "ConnectTimeout = 1\n"
                                          "ReadTimeout = 86400\n"
                                          "WriteTimeout = 45\n"
                                          "TablePrefix = wp_Site2_\n"
                                          "[dbplova]\n"
                                          "HostName = h\n"
                                          "Password = p\n"
                                          "TlsRequired = FALSE\n"
                                          "ConnectTimeout = 86400\n"
                                          "ReadTimeout = 7\n"
                                          "WriteTimeout = 86400\n"));
    const ConnectionSettings &k = s.dbkorvaden;
    EXPECT_EQ(k.hostName, "10.0.0.7");
    EXPECT_EQ(k.port, 3307);
    EXPECT_EQ(k.database, "wpdb");
    EXPECT_EQ(k.user, "wpuser");
    EXPECT_EQ(k.clientCodepage, "utf8mb4");
    EXPECT_EQ(k.libraryLocation, "/opt/mariadb/lib/libmariadb.so.3");
    EXPECT_EQ(k.tlsCaFile, "/etc/ssl/site-ca.pem");
    EXPECT_TRUE(k.tlsRequired);
    EXPECT_TRUE(k.tlsWhenOffered);
    // Written as FALSE in the file: this flag's value is taken in capitals too, unlike the key
    // names, which must be spelt exactly. The site's section has true, so the two sections cannot
    // have been mixed up.
    EXPECT_FALSE(s.dbplova.tlsRequired);
    // Three different values per section: a key read into another's member
    // shows; 86400, the largest, is taken for each of them.
    EXPECT_EQ(k.connectTimeout, 1u);
    // The largest value is 86400, a day in seconds (24 * 60 * 60). The smallest, 1, is used for
    // the connect timeout above; the values just outside, 0 and 86401, are refused in the bad-file
    // test.
    EXPECT_EQ(k.readTimeout, 86400u);
    EXPECT_EQ(k.writeTimeout, 45u);
    EXPECT_EQ(s.dbplova.connectTimeout, 86400u);
    EXPECT_EQ(s.dbplova.readTimeout, 7u);
    EXPECT_EQ(s.dbplova.writeTimeout, 86400u);
    EXPECT_EQ(k.tablePrefix, "wp_Site2_");
    EXPECT_EQ(s.dbplova.tablePrefix, "SBLbUAz9_");   // the default, never used for the school
    // The settings remember which file they came from, under the path that was passed in.
    EXPECT_EQ(s.file, dir.filePath("korvaden.ini"));
}

// The switch for a site server whose TLS is broken.
TEST_F(SettingsFile, TlsOffTurnsTheSitesEncryptionOff)
{
    const Settings s = loadSettings(write(kValidFile + "Tls = OFF\n"));
    EXPECT_FALSE(s.dbkorvaden.tlsWhenOffered);
    // Two members change together: encryption is no longer taken when offered, and the switch
    // itself is recorded. By default the first is true and the second false, as the minimal file
    // shows, so false in both would not mean the same as Tls = off.
    EXPECT_TRUE(s.dbkorvaden.tlsTurnedOff);
    EXPECT_FALSE(s.dbplova.tlsTurnedOff);
}

TEST_F(SettingsFile, QuotedAndUnquotedValues)
{
    struct Case {
        const char *written;   // as it stands after "Password ="
        std::string value;
    };
    // For example, in `C:\TALLAVENT\x\"y` without quotes the backslash and the quote both stay, so
    // the value has the same characters as the line. In `say "hi"` the quotes are part of the
    // value, since the first character is an s. The last row's literal is split after \xb1 because
    // the a of "and" is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {R"("pl'ova;pw#1")", "pl'ova;pw#1"},
        {R"("wp\"fq\\nbx=2")", "wp\"fq\\nbx=2"},
        {R"(   "  blanks kept  "   )", "  blanks kept  "},
        {R"("")", ""},
        {R"("\\")", "\\"},
        // Unquoted: literal to the end of the line, blanks trimmed.
        {R"(  a;b#c=d  )", "a;b#c=d"},
        {R"(C:\TALLAVENT\x\"y)", "C:\\TALLAVENT\\x\\\"y"},
        {R"(say "hi")", "say \"hi\""},
        {"", ""},
        {"\"\xc3\xb1" "and\xc3\xba \xf0\x9f\x98\x80\"", "ñandú 😀"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        // Nothing is put between the equals sign and the case's text, so the blanks in a case are
        // all there are. The row with nothing at all shows that an empty password is accepted,
        // while an empty host name is an error.
        const std::string file = std::string("[dbplova]\nHostName = h\nPassword =") + c.written
            + "\n[dbkorvaden]\nHostName = h\nPassword = p\n";
        const Settings s = loadSettings(write(file));
        EXPECT_EQ(s.dbplova.password, c.value);
    }
}

// Mixes what editors leave in a file: a byte order mark, CR LF line ends, indentation, blanks
// inside the section's brackets, and a key with no blanks around the equals sign.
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
    // The carriage return must not end up in a value: had it been kept, "school" would not compare
    // equal. The same holds for the quoted password, where it follows the closing quote and two
    // blanks.
    EXPECT_EQ(s.dbplova.hostName, "school");
    EXPECT_EQ(s.dbplova.password, "x;y");
    // A semicolon starts a comment only as the first character of a line, after blanks. Behind the
    // equals sign it is part of the value, even as its first character.
    EXPECT_EQ(s.dbkorvaden.password, ";not a comment");
}

// Checks the messages whole, so a change of wording in the settings code has to be made here too.
// A message gives a line only where there is one to point at: a missing key or section has none,
// and the UTF-8 check judges the file as a whole.
TEST_F(SettingsFile, BadFilesNameTheFilePlaceAndProblem)
{
    // Each case replaces one line of the valid file (or adds one) and expects
    // the whole message; %1 is the file's path.
    struct Case {
        // Only a label for the trace, so that a failure tells which row it was.
        std::string name;
        std::string file;
        std::string message;
    };
    const std::string plovaHead = "[dbplova]\nHostName = school.example\n";
    const std::string plovaPassword = "Password = \"Sch00l-Secret;#=\\\"\\\\\"\n";
    const std::string site = "[dbkorvaden]\nHostName = site.example\nPassword = S1te-Secret\n";
    const auto withPlova = [&](const std::string &line) { return plovaHead + plovaPassword + line + site; };
    // The port 4294970602 is 4294967296 + 3306, so a number cut to 32 bits would pass as 3306. The
    // Tls rows have the contradicting key once after and once before the switch, and the message
    // names the line of Tls both times (7 and 8). Rows with a NUL add it as a std::string of one
    // character, since a plain literal would end there. A port with a NUL gets the NUL message,
    // not the one for a bad number, so that check comes first.
    std::vector<Case> cases = {
        {"unknown section", "[dbplva]\n" + site,
         R"(Settings file "%1", line 1: unknown section [dbplva] (likely a typo; the sections are [dbplova], [dbkorvaden], [copy], [leavers], [notify] and [updates]))"},
        {"unknown key, wrong case", withPlova("Hostname = x\n"),
         R"(Settings file "%1", line 4, section [dbplova]: unknown key "Hostname" (likely a typo: the key is spelt HostName))"},
        {"unknown key", withPlova("Server = x\n"),
         R"(Settings file "%1", line 4, section [dbplova]: unknown key "Server" (likely a typo; the keys are Protocol, HostName, Port, Database, User, Password, ClientCodepage, LibraryLocation, TlsCaFile, TlsRequired, ConnectTimeout, ReadTimeout, WriteTimeout))"},
        {"unknown key in the site's section", site + "Server = x\n" + plovaHead + plovaPassword,
         R"(Settings file "%1", line 4, section [dbkorvaden]: unknown key "Server" (likely a typo; the keys are Protocol, HostName, Port, Database, User, Password, ClientCodepage, LibraryLocation, TlsCaFile, TlsRequired, Tls, ConnectTimeout, ReadTimeout, WriteTimeout, TablePrefix))"},
        {"table prefix for the school", withPlova("TablePrefix = wp_\n"),
         R"(Settings file "%1", line 4, section [dbplova]: unknown key "TablePrefix" (TablePrefix belongs in section [dbkorvaden]))"},
        {"table prefix empty", plovaHead + plovaPassword + site + "TablePrefix =\n",
         R"(Settings file "%1", line 7, section [dbkorvaden], key TablePrefix: the table prefix is empty (write the site's $table_prefix from its wp-config.php, such as wp_))"},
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
        // Only the site's connection is encrypted by default, so only its
        // section has the switch.
        {"tls switch for the school", withPlova("Tls = off\n"),
         R"(Settings file "%1", line 4, section [dbplova]: unknown key "Tls" (Tls belongs in section [dbkorvaden] or [notify]))"},
        {"tls switch value", plovaHead + plovaPassword + site + "Tls = false\n",
         R"(Settings file "%1", line 7, section [dbkorvaden], key Tls: "false" must be on or off)"},
        {"tls off yet required", plovaHead + plovaPassword + site + "Tls = off\nTlsRequired = true\n",
         R"(Settings file "%1", line 7, section [dbkorvaden], key Tls: Tls = off cannot go with TlsCaFile or TlsRequired, which ask for encryption)"},
        {"tls off yet verified", plovaHead + plovaPassword + site + "TlsCaFile = ca.pem\nTls = off\n",
         R"(Settings file "%1", line 8, section [dbkorvaden], key Tls: Tls = off cannot go with TlsCaFile or TlsRequired, which ask for encryption)"},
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
         R"(Settings file "%1", line 1: key HostName comes before any section; put it under [dbplova], [dbkorvaden], [copy], [leavers], [notify] or [updates])"},
        {"line without =", withPlova("Sch00l-Secret\n"),
         R"(Settings file "%1", line 4, section [dbplova]: expected "Key = value", a [section] or a comment starting with ; or #)"},
        {"stray text with =", withPlova("Sch00l-Secret;#=x\n"),
         R"(Settings file "%1", line 4, section [dbplova]: expected "Key = value", and the text before "=" is not a key name)"},
        {"stray section-like line", withPlova("[Sch00l-Secret;#]\n"),
         R"(Settings file "%1", line 4: unknown section (the sections are [dbplova], [dbkorvaden], [copy], [leavers], [notify] and [updates]))"},
        {"section line with trailing text", withPlova("[dbkorvaden] x\n"),
         R"(Settings file "%1", line 4: a section line must be [name] alone on its line)"},
        {"not UTF-8", withPlova("User = pl\xe9va\n"),
         R"(Settings file "%1": the file is not UTF-8 text)"},
        // A blank, a tab or ";" in a host name: most likely a comment after
        // the value, which the library would otherwise be asked to resolve.
        {"host name with a blank", "[dbplova]\nHostName = school example\n" + plovaPassword + site,
         R"(Settings file "%1", line 2, section [dbplova], key HostName: "school example" is not a host name: it has a blank or ";" (write the name or address alone; comments go on lines of their own))"},
        {"host name with a comment", plovaHead + plovaPassword
                                         + "[dbkorvaden]\nHostName = site.example  ; the site\n"
                                           "Password = S1te-Secret\n",
         R"(Settings file "%1", line 5, section [dbkorvaden], key HostName: "site.example  ; the site" is not a host name: it has a blank or ";" (write the name or address alone; comments go on lines of their own))"},
        // A value is shown through the same helper as a student's name: a
        // control character as an escape, never as itself.
        {"host name with a tab", "[dbplova]\nHostName = school\texample\n" + plovaPassword + site,
         "Settings file \"%1\", line 2, section [dbplova], key HostName: \"school\\u{0009}example\" is "
         "not a host name: it has a blank or \";\" (write the name or address alone; comments go on "
         "lines of their own)"},
        {"port with a terminal's escape", withPlova("Port = \"33\x1b[2J06\"\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: "33\u{001B}[2J06" is not a port number from 1 to 65535)"},
        // The client library would take a value only up to a NUL: the
        // password would log in as its start.
        {"NUL in a quoted password",
         plovaHead + "Password = \"Sch00l" + std::string(1, '\0') + "-Secret\"\n" + site,
         R"(Settings file "%1", line 3, section [dbplova], key Password: the value holds a NUL character (byte 0), which would cut it short where it is used)"},
        {"NUL in a value", withPlova("User = pl" + std::string(1, '\0') + "ova\n"),
         R"(Settings file "%1", line 4, section [dbplova], key User: the value holds a NUL character (byte 0), which would cut it short where it is used)"},
        {"NUL in a port", withPlova("Port = 33" + std::string(1, '\0') + "06\n"),
         R"(Settings file "%1", line 4, section [dbplova], key Port: the value holds a NUL character (byte 0), which would cut it short where it is used)"},
        {"quoted host name with a leading blank",
         "[dbplova]\nHostName = \" school.example\"\n" + plovaPassword + site,
         R"(Settings file "%1", line 2, section [dbplova], key HostName: " school.example" is not a host name: it has a blank or ";" (write the name or address alone; comments go on lines of their own))"},
        // Texts travel as UTF-8: no other character set, and the names are
        // matched exactly.
        {"character set latin1", withPlova("ClientCodepage = latin1\n"),
         R"(Settings file "%1", line 4, section [dbplova], key ClientCodepage: "latin1" is not supported; the character set must be utf8, utf8mb3 or utf8mb4 (the program reads and writes texts as UTF-8))"},
        {"character set in capitals", withPlova("ClientCodepage = UTF8\n"),
         R"(Settings file "%1", line 4, section [dbplova], key ClientCodepage: "UTF8" is not supported; the character set must be utf8, utf8mb3 or utf8mb4 (the program reads and writes texts as UTF-8))"},
        // The copy's section has keys of its own, spelt as exactly.
        {"copy section in capitals", plovaHead + plovaPassword + site + "[Copy]\nRole = subscriber\n",
         R"(Settings file "%1", line 7: unknown section [Copy] (likely a typo; the sections are [dbplova], [dbkorvaden], [copy], [leavers], [notify] and [updates]))"},
        {"role key in lower case", plovaHead + plovaPassword + site + "[copy]\nrole = subscriber\n",
         R"(Settings file "%1", line 8, section [copy]: unknown key "role" (likely a typo: the key is spelt Role))"},
        {"role key misspelt", plovaHead + plovaPassword + site + "[copy]\nRoles = subscriber\n",
         R"(Settings file "%1", line 8, section [copy]: unknown key "Roles" (likely a typo; the only key is Role))"},
        {"role under the site's connection", withPlova("Role = subscriber\n"),
         R"(Settings file "%1", line 4, section [dbplova]: unknown key "Role" (Role belongs in section [copy]))"},
        {"a connection's key under [copy]", plovaHead + plovaPassword + site + "[copy]\nHostName = x\n",
         R"(Settings file "%1", line 8, section [copy]: unknown key "HostName" (HostName belongs in section [dbplova], [dbkorvaden] or [notify]))"},
        {"role set twice", plovaHead + plovaPassword + site + "[copy]\nRole = subscriber\nRole = author\n",
         R"(Settings file "%1", line 9, section [copy], key Role: the key is set twice (first on line 8))"},
    };
    // Each time limit: a whole number of seconds from 1 to a day.
    for (const char *key : {"ConnectTimeout", "ReadTimeout", "WriteTimeout"}) {
        for (const char *value : {"0", "abc", "86401", ""}) {
            cases.push_back({std::string(key) + " = \"" + value + "\"",
                             withPlova(std::string(key) + " = " + value + "\n"),
                             "Settings file \"%1\", line 4, section [dbplova], key " + std::string(key)
                                 + ": \"" + value + "\" is not a number of seconds from 1 to 86400"});
        }
    }
    // WordPress takes ASCII letters, digits and underscores only: anything
    // else could change what a statement naming the tables does.
    for (const std::string prefix : {"wp-", "wp_;", "wp_'", "wp_`", "wp .", "wp_\xC3\xB1_", "wp_/*", "wp_%"})
        cases.push_back({"table prefix " + prefix, plovaHead + plovaPassword + site + "TablePrefix = \"" + prefix + "\"\n",
                         "Settings file \"%1\", line 7, section [dbkorvaden], key TablePrefix: \"" + prefix
                             + "\" is not a table prefix: WordPress takes only ASCII letters, digits and "
                               "underscores (write the site's $table_prefix from its wp-config.php, such as wp_)"});
    // The table is complete only here, after both loops have added their rows. Every row goes
    // through the same two checks: the exact message, and no password in it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.file);
        const std::string message = messageOf(path);
        // Each %1 in the expected text becomes the path of the file. The prefix row `wp_%` brings
        // a percent sign of its own, followed by a quote and not a digit, and it has to come out
        // unchanged for that row to match.
        EXPECT_EQ(message, text::format(c.message, {path}));
        // Holds for every row, also those where a piece of a password stands outside its place, as
        // a line without an equals sign or as a section name. A new row with password text should
        // keep the word "Secret" in it, or this line checks nothing for it.
        EXPECT_EQ(message.find("Secret"), std::string::npos);
    }
}

// Each section takes its own keys: one written under another section is
// refused with the section it belongs in. The rows name today's keys that
// belong to a part of the sections; a key for one connection alone is one
// more row here (and is covered by the sweep below without one).
TEST_F(SettingsFile, AKeyOfAnotherSectionIsRefusedWithItsSection)
{
    const std::string plova = "[dbplova]\nHostName = school\nPassword = p\n";
    const std::string site = "[dbkorvaden]\nHostName = site\nPassword = s\n";
    // The file with `line` added at the end of `section`.
    const auto withLine = [&](const std::string &section, const std::string &line) {
        return (section == "dbplova" ? plova + line : plova) + (section == "dbkorvaden" ? site + line : site)
               + (section == "copy" ? "[copy]\n" + line : "") + (section == "notify" ? "[notify]\n" + line : "");
    };
    struct Case {
        // Where the key is written, as opposed to `belongs`, the sections that take it, worded as
        // the message lists them.
        std::string section;
        std::string key;
        std::string belongs;
    };
    // The added value is always x, which is no valid TlsRequired or Tls. The expected message
    // still speaks of the key, so a key is checked against its section before its value is looked
    // at.
    const Case cases[] = {
        {"dbplova", "Role", "[copy]"},
        {"dbkorvaden", "Role", "[copy]"},
        {"copy", "HostName", "[dbplova], [dbkorvaden] or [notify]"},
        {"copy", "TlsRequired", "[dbplova] or [dbkorvaden]"},
        {"dbplova", "Tls", "[dbkorvaden] or [notify]"},
        {"dbkorvaden", "MailTo", "[notify]"},
        {"notify", "Database", "[dbplova] or [dbkorvaden]"},
        {"notify", "Role", "[copy]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section + " " + c.key);
        const std::string path = write(withLine(c.section, c.key + " = x\n"));
        // The added line is the last of its section: line 4, 7 or 8.
        const std::string line = c.section == "dbplova" ? "4" : c.section == "dbkorvaden" ? "7" : "8";
        // In the [notify] rows the section also lacks its required keys. The message is about the
        // misplaced key all the same, so that is found before anything is reported as missing.
        EXPECT_EQ(messageOf(path), "Settings file \"" + path + "\", line " + line + ", section ["
                                       + c.section + "]: unknown key \"" + c.key + "\" (" + c.key
                                       + " belongs in section " + c.belongs + ")");
    }

    // Every key the program knows, under every section it is not listed
    // for, is refused in the same words.
    const std::vector<SettingKey> keys = settingKeys();
    // With an empty list the loops below would check nothing.
    ASSERT_FALSE(keys.empty());
    int refused = 0;
    for (const SettingKey &key : keys) {
        std::string belongs;
        // Builds the list as the message words it: a comma between sections and "or" before the
        // last. One section gives "[copy]", two give "[dbplova] or [dbkorvaden]", three give
        // "[dbplova], [dbkorvaden] or [notify]". The order is that of `key.sections`, so it must
        // be the order the message uses.
        for (std::size_t i = 0; i < key.sections.size(); ++i)
            belongs += (i == 0 ? "" : i + 1 == key.sections.size() ? " or " : ", ") + ("[" + key.sections[i] + "]");
        // These are the four sections that withLine can write. To sweep another one, teach
        // withLine about it first; otherwise the file would load and the row fail with an empty
        // message.
        for (const std::string section : {"dbplova", "dbkorvaden", "copy", "notify"}) {
            if (std::find(key.sections.begin(), key.sections.end(), section) != key.sections.end())
                continue;
            SCOPED_TRACE(section + " " + key.name);
            // Only the part from the section name on is compared here. The exact text with the
            // line number is covered by the table above.
            const std::string message = messageOf(write(withLine(section, key.name + " = x\n")));
            EXPECT_NE(message.find("section [" + section + "]: unknown key \"" + key.name + "\" ("
                                   + key.name + " belongs in section " + belongs + ")"),
                      std::string::npos)
                << message;
            // Counts the refusals so that the test cannot pass by skipping every pair, for example
            // if each key came to be listed for all four sections.
            ++refused;
        }
    }
    EXPECT_GE(refused, 3);   // at least Role twice and a connection's key once
}

// The example file documents every key with its default: it must load, and
// setting each commented default explicitly must change nothing.
TEST_F(SettingsFile, ExampleFileShowsTheDefaults)
{
    // The example is read from the source tree, which the test run names in the environment, so
    // this is the file that is shipped and not a copy.
    const std::string example = hostPath(environment("KORVADEN_SOURCE_DIR") + "/korvaden.ini.example");
    const std::optional<std::string> shipped = readFile(example);
    // The text is used in the next line, so the test has to stop here if the file could not be
    // read.
    ASSERT_TRUE(shipped) << example;
    // Loaded before the second write, which puts the uncommented text in the same place.
    const Settings asShipped = loadSettings(write(*shipped));

    std::string uncommented;
    // The 30 expected below adds up like this: a connection has 13 common keys, of which HostName
    // and Password are not commented out, so 11 for each of two sections makes 22. Tls,
    // TablePrefix and Role make 25, Action and Limit in two sections 29, and Fields 30. A new key
    // in the example changes the sum.
    int keys = 0;
    // A commented default has the semicolon directly before the key and one blank before the
    // equals sign, as in ";Port = 3306". A semicolon followed by a blank starts an explanation and
    // stays a comment. New keys in the example must keep to this form or they are not counted.
    static const std::regex commentedKey("^;([A-Za-z]+) =");
    std::istringstream lines(*shipped);
    for (std::string line; std::getline(lines, line);) {
        // The match adds one to the count and decides whether the semicolon goes. All other lines
        // are copied as they are, with the line end that getline took away.
        const bool isKey = std::regex_search(line, commentedKey);
        keys += isKey;
        uncommented += (isKey ? line.substr(1) : line) + '\n';
    }
    // All but HostName and Password, in both sections, Tls, TablePrefix, Role,
    // Action and Limit twice, Fields.
    EXPECT_EQ(keys, 30);
    const Settings explicitDefaults = loadSettings(write(uncommented));
    // Goes through the same connection in both results, first the school's, then the site's.
    // Pointers are paired so that the settings are not copied.
    for (const auto &[a, b] : {std::pair(&asShipped.dbplova, &explicitDefaults.dbplova),
                               std::pair(&asShipped.dbkorvaden, &explicitDefaults.dbkorvaden)}) {
        EXPECT_EQ(a->protocol, b->protocol);
        EXPECT_EQ(a->port, b->port);
        EXPECT_EQ(a->database, b->database);
        EXPECT_EQ(a->user, b->user);
        EXPECT_EQ(a->clientCodepage, b->clientCodepage);
#if !defined(_WIN32)
        // Not compared on Windows. The example can show only one default, and it is the empty one
        // that fits the other systems; on Windows the program falls back to a DLL's path instead.
        EXPECT_EQ(a->libraryLocation, b->libraryLocation);
#endif
        EXPECT_EQ(a->tlsCaFile, b->tlsCaFile);
        EXPECT_EQ(a->tlsRequired, b->tlsRequired);
        EXPECT_EQ(a->tlsWhenOffered, b->tlsWhenOffered);
        EXPECT_EQ(a->connectTimeout, b->connectTimeout);
        EXPECT_EQ(a->readTimeout, b->readTimeout);
        EXPECT_EQ(a->writeTimeout, b->writeTimeout);
    }
    // Equality alone would also hold if both loads were wrong in the same way, so a few values are
    // checked against the text itself.
    EXPECT_EQ(explicitDefaults.dbkorvaden.database, "wp_8vnal");
    EXPECT_EQ(asShipped.dbkorvaden.tablePrefix, "SBLbUAz9_");
    EXPECT_EQ(explicitDefaults.dbkorvaden.tablePrefix, "SBLbUAz9_");
    EXPECT_EQ(asShipped.copy.role, "");
    EXPECT_EQ(explicitDefaults.copy.role, "");
    EXPECT_EQ(explicitDefaults.leavers.action, asShipped.leavers.action);
    EXPECT_EQ(explicitDefaults.leavers.limit, asShipped.leavers.limit);
    // Without an [updates] section this member is empty, so the example must have the section's
    // heading in force and not as a comment. The lines after it look inside both, which is why the
    // test stops here if either is empty.
    ASSERT_TRUE(asShipped.updates && explicitDefaults.updates);
    EXPECT_EQ(explicitDefaults.updates->action, asShipped.updates->action);
    EXPECT_EQ(explicitDefaults.updates->email, asShipped.updates->email);
    EXPECT_EQ(explicitDefaults.updates->displayName, asShipped.updates->displayName);
    EXPECT_EQ(explicitDefaults.updates->niceName, asShipped.updates->niceName);
    EXPECT_EQ(explicitDefaults.updates->limit, asShipped.updates->limit);
}

// The role is the site's key for it, taken as written: no case folding;
// an empty value, or no [copy] section at all, is no role.
TEST_F(SettingsFile, CopySectionNamesTheRole)
{
    struct Case {
        const char *copy;   // what follows the two connections' sections
        std::string role;
    };
    // The two rows with subscriber differ only in the first letter, and each comes back as
    // written. Blanks inside quotes stay, those around an unquoted name go.
    const Case cases[] = {
        {"", ""},
        {"[copy]\n", ""},
        {"[copy]\nRole =\n", ""},
        {"[copy]\nRole = subscriber\n", "subscriber"},
        {"[copy]\nRole = Subscriber\n", "Subscriber"},
        {"[copy]\nRole = \"school student\"\n", "school student"},
        {"[copy]\n; the students' role\nRole =  alumno_2024  \n", "alumno_2024"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.copy);
        // The two required sections are always there, so a row can fail only for what it adds.
        EXPECT_EQ(loadSettings(write(kValidFile + c.copy)).copy.role, c.role);
    }
    // The section may come first, and a connection's section after it.
    const Settings first = loadSettings(write("[copy]\nRole = author\n" + kValidFile));
    // The school's host name is checked as well, to show that the section in front did not swallow
    // the keys that follow.
    EXPECT_EQ(first.copy.role, "author");
    EXPECT_EQ(first.dbplova.hostName, "school.example");
}

// What a run does with the students who left: reported unless the section
// says remove-role, at most Limit roles a run; a value it cannot take is
// refused with the line and the key, as any other.
TEST_F(SettingsFile, LeaversSectionNamesTheActionAndTheLimit)
{
    // In a row with a message, action and limit are not looked at; the values given there only
    // fill the places before it.
    struct Case {
        const char *leavers;
        LeaverSettings::Action action;
        Limit limit;
        const char *message;   // "" when it loads
    };
    using A = LeaverSettings::Action;
    const Case cases[] = {
        {"", A::Report, 25, ""},
        {"[leavers]\n", A::Report, 25, ""},
        {"[leavers]\nAction = report\n", A::Report, 25, ""},
        {"[leavers]\nAction = remove-role\nLimit = 300\n", A::RemoveRole, 300, ""},
        {"[leavers]\nLimit = 0\n", A::Report, 0, ""},
        // A share of the marked users holding the role.
        {"[leavers]\nLimit = 10%\n", A::Report, Limit::share(10), ""},
        {"[leavers]\nLimit = 100%\n", A::Report, Limit::share(100), ""},
        {"[leavers]\nLimit = 0%\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Limit: "0%" is not a number of roles from 0 to 99999, nor a share of the users holding the role from 1% to 100%)"},
        {"[leavers]\nLimit = 101%\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Limit: "101%" is not a number of roles from 0 to 99999, nor a share of the users holding the role from 1% to 100%)"},
        {"[leavers]\nLimit = 10 %\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Limit: "10 %" is not a number of roles from 0 to 99999, nor a share of the users holding the role from 1% to 100%)"},
        {"[leavers]\nLimit = 2.5%\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Limit: "2.5%" is not a number of roles from 0 to 99999, nor a share of the users holding the role from 1% to 100%)"},
        {"[leavers]\nLimit = 100000\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Limit: "100000" is not a number of roles from 0 to 99999, nor a share of the users holding the role from 1% to 100%)"},
        {"[leavers]\nAction = remove\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Action: "remove" is not an action (report or remove-role))"},
        {"[leavers]\nLimit = -1\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Limit: "-1" is not a number of roles from 0 to 99999, nor a share of the users holding the role from 1% to 100%)"},
        {"[leavers]\nLimit =\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers], key Limit: "" is not a number of roles from 0 to 99999, nor a share of the users holding the role from 1% to 100%)"},
        {"[leavers]\nRole = subscriber\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [leavers]: unknown key "Role" (Role belongs in section [copy]))"},
        {"[copy]\nLimit = 3\n", A::Report, 0,
         R"(Settings file "%1", line 9, section [copy]: unknown key "Limit" (Limit belongs in section [leavers] or [updates]))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leavers);
        const std::string path = write(kValidFile + c.leavers);
        // A message in the row means that the file must be refused, and then there are no settings
        // to compare.
        if (*c.message) {
            EXPECT_EQ(messageOf(path), text::format(c.message, {path}));
            continue;
        }
        const Settings s = loadSettings(path);
        EXPECT_EQ(s.leavers.action, c.action);
        EXPECT_EQ(s.leavers.limit, c.limit);
    }
}

// What a run does with the e-mails and names that changed: none without
// the section; reported unless it says apply; e-mail and display name
// unless Fields names others; at most Limit users a run.
TEST_F(SettingsFile, UpdatesSectionNamesTheActionTheFieldsAndTheLimit)
{
    // One text holds all that a row expects, so that the absent section, the settings and the
    // error need no fields of their own.
    struct Case {
        const char *updates;
        const char *expected;   // "action email,display_name,user_nicename limit", "" without the
                                // section, or the message
    };
    const Case cases[] = {
        {"", ""},
        {"[updates]\n", "report 1,1,0 25"},
        {"[updates]\nAction = apply\nLimit = 300\n", "apply 1,1,0 300"},
        {"[updates]\nFields = email\n", "report 1,0,0 25"},
        {"[updates]\nFields = display_name , user_nicename\nLimit = 0\n", "report 0,1,1 0"},
        {"[updates]\nFields = email,display_name,user_nicename,email\n", "report 1,1,1 25"},
        {"[updates]\nAction = remove-role\n",
         R"(Settings file "%1", line 9, section [updates], key Action: "remove-role" is not an action (report or apply))"},
        {"[updates]\nFields = email, user_login\n",
         R"(Settings file "%1", line 9, section [updates], key Fields: "user_login" is not a field the updates may change (email, display_name or user_nicename))"},
        {"[updates]\nFields = email,,display_name\n",
         R"(Settings file "%1", line 9, section [updates], key Fields: "" is not a field the updates may change (email, display_name or user_nicename))"},
        {"[updates]\nFields = user_pass\n",
         R"(Settings file "%1", line 9, section [updates], key Fields: "user_pass" is not a field the updates may change (email, display_name or user_nicename))"},
        {"[updates]\nFields =\n",
         R"(Settings file "%1", line 9, section [updates], key Fields: the list names no field (email, display_name or user_nicename))"},
        {"[updates]\nLimit = 10%\n", "report 1,1,0 10%"},
        {"[updates]\nLimit = 1e3\n",
         R"(Settings file "%1", line 9, section [updates], key Limit: "1e3" is not a number of users from 0 to 99999, nor a share of the marked users of active students from 1% to 100%)"},
        {"[leavers]\nFields = email\n",
         R"(Settings file "%1", line 9, section [leavers]: unknown key "Fields" (Fields belongs in section [updates]))"},
        {"[updates]\nAction = apply\n[leavers]\nAction = apply\n",
         R"(Settings file "%1", line 11, section [leavers], key Action: "apply" is not an action (report or remove-role))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.updates);
        const std::string path = write(kValidFile + c.updates);
        // An expected text that starts like an error is compared as one; any other describes
        // settings that loaded.
        if (std::string_view(c.expected).starts_with("Settings file")) {
            EXPECT_EQ(messageOf(path), text::format(c.expected, {path}));
            continue;
        }
        const Settings s = loadSettings(path);
        // Stays empty when there is no section, which is just what the first row expects.
        // Otherwise it reads like "report 1,1,0 25": the action, a flag for each of e-mail,
        // display name and nice name, and the limit as its own text, so a share shows up as "10%".
        std::string got;
        if (s.updates)
            got = std::string(s.updates->action == UpdateSettings::Action::Apply ? "apply " : "report ")
                  + (s.updates->email ? "1," : "0,") + (s.updates->displayName ? "1," : "0,")
                  + (s.updates->niceName ? "1 " : "0 ") + s.updates->limit.text();
        EXPECT_EQ(got, c.expected);
    }
}

// The mail server's section: the connections' key names, its own values of
// Tls and their ports, the addresses checked so that nothing but an address
// reaches a header, and a login refused where it would go unencrypted.
TEST_F(SettingsFile, NotifySectionNamesTheMailServerAndTheAddresses)
{
    const std::string base = "[notify]\nHostName = mail.example\nMailTo = a@school.example\nMailFrom = k@school.example\n";
    using T = NotifySettings::Tls;
    // The defaults of the members are what `base` alone must give. A row names only what differs,
    // up to the last member it needs.
    struct Case {
        std::string notify;    // what follows the two connections' sections
        const char *message;   // "" when it loads
        bool configured = true;
        T tls = T::StartTls;
        int port = 587;
        std::vector<std::string> to = {"a@school.example"};
        NotifySettings::When when = NotifySettings::When::Problems;
    };
    // The port follows Tls unless Port is set: 587 for starttls, 465 for tls, 25 for off, while
    // "Tls = tls" with "Port = 2465" keeps 2465. An empty section counts as none, but as soon as
    // it has one key the required ones are asked for. Only commas separate addresses, so with a
    // semicolon the whole text is judged as one address, and a comma at the end leaves an empty
    // one that is refused.
    const Case cases[] = {
        {"", "", false},
        {"[notify]\n", "", false},
        {base, ""},
        {base + "Tls = tls\n", "", true, T::Implicit, 465},
        {base + "Tls = off\n", "", true, T::Off, 25},
        {base + "Tls = tls\nPort = 2465\n", "", true, T::Implicit, 2465},
        {base + "When = always\nUser = k@school.example\nPassword = \"p;w\"\n", "", true, T::StartTls, 587,
         {"a@school.example"}, NotifySettings::When::Always},
        {"[notify]\nHostName = mail.example\nMailTo = a@school.example ,b.c@x-y.example,  d@e.f\nMailFrom = k@s.example\n",
         "", true, T::StartTls, 587, {"a@school.example", "b.c@x-y.example", "d@e.f"}},
        {"[notify]\nHostName = mail.example\nMailFrom = k@s.example\n",
         R"(Settings file "%1", section [notify], key MailTo: the key is required and missing)"},
        {"[notify]\nMailTo = a@school.example\n",
         R"(Settings file "%1", section [notify], key HostName: the key is required and missing)"},
        {base + "Tls = on\n",
         R"(Settings file "%1", line 12, section [notify], key Tls: "on" must be starttls, tls or off)"},
        {base + "Tls = off\nUser = k@school.example\nPassword = p\n",
         R"(Settings file "%1", line 12, section [notify], key Tls: Tls = off cannot go with User: the login goes to the mail server only over an encrypted connection (set Tls to starttls or tls, or remove User and Password))"},
        {base + "Tls = off\nTlsCaFile = /ca.pem\n",
         R"(Settings file "%1", line 12, section [notify], key Tls: Tls = off cannot go with TlsCaFile, which asks for encryption)"},
        {base + "User = k@school.example\n",
         R"(Settings file "%1", section [notify], key Password: User and Password go together: the key is missing)"},
        {base + "When = never\n",
         R"(Settings file "%1", line 12, section [notify], key When: "never" must be problems or always)"},
        {base + "Port = 0\n",
         R"(Settings file "%1", line 12, section [notify], key Port: "0" is not a port number from 1 to 65535)"},
        // A line break cannot reach a value, but a header's other enders
        // and a second address without its comma are refused.
        {"[notify]\nHostName = m\nMailTo = a@b.example; c@d.example\nMailFrom = k@s.example\n",
         R"(Settings file "%1", line 10, section [notify], key MailTo: "a@b.example; c@d.example" is not an e-mail address (write plain addresses such as office@school.example, several separated by commas))"},
        {"[notify]\nHostName = m\nMailTo = Office <a@b.example>\nMailFrom = k@s.example\n",
         R"(Settings file "%1", line 10, section [notify], key MailTo: "Office <a@b.example>" is not an e-mail address (write plain addresses such as office@school.example, several separated by commas))"},
        {"[notify]\nHostName = m\nMailTo = a@b.example,\nMailFrom = k@s.example\n",
         R"(Settings file "%1", line 10, section [notify], key MailTo: "" is not an e-mail address (write plain addresses such as office@school.example, several separated by commas))"},
        {"[notify]\nHostName = m\nMailTo = a@b.example\nMailFrom = korvaden\n",
         R"(Settings file "%1", line 11, section [notify], key MailFrom: "korvaden" is not an e-mail address (write plain addresses such as office@school.example, several separated by commas))"},
        {"[notify]\nHostName = m\nMailTo = a@@b.example\nMailFrom = k@s.example\n",
         R"(Settings file "%1", line 10, section [notify], key MailTo: "a@@b.example" is not an e-mail address (write plain addresses such as office@school.example, several separated by commas))"},
        {"[notify]\nHostName = smtp://m\nMailTo = a@b.example\nMailFrom = k@s.example\n",
         R"(Settings file "%1", line 9, section [notify], key HostName: "smtp://m" is not a host name: write the mail server's name or address alone (its port is the key Port))"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.notify);
        const std::string path = write(kValidFile + c.notify);
        if (*c.message) {
            EXPECT_EQ(messageOf(path), text::format(c.message, {path}));
            continue;
        }
        const Settings s = loadSettings(path);
        // Where nothing is configured the flag is the whole answer; the row's other members hold
        // the defaults for a complete section and are not compared.
        EXPECT_EQ(s.notify.configured, c.configured);
        if (!c.configured)
            continue;
        EXPECT_EQ(s.notify.hostName, c.notify.find("mail.example") != std::string::npos ? "mail.example" : "m");
        EXPECT_EQ(s.notify.tls, c.tls);
        EXPECT_EQ(s.notify.port, c.port);
        // The whole list is compared, so the order of the addresses and the trimming of the blanks
        // around the commas are part of what is checked.
        EXPECT_EQ(s.notify.mailTo, c.to);
        EXPECT_EQ(s.notify.when, c.when);
    }
    // The mail server's password is judged as the connections' are: the
    // file must be private.
    const std::string login = base + "User = k@school.example\nPassword = M4il-Secret\n";
    // The valid file is private by default, so the login loads. This shows that the refusal
    // further down comes from the mode and not from the login itself.
    const Settings s = loadSettings(write(kValidFile + login));
    EXPECT_EQ(s.notify.user, "k@school.example");
    EXPECT_EQ(s.notify.password, "M4il-Secret");
#if !defined(_WIN32)
    // This file has the mail section alone, with neither connection. The expected message is still
    // the one about privacy, so the mail password is enough to require it, and that is judged
    // before the absent sections are reported.
    const std::string path = write(login, 0644);
    const std::string message = messageOf(path);
    EXPECT_NE(message.find("the file holds passwords but can be read or written by other users"), std::string::npos)
        << message;
    // The password is in the file that was read, and the message about it must not repeat it.
    EXPECT_EQ(message.find("M4il-Secret"), std::string::npos);
#endif
}

TEST_F(SettingsFile, MissingFileOrFolder)
{
    // Not even the folder exists, and the message is the same as for a file that is not there: a
    // first run has neither.
    const std::string missing = dir.filePath("nowhere/korvaden.ini");
    EXPECT_EQ(messageOf(missing),
              "Settings file \"" + missing
                  + "\": the file does not exist (korvaden.ini.example shows what it must hold; "
                    "korvaden --edit-settings makes it and opens it)");
    // The path is that of the test's own folder, which exists and can be opened, so this must be
    // told apart from a file that is absent and from one that cannot be read.
    EXPECT_EQ(messageOf(dir.path()),
              "Settings file \"" + dir.path() + "\": this is a folder, not a file");
}

// Only a regular file of a settings file's size is read: a device or a
// pipe is refused before it is read (/dev/zero would be read until memory
// runs out, a pipe waited on), and so is a file past the bound.
TEST_F(SettingsFile, OnlyARegularFileOfASettingsFilesSizeIsRead)
{
    // Paths that exist but are no regular files, to be refused with one and the same message.
    std::vector<std::string> refused;
#if defined(_WIN32)
    // NUL is a device name that Windows reserves in every folder, so nothing has to be made for
    // it.
    refused.push_back(dir.filePath("NUL"));
#else
    refused = {"/dev/zero", "/dev/null", dir.filePath("fifo")};
    // The pipe has no writer, so code that opened it to read would wait and the test would hang,
    // not fail. It must exist before the loop, or the message would be about an absent file.
    ASSERT_EQ(::mkfifo(dir.filePath("fifo").c_str(), 0600), 0);
#endif
    for (const std::string &file : refused)
        EXPECT_EQ(messageOf(file),
                  "Settings file \"" + file + "\": this is not a regular file (a device or a pipe is never read)");

    // Padded with comment lines past 1 MiB: refused, however valid.
    std::string padded = kValidFile;
    // Each round adds 81 bytes: two for the comment's start, 78 letters and the line end. The loop
    // stops at the first size above 1048576, so the file is at most 81 bytes over the bound.
    while (padded.size() <= 1024 * 1024)
        padded += "; " + std::string(78, 'x') + "\n";
    const std::string large = write(padded);
    EXPECT_EQ(messageOf(large), "Settings file \"" + large
                                    + "\": the file is larger than 1 MiB, which no settings file reaches: "
                                      "it is not a settings file");
    // One byte under the bound, 1048575. The cut falls within the comment lines at the end, and
    // the last byte is made a line end again, so the settings at the start are whole and the file
    // must load. Together with the case above this shows that the size alone decides.
    padded.resize(1024 * 1024 - 1);
    padded.back() = '\n';
    EXPECT_EQ(messageOf(write(padded)), "");
}

#if !defined(_WIN32)
// A folder up the settings file's path that others can change is refused
// as it is for the client library: whoever changes it can put another
// settings file there, naming a library of theirs.
TEST_F(SettingsFile, AFolderOthersCanChangeIsRefusedAsForTheClientLibrary)
{
    // A folder inside the test's own, so that its mode can be loosened without touching the folder
    // that the other files are in.
    const std::string folder = dir.filePath("open");
    fs::create_directory(pathFromUtf8(folder));
    const std::string file = folder + "/korvaden.ini";
    // Written directly, since the fixture's write() puts its file one folder further up.
    ASSERT_TRUE(writeFile(file, kValidFile));
    // The file itself is private throughout, so what is refused below can only be the folder's
    // doing.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // The middle of the message, shared by the mode cases and by the owner case near the end. It
    // ends in a blank because the advice follows on the same line.
    const std::string refusedEnd = "; whoever can change it can put a settings file of their own in this one's "
                                   "place, naming a client library that would run with your rights. ";
    struct Case {
        unsigned mode;
        std::string problem;
    };
    // With 0777 the group may write too, but the message speaks of other users; the group is named
    // only where it is alone, as in 0775. The sticky bit of 01777 does not excuse the folder.
    for (const Case &c : {Case{0777, "can be written by other users (mode 777)"},
                          Case{01777, "can be written by other users (mode 1777, sticky)"},
                          Case{0775, "can be written by its group (mode 775)"}}) {
        SCOPED_TRACE(c.problem);
        // chmod sets exactly these bits, while the mode given when a folder is made would be cut
        // by the umask.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        EXPECT_EQ(messageOf(file),
                  "Settings file \"" + file + "\": the folder \"" + folder + "\" " + c.problem + refusedEnd
                      + "Make it yours or root's alone (chmod go-w \"" + folder
                      + "\"), or keep the settings file in a folder only you or root can change and name it "
                        "with --settings");
    }
    // Back to a private folder, and the same file loads: nothing but the mode was in the way.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(messageOf(file), "");
    // Reached through a link from a tight folder, the folders of the file
    // itself count too.
    const std::string link = dir.filePath("link.ini");
    // The link is in the test's own folder, which passes the check. Looking only at the folders of
    // the path as given would therefore let this file through.
    fs::create_symlink(pathFromUtf8(file), pathFromUtf8(link));
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_NE(messageOf(link).find("the folder \"" + folder + "\" can be written by other users"),
              std::string::npos)
        << messageOf(link);
    // Tightened again so that the owner is the only thing left to complain about in the next step.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // Only root can give a folder to another user, so the owner's case is left out in other runs.
    if (::geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        // The -1 leaves the group as it is; only the owner changes. The mode stays 0700, yet the
        // owner could loosen it at any time, which is why the folder is refused.
        ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(messageOf(file), "Settings file \"" + file + "\": the folder \"" + folder
                                       + "\" is owned by nobody (uid " + std::to_string(nobody->pw_uid)
                                       + "), neither you nor root" + refusedEnd
                                       + "Make it yours or root's alone (chown root \"" + folder
                                       + "\"), or keep the settings file in a folder only you or root can "
                                         "change and name it with --settings");
    }
    // A file in /tmp: refused for /tmp.
    TempDir shared{TempDir::Shared};
    // The folder made for this case is closed, so that the refusal must come from the one above
    // it. All folders up the path are looked at, not just the nearest.
    ASSERT_EQ(::chmod(shared.path().c_str(), 0700), 0);
    const std::string inTmp = shared.filePath("korvaden.ini");
    ASSERT_TRUE(writeFile(inTmp, kValidFile));
    ASSERT_EQ(::chmod(inTmp.c_str(), 0600), 0);
    // Taken from the path itself, so the test does not have to know the name of the shared folder.
    const std::string tmp = pathToUtf8(pathFromUtf8(shared.path()).parent_path());
    EXPECT_NE(messageOf(inTmp).find("the folder \"" + tmp + "\" can be written by other users"), std::string::npos)
        << messageOf(inTmp);
}
#endif

TEST_F(SettingsFile, MissingFileNamesTheInstalledExample)
{
    // Neither this file nor the example named in the next line is ever made. The message shows the
    // example's path as it was passed in.
    const std::string missing = dir.filePath("nowhere/korvaden.ini");
    const std::string example = dir.filePath("share/doc/korvaden/korvaden.ini.example");
    EXPECT_EQ(messageOf(missing, example),
              "Settings file \"" + missing + "\": the file does not exist (copy \"" + example
                  + "\" there and fill in the host names and passwords; korvaden --edit-settings "
                    "does the copy and opens it)");
    // The example only matters for a file that is not there.
    EXPECT_EQ(messageOf(dir.path(), example),
              "Settings file \"" + dir.path() + "\": this is a folder, not a file");
    // A file that loads takes nothing from the example, whose path still leads nowhere at this
    // point.
    EXPECT_EQ(loadSettings(write(kValidFile), example).dbplova.hostName, "school.example");
}

#if defined(_WIN32)
// The current user's SID as text (S-1-5-21-...).
std::string currentUserSid()
{
    // Returns an empty text if a step fails, which the test below turns into a failure before the
    // SID is used in any row.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    // The first call has no buffer and is expected to fail; it is made for the size it leaves in
    // `size`. If it leaves none, the check for a size above zero skips the second call.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The buffer holds the structure and, behind it, the SID that the structure points to. It must
    // therefore live until the SID has been converted.
    std::vector<BYTE> user(size);
    std::string out;
    LPWSTR sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid, &sid))
        out = text::fromWide(sid);
    // The text was allocated by the conversion and is the caller's to free. If that was never
    // reached, `sid` is still null, which LocalFree accepts, so success and failure share this way
    // out.
    LocalFree(sid);
    CloseHandle(token);
    return out;
}

// Owners and access lists written in Windows' own notation (SDDL), as a
// file in the user's profile inherits them, as the settings editor sets
// one, and as other folders hand them down. Wine keeps a file's access list
// in its mode, so only Everyone can be shown there with a real file.
TEST(SettingsFileAccessList, OnlyTheUserSystemAndAdministratorsMayReadOrWrite)
{
    // Unqualified, the name means the helper above, which gives text. The library has a function
    // of the same name that gives the SID as bytes; it is called further down with its namespace.
    const std::string me = currentUserSid();
    ASSERT_FALSE(me.empty());
    // `open` says whether the check must object to the owner or to an entry of the list.
    struct Case {
        const char *name;
        std::string sddl;
        bool open;
    };
    // The owner part of a descriptor. Rows about another owner write their own, and a row that
    // adds no list to this one has none at all.
    const std::string mine = "O:" + me;
    // An entry reads type, flags, rights and, last, whom it is for: A allows, D denies, FA is full
    // access, FR is read. WD means two things by its place: in (A;;WD;;;WD) the first is the right
    // to change the access list, the second is Everyone. Entries that give nobody else access to
    // the content are fine: a denial, the attributes alone, or one marked IO, which counts only
    // for a folder's children.
    const Case cases[] = {
        {"in the profile: SYSTEM, Administrators and the user, inherited",
         mine + "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + me + ")", false},
        {"the settings editor's: the user alone, not inherited", mine + "D:P(A;;FA;;;" + me + ")", false},
        {"a folder under C:\\: Authenticated Users may modify",
         mine + "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1301bf;;;AU)(A;ID;FR;;;BU)", true},
        {"Users read", mine + "D:(A;;FA;;;" + me + ")(A;;FR;;;BU)", true},
        {"Everyone reads the data only", mine + "D:(A;;FA;;;" + me + ")(A;;0x1;;;WD)", true},
        {"Interactive appends", mine + "D:(A;;FA;;;" + me + ")(A;;0x4;;;IU)", true},
        {"Everyone may change the access list", mine + "D:(A;;FA;;;" + me + ")(A;;WD;;;WD)", true},
        // Beyond the four groups: a named user, Guests, a domain's users.
        {"another user reads", mine + "D:(A;;FA;;;" + me + ")(A;;FR;;;S-1-5-21-1-2-3-1001)", true},
        {"Guests read", mine + "D:(A;;FA;;;" + me + ")(A;;FR;;;BG)", true},
        {"Domain Users read", mine + "D:(A;;FA;;;" + me + ")(A;;FR;;;S-1-5-21-1-2-3-513)", true},
        {"Everyone sees the attributes only", mine + "D:(A;;FA;;;" + me + ")(A;;0x100080;;;WD)", false},
        {"Everyone denied", mine + "D:(D;;FA;;;WD)(A;;FA;;;" + me + ")", false},
        {"Everyone, for the folder's children only", mine + "D:(A;;FA;;;" + me + ")(A;OICIIO;FA;;;WD)", false},
        // The owner may always change the access list: it must be the user.
        {"owned by another user", "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;" + me + ")", true},
        {"owned by Administrators", "O:BAD:P(A;;FA;;;" + me + ")", true},
        {"no access list at all (a FAT drive)", mine, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // Windows parses the notation, so the check sees the same structures as for a real file. A
        // row that does not parse stops the test and shows its text.
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text::toWide(c.sddl).c_str(), SDDL_REVISION_1,
                                                                         &descriptor, nullptr))
            << c.sddl;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        // `present` tells whether there is a list at all. The `defaulted` flag is of no interest;
        // the calls merely need a place to put it.
        ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &defaulted));
        // With the namespace written out this is the library's function, which returns the bytes
        // of the SID. The helper of the same name in this file would be found first and gives
        // text.
        const std::vector<unsigned char> user = korvaden::currentUserSid();
        // The check returns what is wrong as text, empty if nothing is, and that is compared with
        // the row. A descriptor without a list is passed on as a null list, which lets everyone in
        // and so must count as a problem.
        EXPECT_EQ(!filetrust::secretsEntryProblem(owner, present ? dacl : nullptr, user.data()).empty(), c.open);
        // The list and the owner are pointers into this block, so it can be freed only after the
        // check has used them.
        LocalFree(descriptor);
    }
}
#endif

#if !defined(_WIN32)
TEST_F(SettingsFile, UnreadableFile)
{
    // Permission bits do not keep root from reading, so the file would load and the message be
    // empty.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    // Mode 0200 lets the owner write and nobody read. It has no bit for group or others, so the
    // privacy check has nothing to say and the failed read is what gets reported.
    const std::string path = write(kValidFile, 0200);
    EXPECT_EQ(messageOf(path),
              "Settings file \"" + path + "\": the file cannot be read: Permission denied");
}

TEST_F(SettingsFile, FileWithPasswordsMustBePrivate)
{
    // As ssh has it for its keys: no bit at all for group or others.
    struct Case {
        int mode;
        bool refused;
    };
    // What counts is the mode's last two octal digits, which must both be zero: 0700 passes with
    // its execute bit, while 0610 is refused for the group's execute bit alone, though that lets
    // nobody read the file.
    const Case cases[] = {
        {0600, false}, {0400, false}, {0700, false}, {0610, true}, {0601, true},
        {0640, true},  {0620, true},  {0604, true},  {0602, true}, {0644, true}, {0666, true},
    };
    for (const Case &c : cases) {
        // The trace shows the mode as it is written in the table; the number itself would print
        // 0640 as 416.
        std::ostringstream octal;
        octal << std::oct << c.mode;
        SCOPED_TRACE(octal.str());
        // After the 0400 row the file is read-only, which is the case that write() prepares for by
        // removing the old one first.
        const std::string path = write(kValidFile, c.mode);
        const std::string message = messageOf(path);
        if (c.refused)
            EXPECT_EQ(message,
                      text::format("Settings file \"%1\": the file holds passwords but can be "
                                   "read or written by other users; make it private with: "
                                   "chmod 600 \"%1\"",
                                   {path}));
        else
            EXPECT_EQ(message, "");
    }
}

// Run as root with a user's HOME, a user's private file would let that user
// choose what root loads (LibraryLocation): the file must be the user's own.
TEST_F(SettingsFile, FileWithPasswordsMustBeTheUsersOwn)
{
    // This test and UnreadableFile never run together: that one needs an ordinary user, this one
    // root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file of another owner needs root (chown)";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Private by its mode, so that only the owner is wrong.
    const std::string path = write(kValidFile, 0600);
    // The group stays as it is. Root could still read the file after this, so the refusal has to
    // come from the comparison of the owner with the user who runs the program.
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(messageOf(path),
              text::format("Settings file \"%1\": the file holds passwords but belongs to another user, "
                           "nobody (uid %2), who could change what the program does with them; use a "
                           "file of your own (korvaden --edit-settings makes one) or take this one "
                           "with: chown root \"%1\"",
                           {path, std::to_string(nobody->pw_uid)}));
}

TEST_F(SettingsFile, FileWithoutPasswordsNeedNotBePrivate)
{
    // The rule guards passwords; a file without any still fails, but for
    // what it lacks.
    const std::string path = write("[dbplova]\nHostName = h\n[dbkorvaden]\nHostName = h\n", 0644);
    // The mode 0644 would be refused if the file held a password. The site's password is absent as
    // well, but loading stops at the first problem, and the school's section is judged first.
    EXPECT_EQ(messageOf(path),
              "Settings file \"" + path
                  + "\", section [dbplova], key Password: the key is required and missing");
}

TEST(DefaultSettingsFile, IsUnderTheUsersConfigurationFolder)
{
    // The variable is the process's own, so a later test would see the changed value; the code
    // keeps the old one and puts it back.
    const char *old = std::getenv("XDG_CONFIG_HOME");
    // Copied before the variable is set, because the pointer from getenv may no longer hold the
    // old value afterwards. The optional keeps "not set" apart from "set but empty".
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", "/home/operator/.config-test", 1);
    // Has to be called while the variable holds the test's value. Only the text of the path is
    // compared, so the folder need not exist.
    const std::string file = defaultSettingsFile();
    // A variable that was not set before is removed again, since leaving it empty would not be the
    // same state.
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    // The program adds a folder of its own and the file name to the configuration folder it was
    // given.
    EXPECT_EQ(file, "/home/operator/.config-test/korvaden/korvaden.ini");
}
#endif

} // namespace
