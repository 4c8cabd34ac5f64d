#include "app/appmessages.h"
#include "app/batch.h"
#include "app/qt/startup.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

// Set while the application object is made, which is when Qt finds the
// display it needs or gives up.
bool g_startingToolkit = false;

// The program writes nothing to a console: Qt's own diagnostics are dropped
// too, except the last words of a fatal one. Failing to reach the display
// is said once, in the program's own words, ending with 1.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg)
        return;
    if (g_startingToolkit) {
        const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
        std::fprintf(stderr, "%s\n",
                     render(msg::kNoDisplay, {render(msg::kNoDisplayUnreachable, {display})}).c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Whether the toolkit can have a display: one is named, or a platform that
// needs none (offscreen) is asked for.
bool displayNamed()
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith(QStringLiteral("xcb")) && !platform.startsWith(QStringLiteral("wayland")))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string> arguments(argv, argv + argc);
    // --help, --version and the modes without a window need no window system
    // (a terminal over SSH or cron has none): they are answered before Qt
    // looks for one.
    if (const std::optional<int> code = printOnlyRun(arguments))
        return *code;
    if (const std::optional<int> code =
            runConsoleMode(std::vector<std::string>(arguments.begin() + (argc > 0), arguments.end()),
                           standardConsole()))
        return *code;
    // Every window mode (the window, --setup) needs a display: without one
    // Qt would abort with a message of its own.
    if (!displayNamed()) {
        std::fprintf(stderr, "%s\n", render(msg::kNoDisplay, {render(msg::kNoDisplayUnset)}).c_str());
        return 1;
    }
    qInstallMessageHandler(quietMessages);
    g_startingToolkit = true;
    QApplication application(argc, argv);
    g_startingToolkit = false;
    return runKorvaden(arguments);
}
