#pragma once

#include "app/commandline.h"
#include "app/console.h"

namespace korvaden {

// --notify-test: the test mail of the settings file's [notify] section,
// with the server's answers on standard output. Exit code 0 when the server
// took it, 1 otherwise (why on standard error).
int runNotifyTest(const CommandLine &commandLine, Console &console);

}  // namespace korvaden
