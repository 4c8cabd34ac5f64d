/*
 * Compiles to nothing outside Windows; there, one system call sets the search folders, and a
 * refusal becomes an exception carrying GetLastError's number.
 */
#include "dllsearch.h"

#if defined(_WIN32)
#include <windows.h>

#include <stdexcept>
#include <string>

void narrowDllSearch()
{
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
        throw std::runtime_error("The search for DLLs could not be limited to the program's and "
                                 "Windows' own folders (error "
                                 + std::to_string(GetLastError()) + ")");
}
#endif
