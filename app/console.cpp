/*
 * Gives the modes without a window their output. The standard console passes each text on at once,
 * through the Windows handles or the C streams, while the quiet one holds texts back in one list
 * until finish() learns the exit code and prints or drops them.
 */
#include "app/console.h"

#include "db/text.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace korvaden {

namespace {

#if defined(_WIN32)
class StandardConsole : public Console {
public:
    void out(const std::string &text) override { write(STD_OUTPUT_HANDLE, text); }
    void err(const std::string &text) override { write(STD_ERROR_HANDLE, text); }
    bool errIsTerminal() const override
    {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
    }

private:
    // A console takes UTF-16 whatever its code page; a file or a pipe gets
    // the UTF-8 bytes.
    static void write(DWORD which, const std::string &text)
    {
        const HANDLE handle = GetStdHandle(which);
        // A process may have no such stream; the text is then dropped without an error.
        if (!handle || handle == INVALID_HANDLE_VALUE)
            return;
        DWORD mode = 0;
        DWORD written = 0;
        // Succeeds only for a real console, which is how a file or pipe is told apart.
        if (GetConsoleMode(handle, &mode)) {
            const std::wstring wide = text::toWide(text);
            WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        } else {
            WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
    }
};
#else
class StandardConsole : public Console {
public:
    void out(const std::string &text) override { write(stdout, text); }
    void err(const std::string &text) override { write(stderr, text); }
    bool errIsTerminal() const override { return isatty(STDERR_FILENO) == 1; }

private:
    static void write(std::FILE *stream, const std::string &text)
    {
        std::fwrite(text.data(), 1, text.size(), stream);
        // Output to a pipe or file is buffered, so without this a finding would show late.
        std::fflush(stream);
    }
};
#endif

}  // namespace

void QuietConsole::finish(int exitCode)
{
    if (exitCode != 0)
        for (const Held &held : m_held)
            held.err ? m_inner.err(held.text) : m_inner.out(held.text);
    // Emptied in either case, so a second call repeats nothing.
    m_held.clear();
}

// Created at the first call and shared by all callers.
Console &standardConsole()
{
    static StandardConsole console;
    return console;
}

}  // namespace korvaden
