// The settings file as the setup windows show and save it: what a field
// shows, what Save writes (only the changed values, privately, read back as
// a run reads it), what it refuses and leaves untouched.
#include "app/setupform.h"
#include "db/settings.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace korvaden;

namespace {

namespace fs = std::filesystem;

// The text has Windows line endings, a commented-out Port, a quoted password with a space in it
// and no [copy] or [leavers] section, so a save has to cope with each of these. Several tests
// compare the file with it byte for byte.
const std::string kFile =
    "; the school\r\n"
    "[dbplova]\r\n"
    "HostName = school.example.org\r\n"
    ";Port = 3306\r\n"
    "Password = \"old one\"\r\n"
    "\r\n"
    "[dbkorvaden]\r\n"
    "HostName = site.example.org\r\n"
    "Password = two\r\n";

// A file that cannot be read gives "(none)", so a comparison fails with readable text instead of
// an exception.
std::string fileText(const std::string &path)
{
    return readFile(path).value_or("(none)");
}

TEST(SetupForm, ShowsTheFilesValuesOrTheDefaultsAndSavesOnlyWhatChanged)
{
    TempDir dir;
    const std::string file = dir.filePath("korvaden.ini");
    ASSERT_TRUE(writeFile(file, kFile));
    ASSERT_TRUE(makePrivate(file));
    SetupForm form = SetupForm::open(file, "");
    ASSERT_EQ(form.state(), SetupForm::State::Loaded) << form.message();
    FormValues values = form.values();
    EXPECT_EQ(values.at("dbplova.HostName"), "school.example.org");
    EXPECT_EQ(values.at("dbplova.Password"), "old one");
    // The file's Port line is commented out, and Database, TablePrefix and Limit are not in it at
    // all, so these four fields show defaults.
    EXPECT_EQ(values.at("dbplova.Port"), "3306");
    EXPECT_EQ(values.at("dbplova.Database"), "tallavent");
    EXPECT_EQ(values.at("dbkorvaden.TablePrefix"), "SBLbUAz9_");
    EXPECT_EQ(values.at("leavers.Limit"), "25");
    EXPECT_EQ(values.size(), setupFields().size());

    // Three kinds of change: Port is so far only a comment, Password replaces a line and needs its
    // quotes escaped, and Role belongs to a section the file lacks.
    values["dbplova.Port"] = "3307";
    values["dbplova.Password"] = "new \"one\"";
    values["copy.Role"] = "subscriber";
    form.save(values);
    // The commented Port stays and the live one goes right below it. The new section comes last
    // after an empty line, and the added lines end in \r\n like the rest.
    EXPECT_EQ(fileText(file), "; the school\r\n"
                              "[dbplova]\r\n"
                              "HostName = school.example.org\r\n"
                              ";Port = 3306\r\n"
                              "Port = 3307\r\n"
                              "Password = \"new \\\"one\\\"\"\r\n"
                              "\r\n"
                              "[dbkorvaden]\r\n"
                              "HostName = site.example.org\r\n"
                              "Password = two\r\n"
                              "\r\n"
                              "[copy]\r\n"
                              "Role = subscriber\r\n");
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // Reading the file back proves that the escaping is undone: \"one\" in the file is "one" again
    // for a run.
    const Settings read = loadSettings(file);
    EXPECT_EQ(read.dbplova.port, 3307);
    EXPECT_EQ(read.dbplova.password, "new \"one\"");
    EXPECT_EQ(read.copy.role, "subscriber");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A second save of the same values writes the same bytes.
    const std::string saved = fileText(file);
    // The same form saves again. Port is a live line by now, so it must be recognised as unchanged
    // and not added a second time.
    form.save(values);
    EXPECT_EQ(fileText(file), saved);
}

TEST(SetupForm, AMissingFileShowsTheExampleAndSaveMakesItPrivately)
{
    TempDir dir;
    // The folder is missing as well as the file, so Save has to make both; their modes are checked
    // at the end.
    const std::string file = dir.filePath("korvaden/korvaden.ini");
    const std::string example = "; the example\n[dbplova]\nHostName = school-db.example.org\n;LibraryLocation =\n"
                                "Password = \"change me\"\n[dbkorvaden]\nHostName = site-db.example.org\n"
                                ";LibraryLocation =\nPassword = \"change me\"\n";
    // The third argument is the library path offered for both connections, whose LibraryLocation
    // is commented out in the example.
    SetupForm form = SetupForm::open(file, example, "/opt/korvaden/libmariadb.so");
    EXPECT_EQ(form.state(), SetupForm::State::New);
    EXPECT_EQ(form.message(), "The settings file \"" + file
                                  + "\" does not exist yet: the fields show the example's values, and Save makes "
                                    "it, private to you.");
    FormValues values = form.values();
    EXPECT_EQ(values.at("dbplova.HostName"), "school-db.example.org");
    EXPECT_EQ(values.at("dbkorvaden.LibraryLocation"), "/opt/korvaden/libmariadb.so");
    // The host name is the one value edited here, yet both LibraryLocation lines are written too,
    // because the value shown differs from what the example's text holds.
    values["dbplova.HostName"] = "db.school.example";
    form.save(values);
    EXPECT_EQ(fileText(file), "; the example\n[dbplova]\nHostName = db.school.example\n;LibraryLocation =\n"
                              "LibraryLocation = /opt/korvaden/libmariadb.so\nPassword = \"change me\"\n"
                              "[dbkorvaden]\nHostName = site-db.example.org\n;LibraryLocation =\n"
                              "LibraryLocation = /opt/korvaden/libmariadb.so\nPassword = \"change me\"\n");
    // Once saved, the form counts as opened on an existing file.
    EXPECT_EQ(form.state(), SetupForm::State::Loaded);
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The new folder needs 0700 where the file has 0600: without the execute bit its owner could
    // not enter it.
    ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(SetupForm, AFileThatDoesNotLoadShowsItsMessageAndIsNeverSavedOver)
{
    TempDir dir;
    const std::string file = dir.filePath("korvaden.ini");
    // The text after the number makes this a Port value that the loader refuses, on the second
    // line of the file.
    const std::string broken = "[dbplova]\nPort = 3306 ; the port\n";
    ASSERT_TRUE(writeFile(file, broken));
    ASSERT_TRUE(makePrivate(file));
    SetupForm form = SetupForm::open(file, "");
    EXPECT_EQ(form.state(), SetupForm::State::Broken);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with this text.
    EXPECT_EQ(form.message().rfind("Settings file \"" + file + "\", line 2, section [dbplova], key Port: ", 0), 0u)
        << form.message();
    EXPECT_TRUE(form.message().ends_with("Open it in an editor (Open in editor), correct it, then open this window "
                                         "again; nothing is saved over it."))
        << form.message();
    for (const auto &[id, value] : form.values())
        EXPECT_EQ(value, "") << id;
    FormValues values = form.values();
    values["dbplova.HostName"] = "h";
    // The host name is acceptable by itself; the save throws because the form is Broken.
    EXPECT_THROW(form.save(values), FieldError);
    EXPECT_EQ(fileText(file), broken);
}

TEST(SetupForm, AValueTheProgramRefusesNamesItsFieldAndNothingIsWritten)
{
    struct Case {
        const char *field;
        std::string value;
        std::string message;   // how the message ends
    };
    // Each value is tried alone on a file that is otherwise valid. The last one is a valid action
    // in itself and fails only because no role is set.
    const Case cases[] = {
        {"dbplova.Port", "x", "section [dbplova], key Port: \"x\" is not a port number from 1 to 65535"},
        {"dbkorvaden.HostName", "", "section [dbkorvaden], key HostName: the host name is empty"},
        {"dbkorvaden.TablePrefix", "wp-", "key TablePrefix: " },
        {"dbplova.Password", "two\nlines", "section [dbplova], key Password: a value cannot hold a line break"},
        {"leavers.Action", "remove-role", "only a copy with a role marks the users it makes"},
    };
    TempDir dir;
    const std::string file = dir.filePath("korvaden.ini");
    ASSERT_TRUE(writeFile(file, kFile));
    ASSERT_TRUE(makePrivate(file));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        // A new form for each case, so that no refused value carries over into the next.
        SetupForm form = SetupForm::open(file, "");
        FormValues values = form.values();
        values[c.field] = c.value;
        try {
            form.save(values);
            ADD_FAILURE() << "saved";
        } catch (const FieldError &error) {
            // For the leavers' action the error names copy.Role, the field that has to be filled
            // in, and not the one that was changed.
            EXPECT_EQ(error.field(), std::string(c.field) == "leavers.Action" ? "copy.Role" : c.field);
            // The text is looked for anywhere in the message, because the TablePrefix case gives
            // only the part before the explanation.
            EXPECT_NE(error.message().find(c.message), std::string::npos) << error.message();
        }
        EXPECT_EQ(fileText(file), kFile);
    }
}

#if !defined(_WIN32)
TEST(SetupForm, AFolderOthersCanChangeIsRefusedBeforeAnythingIsWritten)
{
    TempDir dir;
    const std::string folder = dir.filePath("shared");
    fs::create_directories(folder);
    const std::string file = folder + "/korvaden.ini";
    ASSERT_TRUE(writeFile(file, kFile));
    ASSERT_TRUE(makePrivate(file));
    // The folder still has the mode it was made with, so opening succeeds. What is tested is that
    // Save looks at the folder again.
    SetupForm form = SetupForm::open(file, "");
    ASSERT_EQ(form.state(), SetupForm::State::Loaded) << form.message();
    // Opened to everyone while the window shows the file.
    fs::permissions(folder, fs::perms::all);
    FormValues values = form.values();
    // 1 is a valid port, so the folder is the only reason left to refuse.
    values["dbplova.Port"] = "1";
    try {
        form.save(values);
        ADD_FAILURE() << "saved";
    } catch (const SettingsError &error) {
        EXPECT_EQ(error.message().rfind("Settings file \"" + file + "\": the folder \"" + folder
                                            + "\" can be written by other users (mode 777); whoever can change it "
                                              "can put a settings file of their own in this one's place",
                                        0),
                  0u)
            << error.message();
    }
    EXPECT_EQ(fileText(file), kFile);
    // One entry means that no temporary file was left in the folder either.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}
#endif

}  // namespace
