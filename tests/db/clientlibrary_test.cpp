// Loading the client library: where from, the two messages, and sharing.
#include "db/clientlibrary.h"
#include "db/connection.h"
#include "db/error.h"
#include "db/paths.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "db/text.h"

#include <windows.h>
#else
#include <dlfcn.h>
#endif

using namespace korvaden;

namespace {

namespace fs = std::filesystem;

std::string notFound(const std::string &what)
{
    return "None of the dynamic libraries can be found or is not loadable: " + what
        + " !\n\rUse TZConnection.LibraryLocation if the location is invalid.";
}

std::string notLoadable(const std::string &what)
{
    return "Client-Library " + what
        + " found but could not be loaded. Check compile-target and library compatibility!";
}

std::string currentDirectory()
{
    return pathToUtf8(fs::current_path());
}

// The canonical form of an existing path; "" when there is none.
std::string canonical(const std::string &path)
{
    std::error_code ec;
    const fs::path p = fs::canonical(pathFromUtf8(path), ec);
    return ec ? std::string() : pathToUtf8(p);
}

// What the probe library recorded. Read from the process environment
// itself: the probe may sit on another C runtime than this program.
std::string probeDirectory()
{
#if defined(_WIN32)
    std::wstring value(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"KORVADEN_PROBE_CWD", value.data(),
                                            static_cast<DWORD>(value.size()));
    value.resize(n < value.size() ? n : 0);
    return text::fromWide(value);
#else
    return environment("KORVADEN_PROBE_CWD");
#endif
}

void clearProbeDirectory()
{
#if defined(_WIN32)
    SetEnvironmentVariableW(L"KORVADEN_PROBE_CWD", nullptr);
#else
    ::unsetenv("KORVADEN_PROBE_CWD");
#endif
}

// Goes back to the current directory of its making when it goes.
class CurrentDirectoryGuard {
public:
    CurrentDirectoryGuard() : m_saved(fs::current_path()) {}
    ~CurrentDirectoryGuard()
    {
        std::error_code ec;
        fs::current_path(m_saved, ec);
    }
    CurrentDirectoryGuard(const CurrentDirectoryGuard &) = delete;
    CurrentDirectoryGuard &operator=(const CurrentDirectoryGuard &) = delete;

private:
    fs::path m_saved;
};

// A second name for the same file: a symbolic link, or on Windows (where
// making one needs a privilege) a hard link.
bool link(const std::string &target, const std::string &linkPath)
{
    std::error_code ec;
#if defined(_WIN32)
    fs::create_hard_link(pathFromUtf8(target), pathFromUtf8(linkPath), ec);
#else
    fs::create_symlink(pathFromUtf8(target), pathFromUtf8(linkPath), ec);
#endif
    return !ec;
}

class ClientLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.root();   // opened now so that its own traffic is told apart
    }

    // Opens dbplova with `location`; returns the message of the error.
    std::string openMessage(const std::string &location)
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
        return "(opened)";
    }

    TestServer &server = TestServer::instance();
    // Tight: a library in a folder other users can change is refused.
    TempDir tmp{TempDir::Tight};
};

TEST_F(ClientLibraryTest, WrongLocationFailsWithItsMessageAndContactsNoServer)
{
    const std::string text = tmp.filePath("libmysql.dll");
    ASSERT_TRUE(writeFile(text, "not a library\n"));

    struct Case {
        const char *name;
        std::string location;
        std::string message;
    };
    const std::string nowhere = tmp.filePath("no/such/libmariadb.so.3");
    const std::string probe = KORVADEN_CWDPROBE;
    const Case cases[] = {
        {"no such file", nowhere, notFound(nowhere)},
        {"a folder", tmp.path(), notFound(tmp.path())},
        // A bare name is a file in the current directory, never a search.
        {"bare name of an installed library", "libmariadb.so.3", notFound("libmariadb.so.3")},
        {"a file that is not a library", text, notLoadable(text)},
        {"a library without the client's functions", probe, notLoadable(probe)},
    };
    const std::string before = currentDirectory();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t mark = server.mark();
        EXPECT_EQ(openMessage(c.location), c.message);
        for (const TestServer::LogEntry &e : server.entriesSince(mark))
            EXPECT_NE(e.command, "Connect") << server.rawLogSince(mark);
        EXPECT_EQ(currentDirectory(), before);
    }
}

// The library is loaded where it is, with the current directory left
// alone: changing it would change it for the whole process. On Windows the
// probe loads only if the DLL it needs is found in its own folder, which is
// not the current one.
TEST_F(ClientLibraryTest, LoadsWithoutChangingTheCurrentDirectory)
{
    const std::string probe = KORVADEN_CWDPROBE;
    const std::string before = currentDirectory();
    ASSERT_NE(canonical(before), canonical(pathToUtf8(pathFromUtf8(probe).parent_path())));
    clearProbeDirectory();
    EXPECT_THROW(ClientLibrary::load(probe), LibraryError);
    EXPECT_EQ(canonical(probeDirectory()), canonical(before));
    EXPECT_EQ(currentDirectory(), before);
}

#if !defined(_WIN32)
// A library that another user could have swapped is refused before it is
// loaded: loading runs its code, which would see both passwords. (Windows:
// the access lists' judgement is tested in filetrust_test.cpp.)
TEST_F(ClientLibraryTest, ALibraryOthersCanChangeIsRefusedBeforeItsCodeRuns)
{
    const fs::path open = pathFromUtf8(tmp.filePath("open"));
    fs::create_directory(open);
    fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    const fs::path probe = pathFromUtf8(KORVADEN_CWDPROBE);
    fs::copy_file(probe, open / probe.filename());
    const std::string copy = pathToUtf8(open / probe.filename());
    clearProbeDirectory();
    try {
        ClientLibrary::load(copy);
        ADD_FAILURE() << "loaded";
    } catch (const LibraryError &e) {
        EXPECT_EQ(e.message().rfind("The client library " + copy + " is refused: the folder \"" + pathToUtf8(open)
                                        + "\" can be written by other users (mode 777)",
                                    0),
                  0u)
            << e.message();
    }
    EXPECT_EQ(probeDirectory(), "");
}
#endif

TEST_F(ClientLibraryTest, RelativeLocationIsTakenFromTheCurrentDirectory)
{
    const CurrentDirectoryGuard restore;
    ASSERT_TRUE(link(server.library, tmp.filePath("libmysql.so")));
    fs::current_path(pathFromUtf8(tmp.path()));
    ConnectionSettings s = server.dbplova();
    s.libraryLocation = "libmysql.so";
    Connection c(s);
    EXPECT_NO_THROW(c.open());
    EXPECT_TRUE(c.isOpen());
    EXPECT_EQ(currentDirectory(), pathToUtf8(fs::absolute(pathFromUtf8(tmp.path()))));
}

TEST_F(ClientLibraryTest, EmptyLocationTriesThePlatformsNames)
{
#if defined(__linux__)
    EXPECT_EQ(ClientLibrary::candidateNames(),
              (std::vector<std::string>{"libmariadb.so.3", "libmysqlclient.so.21", "libmysqlclient.so.18"}));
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
    ASSERT_TRUE(link(server.library, tmp.filePath("alias.so")));
    EXPECT_EQ(ClientLibrary::load(tmp.filePath("alias.so")), a);
    EXPECT_EQ(ClientLibrary::load(""), a);   // the same file, found by name
    EXPECT_EQ(a->fileName(), canonical(server.library));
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
        EXPECT_EQ(std::string(r.value(0), r.length(0)), "still here");
    }
}

#if defined(KORVADEN_FAKECLIENT)
// The stand-in library of fakeclient.cpp, loaded by the test itself too:
// that keeps it in memory between the connections' loads, so its counters
// run on, and gives the test the counters' addresses.
class FakeClientLibrary {
public:
    // A copy in a folder only this user can change, as the program refuses
    // a library that others could replace (the build tree may lie in one).
    FakeClientLibrary()
        : m_path(m_dir.filePath("libdb_fakeclient.so")),
          m_handle(std::filesystem::copy_file(KORVADEN_FAKECLIENT, m_path)
                       ? dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL)
                       : nullptr)
    {
    }
    ~FakeClientLibrary()
    {
        if (m_handle)
            dlclose(m_handle);
    }
    FakeClientLibrary(const FakeClientLibrary &) = delete;
    FakeClientLibrary &operator=(const FakeClientLibrary &) = delete;

    bool loaded() const { return m_handle != nullptr; }
    const std::string &path() const { return m_path; }
    int counter(const char *name) const
    {
        const void *address = dlsym(m_handle, name);
        return address ? *static_cast<const int *>(address) : -1;
    }

private:
    TempDir m_dir{TempDir::Tight};
    std::string m_path;
    void *m_handle;
};

// Statements go ahead of their answers only with MariaDB's library: the
// fake, like MySQL's libraries, exports the two calls and is not trusted
// with them.
TEST(FakeClientLibraryTest, OnlyMariaDbsLibrarySendsStatementsAhead)
{
    const FakeClientLibrary fake;
    ASSERT_TRUE(fake.loaded()) << dlerror();
    EXPECT_FALSE(ClientLibrary::load(fake.path())->canSendAhead());
    EXPECT_TRUE(ClientLibrary::load(TestServer::instance().library)->canSendAhead());
}

// TlsCaFile, TlsRequired and Tls = off are set with MariaDB's option
// numbers, which mean something else (or nothing) to MySQL's libraries: with
// any other library they are refused before the library is asked to connect.
TEST(FakeClientLibraryTest, TlsSettingsAreRefusedWithALibraryThatIsNotMariaDbs)
{
    const FakeClientLibrary fake;
    ASSERT_TRUE(fake.loaded()) << dlerror();
    const std::string library = fake.path();
    ConnectionSettings base = ConnectionSettings::defaults("dbkorvaden");
    base.hostName = "127.0.0.1";
    base.password = "S1te-Secret";
    base.libraryLocation = library;

    struct Case {
        const char *name;
        std::string tlsCaFile;
        bool tlsRequired;
        bool tlsOff;
    };
    const Case cases[] = {
        {"TlsRequired", "", true, false},
        {"TlsCaFile", "/etc/ssl/site-ca.pem", false, false},
        {"both", "/etc/ssl/site-ca.pem", true, false},
        // MySQL's libraries encrypt whenever the server offers it, and
        // turning that off takes an option of their own numbering.
        {"Tls = off", "", false, true},
    };
    const std::string refused = "The client library " + canonical(library)
        + " is not MariaDB Connector/C; TlsCaFile and TlsRequired need it (set LibraryLocation "
          "to libmariadb)";
    const std::string offRefused = "The client library " + canonical(library)
        + " is not MariaDB Connector/C; Tls = off needs it (MySQL's client libraries number their "
          "encryption options otherwise; set LibraryLocation to libmariadb, or remove Tls = off)";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionSettings s = base;
        s.tlsCaFile = c.tlsCaFile;
        s.tlsRequired = c.tlsRequired;
        s.tlsTurnedOff = c.tlsOff;
        s.tlsWhenOffered = !c.tlsOff;
        const int inits = fake.counter("korvaden_fake_inits");
        const int closes = fake.counter("korvaden_fake_closes");
        Connection conn(s);
        try {
            conn.open();
            ADD_FAILURE() << "opened";
        } catch (const DatabaseError &e) {
            EXPECT_EQ(e.message(), c.tlsOff ? offRefused : refused);
        }
        EXPECT_FALSE(conn.isOpen());
        EXPECT_EQ(fake.counter("korvaden_fake_connects"), 0);
        // The handle made for the attempt is given back.
        EXPECT_EQ(fake.counter("korvaden_fake_inits") - inits, 1);
        EXPECT_EQ(fake.counter("korvaden_fake_closes") - closes, 1);
    }

    // Without them the same library is used as it is, and its own error
    // shows: the refusal above was about the settings, not the library.
    Connection plain(base);
    try {
        plain.open();
        ADD_FAILURE() << "opened";
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.message(), "SQL Error: Fake client library: no server behind it");
        EXPECT_EQ(e.code(), 2002);
    }
    EXPECT_FALSE(plain.isOpen());
    EXPECT_EQ(fake.counter("korvaden_fake_connects"), 1);
    EXPECT_EQ(fake.counter("korvaden_fake_inits"), fake.counter("korvaden_fake_closes"));
}
#endif

} // namespace
