// Encrypted connections, set up the way an operator does it: TlsCaFile and
// TlsRequired in the settings file. Servers: one with a certificate for
// 127.0.0.1 made at test time, one whose certificate names another host, and
// a plain one without encryption.
#include "faultrig.h"

#include "settings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>

namespace {

QString caOf(TestServer &server) { return server.dir + QStringLiteral("/tls/ca.pem"); }
QString otherCaOf(TestServer &server) { return server.dir + QStringLiteral("/tls/other-ca.pem"); }

// The site connection's settings as loadSettings reads them from a file
// holding `overrides` in its [dbkorvaden] section.
ConnectionSettings siteSettings(TestServer &server, const TestServer::Overrides &overrides)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        throw std::runtime_error("no temporary folder");
    return loadSettings(server.writeSettingsFile(dir.path(), {}, overrides)).dbkorvaden;
}

// The session's cipher as the server sees it; empty for a plain session.
QString sessionCipher(Connection &c)
{
    Result r = c.runQuery("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    if (!r.fetch())
        throw std::runtime_error("no Ssl_cipher status");
    return QString::fromUtf8(r.value(1), static_cast<qsizetype>(r.length(1)));
}

enum class Outcome { Plain, Encrypted, Refused };

struct Case {
    const char *name;
    std::function<TestServer &()> server;
    std::function<TestServer::Overrides()> overrides;
    Outcome outcome;
    QString message;   // for Refused: the whole message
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
            FAIL() << "connected; cipher \"" << sessionCipher(connection).toStdString() << "\"";
        } catch (const DatabaseError &e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_NE(e.code(), 0);
        }
        EXPECT_FALSE(connection.isOpen());
        return;
    }
    ASSERT_NO_THROW(connection.open());
    const QString cipher = sessionCipher(connection);
    if (c.outcome == Outcome::Encrypted)
        EXPECT_FALSE(cipher.isEmpty());
    else
        EXPECT_EQ(cipher, QString());
}

using O = TestServer::Overrides;
const QString caKey = QStringLiteral("TlsCaFile");
const QString requiredKey = QStringLiteral("TlsRequired");

INSTANTIATE_TEST_SUITE_P(
    Faults, Tls,
    testing::Values(
        // Without the settings nothing changes: no option is set, and this
        // client library then speaks plainly even to a server offering TLS.
        Case{"NoSettingsStaysAsBefore", tlsServer, [] { return O{}; }, Outcome::Plain, {}},
        Case{"RightCa", tlsServer, [] { return O{{caKey, caOf(tlsServer())}}; }, Outcome::Encrypted, {}},
        Case{"Required", tlsServer, [] { return O{{requiredKey, QStringLiteral("true")}}; }, Outcome::Encrypted, {}},
        Case{"RightCaAndRequired", tlsServer,
             [] { return O{{caKey, caOf(tlsServer())}, {requiredKey, QStringLiteral("true")}}; }, Outcome::Encrypted,
             {}},
        Case{"WrongCa", tlsServer, [] { return O{{caKey, otherCaOf(tlsServer())}}; }, Outcome::Refused,
             QStringLiteral("SQL Error: TLS/SSL error: self-signed certificate in certificate chain")},
        Case{"HostNotInCertificate", tlsOtherServer, [] { return O{{caKey, caOf(tlsOtherServer())}}; },
             Outcome::Refused, QStringLiteral("SQL Error: TLS/SSL error: Validation of SSL server certificate failed")},
        // The library alone would go on in the clear here.
        Case{"RequiredFromAPlainServer", schoolServer, [] { return O{{requiredKey, QStringLiteral("true")}}; },
             Outcome::Refused,
             QStringLiteral("SQL Error: TLS/SSL error: SSL is required, but the server does not support it")},
        Case{"CaFromAPlainServer", schoolServer, [] { return O{{caKey, caOf(tlsServer())}}; }, Outcome::Refused,
             QStringLiteral("SQL Error: TLS/SSL error: SSL is required, but the server does not support it")},
        Case{"CaFileMissing", tlsServer, [] { return O{{caKey, tlsServer().dir + QStringLiteral("/tls/none.pem")}}; },
             Outcome::Refused, QStringLiteral("SQL Error: TLS/SSL error: No such file or directory (2)")}),
    [](const testing::TestParamInfo<Case> &p) { return p.param.name; });

// The whole copy over verified connections.
TEST(TlsCopy, RunsOverVerifiedConnections)
{
    TestServer &server = tlsServer();
    server.resetDatabases();
    server.exec(alumnosTable());
    server.exec(siteUsersTable());
    const Student ana{7, QStringLiteral("Ana María"), QStringLiteral("Pérez"), QStringLiteral("ana"),
                      QStringLiteral("ana@example.org")};
    server.exec(insertStudent(ana));

    ConnectionSettings school = server.dbplova();
    ConnectionSettings site = server.dbkorvaden();
    school.tlsCaFile = site.tlsCaFile = caOf(server);
    Program program(school, site);
    EXPECT_FALSE(sessionCipher(*program.dbplova).isEmpty());
    EXPECT_FALSE(sessionCipher(*program.dbkorvaden).isEmpty());
    EXPECT_NO_THROW(program.press());
    EXPECT_TRUE(sameTable(siteTable(server), {expectedUser(ana)}));
}

} // namespace
