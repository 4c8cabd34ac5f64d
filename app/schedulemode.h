#pragma once

#include "app/commandline.h"
#include "app/console.h"
#include "app/schedule.h"

namespace korvaden {

// --schedule HH:MM, --schedule-status and --unschedule: thin front ends
// over app/schedule.h. Exit code 0 when done, 1 when it could not be done
// (the message on standard error).
int runScheduleMode(const CommandLine &commandLine, Console &console);

// A schedule as --schedule-status lists it (and the setup window shows it):
// its settings file, time, next run, last run and how it runs.
std::string scheduleLine(const ScheduleState &state);

}  // namespace korvaden
