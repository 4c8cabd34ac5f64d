#pragma once

#include "db/error.h"

#include <ctime>
#include <string>
#include <vector>

namespace korvaden {

// The nightly copy of one settings file, set up in the user's own scheduler
// in one step: on Linux a systemd user timer (or, where no user systemd
// runs, a line in the user's crontab), on Windows a task in Task Scheduler.
// Each runs `korvaden --copy --quiet --settings FILE` (with --keep-going,
// --log and --accounts if asked for) every day at the time given, and a
// settings file has at most one such schedule: a second one replaces it.
// Used by --schedule, --schedule-status and --unschedule, and by the setup
// window's button. No toolkit here.

// A schedule that cannot be set up, read or removed; its message says why.
class ScheduleError : public Error {
public:
    KORVADEN_FORCE_INLINE explicit ScheduleError(const std::string &message) : Error(message) {}
};

struct ScheduleRequest {
    std::string settingsFile;   // absolute
    int hour = 0;               // local time
    int minute = 0;
    bool keepGoing = false;
    std::string logFile;        // absolute, or empty: the program's default
    std::string accountsFile;   // absolute, or empty: none
};

struct ScheduleState {
    bool set = false;
    std::string settingsFile;
    std::string time;         // "02:00"
    std::string nextRun;      // as the platform tells it, or computed; "" when unknown
    std::string lastResult;   // "exit code 0 at ...", "not run yet", or "" where the platform does not tell
    std::string how;          // "systemd user timer", "crontab", "Task Scheduler, whether logged on or not", ...
};

// The schedule of `settingsFile` (absolute), or one with set = false.
ScheduleState scheduleStatus(const std::string &settingsFile);
// Every schedule of this program the user has, by settings file.
std::vector<ScheduleState> allSchedules();
// Sets it up, replacing the file's earlier one; returns what to tell the
// user (where it is, what it runs, and a step left to them, if any).
// Throws ScheduleError.
std::string installSchedule(const ScheduleRequest &request);
// Removes the file's schedule, wherever it is; nothing when there is none.
// Throws ScheduleError.
void removeSchedule(const std::string &settingsFile);

// ---------------------------------------------------------------------------
// The parts that do not touch the system, for both platforms and the tests.

// "HH:MM" (00:00 to 23:59) into `hour` and `minute`; false for anything else.
bool parseScheduleTime(const std::string &text, int &hour, int &minute);
std::string scheduleTime(int hour, int minute);   // "02:05"

// A name for the settings file's schedule, the same every time for the same
// file: its name's letters and digits and a hash of its whole path
// ("korvaden-1a2b3c4d5e"); case-insensitive on Windows, as its paths are.
std::string scheduleId(const std::string &settingsFile);

// The arguments the scheduled run is started with, after the program.
std::vector<std::string> scheduledArguments(const ScheduleRequest &request);

// The next local time at hour:minute after `now`.
std::time_t nextDailyRun(int hour, int minute, std::time_t now);
std::string localTimeText(std::time_t when);   // "2024-11-05 02:00"

// Linux: the user units written from the shipped templates (their text
// given), with the program, the request and a header that names the
// settings file; and what a written pair tells back.
std::string serviceUnit(const std::string &templateText, const std::string &program, const ScheduleRequest &request);
std::string timerUnit(const std::string &templateText, const ScheduleRequest &request);
// The request a written service and timer were made from (its settings
// file empty when they are not this program's).
ScheduleRequest requestOfUnits(const std::string &service, const std::string &timer);

// Linux, without a user systemd: the crontab line of the schedule, and a
// crontab's text without the lines of `id`.
std::string crontabLine(const std::string &program, const ScheduleRequest &request);
std::string crontabWithout(const std::string &crontab, const std::string &id);
// The schedules a crontab holds.
std::vector<ScheduleRequest> requestsOfCrontab(const std::string &crontab);

// Windows: the task's definition in Task Scheduler's XML, as it is
// registered: a daily trigger at the time, started when available after a
// missed time, on battery too, a second start ignored while one runs,
// stopped after 4 hours, running `program` (korvaden.exe) with the
// arguments, for `userId` (DOMAIN\name), "whether logged on or not" without
// a stored password (S4U) when `s4u`, else only while logged on.
// `startBoundary` is the first day's date ("2024-11-05").
std::string taskXml(const std::string &program, const ScheduleRequest &request, const std::string &userId, bool s4u,
                    const std::string &startBoundary);
// The task's name in Task Scheduler's root folder: "korvaden <file name>
// (<id>)"; the program's tasks are those whose names start "korvaden ".
std::string taskName(const std::string &settingsFile);

}  // namespace korvaden
