// The console's close event on Windows: its handler runs on a thread of its
// own and waits for the run to settle; the run may end (and its StopSignals
// go) while that thread is just about to wait. It must then return at once,
// never wait on a handle closed under it (which by then may name another
// object, here a new event that nobody sets).
#include "stopsignal.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <latch>
#include <memory>
#include <semaphore>
#include <thread>

namespace {

std::latch *g_arrived = nullptr;
std::binary_semaphore *g_goOn = nullptr;

TEST(ConsoleClose, AHandlerStillUnderWayWhenTheRunEndsReturnsAtOnce)
{
    std::latch arrived(1);
    std::binary_semaphore goOn(0);
    g_arrived = &arrived;
    g_goOn = &goOn;
    stopSignalsHandlerPause = [] {
        g_arrived->count_down();
        g_goOn->acquire();
    };
    auto signals = std::make_unique<StopSignals>();
    std::chrono::steady_clock::time_point released;
    std::chrono::steady_clock::time_point returned;
    std::thread handler([&] {
        StopSignals::consoleEventForTests(CTRL_CLOSE_EVENT);
        returned = std::chrono::steady_clock::now();
    });
    arrived.wait();
    EXPECT_TRUE(signals->caught());
    // The run ends while the handler is about to wait; a handle made now
    // takes the place of one the end closed.
    signals.reset();
    const HANDLE unrelated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    released = std::chrono::steady_clock::now();
    goOn.release();
    handler.join();
    stopSignalsHandlerPause = nullptr;
    CloseHandle(unrelated);
    EXPECT_LT(std::chrono::duration<double>(returned - released).count(), 1.5);
}

}  // namespace
#endif
