#include "app/stopsignal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <signal.h>
#include <unistd.h>
#endif

namespace korvaden {

void (*stopSignalsHandlerPause)() = nullptr;

namespace {

// What a handler may touch: a lock-free atomic and plain values.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#if defined(_WIN32)
// Set by the main thread once the run has settled. Made once and never
// closed: the console's close event runs the handler on a thread of its own,
// which may still be about to wait on it when the run ends and the handler
// is removed (removing it does not wait for a call already under way), and
// a handle closed under a waiting thread may by then name another object.
// The process's end closes it.
HANDLE g_settled = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    // The second: at once, as Ctrl+C ends a program that does not handle it.
    if (g_stop.exchange(true))
        ExitProcess(STATUS_CONTROL_C_EXIT);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;   // the main thread ends the process once it settled
    // The console closing (or the session ending): Windows ends the process
    // as soon as this returns, and after about five seconds in any case, so
    // this thread waits for the main thread to settle and log first.
    const HANDLE settled = g_settled;
    if (stopSignalsHandlerPause)
        stopSignalsHandlerPause();
    if (settled)
        WaitForSingleObject(settled, 4500);
    return TRUE;
}
#else
constexpr int kSignals[] = {SIGINT, SIGTERM};
struct sigaction g_previous[2];
bool g_installed[2] = {false, false};
volatile std::sig_atomic_t g_signal = 0;

extern "C" void onStopSignal(int signal)
{
    if (g_stop.load()) {
        // The second: at once. Blocked while this handler runs, the raised
        // signal ends the process as soon as it returns.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    // Both signals are blocked while either handler runs: no other call
    // comes between these two.
    g_signal = signal;
    g_stop = true;
}
#endif

}  // namespace

StopSignals::StopSignals()
{
    g_stop = false;
#if defined(_WIN32)
    if (g_settled)
        ResetEvent(g_settled);
    else
        g_settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Without a console (korvaden.exe from Task Scheduler) there is nothing
    // to handle, and this fails harmlessly.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    g_signal = 0;
    for (int i = 0; i < 2; ++i) {
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        for (const int other : kSignals)
            sigaddset(&action.sa_mask, other);
        // Restarted: a read of the server's answer that the signal breaks
        // into goes on, and the copy sees the flag right after it.
        action.sa_flags = SA_RESTART;
        if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0
            || g_previous[i].sa_handler == SIG_IGN)
            continue;
        g_installed[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
#endif
}

StopSignals::~StopSignals()
{
#if defined(_WIN32)
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    // Settled: a close event's handler still under way returns at once.
    if (g_settled)
        SetEvent(g_settled);
#else
    for (int i = 0; i < 2; ++i)
        if (g_installed[i]) {
            sigaction(kSignals[i], &g_previous[i], nullptr);
            g_installed[i] = false;
        }
#endif
}

#if defined(_WIN32)
int StopSignals::consoleEventForTests(unsigned long event)
{
    return onConsoleEvent(event);
}
#endif

const std::atomic<bool> &StopSignals::flag() const
{
    return g_stop;
}

void StopSignals::endAsTheSignalWould()
{
    if (!caught())
        return;
#if defined(_WIN32)
    // What Windows's own handling of Ctrl+C ends a console program with.
    if (g_settled)
        SetEvent(g_settled);
    ExitProcess(STATUS_CONTROL_C_EXIT);
#else
    const int signal = g_signal ? static_cast<int>(g_signal) : SIGTERM;
    ::signal(signal, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signal);
    _exit(128 + signal);   // not reached
#endif
}

}  // namespace korvaden
