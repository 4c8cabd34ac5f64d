#include "startup.h"

#include <QApplication>

#include <cstdio>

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
    qInstallMessageHandler(quietMessages);
    QApplication application(argc, argv);
    return runKorvaden(QCoreApplication::arguments());
}
