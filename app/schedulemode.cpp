/*
 * Carries out one of three schedule actions picked by the command line: listing, removing or
 * installing. Each path prints its result on the console and returns kComplete, while an Error
 * thrown on the way becomes a line on standard error and kCouldNotStart. The listing is handled
 * first because it can run without a settings file name; the other two stop when there is none.
 */
#include "app/schedulemode.h"

#include "app/appmessages.h"
#include "app/schedule.h"
#include "db/error.h"
#include "db/settings.h"
#include "sync/run/exitcode.h"

namespace korvaden {

std::string scheduleLine(const ScheduleState &s)
{
    // Stands in for an empty time, next run or last result; the file and the way it runs are
    // passed on as they are.
    const std::string unknown = render(msg::kScheduleUnknown);
    return render(msg::kScheduleLine, {s.settingsFile, s.time.empty() ? unknown : s.time,
                                       s.nextRun.empty() ? unknown : s.nextRun,
                                       s.lastResult.empty() ? unknown : s.lastResult, s.how});
}

int runScheduleMode(const CommandLine &commandLine, Console &console)
{
    try {
        const std::string settingsFile = settingsFileOf(commandLine);
        using A = CommandLine::Action;
        if (commandLine.action == A::ScheduleStatus) {
            // One file's, when named; every one otherwise.
            std::vector<ScheduleState> states;
            if (!commandLine.settingsFile.empty()) {
                if (const ScheduleState s = scheduleStatus(settingsFile); s.set)
                    states.push_back(s);
            } else {
                states = allSchedules();
            }
            if (states.empty())
                console.out(render(commandLine.settingsFile.empty() ? msg::kScheduleNone : msg::kScheduleNoneFor,
                                   {settingsFile})
                            + "\n");
            for (const ScheduleState &s : states)
                console.out(scheduleLine(s) + "\n");
            return kComplete;
        }
        if (settingsFile.empty())
            throw SettingsError(noUserFolderMessage());
        if (commandLine.action == A::Unschedule) {
            // Asked before the removal, since afterwards there would be no telling which of the
            // two messages is true. The removal runs either way.
            const bool was = scheduleStatus(settingsFile).set;
            removeSchedule(settingsFile);
            console.out(render(was ? msg::kScheduleRemoved : msg::kScheduleNoneFor, {settingsFile}) + "\n");
            return kComplete;
        }
        // A schedule of a file that cannot be read would fail every night:
        // it is read (and judged private, where it holds passwords) first.
        settingsOf(commandLine);
        ScheduleRequest request;
        request.settingsFile = settingsFile;
        request.hour = commandLine.scheduleHour;
        request.minute = commandLine.scheduleMinute;
        request.keepGoing = commandLine.keepGoing;
        // Without a log file on the command line the request keeps its own initial value.
        if (!commandLine.logFile.empty())
            request.logFile = logFileOf(commandLine);
        request.accountsFile = accountsFileOf(commandLine);
        console.out(installSchedule(request) + "\n");
        return kComplete;
    } catch (const Error &error) {
        console.err(error.message() + "\n");
        return kCouldNotStart;
    }
}

}  // namespace korvaden
