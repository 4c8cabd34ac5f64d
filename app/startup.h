#pragma once

#include <QStringList>

// The program from start to exit, on the application object that must
// already exist: title, command line, settings, the main window built and
// shown, the event loop, the window destroyed. Returns the exit code: 0 after
// the window was closed, 1 when start-up failed (after the "Application
// Error" box). `arguments` are the command line with the program first.
int runKorvaden(const QStringList &arguments);
