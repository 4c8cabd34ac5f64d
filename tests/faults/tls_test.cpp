// Encrypted connections, set up the way an operator does it: TlsCaFile and
// TlsRequired in the settings file. Servers: one with a certificate for
// 127.0.0.1 made at test time, one whose certificate names another host, and
// a plain one without encryption.
#include "faultrig.h"

#include "db/paths.h"
#include "db/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

using namespace korvaden;

namespace {

// The servers' files as this program (and the client library it loads)
// opens them.
std::string tlsFile(TestServer &server, const char *name) { return hostPath(server.dir + "/tls/" + name); }
std::string caOf(TestServer &server) { return tlsFile(server, "ca.pem"); }
std::string otherCaOf(TestServer &server) { return tlsFile(server, "other-ca.pem"); }

// The host name the test servers' certificates are checked against. Windows'
// own TLS under Wine matches a certificate's names but not its addresses, so
// there the name: both are in the certificate, and both reach the server.
#if defined(_WIN32)
const std::string kCertifiedHost = "localhost";
#else
const std::string kCertifiedHost = "127.0.0.1";
#endif

// The site connection's settings as loadSettings reads them from a file
// holding `overrides` in its [dbkorvaden] section.
ConnectionSettings siteSettings(TestServer &server, TestServer::Overrides overrides)
{
    overrides.try_emplace("HostName", kCertifiedHost);
    TempDir dir;
    return loadSettings(server.writeSettingsFile(dir.path(), {}, overrides)).dbkorvaden;
}

// The refusals in the words of the TLS implementation the client library
// was built with: OpenSSL or GnuTLS on Linux, Windows' own on Windows.
#if defined(_WIN32)
const std::string kUntrustedCa =
    "SQL Error: TLS/SSL error: Server certificate validation failed. A certificate chain processed, but "
    "terminated in a root certificate which is not trusted by the trust provider. Error "
    "0x800B0109(CERT_E_UNTRUSTEDROOT)";
const std::string kNameMismatch =
    "SQL Error: TLS/SSL error: Server certificate validation failed. The certificate's CN name does not "
    "match the passed value. Error 0x800B010F(CERT_E_CN_NO_MATCH)";
std::string missingCaFile(const std::string &file)
{
    return "SQL Error: TLS/SSL error: no valid certificates were found, CAFile='" + file
           + "', CAPath='<not set>'. . Error 2148074333/0x8009035D";
}
#else
const std::string kUntrustedCa = "SQL Error: TLS/SSL error: self-signed certificate in certificate chain";
const std::string kNameMismatch = "SQL Error: TLS/SSL error: Validation of SSL server certificate failed";
std::string missingCaFile(const std::string &) { return "SQL Error: TLS/SSL error: No such file or directory (2)"; }
#endif

// The session's cipher as the server sees it; empty for a plain session.
std::string sessionCipher(Connection &c)
{
    Result r = c.runQuery("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    if (!r.fetch())
        throw std::runtime_error("no Ssl_cipher status");
    return std::string(r.value(1), r.length(1));
}

enum class Outcome { Plain, Encrypted, Refused };

struct Case {
    const char *name;
    std::function<TestServer &()> server;
    std::function<TestServer::Overrides()> overrides;
    Outcome outcome;
    std::string message;   // for Refused: the whole message
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Tls : public testing::TestWithParam<Case> {};

TEST_P(Tls, ConnectsOnlyAsTheSettingsAsk)
{
    const Case &c = GetParam();
    Connection connection(siteSettings(c.server(), c.overrides()));
    if (c.outcome == Outcome::Refused) {
        try {
            connection.open();
            FAIL() << "connected; cipher \"" << sessionCipher(connection) << "\"";
        } catch (const DatabaseError &e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_NE(e.code(), 0);
        }
        EXPECT_FALSE(connection.isOpen());
        return;
    }
    ASSERT_NO_THROW(connection.open());
    const std::string cipher = sessionCipher(connection);
    if (c.outcome == Outcome::Encrypted)
        EXPECT_FALSE(cipher.empty());
    else
        EXPECT_EQ(cipher, std::string());
}

using O = TestServer::Overrides;
const std::string caKey = "TlsCaFile";
const std::string requiredKey = "TlsRequired";

INSTANTIATE_TEST_SUITE_P(
    Faults, Tls,
    testing::Values(
        // The site's connection is encrypted whenever the server offers it
        // (MySQL's own library does so by itself; MariaDB's is told to),
        // and stays plain with one that does not, unless told to refuse.
        Case{"SiteByDefault", tlsServer, [] { return O{}; }, Outcome::Encrypted, {}},
        Case{"SiteByDefaultFromAPlainServer", schoolServer, [] { return O{}; }, Outcome::Plain, {}},
        Case{"TlsOff", tlsServer, [] { return O{{"Tls", "off"}}; }, Outcome::Plain, {}},
        Case{"RightCa", tlsServer, [] { return O{{caKey, caOf(tlsServer())}}; }, Outcome::Encrypted, {}},
        Case{"Required", tlsServer, [] { return O{{requiredKey, "true"}}; }, Outcome::Encrypted, {}},
        Case{"RightCaAndRequired", tlsServer,
             [] { return O{{caKey, caOf(tlsServer())}, {requiredKey, "true"}}; }, Outcome::Encrypted,
             {}},
        Case{"WrongCa", tlsServer, [] { return O{{caKey, otherCaOf(tlsServer())}}; }, Outcome::Refused,
             kUntrustedCa},
        Case{"HostNotInCertificate", tlsOtherServer, [] { return O{{caKey, caOf(tlsOtherServer())}}; },
             Outcome::Refused, kNameMismatch},
        // The library alone would go on in the clear here; refused before
        // the login (login_test shows what crosses the link).
        Case{"RequiredFromAPlainServer", schoolServer, [] { return O{{requiredKey, "true"}}; },
             Outcome::Refused,
             "SQL Error: TLS/SSL error: SSL is required, but the server does not support it"},
        Case{"CaFromAPlainServer", schoolServer, [] { return O{{caKey, caOf(tlsServer())}}; }, Outcome::Refused,
             "SQL Error: TLS/SSL error: SSL is required, but the server does not support it"},
        Case{"CaFileMissing", tlsServer, [] { return O{{caKey, tlsFile(tlsServer(), "none.pem")}}; },
             Outcome::Refused, missingCaFile(tlsFile(tlsServer(), "none.pem"))}),
    [](const testing::TestParamInfo<Case> &p) { return p.param.name; });

// The school's connection stays as it was: encrypted only where its
// section asks for it.
TEST(TlsDefault, SchoolConnectionStaysPlainUnlessAsked)
{
    TestServer &server = tlsServer();
    TempDir dir;
    Connection school(loadSettings(server.writeSettingsFile(dir.path(), {{"HostName", kCertifiedHost}})).dbplova);
    ASSERT_NO_THROW(school.open());
    EXPECT_EQ(sessionCipher(school), "");
    EXPECT_EQ(school.securityText(), "not encrypted");
}

// What the run log says of each connection.
TEST(TlsDefault, SecurityTextSaysWhetherEncryptedAndVerified)
{
    TestServer &server = tlsServer();
    Connection unverified(siteSettings(server, O{}));
    ASSERT_NO_THROW(unverified.open());
    EXPECT_EQ(unverified.securityText(),
              "encrypted, certificate not verified (no TlsCaFile)");
    Connection verified(siteSettings(server, O{{caKey, caOf(server)}}));
    ASSERT_NO_THROW(verified.open());
    EXPECT_EQ(verified.securityText(), "encrypted, certificate verified against TlsCaFile");
    EXPECT_TRUE(verified.security().verified);
}

// A CA file under a folder named with letters beyond ASCII and beyond any
// one Western code page (as under C:\Users\José\...): the client library
// opens it with the name the settings give, in UTF-8.
TEST(TlsCaFile, InAFolderNamedWithAnyLetters)
{
    TestServer &server = tlsServer();
    const TempDir dir;
    const std::filesystem::path folder = pathFromUtf8(dir.filePath("José Łódź 日本"));
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::filesystem::path ca = folder / "hosting-ca.pem";
    std::filesystem::copy_file(pathFromUtf8(caOf(server)), ca, ec);
    ASSERT_FALSE(ec) << ec.message();

    Connection connection(siteSettings(server, O{{caKey, pathToUtf8(ca)}}));
    ASSERT_NO_THROW(connection.open());
    EXPECT_FALSE(sessionCipher(connection).empty());
}

// The whole copy over verified connections.
TEST(TlsCopy, RunsOverVerifiedConnections)
{
    TestServer &server = tlsServer();
    server.resetDatabases();
    server.exec(alumnosTable());
    server.exec(siteUsersTable());
    const Student ana{7, "Ana María", "Pérez", "ana", "ana@example.org"};
    server.exec(insertStudent(ana));

    ConnectionSettings school = server.dbplova();
    ConnectionSettings site = server.dbkorvaden();
    school.tlsCaFile = site.tlsCaFile = caOf(server);
    school.hostName = site.hostName = kCertifiedHost;
    Program program(school, site);
    EXPECT_FALSE(sessionCipher(*program.dbplova).empty());
    EXPECT_FALSE(sessionCipher(*program.dbkorvaden).empty());
    EXPECT_NO_THROW(program.press());
    EXPECT_TRUE(sameTable(siteTable(server), Rows{expectedUser(ana)}));
}

} // namespace
