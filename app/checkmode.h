#pragma once

#include "app/commandline.h"
#include "app/console.h"

namespace korvaden {

// --check: tests both connections as the settings file gives them (see
// checkSetup) and prints what it found as it finds it, on standard output.
// Returns 0 when a copy could run as configured (both connections, the
// school's table and every right the settings need), 1 otherwise; a
// settings file that does not load is told on standard error, with 1.
int runCheck(const CommandLine &commandLine, Console &console);

}  // namespace korvaden
