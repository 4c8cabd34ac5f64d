#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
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

// Work that may never come back (a system service that does not answer,
// such as a scheduler), for both shells: on a thread of its own that the
// window does not wait for, neither when it starts more nor when it goes.
// What the work tells reaches the window only while the window is there:
// `wake` is called under a lock that the destructor takes too, so it is
// never called once the window has begun to go.
class Detached {
public:
    using Tell = Background::Tell;
    using Work = std::function<void(const Tell &tell)>;

    explicit Detached(std::function<void()> wake) : m_shared(std::make_shared<Shared>())
    {
        m_shared->wake = std::move(wake);
    }
    ~Detached()
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->alive = false;
        m_shared->told.clear();
    }
    Detached(const Detached &) = delete;
    Detached &operator=(const Detached &) = delete;

    // Starts `work`; on the window's thread.
    void start(Work work)
    {
        ++m_running;
        std::thread([shared = m_shared, work = std::move(work)] {
            const Tell tell = [shared](std::function<void()> f) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (!shared->alive)
                    return;
                shared->told.push_back(std::move(f));
                shared->wake();
            };
            work(tell);
        }).detach();
    }
    // The work started and not yet ended (its end is told by the work's
    // last function calling ended()).
    bool running() const { return m_running > 0; }
    void ended()
    {
        if (m_running > 0)
            --m_running;
    }
    // Runs, on the window's thread, what the work has told so far.
    void deliver()
    {
        for (;;) {
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> lock(m_shared->mutex);
                if (m_shared->told.empty())
                    return;
                f = std::move(m_shared->told.front());
                m_shared->told.pop_front();
            }
            f();
        }
    }

private:
    struct Shared {
        std::mutex mutex;
        bool alive = true;
        std::function<void()> wake;
        std::deque<std::function<void()>> told;
    };
    std::shared_ptr<Shared> m_shared;
    int m_running = 0;
};

}  // namespace korvaden
