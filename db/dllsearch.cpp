#include "dllsearch.h"

#include "dbmessages.h"

#if defined(_WIN32)
#include <windows.h>

#include <stdexcept>
#include <string>

void narrowDllSearch()
{
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))
        throw std::runtime_error(render(msg::kDllSearchNotNarrowed, {std::to_string(GetLastError())}));
}
#endif
