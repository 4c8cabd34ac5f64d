/*
 * Makes one process-wide Windows call and turns its failure into an exception carrying the
 * GetLastError code.
 */
#include "db/dllsearch.h"

#include "db/dbmessages.h"

#if defined(_WIN32)
#include <windows.h>

#include <stdexcept>
#include <string>

namespace korvaden {

void narrowDllSearch()
{
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
        throw std::runtime_error(render(msg::kDllSearchNotNarrowed, {std::to_string(GetLastError())}));
}

}  // namespace korvaden
#endif
