// The accounts file's cells, and its temporary file when the rename at the
// end fails or the run drops it.
#include "db/paths.h"
#include "sync/run/accounts.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace korvaden;

namespace {
namespace fs = std::filesystem;
}

// Each pair is a value and the cell expected for it. Two rules combine: a leading =, +, -, @, tab
// or CR gets an apostrophe in front, and a semicolon, quote, CR or LF anywhere puts the cell in
// quotes with inner quotes doubled. "\rx" meets both, so the apostrophe sits inside the quotes,
// while "\tx" gets only the apostrophe. "a=b-c" stays as it is because only the first character
// counts for a formula.
TEST(AccountsCell, QuotesWhatRfc4180NeedsAndDisarmsFormulas)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Ana María", "Ana María"},
        {"", ""},
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"+34", "'+34"},
        {"-1", "'-1"},
        {"@x", "'@x"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=a;b", "\"'=a;b\""},
        {"a=b-c", "a=b-c"},
        {"'quoted'", "'quoted'"},
    };
    for (const auto &[value, cell] : cases)
        EXPECT_EQ(accountsCell(value), cell) << value;
}

TEST(AccountsText, StartsWithTheMarkAndTheHeaderAndEndsEachRowWithCrLf)
{
    SiteUser user;
    user.id = 7;
    user.login = "7Eva";
    user.displayName = "Pérez Eva";
    user.email = "eva@example.org";
    user.registered = DateTime{2027, 1, 2, 0, 0, 0};
    // The first three bytes are the UTF-8 byte order mark. The last escape ends where it should
    // only because "i" is not a hex digit; a header starting with a to f would be swallowed by it
    // and need a split literal.
    EXPECT_EQ(accountsText({user}),
              "\xEF\xBB\xBFid;login;display name;e-mail;registration date\r\n"
              "7;7Eva;Pérez Eva;eva@example.org;2027-01-02 00:00:00\r\n");
}

TEST(AccountsFile, ARenameThatFailsLeavesTheTemporaryFileWholeAndNamesIt)
{
    TempDir dir;
    const std::string file = dir.filePath("accounts.csv");
    AccountsFile accounts(file);
    // Opening already creates the temporary file, under a name of its own, before any row is
    // added.
    accounts.open();
    ASSERT_TRUE(fs::exists(accounts.temporaryFile()));
    SiteUser user;
    user.id = 3;
    user.login = "3Ana";
    accounts.add(user);
    // The target became a folder that holds something: it cannot be replaced.
    fs::create_directories(fs::path(file) / "inside");
    try {
        accounts.finish();
        FAIL() << "the rename did not fail";
    } catch (const AccountsError &error) {
        // The text between the parentheses is the system's own reason and differs by platform, so
        // only what surrounds it is compared.
        const std::string start = "The accounts file \"" + file + "\" cannot be replaced (";
        const std::string end = "); the accounts are in \"" + accounts.temporaryFile() + "\".";
        EXPECT_TRUE(error.message().starts_with(start)) << error.message();
        EXPECT_TRUE(error.message().ends_with(end)) << error.message();
    }
    // Read while the object is still in scope: the row must have reached the disk although
    // finish() threw. A missing file also fails here, as readFile() then gives no value to
    // compare.
    EXPECT_EQ(readFile(accounts.temporaryFile()), accountsText({user}));
}

TEST(AccountsFile, DroppedWithoutFinishingItLeavesNothing)
{
    TempDir dir;
    // Declared outside the block so that the name outlives the object, whose destructor at the
    // closing brace has to remove the file.
    std::string temporary;
    {
        AccountsFile accounts(dir.filePath("accounts.csv"));
        accounts.open();
        temporary = accounts.temporaryFile();
        ASSERT_TRUE(fs::exists(temporary));
    }
    EXPECT_FALSE(fs::exists(temporary));
    // An empty folder also shows that no accounts.csv was made under the final name.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// What is at FILE, or where its earlier sheet goes, is replaced only when it
// is an earlier sheet: a device, a pipe, a link, the settings file and the
// run log (whatever name reaches them) are refused before anything is made,
// and stay as they were.
TEST(AccountsFile, RefusesToReplaceAnythingButAnEarlierSheet)
{
    TempDir dir;
    const std::string settings = dir.filePath("korvaden.ini");
    const std::string log = dir.filePath("state.log");
    ASSERT_TRUE(writeFile(settings, "[dbplova]\n"));
    ASSERT_TRUE(writeFile(log, "a line\n"));
    struct Case {
        std::string file;
        std::string reason;
    };
    // The folder must exist for "sub/../korvaden.ini" to resolve on POSIX; that case checks that
    // files are compared by identity, not by the spelling of their path.
    fs::create_directory(pathFromUtf8(dir.filePath("sub")));
    // The settings file under other names: a hard link, and one as FILE.1.
    fs::create_hard_link(pathFromUtf8(settings), pathFromUtf8(dir.filePath("other-name.csv")));
    // There is no sheet.csv itself, so its refusal can come only from the check of the place for
    // the earlier sheet.
    fs::create_hard_link(pathFromUtf8(settings), pathFromUtf8(dir.filePath("sheet.csv.1")));
    std::vector<Case> cases = {
        {settings, "it is the settings file"},
        {log, "it is the run log"},
        {dir.filePath("sub") + "/../korvaden.ini", "it is the settings file"},
        {dir.filePath("other-name.csv"), "it is the settings file"},
        {dir.filePath("sheet.csv"),
         "\"" + dir.filePath("sheet.csv.1") + "\", where the earlier sheet would be kept: it is the settings file"},
    };
#if defined(_WIN32)
    // Windows takes NUL for the device in whatever folder it is named.
    cases.push_back({dir.filePath("NUL"), "it is not a regular file"});
#else
    // The link leads to the settings file, yet the expected reason is that it is not a regular
    // file: the link itself is judged, not its target.
    fs::create_symlink(settings, dir.filePath("link.csv"));
    // Opening a pipe normally blocks until its other end is opened, so a check that opened it,
    // rather than asking for its type, could hang the test.
    ASSERT_EQ(::mkfifo(dir.filePath("fifo.csv").c_str(), 0600), 0);
    // A regular file that could be replaced by itself; the pipe at older.csv.1 is what forbids it.
    ASSERT_TRUE(writeFile(dir.filePath("older.csv"), "earlier"));
    ASSERT_EQ(::mkfifo(dir.filePath("older.csv.1").c_str(), 0600), 0);
    cases.push_back({"/dev/null", "it is not a regular file"});
    cases.push_back({dir.filePath("fifo.csv"), "it is not a regular file"});
    cases.push_back({dir.filePath("link.csv"), "it is not a regular file"});
    cases.push_back({dir.filePath("older.csv"), "\"" + dir.filePath("older.csv.1")
                                                    + "\", where the earlier sheet would be kept: it is not a "
                                                      "regular file"});
#endif
    // Sorted because directory iteration has no set order. It holds names only, of the top folder,
    // so contents and file types are checked separately below.
    const auto listing = [&] {
        std::vector<std::string> out;
        for (const auto &entry : fs::directory_iterator(pathFromUtf8(dir.path())))
            out.push_back(pathToUtf8(entry.path().filename()));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before = listing();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        AccountsFile accounts(c.file);
        try {
            // The two paths passed here are what lets open() recognise the settings file and the
            // run log.
            accounts.open(settings, log);
            FAIL() << "not refused";
        } catch (const AccountsError &error) {
            EXPECT_EQ(error.message(),
                      "The accounts file \"" + c.file + "\" cannot be made (" + c.reason + "); nothing was copied.");
        }
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(readFile(settings), "[dbplova]\n");
    EXPECT_EQ(readFile(log), "a line\n");
#if !defined(_WIN32)
    // A regular file put in place of the link or the pipe would keep its name and pass the
    // listing.
    EXPECT_TRUE(fs::is_symlink(dir.filePath("link.csv")));
    EXPECT_EQ(fs::status(dir.filePath("fifo.csv")).type(), fs::file_type::fifo);
#endif
}

// An earlier sheet is kept as FILE.1 (replacing an older one), and {date}
// names one sheet per run.
TEST(AccountsFile, KeepsTheEarlierSheetAsFile1AndNamesOnePerRunByDate)
{
    TempDir dir;
    const std::string file = dir.filePath("accounts.csv");
    SiteUser user;
    user.id = 3;
    user.login = "3Ana";
    // Run 2 moves sheet 1 to FILE.1; run 3 moves sheet 2 there over sheet 1 and leaves its own as
    // FILE. Only the id differs between runs, so setting it again below rebuilds each expected
    // text.
    for (const int run : {1, 2, 3}) {
        AccountsFile accounts(file);
        accounts.open();
        user.id = run;
        accounts.add(user);
        accounts.finish();
    }
    user.id = 3;
    EXPECT_EQ(readFile(file), accountsText({user}));
    user.id = 2;
    EXPECT_EQ(readFile(file + ".1"), accountsText({user}));
    EXPECT_FALSE(fs::exists(file + ".2"));

    // 2026-05-04 12:00:07 UTC.
    const std::time_t moment = 1777896007;
    // The stamp is in local time, so the expected name is worked out in the machine's own zone;
    // under UTC it is "2026-05-04_120007".
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &moment);
#else
    localtime_r(&moment, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
    EXPECT_EQ(accountsFileName(dir.filePath("accounts-{date}.csv"), moment),
              dir.filePath(std::string("accounts-") + stamp + ".csv"));
    // Every {date} is replaced, in the folder part as well.
    EXPECT_EQ(accountsFileName("{date}/{date}", moment), std::string(stamp) + "/" + stamp);
    EXPECT_EQ(accountsFileName("plain.csv", moment), "plain.csv");
    // Windows does not allow a colon in file names.
    EXPECT_EQ(std::string(stamp).find(':'), std::string::npos);
}
