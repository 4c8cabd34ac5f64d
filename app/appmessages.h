/*
 * Holds app/'s message texts in one table that is expanded for more than one purpose.
 * KORVADEN_APP_MESSAGES hands each entry's name and pattern to the macro given as X: below, that
 * makes the constants in msg, and allMessages() passes a macro that keeps the names alone, so an
 * entry added here reaches both. A caller passes render() a constant and a list of values, which
 * fill %1, %2 and so on by position. Renumbering a pattern's markers therefore means reordering
 * the values at every call that uses it, and nothing in the table itself shows a mismatch.
 */
#pragma once

#include "sync/syncmessages.h"

#include <vector>

namespace korvaden {

// The texts of app/ in the catalogue (see dbmessages.h): the command line's
// errors, --edit-settings', the console's, the boxes'.
#define KORVADEN_APP_MESSAGES(X)                                                                       \
    /* The command line. */                                                                           \
    X(kMissingValue, "Missing value after '%1'.")                                                     \
    X(kOptionTwice, "The option '%1' is given twice.")                                                \
    X(kModesCombined, "The options '%1' and '%2' cannot be combined.")                                \
    X(kUnknownOption, "Unknown option '%1'.")                                                         \
    X(kUnexpectedArgument, "Unexpected argument '%1'.")                                               \
    X(kLogWithoutRun, "The option '--log' goes with '--copy', '--preview', '--schedule' or the window.") \
    X(kOptionWithoutRun, "The option '%1' goes with '--copy' or '--preview'.")                        \
    X(kAllowRemovalsNotANumber, "The option '--allow-removals' takes a number of roles from 0 to "     \
                                "99999, not '%1'.")                                                   \
    X(kAllowUpdatesNotANumber, "The option '--allow-updates' takes a number of users from 0 to "       \
                               "99999, not '%1'.")                                                    \
    /* --edit-settings: "Settings file "FILE": " and what failed. */                                  \
    X(kEditFolderNotMade, "its folder cannot be made: %1")                                            \
    X(kEditMade, "Made \"%1\" from the example: fill in the host names and passwords.")               \
    X(kEditNotCreatedError, "it cannot be created (error %1)")                                        \
    X(kEditNotWrittenError, "it cannot be written (error %1)")                                        \
    X(kEditNoSystemFolder, "the system folder is unknown")                                            \
    X(kEditNoNotepad, "Notepad cannot be started (error %1)")                                         \
    X(kEditNotCreated, "it cannot be created: %1")                                                    \
    X(kEditNotWritten, "it cannot be written: %1")                                                    \
    X(kEditNoEditorStarted, "no editor can be started: %1")                                           \
    X(kEditNoEditor, "no editor was found: set VISUAL or EDITOR, or install xdg-utils")               \
    X(kEditEditorFailed, "the editor ended with an error")                                            \
    /* The setup window: its settings file, read and saved (after "Settings file "FILE": "). */        \
    X(kSetupNewFile,                                                                                  \
      "The settings file \"%1\" does not exist yet: the fields show the example's values, and Save "   \
      "makes it, private to you.")                                                                    \
    X(kSetupBrokenFile,                                                                               \
      "%1. Open it in an editor (Open in editor), correct it, then open this window again; nothing "  \
      "is saved over it.")                                                                            \
    X(kSetupLineBreak, "a value cannot hold a line break")                                            \
    X(kSetupNotSaved, "it cannot be saved (%1); nothing was changed")                                 \
    X(kSetupNotReplaced, "the file saved cannot be put in its place (%1); nothing was changed")       \
    X(kSetupSaved, "Saved \"%1\".")                                                                   \
    X(kSetupSaveFirst,                                                                                \
      "Save the settings first (Ctrl+S): a preview and a copy run on the saved file, as the nightly "  \
      "run does.")                                                                                    \
    X(kSetupRunNotRun, "Nothing was written: copy again once the other copy has ended.")              \
    X(kSetupRunStopped,                                                                               \
      "What was added before the error stays; mend its cause, then Copy now goes on with the student " \
      "where it stopped.")                                                                            \
    X(kSetupRunInterrupted,                                                                           \
      "Stopped as asked: what was sent is settled and logged; Copy now goes on with the first student " \
      "not copied.")                                                                                  \
    X(kSetupPreviewInterrupted, "Stopped as asked: what the preview counted is only what it walked.") \
    X(kSetupRunHeld,                                                                                  \
      "The users whose roles were not removed are listed: read the list, then allow their removals "   \
      "once (Allow these removals once).")                                                            \
    X(kSetupAllowConfirm,                                                                             \
      "Take the role from these %1 users now, in one copy? No other leaver's role is removed; a "      \
      "leaver found since keeps it until you allow it.")                                              \
    X(kSetupCloseDuringRun, "A copy is running. Stop it, as Stop does, and close the window?")       \
    X(kSetupScheduleBadTime,                                                                          \
      "The nightly run's time is a local time as HH:MM, from 00:00 to 23:59, not \"%1\".")            \
    X(kSetupNoGuide, "The guide cannot be opened: \"%1\" is not there or has no program to show it.") \
    X(kSetupNoEditor, "The program cannot be started to open the settings file in an editor.")       \
    /* --copy and --preview. */                                                                       \
    X(kLogNotWritable, "The run log \"%1\" cannot be written (%2); the run goes on without it.")      \
    /* A window mode without a display (Linux). */                                                     \
    X(kNoDisplay,                                                                                     \
      "There is no display to open a window on (%1): without a window, run korvaden --copy or "       \
      "korvaden --preview (korvaden --help lists every mode).")                                       \
    X(kNoDisplayUnset, "DISPLAY is not set")                                                          \
    X(kNoDisplayUnreachable, "the display %1 cannot be reached")                                      \
    /* --schedule, --schedule-status, --unschedule. */                                               \
    X(kScheduleBadTime, "The option '--schedule' takes a local time as HH:MM, from 00:00 to 23:59, not '%1'.") \
    X(kScheduleOptionWithoutSchedule,                                                                 \
      "The option '%1' goes with '--copy', '--preview', '--schedule' or '--setup'.")                  \
    X(kScheduleControlCharacter,                                                                      \
      "The path %1 holds a control character, which a schedule cannot carry: use a file whose path "  \
      "has none")                                                                                     \
    X(kScheduleNoUnitFolder,                                                                          \
      "Your own configuration folder ($XDG_CONFIG_HOME or ~/.config), where the systemd user units "   \
      "go, cannot be found")                                                                          \
    X(kScheduleNoProgram, "The program's own file cannot be found, so it cannot be scheduled")        \
    X(kScheduleNotWritten, "The schedule's file %1 cannot be written: %2")                            \
    X(kScheduleNotRemoved, "The schedule's file %1 cannot be removed: %2")                            \
    X(kScheduleNotEnabled, "The systemd user timer %1 cannot be enabled: %2")                         \
    X(kScheduleCrontabFailed, "The user's crontab cannot be read or written: %1")                     \
    X(kScheduleNoScheduler,                                                                           \
      "There is nothing to schedule the copy with: the user's systemd does not run and there is no "  \
      "crontab (install cron, or log in to a session with systemd)")                                  \
    X(kScheduleTaskSchedulerFailed, "Task Scheduler cannot be reached: %1")                           \
    X(kScheduleTaskFailed, "Task Scheduler refused the task \"%1\": %2")                              \
    X(kScheduledTimer,                                                                                \
      "Scheduled: a copy with the settings file %1 every day at %2, silent when it is complete, as "  \
      "the systemd user timer %3 (its units are in %4).")                                             \
    X(kScheduleLinger,                                                                                \
      "Your systemd runs it only while you are logged in; for it to run at night all the same, run "  \
      "once: loginctl enable-linger")                                                                 \
    X(kScheduledCrontab,                                                                              \
      "Scheduled: a copy with the settings file %1 every day at %2, silent when it is complete, as "  \
      "a line in your crontab (crontab -l shows it; cron mails what a run that was not complete "     \
      "prints, where mail is set up).")                                                               \
    X(kScheduledTask,                                                                                 \
      "Scheduled: a copy with the settings file %1 every day at %2, as the task \"%3\" in Task "       \
      "Scheduler, %4.")                                                                               \
    X(kScheduleWhetherLoggedOn, "whether you are logged on or not")                                   \
    X(kScheduleWhileLoggedOn,                                                                         \
      "only while you are logged on (to run while logged off without a stored password, the "         \
      "account needs the right to log on as a batch job, which it does not have)")                    \
    X(kScheduleLine, "%1: every day at %2; next run %3; last run %4 (%5)")                             \
    X(kScheduleNone, "No copy is scheduled.")                                                        \
    X(kScheduleNoneFor, "No copy is scheduled with the settings file %1.")                           \
    X(kScheduleRemoved, "Removed the schedule of the settings file %1.")                             \
    X(kScheduleUnknown, "unknown")                                                                    \
    /* --notify-test. */                                                                              \
    X(kNotifyNotConfigured,                                                                           \
      "The settings file %1 names no mail server: fill in its [notify] section (HostName, MailTo and " \
      "MailFrom at least)")                                                                           \
    X(kNotifyTestSent, "The test mail to %1 was sent through %2.")                                   \
    /* The boxes. */                                                                                  \
    X(kStartupErrorBoxTitle, "Application Error")                                                     \
    X(kStartupErrorBox, "Exception %1 in module %2 at %3.%4%5%6%4")                                   \
    X(kWindowClassNotRegistered, "The main window's class could not be registered")                   \
    X(kWindowNotCreated, "The main window could not be created")

namespace msg {
// Expands the table a first time, so that code can write msg::kNoDisplay and the like. A name can
// stand in the table only once, since a second entry would define it again in this namespace. The
// table is one logical line: every line but the last needs its backslash, and notes inside it must
// be of the slash-star kind, because a double slash would swallow all the entries after it. Commas
// within a quoted pattern don't split the entry, and neighbouring string literals join into one
// pattern, so a piece that continues on the next line must carry its own space.
KORVADEN_APP_MESSAGES(KORVADEN_MESSAGE_CONSTANT)
}  // namespace msg

// Every text the program shows in a box, prints to standard error or writes
// as a line of its run log, from db/, sync/ and app/, in catalogue order.
std::vector<MessageText> allMessages();

}  // namespace korvaden
