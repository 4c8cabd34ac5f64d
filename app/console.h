#pragma once

#include <string>
#include <vector>

namespace korvaden {

// Where the modes without a window write: standard output and standard
// error as the process has them (UTF-8 text). Either may be missing (a
// Windows program started by Task Scheduler has neither): what is written
// there is then lost, and the exit code and the run log are what remains.
class Console {
public:
    virtual ~Console() = default;
    virtual void out(const std::string &text) = 0;
    virtual void err(const std::string &text) = 0;
    // Standard error is a terminal someone watches: worth a progress line.
    virtual bool errIsTerminal() const = 0;
    // That one of the run's own accounts (the run log, the system's log,
    // the mail) could not be made: on standard error, whatever the run's end.
    virtual void warn(const std::string &text) { err(text); }
    // The run ended with `exitCode`; called before the process may end by a
    // signal. Nothing to do for a console that prints as it goes.
    virtual void finish(int /*exitCode*/) {}
};

// The process's own standard output and error.
Console &standardConsole();

// --quiet, cron's convention (silence is success): what a run prints is held
// back, in its order, and printed by finish() only when the run did not end
// with 0. No progress line. warn() prints at once all the same: that one of
// the run's own accounts (the run log, the system's log, the mail) could
// not be made is news even when the run was complete.
class QuietConsole : public Console {
public:
    explicit QuietConsole(Console &inner) : m_inner(inner) {}
    void out(const std::string &text) override { m_held.push_back({false, text}); }
    void err(const std::string &text) override { m_held.push_back({true, text}); }
    bool errIsTerminal() const override { return false; }
    void warn(const std::string &text) override { m_inner.warn(text); }
    void finish(int exitCode) override;

private:
    struct Held {
        bool err;
        std::string text;
    };
    Console &m_inner;
    std::vector<Held> m_held;
};

}  // namespace korvaden
