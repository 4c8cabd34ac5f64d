// The accounts file's cells, and its temporary file when the rename at the
// end fails or the run drops it.
#include "sync/run/accounts.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace korvaden;

namespace {
namespace fs = std::filesystem;
}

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
    EXPECT_EQ(accountsText({user}),
              "\xEF\xBB\xBFid;login;display name;e-mail;registration date\r\n"
              "7;7Eva;Pérez Eva;eva@example.org;2027-01-02 00:00:00\r\n");
}

TEST(AccountsFile, ARenameThatFailsLeavesTheTemporaryFileWholeAndNamesIt)
{
    TempDir dir;
    const std::string file = dir.filePath("accounts.csv");
    AccountsFile accounts(file);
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
        const std::string start = "The accounts file \"" + file + "\" cannot be replaced (";
        const std::string end = "); the accounts are in \"" + accounts.temporaryFile() + "\".";
        EXPECT_TRUE(error.message().starts_with(start)) << error.message();
        EXPECT_TRUE(error.message().ends_with(end)) << error.message();
    }
    EXPECT_EQ(readFile(accounts.temporaryFile()), accountsText({user}));
}

TEST(AccountsFile, DroppedWithoutFinishingItLeavesNothing)
{
    TempDir dir;
    std::string temporary;
    {
        AccountsFile accounts(dir.filePath("accounts.csv"));
        accounts.open();
        temporary = accounts.temporaryFile();
        ASSERT_TRUE(fs::exists(temporary));
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}
