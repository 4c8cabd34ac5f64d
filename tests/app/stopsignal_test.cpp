// The console's close event on Windows: its handler runs on a thread of its
// own and waits for the run to settle; the run may end (and its StopSignals
// go) while that thread is just about to wait. It must then return at once,
// never wait on a handle closed under it (which by then may name another
// object, here a new event that nobody sets).
#include "app/stopsignal.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace korvaden;

namespace {

// Set by the handler at its pause point; set by the test to let it go on.
HANDLE g_arrived = nullptr;
HANDLE g_goOn = nullptr;

TEST(ConsoleClose, AHandlerStillUnderWayWhenTheRunEndsReturnsAtOnce)
{
    g_arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_goOn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(g_arrived && g_goOn);
    stopSignalsHandlerPause = [] {
        SetEvent(g_arrived);
        WaitForSingleObject(g_goOn, INFINITE);
    };
    auto signals = std::make_unique<StopSignals>();
    std::chrono::steady_clock::time_point released;
    std::chrono::steady_clock::time_point returned;
    std::thread handler([&] {
        StopSignals::consoleEventForTests(CTRL_CLOSE_EVENT);
        returned = std::chrono::steady_clock::now();
    });
    EXPECT_EQ(WaitForSingleObject(g_arrived, 10000), WAIT_OBJECT_0) << "the handler never came to its pause";
    EXPECT_TRUE(signals->caught());
    // The run ends while the handler is about to wait; a handle made now
    // takes the place of one the end closed.
    signals.reset();
    const HANDLE unrelated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    released = std::chrono::steady_clock::now();
    SetEvent(g_goOn);
    handler.join();
    stopSignalsHandlerPause = nullptr;
    CloseHandle(unrelated);
    CloseHandle(g_arrived);
    CloseHandle(g_goOn);
    EXPECT_LT(std::chrono::duration<double>(returned - released).count(), 1.5);
}

}  // namespace
#endif

using namespace korvaden;

