// The setup window's copy without a window: windowRun() (the run as --copy
// runs it: the settings file, the run log, the core's run()) on a thread of
// its own, with the window's observer handing the progress to the main
// thread, which takes it as a window's event loop does (Background). What
// the window's copy costs beside --copy (bench/window.py times both).
//
//   korvaden_window_bench --settings FILE --log FILE
//
// Prints one line: the run's exit code, the users added, how many progress
// updates reached the "window" and how many students the walk told.
#include "app/background.h"
#include "app/windowrun.h"
#include "sync/run/exitcode.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

using namespace korvaden;

namespace {

// The window's side: what it is told, counted.
class CountingView : public RunView {
public:
    void runLines(const std::vector<std::string> &told) override { lines += told.size(); }
    void runProgress(const RunProgress &) override { ++updates; }
    std::size_t lines = 0;
    std::size_t updates = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || std::strcmp(argv[1], "--settings") != 0 || std::strcmp(argv[3], "--log") != 0) {
        std::fprintf(stderr, "usage: korvaden_window_bench --settings FILE --log FILE\n");
        return 2;
    }
    WindowRunSettings settings;
    settings.settingsFile = argv[2];
    settings.logFile = argv[4];

    // The "event loop": woken by the work, it delivers what was told.
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    Background background([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            wake = true;
        }
        woken.notify_one();
    });
    CountingView view;
    RunOutcome outcome;
    bool done = false;
    background.start([&](const std::atomic<bool> &stop, const Background::Tell &tell) {
        RunRequest request;
        request.stop = &stop;
        WindowRunObserver observer(view, tell, false);
        RunOutcome result = windowRun(settings, request, observer);
        tell([&outcome, &done, result] {
            outcome = result;
            done = true;
        });
    });
    while (!done) {
        std::unique_lock<std::mutex> lock(mutex);
        woken.wait(lock, [&] { return wake; });
        wake = false;
        lock.unlock();
        background.deliver();
    }
    background.wait();
    std::printf("exit=%d added=%zu updates=%zu lines=%zu\n", exitCodeOf(outcome), outcome.counts.added,
                view.updates, view.lines);
    if (!outcome.message.empty())
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
    return exitCodeOf(outcome);
}
