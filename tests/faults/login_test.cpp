// What crosses the link when a connection opens: the bytes the client sends,
// read by a proxy between it and a real server, or by a stand-in server that
// asks for what a real one will not; and the character set the server reads
// the statements in, on a server that ignores the one the login names.
#include "faultrig.h"

#include "db/text.h"
#include "delayproxy.h"
#include "fakeserver.h"

#include <gtest/gtest.h>

#include <errmsg.h>

#include <functional>
#include <memory>
#include <string>

using namespace korvaden;

namespace {

const std::string kTlsNotOffered = "SQL Error: TLS/SSL error: SSL is required, but the server does not support it";

std::string tlsFile(TestServer &server, const char *name) { return hostPath(server.dir + "/tls/" + name); }

// The message and number of open()'s refusal; fails the test when it opened.
DatabaseError refusal(Connection &c)
{
    try {
        c.open();
    } catch (const DatabaseError &e) {
        EXPECT_FALSE(c.isOpen());
        return e;
    }
    ADD_FAILURE() << "opened";
    return DatabaseError("opened", 0);
}

bool contains(const std::string &bytes, const std::string &part) { return bytes.find(part) != std::string::npos; }

enum class Outcome { Refused, Plain, Encrypted };

struct ProxyCase {
    const char *name;
    std::function<TestServer &()> server;
    std::function<void(ConnectionSettings &)> settings;
    Outcome outcome;
};

void PrintTo(const ProxyCase &c, std::ostream *os) { *os << c.name; }

class LoginBytes : public testing::TestWithParam<ProxyCase> {};

// Required means required before the login: refused, the client has sent
// nothing at all, so neither the user name nor the password's hash crossed.
// Encrypted, neither shows on the link; plain, the user name does (which
// shows that the proxy sees a login where one is sent).
TEST_P(LoginBytes, TheUserNameCrossesOnlyWhereTheSessionIsPlain)
{
    const ProxyCase &c = GetParam();
    TestServer &server = c.server();
    DelayProxy proxy(server.port, std::chrono::microseconds(0));
    ASSERT_NE(proxy.port(), 0);
    ConnectionSettings s = server.dbkorvaden();
    s.hostName = "127.0.0.1";
    s.port = proxy.port();
    c.settings(s);
    Connection connection(s);

    if (c.outcome == Outcome::Refused) {
        const DatabaseError e = refusal(connection);
        EXPECT_EQ(e.message(), kTlsNotOffered);
        EXPECT_EQ(e.code(), CR_SSL_CONNECTION_ERROR);
        EXPECT_EQ(proxy.connections(), 1);
        EXPECT_EQ(proxy.sentByClients(), "");
        return;
    }
    ASSERT_NO_THROW(connection.open());
    EXPECT_EQ(connection.security().encrypted, c.outcome == Outcome::Encrypted);
    EXPECT_EQ(contains(proxy.sentByClients(), s.user), c.outcome == Outcome::Plain);
    EXPECT_FALSE(contains(proxy.sentByClients(), s.password));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoginBytes,
    testing::Values(
        ProxyCase{"RequiredFromAPlainServer", schoolServer, [](ConnectionSettings &s) { s.tlsRequired = true; },
                  Outcome::Refused},
        ProxyCase{"CaFromAPlainServer", schoolServer,
                  [](ConnectionSettings &s) { s.tlsCaFile = tlsFile(tlsServer(), "ca.pem"); }, Outcome::Refused},
        ProxyCase{"NothingAskedFromAPlainServer", schoolServer, [](ConnectionSettings &) {}, Outcome::Plain},
        ProxyCase{"RequiredFromATlsServer", tlsServer, [](ConnectionSettings &s) { s.tlsRequired = true; },
                  Outcome::Encrypted},
        ProxyCase{"SiteByDefaultToATlsServer", tlsServer, [](ConnectionSettings &) {}, Outcome::Encrypted},
        ProxyCase{"TlsOffToATlsServer", tlsServer,
                  [](ConnectionSettings &s) {
                      s.tlsWhenOffered = false;
                      s.tlsTurnedOff = true;
                  },
                  Outcome::Plain}),
    [](const testing::TestParamInfo<ProxyCase> &p) { return p.param.name; });

// Site settings pointing at a stand-in server, with a password of their own.
ConnectionSettings atFake(const FakeServer &fake)
{
    ConnectionSettings s = siteServer().dbkorvaden();
    s.hostName = "127.0.0.1";
    s.port = fake.port();
    s.password = "Never-In-The-Clear-42";
    return s;
}

// A server (or someone in the middle) that asks for the password itself gets
// nothing over a session that is not verified; the hashing methods stay
// allowed, so that every site that logs in today still does.
TEST(LoginMethods, ThoseThatSendThePasswordAreRefusedWithoutVerification)
{
    struct Case {
        const char *method;
        bool allowed;
    };
    const Case cases[] = {
        {"mysql_clear_password", false}, {"dialog", false}, {"mysql_old_password", false},
        {"mysql_native_password", true}, {"client_ed25519", true}, {"sha256_password", true},
#if !defined(_WIN32)
        // Under Wine, a process whose libmariadb.dll ran this method once
        // crashes at its exit, in that DLL's code after it was unloaded (an
        // open fault of the Windows library, whatever the list allows).
        {"caching_sha2_password", true},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        FakeServer fake(FakeServer::Then::AskForMethod, c.method);
        ASSERT_NE(fake.port(), 0);
        const ConnectionSettings s = atFake(fake);
        Connection connection(s);
        const DatabaseError e = refusal(connection);
        if (c.allowed) {
            // The method runs (and fails against the stand-in, which
            // refuses whatever it answers, or has not the data it wants).
            EXPECT_NE(e.code(), CR_PLUGIN_NOT_ALLOWED) << e.message();
        } else {
            EXPECT_EQ(e.message(),
                      "The server asks for a login method that korvaden does not use here: it logs in with "
                      "mysql_native_password, client_ed25519, caching_sha2_password or sha256_password, which "
                      "never send the password itself, and with mysql_clear_password or dialog, which do, only "
                      "over a connection encrypted to a server verified with TlsCaFile");
            EXPECT_EQ(e.code(), CR_PLUGIN_NOT_ALLOWED);
        }
        const std::string sent = fake.received();
        EXPECT_TRUE(contains(sent, s.user));   // the stand-in did see the login
        EXPECT_FALSE(contains(sent, s.password));
    }
}

// A server that offers encryption and then botches it: the message names
// the switch that turns encryption off for it; and that switch does.
TEST(BrokenTls, TheMessageNamesTheSwitchThatTurnsItOff)
{
#if defined(_WIN32)
    // Wine's own TLS (schannel) reads a NULL pointer on such a reply, in
    // its code, not the program's or the client library's.
    GTEST_SKIP() << "Wine's schannel crashes on a reply that is not TLS";
#endif
    {
        FakeServer fake(FakeServer::Then::BreakTls);
        ASSERT_NE(fake.port(), 0);
        const ConnectionSettings s = atFake(fake);
        Connection connection(s);
        const DatabaseError e = refusal(connection);
        EXPECT_EQ(e.message().rfind("SQL Error: TLS/SSL error: ", 0), 0u) << e.message();
        const std::string hint = " (the server offers encryption, and it failed; where the server's TLS is known "
                                 "to be broken, Tls = off in section [dbkorvaden] turns encryption off for this "
                                 "connection)";
        EXPECT_TRUE(text::endsWith(e.message(), hint)) << e.message();
        EXPECT_EQ(e.code(), CR_SSL_CONNECTION_ERROR);
        EXPECT_FALSE(contains(fake.received(), s.user));
    }
    {
        FakeServer fake(FakeServer::Then::BreakTls);
        ConnectionSettings s = atFake(fake);
        s.tlsWhenOffered = false;
        s.tlsTurnedOff = true;
        Connection connection(s);
        const DatabaseError e = refusal(connection);
        EXPECT_EQ(e.message().find("TLS"), std::string::npos) << e.message();
        // Plain, as asked: the login went as it is.
        EXPECT_TRUE(contains(fake.received(), s.user));
    }
}

TestServer &gbkServer()
{
    static const std::unique_ptr<TestServer> server = TestServer::fromEnvFile(environment("KORVADEN_GBKDB"));
    return *server;
}

// A server that ignores the character set the login names (and gives every
// session gbk) still reads the program's statements in the set it escapes
// with: the library's character set call is made whatever its default.
// Read as gbk, the escaped E4 B8 AD 5C 27 of "中'" holds the gbk character
// AD 5C, and the quote after it would end the literal.
TEST(CharacterSet, IsMadeEvenWhereTheServerIgnoresTheHandshake)
{
    TestServer &server = gbkServer();
    ASSERT_EQ(server.scalar("SELECT @@character_set_server"), "gbk");
    for (const char *codepage : {"utf8mb4", "utf8"}) {
        SCOPED_TRACE(codepage);
        server.resetDatabases();
        server.exec("CREATE TABLE wp_8vnal.names (v VARCHAR(20) CHARACTER SET utf8mb4)");
        ConnectionSettings s = server.dbkorvaden();
        s.clientCodepage = codepage;
        Connection c(s);
        ASSERT_NO_THROW(c.open());
        EXPECT_NO_THROW(c.runStatement("INSERT INTO names VALUES ('" + c.escape("中'") + "')"));
        EXPECT_EQ(server.scalar("SELECT HEX(v) FROM wp_8vnal.names"), "E4B8AD27");
        Result r = c.runQuery("SELECT v FROM names");
        ASSERT_TRUE(r.fetch());
        EXPECT_EQ(std::string(r.value(0), r.length(0)), "中'");
    }
}

} // namespace
