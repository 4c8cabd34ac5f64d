#pragma once

#include <string>

namespace korvaden {

#if defined(_WIN32)
// A new file that only the current user and SYSTEM can open: an access
// list of its own, not inherited from its folder, given when the file is
// made, so that there is no moment at which others may read it (minors'
// data, a settings file with passwords). The Linux programs make such files
// with mode 600 and O_EXCL.
struct PrivateFile {
    void *handle = nullptr;   // a HANDLE open for writing; null on failure
    std::string reason;       // why the access list could not be made
    unsigned long error = 0;  // else GetLastError() of the failed CreateFileW
};

// Makes `file` (UTF-8), which must not exist yet.
PrivateFile createPrivateFile(const std::string &file);
#endif

}  // namespace korvaden
