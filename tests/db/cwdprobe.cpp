// A shared library that is not a client library: loading it must fail with
// "found but could not be loaded". While it loads it records the process's
// current directory in KORVADEN_PROBE_CWD, so that a test can see where the
// loader stood. On Windows it needs a DLL of its own folder (probedep.cpp),
// so that it loads only where that folder is searched.
#if defined(_WIN32)
#include <windows.h>

extern "C" __declspec(dllimport) int korvadenProbeDependency();

#include <string>
#else
#include <cstdlib>
#include <unistd.h>
#endif

namespace {
struct RecordCurrentDirectory {
    RecordCurrentDirectory()
    {
#if defined(_WIN32)
        // Into the process environment itself, where the test reads it
        // whichever C runtime either of them uses.
        if (korvadenProbeDependency() != 1)
            return;
        std::wstring buffer(32768, L'\0');
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n > 0 && n < buffer.size()) {
            buffer.resize(n);
            SetEnvironmentVariableW(L"KORVADEN_PROBE_CWD", buffer.c_str());
        }
#else
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer))
            setenv("KORVADEN_PROBE_CWD", buffer, 1);
#endif
    }
} record;
} // namespace
