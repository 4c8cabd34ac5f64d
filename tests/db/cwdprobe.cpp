// A shared library that is not a client library: loading it must fail with
// "found but could not be loaded". While it loads it records the process's
// current directory in KORVADEN_PROBE_CWD, so that a test can see where the
// loader stood.
#include <cstdlib>
#include <unistd.h>

namespace {
struct RecordCurrentDirectory {
    RecordCurrentDirectory()
    {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer))
            setenv("KORVADEN_PROBE_CWD", buffer, 1);
    }
} record;
} // namespace
