#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvaden {

// Long work off the window's thread, for both shells: the work runs on a
// thread of its own, owns what it opens there, and tells the window what it
// finds by handing it functions to run on the window's thread, in order.
// `wake` is each shell's way of asking its window's thread to call
// deliver() soon (a queued call, a posted message); it is called from the
// work's thread. stop() asks the work to stop through the flag it is given
// (the same kind of flag a signal sets for --copy); the destructor asks and
// waits, and drops what was not delivered.
class Background {
public:
    using Tell = std::function<void(std::function<void()>)>;
    using Work = std::function<void(const std::atomic<bool> &stop, const Tell &tell)>;

    explicit Background(std::function<void()> wake) : m_wake(std::move(wake)) {}
    ~Background()
    {
        stop();
        wait();
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    // Starts `work`, after the previous one has ended. On the window's thread.
    void start(Work work)
    {
        wait();
        m_stop = false;
        m_running = true;
        m_thread = std::thread([this, work = std::move(work)] {
            const Tell tell = [this](std::function<void()> f) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_told.push_back(std::move(f));
                }
                m_wake();
            };
            work(m_stop, tell);
            tell([this] { m_running = false; });
        });
    }
    // True from start() until the window has been told the work ended.
    bool running() const { return m_running; }
    void stop() { m_stop = true; }
    bool stopping() const { return m_stop; }
    // Waits for the work's thread to end (what it told stays to deliver).
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Runs, on the window's thread, what the work has told so far. A box
    // that one of them shows runs the event loop, which may call this
    // again: that call leaves the rest to the first.
    void deliver()
    {
        if (m_delivering)
            return;
        m_delivering = true;
        struct Done {
            bool &flag;
            ~Done() { flag = false; }
        } done{m_delivering};
        for (;;) {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_told.empty())
                    return;
                f = std::move(m_told.front());
                m_told.pop_front();
            }
            f();
        }
    }

private:
    std::function<void()> m_wake;
    std::atomic<bool> m_stop{false};
    bool m_running = false;
    bool m_delivering = false;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_told;
    std::thread m_thread;
};

}  // namespace korvaden
