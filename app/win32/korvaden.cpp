// The Windows program: a plain Win32 shell over the same core and the same
// box texts as the Linux one.
#include "boxtexts.h"
#include "commandline.h"
#include "dllsearch.h"
#include "fprincipal.h"
#include "text.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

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

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand)
{
    std::unique_ptr<TForm1> form;
    try {
        narrowDllSearch();   // before anything can load a DLL by name
        const std::string title = applicationTitle(executablePath());
        const CommandLine commandLine = parseCommandLine(commandLineArguments());
        if (commandLine.action == CommandLine::Action::Help) {
            showText(title, helpText("korvaden.exe"));
            return 0;
        }
        if (commandLine.action == CommandLine::Action::Version) {
            showText(title, versionText(title));
            return 0;
        }
        form = std::make_unique<TForm1>(settingsOf(commandLine));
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
