// The title and the texts of the two error boxes, and the command line: the
// rules both shells share.
#include "app/boxtexts.h"
#include "app/commandline.h"
#include "db/error.h"
#include "db/text.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

using namespace korvaden;

namespace {

// `n` counts copies of the string, not bytes: three copies of "é" make three characters but six
// bytes. The length tests below rely on this to tell a limit in characters from one in bytes.
std::string repeated(std::size_t n, const std::string &character)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += character;
    return out;
}

// The file name alone of the running test program, cut after the last slash of either kind. The
// tests that expect an error box to name the executable compare against it, so they hold whatever
// the test binary is called.
std::string executableName()
{
    const std::string path = executablePath();
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(ApplicationTitle, IsTheFileNameUpToItsFirstDotWithTheRestInLowerCase)
{
    struct Case {
        std::string path;
        std::string title;
    };
    // The folder has to go before the cut at the dot, or "/opt/Some.Folder/bin/ÁRBOL.EXE" would
    // end at "Some". Lower case covers accented letters too: the Ó of INSCRIPCIÓN becomes ó, while
    // a leading Á or Ñ stays as it is. A name that starts with its dot, or a path that ends in a
    // slash, leaves an empty title.
    const Case cases[] = {
        {"REPORT.EXE", "Report"},
        {"My.Tool.exe", "My"},
        {"korvaden", "korvaden"},   // the first keeps its case
        {"KORVADEN", "Korvaden"},
        {"/opt/Some.Folder/bin/ÁRBOL.EXE", "Árbol"},
        {"INSCRIPCIÓN.EXE", "Inscripción"},
        {"ÑANDÚ", "Ñandú"},
        {"/usr/local/bin/korvaden", "korvaden"},
        {"x", "x"},
        {".hidden", ""},
        {"/folder/", ""},
#if defined(_WIN32)
        {"C:\\TALLAVENT\\Korvaden.EXE", "Korvaden"},
#endif
    };
    for (const Case &c : cases)
        EXPECT_EQ(applicationTitle(c.path), c.title) << c.path;
}

TEST(EventErrorText, AddsAPeriodOnlyAfterACharacterAboveIt)
{
    struct Case {
        std::string message;
        std::string text;
    };
    // "Above" is by character code, the period being 0x2E. The comma (0x2C) and the dash (0x2D)
    // lie below it and get nothing; the slash (0x2F) is the first one above. The row with "é" ends
    // in the byte 0xA9, which a comparison of signed chars would take as negative and so leave
    // without its period. An empty message stays empty.
    const Case cases[] = {
        {"SQL Error: Server has gone away", "SQL Error: Server has gone away."},
        {"Done.", "Done."},
        {"Stop!", "Stop!"},
        {"(see above)", "(see above)"},
        {"a, b,", "a, b,"},
        {"x -", "x -"},
        {"trailing blank ", "trailing blank "},
        {"line\n", "line\n"},
        {"ends in 7", "ends in 7."},
        {"ends in /", "ends in /."},
        {"ends in é", "ends in é."},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eventErrorText(c.message), c.text) << c.message;
}

TEST(StartupErrorText, FollowsTheBoxLayout)
{
    struct Case {
        std::string type, module;
        std::uintptr_t offset;
        std::string message;
        std::string text;
    };
    // The offset is padded with zeros to eight upper-case hexadecimal digits, so 0x10 shows as
    // 00000010. An empty message gets no period, but its line break is still written.
    const Case cases[] = {
        {"DatabaseError", "korvaden", 0x1a2b3c,
         "SQL Error: Access denied for user 'plova'@'localhost' (using password: YES)",
         "Exception DatabaseError in module korvaden at 001A2B3C.\n"
         "SQL Error: Access denied for user 'plova'@'localhost' (using password: YES).\n"},
        {"LibraryError", "libkorvaden.so", 0xdeadbeef, "ends in a dot.",
         "Exception LibraryError in module libkorvaden.so at DEADBEEF.\nends in a dot.\n"},
        // Unlike the event loop's box, only a final "." stops the period.
        {"SettingsError", "korvaden.exe", 0, "Stop!",
         "Exception SettingsError in module korvaden.exe at 00000000.\nStop!.\n"},
        {"SettingsError", "korvaden", 0x10, "",
         "Exception SettingsError in module korvaden at 00000010.\n\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(startupErrorText(c.type, c.module, c.offset, c.message), c.text);
    // The Windows box breaks its lines with CR LF.
    EXPECT_EQ(startupErrorText("LibraryError", "korvaden.exe", 0x20, "gone", "\r\n"),
              "Exception LibraryError in module korvaden.exe at 00000020.\r\ngone.\r\n");
}

TEST(StartupErrorText, IsCutAt1024CharactersNeverInsideOne)
{
    // This must match the type, module and offset that the lambda below passes. It is plain ASCII,
    // so size() is its length in characters as well: 56, which makes `fits` 1024 - 56 - 2 = 966.
    const std::string head = "Exception DatabaseError in module korvaden at 00001000.\n";
    const auto text = [&](std::size_t messageLength, const std::string &character) {
        return startupErrorText("DatabaseError", "korvaden", 0x1000, repeated(messageLength, character));
    };
    // Message, ".", line break: exactly at the limit, one over, far over.
    const std::size_t fits = 1024 - head.size() - 2;
    // 56 + 966 + the period + the line break = 1024: nothing is cut.
    EXPECT_EQ(text(fits, "é"), head + repeated(fits, "é") + ".\n");
    // One character more, 56 + 967 + 1 = 1024, and only the line break falls off; the period is
    // still there.
    EXPECT_EQ(text(fits + 1, "é"), head + repeated(fits + 1, "é") + ".");
    const std::string far = text(5000, "é");
    EXPECT_EQ(text::characterCount(far), 1024u);
    // Here the message itself is cut, to 1024 - 56 = 968 characters, and neither period nor line
    // break is added after the cut. In bytes the text is 56 + 2 * 968 = 1992, so a limit counted
    // in bytes would fail here.
    EXPECT_EQ(far, head + repeated(1024 - head.size(), "é"));
    // Characters beyond the 16-bit plane count as one each and stay whole.
    const std::string emoji = text(5000, "\U0001F600");
    EXPECT_TRUE(text::isValidUtf8(emoji));
    EXPECT_EQ(emoji, head + repeated(1024 - head.size(), "\U0001F600"));
}

#if !defined(_WIN32)
// The next test measures the address of the raise from the start of this function, so the throw
// has to stay in a body of its own; merged into its caller, it would lie outside the range
// checked.
KORVADEN_NOINLINE void failHere()
{
    throw DatabaseError("SQL Error: raised here", 2002);
}

TEST(StartupErrorText, NamesTheModuleAndOffsetOfTheCodeThatRaised)
{
    try {
        failHere();
        FAIL() << "no error";
    } catch (const std::exception &error) {
        const std::string shown = startupErrorText(error);
        // The dot of the pattern does not match a line break, so the module's name cannot run into
        // the second line. The second group takes exactly eight digits.
        static const std::regex layout(
            "^Exception DatabaseError in module (.+) at ([0-9A-F]{8})\\.\nSQL Error: raised here\\.\n$");
        std::smatch m;
        // Fatal on purpose: without a match the second group is empty, and std::stoull below would
        // throw on it.
        ASSERT_TRUE(std::regex_match(shown, m, layout)) << shown;
        EXPECT_EQ(m[1].str(), executableName());

        // Module base plus offset lands inside the function that raised.
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<const void *>(&failHere), &info), 0);
        // The box gives an offset within the module, while the function's address is absolute and
        // can change with each load. Adding the load base makes them comparable: base
        // 0x555555554000 and offset 0001A2B0 give 0x55555556E2B0.
        const auto address = reinterpret_cast<std::uintptr_t>(info.dli_fbase)
                             + std::stoull(m[2].str(), nullptr, 16);
        const auto start = reinterpret_cast<std::uintptr_t>(&failHere);
        // The function's size: a few dozen bytes, a few hundred in an
        // unoptimised build with AddressSanitizer's checks.
#if defined(__SANITIZE_ADDRESS__)
        constexpr std::uintptr_t size = 1024;
#else
        constexpr std::uintptr_t size = 256;
#endif
        // Strictly greater, since the function runs some instructions before it reaches the raise.
        EXPECT_GT(address, start);
        EXPECT_LT(address, start + size);
    }
}
#endif

TEST(StartupErrorText, OtherExceptionsNameTheirTypeAndTheExecutable)
{
    // A standard exception brings no place of its own: the module falls back to the executable and
    // the offset to zero. The type is shown without its std:: qualifier.
    EXPECT_EQ(startupErrorText(std::runtime_error("out of luck")),
              "Exception runtime_error in module " + executableName() + " at 00000000.\nout of luck.\n");
}

TEST(CommandLine, ReadsTheSettingsFileHelpAndVersion)
{
    using A = CommandLine::Action;
    struct Case {
        std::vector<std::string> arguments;
        A action;
        std::string settingsFile;
        std::string logFile = "";
    };
    // Both spellings of a value are covered, after a blank and after "=". The word after
    // --settings is its value even when it starts with a dash, as "-odd-name.ini" does. Help wins
    // over a mode given with it, and --version still keeps the settings file it was given.
    const Case cases[] = {
        {{}, A::Run, ""},
        {{"--copy"}, A::Copy, ""},
        {{"--settings", "a.ini", "--copy", "--log", "r.log"}, A::Copy, "a.ini", "r.log"},
        {{"--preview", "--log=r.log"}, A::Preview, "", "r.log"},
        {{"--log", "r.log"}, A::Run, "", "r.log"},
        {{"--edit-settings", "--settings", "a.ini"}, A::EditSettings, "a.ini"},
        {{"--copy", "--help"}, A::Help, ""},
        {{"--settings", "/etc/k.ini"}, A::Run, "/etc/k.ini"},
        {{"--settings=/etc/k.ini"}, A::Run, "/etc/k.ini"},
        {{"--settings", "-odd-name.ini"}, A::Run, "-odd-name.ini"},
        {{"--help"}, A::Help, ""},
        {{"-h"}, A::Help, ""},
        {{"--version"}, A::Version, ""},
        {{"-v"}, A::Version, ""},
        {{"--settings", "a.ini", "--version"}, A::Version, "a.ini"},
        {{"--check", "--settings", "a.ini"}, A::Check, "a.ini"},
        {{"--setup", "--settings=a.ini", "--log", "r.log", "--accounts", "a.csv", "--keep-going"}, A::Setup,
         "a.ini", "r.log"},
    };
    for (const Case &c : cases) {
        const CommandLine parsed = parseCommandLine(c.arguments);
        EXPECT_EQ(parsed.action, c.action);
        EXPECT_EQ(parsed.settingsFile, c.settingsFile);
        EXPECT_EQ(parsed.logFile, c.logFile);
    }
}

TEST(CommandLine, RefusesWhatItDoesNotKnowByName)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // An unknown option with two dashes is named without them, one with a single dash as it was
    // typed. An empty value after "=" counts as a missing one. The same mode given twice is told
    // as a repetition, two different modes as a combination.
    const Case cases[] = {
        {{"--frobnicate"}, "Unknown option 'frobnicate'."},
        // One dash is not read as a run of one-letter options.
        {{"-settings", "a.ini"}, "Unknown option '-settings'."},
        {{"-x"}, "Unknown option '-x'."},
        {{"extra"}, "Unexpected argument 'extra'."},
        {{"--settings"}, "Missing value after '--settings'."},
        {{"--settings="}, "Missing value after '--settings'."},
        {{"--settings", "a.ini", "--settings", "b.ini"}, "The option '--settings' is given twice."},
        {{"--copy", "--preview"}, "The options '--copy' and '--preview' cannot be combined."},
        {{"--copy", "--copy"}, "The option '--copy' is given twice."},
        {{"--copy", "--log"}, "Missing value after '--log'."},
        {{"--log=a", "--log=b"}, "The option '--log' is given twice."},
        {{"--edit-settings", "--log", "r.log"},
         "The option '--log' goes with '--copy', '--preview', '--schedule' or the window."},
        {{"--check", "--log", "r.log"}, "The option '--log' goes with '--copy', '--preview', '--schedule' or the window."},
        {{"--keep-going"}, "The option '--keep-going' goes with '--copy', '--preview', '--schedule' or '--setup'."},
        {{"--check", "--accounts", "a.csv"},
         "The option '--accounts' goes with '--copy', '--preview', '--schedule' or '--setup'."},
        {{"--setup", "--allow-removals", "3"}, "The option '--allow-removals' goes with '--copy' or '--preview'."},
        {{"--setup", "--check"}, "The options '--setup' and '--check' cannot be combined."},
    };
    for (const Case &c : cases) {
        try {
            parseCommandLine(c.arguments);
            // Not fatal, so the rows after an accepted one are still tried. An exception of
            // another type is not caught here and fails the test.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const CommandLineError &e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(CommandLine, HelpNamesTheProgramAndTheDefaultSettingsFile)
{
    const std::string help = helpText("korvaden");
    // rfind with position 0 can match only at the very start, so this checks what the help begins
    // with.
    EXPECT_EQ(help.rfind("Usage: korvaden [options]\n", 0), 0u) << help;
    for (const char *option : {"--settings <file>", "--log <file>", "--copy", "--preview",
                               "--edit-settings"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    EXPECT_EQ(versionText("korvaden"), "korvaden 1.0.0.0\n");
}

TEST(CommandLine, FindsTheExampleInstalledWithTheProgram)
{
    namespace fs = std::filesystem;
    const TempDir dir;
    const fs::path root = dir.path();
#if defined(_WIN32)
    const fs::path program = root / "Korvaden" / "korvaden.exe";
    const fs::path example = root / "Korvaden" / "korvaden.ini.example";
#else
    const fs::path program = root / "usr" / "bin" / "korvaden";
    const fs::path example = root / "usr" / "share" / "doc" / "korvaden" / "korvaden.ini.example";
#endif
    // Only the program's folder is made, not the program: the example is looked for from the path
    // alone. With no example there yet, the answer must be empty, not a path to a missing file.
    fs::create_directories(program.parent_path());
    EXPECT_EQ(exampleSettingsFileOf(program.string()), "");
    fs::create_directories(example.parent_path());
    // The unnamed stream is closed at the end of this statement, so the file is complete before it
    // is looked for.
    std::ofstream(example) << "[dbplova]\n";
    EXPECT_EQ(exampleSettingsFileOf(program.string()), example.string());
    // The guide the setup window's Help opens, where the packages put it.
#if defined(_WIN32)
    EXPECT_EQ(fs::path(guideFileOf(program.string())), root / "Korvaden" / "docs" / "guide.html");
#else
    // No guide was made in this test, so guideFileOf gives the path whether or not the file
    // exists, unlike exampleSettingsFileOf.
    EXPECT_EQ(fs::path(guideFileOf(program.string())), root / "usr" / "share" / "doc" / "korvaden" / "docs" / "guide.md");
#endif
}

} // namespace
