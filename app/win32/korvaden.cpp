// The Windows program: a plain Win32 shell over the same core and the same
// box texts as the Linux one. The same source makes two programs:
// korvaden.exe (no console: the window, and the modes without a window for
// Task Scheduler) and, with KORVADEN_CONSOLE, its console twin korvaden.com,
// which cmd and PowerShell start in place of korvaden.exe (.COM comes before
// .EXE in PATHEXT) and wait for, with its output in the console.
#include "app/batch.h"
#include "app/boxtexts.h"
#include "app/commandline.h"
#include "app/editsettings.h"
#include "app/win32/fprincipal.h"
#include "app/win32/setupwindow.h"
#include "db/paths.h"
#include "db/dllsearch.h"
#include "db/text.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

std::vector<std::string> commandLineArguments()
{
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i)
        out.push_back(text::fromWide(wide[i]));
    LocalFree(wide);
    return out;
}

// --help and --version: written to standard output when the program has one
// (started from a console with its output redirected, or by a script),
// otherwise shown in a box, since a windowed program has no console.
void showText(const std::string &title, const std::string &content)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out && out != INVALID_HANDLE_VALUE
        && WriteFile(out, content.data(), static_cast<DWORD>(content.size()), &written, nullptr))
        return;
    MessageBoxW(nullptr, text::toWide(content).c_str(), text::toWide(title).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

void showStartupError(const std::exception &error)
{
    // No owner, modal to the whole program, the stop icon and OK.
    MessageBoxW(nullptr, text::toWide(startupErrorText(error, "\r\n")).c_str(),
                text::toWide(kStartupErrorTitle).c_str(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

bool hasStandardError()
{
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle && handle != INVALID_HANDLE_VALUE;
}

// --edit-settings from the Start Menu has nowhere to write: a failure is
// shown in a box there. --copy and --preview never show one (nobody may be
// there to close it); their exit code and run log tell.
class EditSettingsConsole : public Console {
public:
    EditSettingsConsole(Console &inner, std::string title) : m_inner(inner), m_title(std::move(title)) {}
    void out(const std::string &text) override { m_inner.out(text); }
    void err(const std::string &text) override
    {
        if (hasStandardError())
            m_inner.err(text);
        else
            MessageBoxW(nullptr, text::toWide(text).c_str(), text::toWide(m_title).c_str(),
                        MB_OK | MB_ICONERROR);
    }
    bool errIsTerminal() const override { return m_inner.errIsTerminal(); }

private:
    Console &m_inner;
    std::string m_title;
};

// --setup: the setup window on the settings file, until it is closed. A
// missing file takes the installed example's values, with the client
// library installed beside the program.
int runSetup(const CommandLine &commandLine, const std::string &title, int showCommand)
{
    const std::string file = settingsFileOf(commandLine);
    if (file.empty())
        throw SettingsError(noUserFolderMessage());
    const std::filesystem::path beside = pathFromUtf8(executablePath()).parent_path() / L"libmariadb.dll";
    std::error_code ec;
    const std::string library = std::filesystem::is_regular_file(beside, ec) ? pathToUtf8(beside) : std::string();
    const WindowRunSettings runs{file, logFileOf(commandLine), accountsFileOf(commandLine), commandLine.keepGoing,
                                 !commandLine.logFile.empty()};
    SetupWindow window(SetupForm::open(file, exampleSettingsText(), library), title, runs);
    window.show(showCommand);
    return runSetupLoop(window);
}

// Every entry point of the program (wWinMain, wmain) starts here and only
// here: what must happen first in the process belongs at the top.
int korvadenMain(int showCommand)
{
    narrowDllSearch();   // before anything can load a DLL by name
    const std::string title = applicationTitle(executablePath());
    const std::vector<std::string> arguments = commandLineArguments();
    if (namesConsoleMode(arguments)) {
        const bool editing = std::find(arguments.begin(), arguments.end(), "--edit-settings")
                             != arguments.end();
        EditSettingsConsole boxes(standardConsole(), title);
        Console &console = editing ? boxes : standardConsole();
        if (const std::optional<int> code = runConsoleMode(arguments, console))
            return *code;
    }
    std::unique_ptr<TForm1> form;
    try {
        const CommandLine commandLine = parseCommandLine(arguments);
        if (commandLine.action == CommandLine::Action::Help) {
            showText(title, helpText("korvaden.exe"));
            return 0;
        }
        if (commandLine.action == CommandLine::Action::Version) {
            showText(title, versionText(title));
            return 0;
        }
        if (commandLine.action == CommandLine::Action::Setup)
            return runSetup(commandLine, title, showCommand);
        form = std::make_unique<TForm1>(settingsOf(commandLine));
        form->logFile = logFileOf(commandLine);
    } catch (const std::exception &error) {
        // The half-built window is gone by now: nothing is left open.
        showStartupError(error);
        return 1;
    }
    Form1 = form.get();
    form->show(showCommand);
    const int code = runMessageLoop(*form);
    form.reset();
    return code;
}

}  // namespace

#if defined(KORVADEN_CONSOLE)
int wmain(int, wchar_t **)
{
    return korvadenMain(SW_SHOWDEFAULT);
}
#else
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand)
{
    return korvadenMain(showCommand);
}
#endif
