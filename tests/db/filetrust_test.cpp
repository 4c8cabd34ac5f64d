// Who may change the client library and read the settings: the judgement of
// one file or folder, and the walk up a real path.
#include "db/filetrust.h"
#include "db/paths.h"
#include "db/settings.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include "db/text.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace korvaden;

namespace fs = std::filesystem;

namespace {

#if !defined(_WIN32)
constexpr unsigned kMe = 1000;
constexpr unsigned kOther = 1001;

std::string uidText(unsigned uid)
{
    const passwd *pw = getpwuid(uid);
    return pw ? std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")" : "uid " + std::to_string(uid);
}

TEST(LibraryEntry, OnlyTheUserOrRootMayChangeIt)
{
    struct Case {
        unsigned owner;
        unsigned mode;
        unsigned user;
        std::string problem;
    };
    const std::string other = uidText(kOther);
    const Case cases[] = {
        {kMe, 0755, kMe, ""},
        {0, 0755, kMe, ""},
        {kMe, 0700, kMe, ""},
        {0, 0555, 0, ""},
        // Read and run by everyone is fine; writing is not.
        {0, 0775, kMe, "can be written by its group (mode 775)"},
        {kMe, 0757, kMe, "can be written by other users (mode 757)"},
        {kMe, 0620, kMe, "can be written by its group (mode 620)"},
        {0, 01777, kMe, "can be written by other users (mode 1777, sticky)"},
        {kOther, 0755, kMe, "is owned by " + other + ", neither you nor root"},
        // Run as root, a user's own library is another user's.
        {kMe, 0755, 0, "is owned by " + uidText(kMe) + ", neither you nor root"},
        {kOther, 0777, kMe,
         "is owned by " + other + ", neither you nor root and can be written by other users (mode 777)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode) + " as " + std::to_string(c.user));
        EXPECT_EQ(filetrust::libraryEntryProblem({c.owner, c.mode}, c.user), c.problem);
    }
}

TEST(SecretsEntry, OwnedByTheUserAndClosedToEveryoneElse)
{
    struct Case {
        unsigned owner;
        unsigned mode;
        unsigned user;
        std::string problem;
    };
    const std::string loose = "can be read or written by other users";
    const Case cases[] = {
        {kMe, 0600, kMe, ""},
        {kMe, 0400, kMe, ""},
        {kMe, 0700, kMe, ""},
        {0, 0600, 0, ""},
        // Any bit for group or others, running ones too, as ssh has it.
        {kMe, 0610, kMe, loose},
        {kMe, 0601, kMe, loose},
        {kMe, 0640, kMe, loose},
        {kMe, 0602, kMe, loose},
        {kMe, 0644, kMe, loose},
        // Root's file is not the user's, and the user's is not root's.
        {0, 0600, kMe, "belongs to another user, " + uidText(0)},
        {kMe, 0600, 0, "belongs to another user, " + uidText(kMe)},
        {kOther, 0644, kMe, "belongs to another user, " + uidText(kOther)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode) + " as " + std::to_string(c.user));
        EXPECT_EQ(filetrust::secretsEntryProblem({c.owner, c.mode}, c.user), c.problem);
    }
}

// The walk over real files and folders: the file, every folder up its
// path, and where a link leads. A second owner needs root (chown).
class LibraryPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(pathFromUtf8(dir.filePath("a/b")));
        ASSERT_TRUE(writeFile(lib(), "not really a library\n"));
        fs::permissions(pathFromUtf8(dir.path()), fs::perms(0755), fs::perm_options::replace);
        fs::permissions(pathFromUtf8(dir.filePath("a")), fs::perms(0755), fs::perm_options::replace);
        fs::permissions(pathFromUtf8(dir.filePath("a/b")), fs::perms(0755), fs::perm_options::replace);
        fs::permissions(pathFromUtf8(lib()), fs::perms(0644), fs::perm_options::replace);
    }
    std::string lib() const { return dir.filePath("a/b/libclient.so"); }

    // The refusal of `file` for the part named `part`, in the message's words.
    static std::string refused(const std::string &file, const std::string &part, const std::string &problem,
                               const std::string &fix)
    {
        return "The client library " + file + " is refused: " + part + " " + problem
               + "; whoever can change it can put another library in its place, which would run with your "
                 "rights and see both passwords. Make it yours or root's alone ("
               + fix + "), or keep the client library in a folder only you or root can change and name it "
                       "with LibraryLocation";
    }

    TempDir dir{TempDir::Tight};
};

TEST_F(LibraryPath, EveryFolderUpThePathCounts)
{
    const bool root = ::geteuid() == 0;
    const passwd *nobody = getpwnam("nobody");
    struct Case {
        const char *name;
        std::string path;  // the file or folder made loose
        unsigned mode;     // its new mode, or 0: chown nobody instead
        std::string part;
        std::string problem;
        std::string fix;
    };
    const std::string a = dir.filePath("a");
    const std::string b = dir.filePath("a/b");
    const std::string nobodyText = nobody ? uidText(static_cast<unsigned>(nobody->pw_uid)) : "";
    const Case cases[] = {
        {"all tight", "", 0, "", "", ""},
        {"the file writable by others", lib(), 0646, "the file \"" + lib() + "\"",
         "can be written by other users (mode 646)", "chmod go-w \"" + lib() + "\""},
        {"its folder writable by the group", b, 0775, "the folder \"" + b + "\"",
         "can be written by its group (mode 775)", "chmod go-w \"" + b + "\""},
        {"a folder higher up, sticky and open", a, 01777, "the folder \"" + a + "\"",
         "can be written by other users (mode 1777, sticky)", "chmod go-w \"" + a + "\""},
        {"the file owned by another user", lib(), 0, "the file \"" + lib() + "\"",
         "is owned by " + nobodyText + ", neither you nor root", "chown root \"" + lib() + "\""},
        {"a folder owned by another user", a, 0, "the folder \"" + a + "\"",
         "is owned by " + nobodyText + ", neither you nor root", "chown root \"" + a + "\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode == 0 && !c.path.empty() && (!root || !nobody)) {
            std::printf("skipped \"%s\": a second owner needs root and the user nobody\n", c.name);
            continue;
        }
        struct stat before {};
        if (!c.path.empty()) {
            ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
            if (c.mode != 0)
                ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
            else
                ASSERT_EQ(::chown(c.path.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
        }
        EXPECT_EQ(filetrust::libraryMessage(lib(), lib()),
                  c.path.empty() ? std::string() : refused(lib(), c.part, c.problem, c.fix));
        if (!c.path.empty()) {
            ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
            if (root) {
                ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
            }
        }
    }
}

// A link is judged twice: where it stands (it could be pointed elsewhere)
// and where it leads (that file is what is loaded).
TEST_F(LibraryPath, ALinkCountsWhereItStandsAndWhereItLeads)
{
    const std::string open = dir.filePath("open");
    fs::create_directory(pathFromUtf8(open));
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string linkInOpen = open + "/libclient.so";
    fs::create_symlink(pathFromUtf8(lib()), pathFromUtf8(linkInOpen));
    EXPECT_EQ(filetrust::libraryMessage(linkInOpen, linkInOpen),
              refused(linkInOpen, "the folder \"" + open + "\"", "can be written by other users (mode 777)",
                      "chmod go-w \"" + open + "\""));

    const std::string inOpen = open + "/real.so";
    ASSERT_TRUE(writeFile(inOpen, "x"));
    ASSERT_EQ(::chmod(inOpen.c_str(), 0644), 0);
    const std::string tightLink = dir.filePath("a/tight.so");
    fs::create_symlink(pathFromUtf8(inOpen), pathFromUtf8(tightLink));
    EXPECT_EQ(filetrust::libraryMessage(tightLink, tightLink),
              refused(tightLink, "the folder \"" + open + "\"", "can be written by other users (mode 777)",
                      "chmod go-w \"" + open + "\""));

    // A link to a tight file from a tight folder passes.
    const std::string good = dir.filePath("a/good.so");
    fs::create_symlink(pathFromUtf8(lib()), pathFromUtf8(good));
    EXPECT_EQ(filetrust::libraryMessage(good, good), "");
}

// /tmp is everyone's: a library there is refused for it, whatever its own
// folder's mode; the system's own library folder passes.
TEST(LibraryPlaces, TmpIsRefusedAndTheSystemsLibraryFolderPasses)
{
    TempDir inTmp{TempDir::Shared};
    const std::string file = inTmp.filePath("libclient.so");
    ASSERT_TRUE(writeFile(file, "x"));
    ASSERT_EQ(::chmod(inTmp.path().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string tmp = pathToUtf8(pathFromUtf8(inTmp.path()).parent_path());
    struct stat st {};
    ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
    ASSERT_TRUE(st.st_mode & S_IWOTH) << tmp << " is expected to be open to everyone, as /tmp is";
    EXPECT_NE(filetrust::libraryMessage(file, file).find("the folder \"" + tmp + "\" can be written by other users"),
              std::string::npos)
        << filetrust::libraryMessage(file, file);

    const std::string library = TestServer::instance().library;
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(filetrust::libraryMessage(library, library), "");
}
#else
// The current user's SID as text (S-1-5-21-...).
std::string me()
{
    const std::vector<unsigned char> sid = currentUserSid();
    LPWSTR text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidW(const_cast<unsigned char *>(sid.data()), &text))
        return {};
    const std::string out = text::fromWide(text);
    LocalFree(text);
    return out;
}

// An owner and access list in Windows' own notation (SDDL).
class Descriptor {
public:
    explicit Descriptor(const std::string &sddl)
    {
        ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(text::toWide(sddl).c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr)
             != FALSE;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        ok = ok && GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)
             && GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
        if (!present)
            dacl = nullptr;
    }
    ~Descriptor() { LocalFree(descriptor); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    bool ok = false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    PSID owner = nullptr;
};

const std::string kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// As Windows sets them up: the installer's folder under Program Files, the
// drive's root, a folder a user made under it; and every kind of other
// owner and grant.
TEST(LibraryEntry, OnlyTheUserAndTheAdministratorsMayChangeIt)
{
    const std::string user = me();
    ASSERT_FALSE(user.empty());
    const std::vector<unsigned char> userSid = currentUserSid();
    struct Case {
        const char *name;
        std::string sddl;
        bool innermost;  // the library or its own folder
        bool refused;
    };
    const std::string programFiles = "O:" + kTrustedInstaller + "D:P(A;;FA;;;" + kTrustedInstaller
                                     + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)";
    const std::string driveRoot =
        "O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;CIIO;0x1301bf;;;AU)(A;;0x4;;;AU)";
    const std::string mine = "O:" + user + "D:P(A;;FA;;;" + user + ")";
    const Case cases[] = {
        {"the installer's folder", programFiles, true, false},
        {"the drive's root, above the library's folder", driveRoot, false, false},
        // Anyone may add a folder at the root: not where the library is.
        {"the drive's root as the library's own folder", driveRoot, true, true},
        {"a folder made under C:\\ (Authenticated Users modify)",
         "O:" + user + "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1301bf;;;AU)(A;ID;0x1200a9;;;BU)", false, true},
        {"the user's own", mine, true, false},
        {"owned by Administrators", "O:BAD:P(A;;FA;;;BA)(A;;0x1200a9;;;WD)", true, false},
        {"owned by another user", "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;" + user + ")", true, true},
        {"owned by Users", "O:BUD:P(A;;FA;;;" + user + ")", false, true},
        {"another user may write", mine + "(A;;0x2;;;S-1-5-21-1-2-3-1001)", true, true},
        {"Users may write", mine + "(A;;FW;;;BU)", true, true},
        {"Guests may take ownership", mine + "(A;;WO;;;BG)", false, true},
        {"Everyone may change the access list", mine + "(A;;WD;;;WD)", false, true},
        {"Everyone may delete", mine + "(A;;SD;;;WD)", false, true},
        {"Everyone may delete what is in it", mine + "(A;;0x40;;;WD)", false, true},
        {"Everyone may add a file above the library's folder", mine + "(A;;0x2;;;WD)", false, false},
        {"Everyone may add a file beside the library", mine + "(A;;0x2;;;WD)", true, true},
        {"Everyone reads and runs", mine + "(A;;0x1200a9;;;WD)", true, false},
        {"Everyone denied", "O:" + user + "D:P(D;;FA;;;WD)(A;;FA;;;" + user + ")", true, false},
        {"Everyone, for the folder's children only", mine + "(A;OICIIO;FA;;;WD)", true, false},
        {"no access list at all (a FAT drive)", "O:" + user, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Descriptor d(c.sddl);
        ASSERT_TRUE(d.ok) << c.sddl;
        const std::string problem = filetrust::libraryEntryProblem(d.owner, d.dacl, userSid.data(), c.innermost);
        EXPECT_EQ(!problem.empty(), c.refused) << problem;
    }
}

// Under Wine a file's access list comes from its mode: the client library
// the tests use, in a folder of the build tree, passes; a copy of it in a
// folder Everyone may write (mode 777 seen from Windows) is refused, and
// the message names that folder.
TEST(LibraryPlaces, TheTestsLibraryPassesAndAnOpenFolderIsRefused)
{
    const std::string library = environment("KORVADEN_TEST_LIBRARY");
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(filetrust::libraryMessage(library, library), "");

    TempDir dir{TempDir::Tight};
    const fs::path open = pathFromUtf8(dir.filePath("open"));
    fs::create_directory(open);
    // Everyone: full control, as a folder made under C:\ gives
    // Authenticated Users.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;" + text::toWide(me()) + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    const DWORD status = SetNamedSecurityInfoW(const_cast<wchar_t *>(open.wstring().c_str()), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    const fs::path copy = open / L"libmariadb.dll";
    fs::copy_file(pathFromUtf8(library), copy);
    const std::string message = filetrust::libraryMessage(pathToUtf8(copy), pathToUtf8(copy));
    EXPECT_EQ(message.rfind("The client library " + pathToUtf8(copy) + " is refused: the folder \""
                                + pathToUtf8(open) + "\" can be changed by ",
                            0),
              0u)
        << message;
    // Not the default location: no word of the installed example; for the
    // default one, the library installed beside the program.
    EXPECT_EQ(message.find("LibraryLocation = "), std::string::npos) << message;
    const std::string defaultLocation = ConnectionSettings::defaults("dbplova").libraryLocation;
    ASSERT_EQ(defaultLocation, "C:\\TALLAVENT\\libmysql.dll");
    const std::string program = pathToUtf8(pathFromUtf8(moduleFileName(nullptr)).parent_path());
    const std::string forDefault = filetrust::libraryMessage(defaultLocation, pathToUtf8(copy));
    EXPECT_EQ(forDefault.rfind("The client library " + defaultLocation + " is refused: the folder \"", 0), 0u)
        << forDefault;
    const std::string tail = "; the example settings file installed with the program names the client library "
                             "installed beside it: LibraryLocation = "
                             + program + "\\libmariadb.dll";
    EXPECT_EQ(forDefault.substr(forDefault.size() - std::min(forDefault.size(), tail.size())), tail) << forDefault;
}
#endif

} // namespace
