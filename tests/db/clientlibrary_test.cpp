// Loading the client library: where from, the two messages, and sharing.
#include "clientlibrary.h"
#include "connection.h"
#include "error.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

QString notFound(const QString &what)
{
    return QStringLiteral("None of the dynamic libraries can be found or is not loadable: ") + what
        + QStringLiteral(" !\n\rUse TZConnection.LibraryLocation if the location is invalid.");
}

QString notLoadable(const QString &what)
{
    return QStringLiteral("Client-Library ") + what
        + QStringLiteral(" found but could not be loaded. Check compile-target and library "
                         "compatibility!");
}

class ClientLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        server.root();   // opened now so that its own traffic is told apart
    }

    // Opens dbplova with `location`; returns the message of the error.
    QString openMessage(const QString &location)
    {
        ConnectionSettings s = server.dbplova();
        s.libraryLocation = location;
        Connection c(s);
        try {
            c.open();
        } catch (const LibraryError &e) {
            EXPECT_FALSE(c.isOpen());
            return e.message();
        }
        return QStringLiteral("(opened)");
    }

    TestServer &server = TestServer::instance();
    QTemporaryDir tmp;
};

TEST_F(ClientLibraryTest, WrongLocationFailsWithItsMessageAndContactsNoServer)
{
    const QString text = tmp.filePath(QStringLiteral("libmysql.dll"));
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a library\n");
    f.close();

    struct Case {
        const char *name;
        QString location;
        QString message;
    };
    const QString nowhere = tmp.filePath(QStringLiteral("no/such/libmariadb.so.3"));
    const QString probe = QStringLiteral(KORVADEN_CWDPROBE);
    const Case cases[] = {
        {"no such file", nowhere, notFound(nowhere)},
        {"a folder", tmp.path(), notFound(tmp.path())},
        // A bare name is a file in the current directory, never a search.
        {"bare name of an installed library", QStringLiteral("libmariadb.so.3"),
         notFound(QStringLiteral("libmariadb.so.3"))},
        {"a file that is not a library", text, notLoadable(text)},
        {"a library without the client's functions", probe, notLoadable(probe)},
    };
    const QString before = QDir::currentPath();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 mark = server.mark();
        EXPECT_EQ(openMessage(c.location), c.message);
        for (const TestServer::LogEntry &e : server.entriesSince(mark))
            EXPECT_NE(e.command, QStringLiteral("Connect")) << server.rawLogSince(mark).constData();
        EXPECT_EQ(QDir::currentPath(), before);
    }
}

TEST_F(ClientLibraryTest, LoadsWithTheLibrarysFolderAsCurrentDirectory)
{
    const QString probe = QStringLiteral(KORVADEN_CWDPROBE);
    const QString before = QDir::currentPath();
    qunsetenv("KORVADEN_PROBE_CWD");
    EXPECT_THROW(ClientLibrary::load(probe), LibraryError);
    EXPECT_EQ(QFileInfo(qEnvironmentVariable("KORVADEN_PROBE_CWD")).canonicalFilePath(),
              QFileInfo(probe).canonicalPath());
    EXPECT_EQ(QDir::currentPath(), before);
}

TEST_F(ClientLibraryTest, RelativeLocationIsTakenFromTheCurrentDirectory)
{
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QFile::link(server.library, tmp.filePath(QStringLiteral("libmysql.so"))));
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    ConnectionSettings s = server.dbplova();
    s.libraryLocation = QStringLiteral("libmysql.so");
    Connection c(s);
    EXPECT_NO_THROW(c.open());
    EXPECT_TRUE(c.isOpen());
    EXPECT_EQ(QDir::currentPath(), QFileInfo(tmp.path()).absoluteFilePath());
    QDir::setCurrent(before);
}

TEST_F(ClientLibraryTest, EmptyLocationTriesThePlatformsNames)
{
#if defined(Q_OS_LINUX)
    EXPECT_EQ(ClientLibrary::candidateNames(),
              (QStringList{QStringLiteral("libmariadb.so.3"), QStringLiteral("libmysqlclient.so.21"),
                           QStringLiteral("libmysqlclient.so.18")}));
#endif
    ConnectionSettings s = server.dbplova();
    s.libraryLocation.clear();
    Connection c(s);
    ASSERT_NO_THROW(c.open());
    EXPECT_TRUE(c.isOpen());
}

TEST_F(ClientLibraryTest, OneInstancePerFileSharedByItsUsers)
{
    const std::shared_ptr<ClientLibrary> a = ClientLibrary::load(server.library);
    ASSERT_TRUE(QFile::link(server.library, tmp.filePath(QStringLiteral("alias.so"))));
    EXPECT_EQ(ClientLibrary::load(tmp.filePath(QStringLiteral("alias.so"))), a);
    EXPECT_EQ(ClientLibrary::load(QString()), a);   // the same file, found by name
    EXPECT_EQ(a->fileName(), QFileInfo(server.library).canonicalFilePath());
}

TEST_F(ClientLibraryTest, ClosingOneConnectionLeavesTheOtherWorking)
{
    // The library is ended only after its last user: ending it under the
    // other, still open connection would break that one.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto first = std::make_unique<Connection>(server.dbplova());
        Connection second(server.dbkorvaden());
        first->open();
        second.open();
        first.reset();
        Result r = second.runQuery("select 'still here'");
        ASSERT_TRUE(r.fetch());
        EXPECT_EQ(QByteArray(r.value(0), static_cast<qsizetype>(r.length(0))), "still here");
    }
}

} // namespace
