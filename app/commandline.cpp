#include "commandline.h"

#include "boxtexts.h"
#include "paths.h"
#include "settings.h"
#include "text.h"

#include <filesystem>

#ifndef KORVADEN_VERSION
#error "KORVADEN_VERSION must be defined by the build"
#endif

CommandLine parseCommandLine(const std::vector<std::string> &arguments)
{
    CommandLine out;
    bool settingsSeen = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "-h" || argument == "--help") {
            out.action = CommandLine::Action::Help;
            return out;
        }
        if (argument == "-v" || argument == "--version") {
            out.action = CommandLine::Action::Version;
            return out;
        }
        std::string value;
        if (argument == "--settings") {
            if (i + 1 >= arguments.size())
                throw CommandLineError("Missing value after '--settings'.");
            value = arguments[++i];
        } else if (text::startsWith(argument, "--settings=")) {
            value = argument.substr(11);
        } else if (text::startsWith(argument, "--")) {
            throw CommandLineError("Unknown option '" + argument.substr(2) + "'.");
        } else if (text::startsWith(argument, "-") && argument.size() > 1) {
            throw CommandLineError("Unknown option '" + argument + "'.");
        } else {
            throw CommandLineError("Unexpected argument '" + argument + "'.");
        }
        if (settingsSeen)
            throw CommandLineError("The option '--settings' is given twice.");
        settingsSeen = true;
        if (value.empty())
            throw CommandLineError("Missing value after '--settings'.");
        out.settingsFile = value;
    }
    return out;
}

namespace {

std::string defaultFileForHelp()
{
    const std::string file = defaultSettingsFile();
#if defined(_WIN32)
    const char *relative = "korvaden\\korvaden.ini";
#else
    const char *relative = "korvaden/korvaden.ini";
#endif
    return file.empty() ? std::string(relative) + " in your own settings folder" : file;
}

} // namespace

std::string helpText(const std::string &program)
{
    return "Usage: " + program + " [options]\n"
           "Copies the active students of the school database into the web site's users.\n"
           "\n"
           "Options:\n"
           "  --settings <file>  Read the connection settings from <file> instead of\n"
           "                     " + defaultFileForHelp() + ".\n"
           "  -h, --help         Displays help on commandline options.\n"
           "  -v, --version      Displays version information.\n";
}

std::string versionText(const std::string &title)
{
    return title + " " KORVADEN_VERSION "\n";
}

std::string absoluteSettingsPath(const std::string &file)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(pathFromUtf8(file), ec);
    return ec ? file : pathToUtf8(absolute.lexically_normal());
}

std::string exampleSettingsFile()
{
    return exampleSettingsFileOf(executablePath());
}

std::string exampleSettingsFileOf(const std::string &programPath)
{
    const std::filesystem::path program = pathFromUtf8(programPath);
#if defined(_WIN32)
    const std::filesystem::path example = program.parent_path() / "korvaden.ini.example";
#else
    const std::filesystem::path example =
        program.parent_path().parent_path() / "share" / "doc" / "korvaden" / "korvaden.ini.example";
#endif
    std::error_code ec;
    return std::filesystem::is_regular_file(example, ec) ? pathToUtf8(example.lexically_normal())
                                                          : std::string();
}

Settings settingsOf(const CommandLine &commandLine)
{
    const std::string file = commandLine.settingsFile.empty()
                                 ? defaultSettingsFile()
                                 : absoluteSettingsPath(commandLine.settingsFile);
    if (file.empty())
        throw SettingsError(noUserFolderMessage());
    return loadSettings(file, exampleSettingsFile());
}
