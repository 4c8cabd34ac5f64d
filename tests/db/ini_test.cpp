// The settings file's writer: what a person wrote stays, byte for byte,
// except the values that change; the program reads the result back.
#include "db/error.h"
#include "db/ini.h"
#include "db/settings.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

using ini::Assignment;

// One call of `ini::assign`: the text of `before` and the assignments (section, key, new value) go
// in, and the whole result must equal `after`, so a stray blank or a changed line ending fails the
// case.
struct Case {
    const char *what;
    std::string before;
    std::vector<Assignment> assignments;
    std::string after;
};

// Each row pins one rule of the writer. In the row with missing sections, `before` has no final
// newline, so the writer has to end that line before its blank one. `Limit` joins `Action` under
// `[leavers]` although the `[copy]` assignment stands between them: new sections come in the order
// they are first named.
const Case kCases[] = {
    {"a changed value keeps its line's spacing, the comments and the other lines",
     "; the school\n[dbplova]\n  HostName   =  old.example.org\n; its port\n;Port = 3306\nPassword = x\n",
     {{"dbplova", "HostName", "new.example.org"}},
     "; the school\n[dbplova]\n  HostName   =  new.example.org\n; its port\n;Port = 3306\nPassword = x\n"},
    {"an unchanged value is not rewritten, even written another way",
     "[dbplova]\nPassword = \"secret\"\nHostName=h   \n",
     {{"dbplova", "Password", "secret"}, {"dbplova", "HostName", "h"}},
     "[dbplova]\nPassword = \"secret\"\nHostName=h   \n"},
    {"a quoted value stays quoted",
     "[dbplova]\nPassword = \"change me\"\n",
     {{"dbplova", "Password", "plain"}},
     "[dbplova]\nPassword = \"plain\"\n"},
    {"quotes, backslashes, ; and # in a value",
     "[dbplova]\nPassword = old\n",
     {{"dbplova", "Password", "\"pa\\ss;wo#rd="}},
     "[dbplova]\nPassword = \"\\\"pa\\\\ss;wo#rd=\"\n"},
    {"blanks at a value's ends are kept by quotes; one inside needs none",
     "[dbplova]\nPassword = old\nUser = u\n",
     {{"dbplova", "Password", " two words "}, {"dbplova", "User", "a b;c"}},
     "[dbplova]\nPassword = \" two words \"\nUser = a b;c\n"},
    {"a new key goes right after its commented-out line",
     "[dbplova]\nHostName = h\n; its TCP port\n;Port = 3306\n; the database\n;Database = tallavent\n",
     {{"dbplova", "Port", "3307"}},
     "[dbplova]\nHostName = h\n; its TCP port\n;Port = 3306\nPort = 3307\n; the database\n;Database = tallavent\n"},
    {"a new key without a commented-out line ends its section, before the next heading's comments",
     "[dbplova]\nHostName = h\n\n; the site\n[dbkorvaden]\nHostName = s\n",
     {{"dbplova", "User", "me"}, {"dbkorvaden", "User", "wp"}},
     "[dbplova]\nHostName = h\nUser = me\n\n; the site\n[dbkorvaden]\nHostName = s\nUser = wp\n"},
    {"a missing section is added at the end with its keys in order, after a blank line",
     "[dbplova]\nHostName = h",
     {{"leavers", "Action", "remove-role"}, {"copy", "Role", "subscriber"}, {"leavers", "Limit", "40"}},
     "[dbplova]\nHostName = h\n\n[leavers]\nAction = remove-role\nLimit = 40\n\n[copy]\nRole = subscriber\n"},
    {"CRLF line endings, for changed, new and added lines alike",
     "[dbplova]\r\nHostName = h\r\n;Port = 3306\r\n",
     {{"dbplova", "HostName", "g"}, {"dbplova", "Port", "1"}, {"copy", "Role", "r"}},
     "[dbplova]\r\nHostName = g\r\n;Port = 3306\r\nPort = 1\r\n\r\n[copy]\r\nRole = r\r\n"},
    {"a byte-order mark stays first",
     "\xEF\xBB\xBF[copy]\nRole = a\n",
     {{"copy", "Role", "b"}},
     "\xEF\xBB\xBF[copy]\nRole = b\n"},
    {"a key of the same name in another section is not touched",
     "[dbplova]\nPort = 1\n[dbkorvaden]\nPort = 1\n",
     {{"dbkorvaden", "Port", "2"}},
     "[dbplova]\nPort = 1\n[dbkorvaden]\nPort = 2\n"},
    {"an empty value, and an empty file",
     "",
     {{"copy", "Role", ""}},
     "[copy]\nRole = \n"},
};

TEST(IniWriter, KeepsWhatAPersonWroteAndChangesOnlyTheValues)
{
    for (const Case &c : kCases) {
        // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which rows
        // failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ini::assign(c.before, c.assignments), c.after);
    }
}

// The example file, filled in the way the setup window fills it in, is a
// settings file the program reads with exactly those values.
TEST(IniWriter, TheProgramReadsTheWrittenFileBack)
{
    // The real example file is read, not a copy kept here, so a change to its host or password
    // lines has to be followed in the lists compared below.
    const std::string example = readFile(hostPath(environment("KORVADEN_SOURCE_DIR") + "/korvaden.ini.example")).value();
    // Holds quotes, a backslash, a semicolon and a blank at the end, so one value tests escaping
    // and quoting together on the way out and back in.
    const std::string password = "a \"quoted\" pa\\ss;word ";
    const std::string written = ini::assign(example, {
        {"dbplova", "HostName", "school.example.org"},
        {"dbplova", "Password", password},
        {"dbplova", "Port", "3307"},
        {"dbkorvaden", "HostName", "site.example.org"},
        {"dbkorvaden", "Password", "#2"},
        {"dbkorvaden", "TablePrefix", "wp_"},
        {"copy", "Role", "subscriber"},
        {"leavers", "Limit", "7"},
    });
    // Nothing but the changed and added lines differs: every other line of
    // the example is there, in its order.
    const auto linesOf = [](const std::string &text, const std::vector<std::string> &leaveOut) {
        std::vector<std::string> out;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            // For the last line without a newline `end` is npos; the count is then larger than
            // what is left, and substr stops at the end of the text.
            const std::string line = text.substr(start, end - start);
            // With "a\nb" the starts are 0, 2 and then 3, the size, which ends the loop. A final
            // newline yields no empty last line, so its presence is not compared.
            start = end == std::string::npos ? text.size() : end + 1;
            // Whole lines are matched and every occurrence is dropped, whatever its section. The
            // comparison therefore can't tell that a value landed in the right section; the checks
            // on the loaded settings do that.
            if (std::find(leaveOut.begin(), leaveOut.end(), line) == leaveOut.end())
                out.push_back(line);
        }
        return out;
    };
    // The first list names the lines as written, the second those they replaced. Port,
    // TablePrefix, Role and Limit stand only in the first because they are added: had the example
    // set them on live lines, those would be left over on its side and the comparison would fail.
    EXPECT_EQ(linesOf(written, {"HostName = school.example.org", "Password = " + ini::valueText(password, true),
                                "Port = 3307", "HostName = site.example.org", "Password = \"#2\"",
                                "TablePrefix = wp_", "Role = subscriber", "Limit = 7"}),
              linesOf(example, {"HostName = school-db.example.org", "HostName = site-db.example.org",
                                "Password = \"change me\""}));

    TempDir dir;
    const std::string file = dir.filePath("korvaden.ini");
    ASSERT_TRUE(writeFile(file, written));
    // The file holds passwords, and `filetrust::secretsEntryProblem` objects to one that others
    // can read, so access is narrowed before the settings are loaded.
    ASSERT_TRUE(makePrivate(file));
    const Settings s = loadSettings(file);
    EXPECT_EQ(s.dbplova.hostName, "school.example.org");
    EXPECT_EQ(s.dbplova.password, password);
    EXPECT_EQ(s.dbplova.port, 3307);
    // Not among the assignments: this value has to come through the rewriting unchanged.
    EXPECT_EQ(s.dbplova.database, "tallavent");
    EXPECT_EQ(s.dbkorvaden.hostName, "site.example.org");
    // Written as "#2" in quotes; the reader has to take the quotes off and keep the # as part of
    // the value.
    EXPECT_EQ(s.dbkorvaden.password, "#2");
    EXPECT_EQ(s.dbkorvaden.tablePrefix, "wp_");
    EXPECT_EQ(s.copy.role, "subscriber");
    EXPECT_EQ(s.leavers.limit, 7u);
}

}  // namespace
