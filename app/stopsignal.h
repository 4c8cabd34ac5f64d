#pragma once

#include <atomic>

namespace korvaden {

// Being asked to stop while --copy or --preview runs: SIGINT (Ctrl+C) and
// SIGTERM (systemd, kill) on Linux; Ctrl+C, Ctrl+Break and the console
// closing for korvaden.com on Windows. The first one sets flag(), which the
// copy (CopyOptions::stop) and the wait for the site lock look at: the run
// sends nothing new, settles what it sent, logs its last line and closes
// its connections; then endAsTheSignalWould() ends the process the way the
// signal itself would have, so that a shell shows 130 or 143 and systemd
// counts a SIGTERM as a clean stop. A second one ends the process at once.
//
// One per process at a time; the handlers are in place from construction to
// destruction. A signal that was ignored when the process started (a
// background job's SIGINT) stays ignored.
// For the tests only, a pause point: called, when set, by the console
// event's handler on Windows between taking the event it waits on and
// waiting on it.
// Null in the program.
extern void (*stopSignalsHandlerPause)();

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    const std::atomic<bool> &flag() const;
    bool caught() const { return flag().load(); }

    // Once the run has settled, logged and closed: ends the process as the
    // signal caught would have. Returns only when none was caught.
    void endAsTheSignalWould();

#if defined(_WIN32)
    // For the tests: the console event's handler, called as Windows would
    // call it, on the caller's thread (CTRL_CLOSE_EVENT waits for the run).
    static int consoleEventForTests(unsigned long event);
#endif
};

}  // namespace korvaden
