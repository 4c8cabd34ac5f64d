#include "app/batch.h"
#include "app/qt/startup.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

using namespace korvaden;

namespace {

// The program writes nothing to a console: Qt's own diagnostics are dropped
// too, except the last words of a fatal one.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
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
    qInstallMessageHandler(quietMessages);
    QApplication application(argc, argv);
    return runKorvaden(arguments);
}
