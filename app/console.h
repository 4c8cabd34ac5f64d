#pragma once

#include <string>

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
};

// The process's own standard output and error.
Console &standardConsole();

}  // namespace korvaden
