#pragma once

#include "app/commandline.h"
#include "app/console.h"

namespace korvaden {

// --schedule HH:MM, --schedule-status and --unschedule: thin front ends
// over app/schedule.h. Exit code 0 when done, 1 when it could not be done
// (the message on standard error).
int runScheduleMode(const CommandLine &commandLine, Console &console);

}  // namespace korvaden
