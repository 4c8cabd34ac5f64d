/*
 * Chooses what one start of the program does and returns its exit code. printOnlyRun answers help
 * and version on standard output; runKorvaden parses the same arguments and goes on to the console
 * mode, the setup window or the main window. Both windows run the Qt event loop until it ends. A
 * standard exception thrown before the main window is shown ends in the error box and code 1.
 */
#include "app/qt/startup.h"

#include "app/batch.h"
#include "app/boxtexts.h"
#include "app/commandline.h"
#include "app/editsettings.h"
#include "app/qt/errorboxes.h"
#include "app/qt/fprincipal.h"
#include "app/qt/setupwindow.h"
#include "db/settings.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <memory>

using namespace korvaden;

namespace {

std::vector<std::string> withoutProgram(const std::vector<std::string> &arguments)
{
    // An empty list has no program name to drop, and begin() + 1 would lie past its end, so it
    // goes back as it is.
    return arguments.empty() ? arguments
                             : std::vector<std::string>(arguments.begin() + 1, arguments.end());
}

// --setup: the setup window on the settings file, until it is closed.
int runSetup(const CommandLine &commandLine, const std::string &title)
{
    const std::string file = settingsFileOf(commandLine);
    // Without a settings file there is nothing for the form to open, so this stops before a window
    // is made.
    if (file.empty())
        throw SettingsError(noUserFolderMessage());
    const WindowRunSettings runs{file, logFileOf(commandLine), accountsFileOf(commandLine), commandLine.keepGoing,
                                 !commandLine.logFile.empty()};
    SetupWindow window(SetupForm::open(file, exampleSettingsText()), title, runs);
    window.show();
    return QApplication::exec();
}

} // namespace

std::optional<int> printOnlyRun(const std::vector<std::string> &arguments)
{
    CommandLine commandLine;
    try {
        commandLine = parseCommandLine(withoutProgram(arguments));
    } catch (const CommandLineError &) {
        return std::nullopt;   // reported in the start-up box
    }
    // The help text uses the name the program was called by; the fixed name serves only an empty
    // argument list.
    const std::string program = arguments.empty() ? std::string("korvaden") : arguments.front();
    std::string text;
    if (commandLine.action == CommandLine::Action::Help)
        text = helpText(program);
    else if (commandLine.action == CommandLine::Action::Version)
        text = versionText(applicationTitle(executablePath()));
    else
        return std::nullopt;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int runKorvaden(const std::vector<std::string> &arguments)
{
    const std::string title = applicationTitle(executablePath());
    QCoreApplication::setApplicationName(QString::fromStdString(title));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVADEN_VERSION));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/korvaden.png")));

    // Declared outside the try because the event loop runs after it, while the building inside may
    // still throw into the handler.
    std::unique_ptr<TForm1> form;
    try {
        const CommandLine commandLine = parseCommandLine(withoutProgram(arguments));
        if (isConsoleMode(commandLine.action))
            return runConsoleMode(withoutProgram(arguments), standardConsole()).value_or(1);
        if (commandLine.action == CommandLine::Action::Setup)
            return runSetup(commandLine, title);
        // Whatever is neither console mode, setup nor a normal run is parsed a second time by
        // printOnlyRun; a nullopt from there counts as 0.
        if (commandLine.action != CommandLine::Action::Run)
            return printOnlyRun(arguments).value_or(0);
        form = std::make_unique<TForm1>(settingsOf(commandLine));
        form->logFile = logFileOf(commandLine);
    } catch (const std::exception &error) {
        // The half-built window is gone by now: nothing is left open.
        showStartupError(error);
        return 1;
    }
    Form1 = form.get();

    // Ending the session may end the process right after this signal
    // (Windows does), so the window and its connections go now.
    QObject guard;
    // guard is declared after form and so is destroyed first, which cuts this connection before
    // the captured form goes out of scope. Once the lambda has run, the reset after exec() finds
    // an empty pointer and does nothing.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&form] { form.reset(); });

    form->show();
    const int code = QApplication::exec();
    form.reset();
    return code;
}
