#include "startup.h"

#include "error.h"
#include "errorboxes.h"
#include "fprincipal.h"
#include "settings.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include <memory>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {

// A command line the program does not understand.
class CommandLineError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit CommandLineError(const QString &message) : Error(message) {}
};

// Reads the settings file's name from the command line. --help and
// --version print and end the process, as command-line programs do.
QString settingsFileFrom(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Copies the active students of the school database into the web site's users."));
    const QCommandLineOption settingsOption(
        QStringLiteral("settings"),
        QStringLiteral("Read the connection settings from <file> instead of %1.")
            .arg(defaultSettingsFile()),
        QStringLiteral("file"));
    parser.addOption(settingsOption);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    if (!parser.parse(arguments))
        throw CommandLineError(parser.errorText());
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    if (parser.isSet(versionOption))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        throw CommandLineError(QStringLiteral("Unexpected argument '%1'.")
                                   .arg(parser.positionalArguments().constFirst()));
    return parser.isSet(settingsOption) ? parser.value(settingsOption) : defaultSettingsFile();
}

void showMainWindow(TForm1 &form)
{
#if defined(Q_OS_WIN)
    // Honour the show command the process was started with.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    if (startup.dwFlags & STARTF_USESHOWWINDOW) {
        switch (startup.wShowWindow) {
        case SW_SHOWMAXIMIZED:
            form.showMaximized();
            return;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
        case SW_SHOWMINNOACTIVE:
        case SW_FORCEMINIMIZE:
            form.showMinimized();
            return;
        default:
            break;
        }
    }
#endif
    form.show();
}

} // namespace

int runKorvaden(const QStringList &arguments)
{
    QCoreApplication::setApplicationName(applicationTitle(QCoreApplication::applicationFilePath()));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVADEN_VERSION));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/korvaden.png")));

    std::unique_ptr<TForm1> form;
    try {
        const Settings settings = loadSettings(settingsFileFrom(arguments));
        form = std::make_unique<TForm1>(settings);
    } catch (const std::exception &error) {
        // The half-built window is gone by now: nothing is left open.
        showStartupError(error);
        return 1;
    }
    Form1 = form.get();

    // Ending the session may end the process right after this signal
    // (Windows does), so the window and its connections go now.
    QObject guard;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&form] { form.reset(); });

    showMainWindow(*form);
    const int code = QApplication::exec();
    form.reset();
    return code;
}
