#pragma once

namespace korvaden {

#if defined(_WIN32)
// Narrows where Windows looks for a DLL named without a folder, for the
// whole process: the program's own folder and Windows' system folder only,
// never the current folder or PATH, which other users may be able to write.
// This covers the client library's own loads too: it loads a login plugin
// the server asks for by the bare name the server sent. Every Windows entry
// point calls this before anything else. Throws std::runtime_error when
// Windows cannot do it (no Windows that runs the program lacks it).
void narrowDllSearch();
#endif

}  // namespace korvaden
