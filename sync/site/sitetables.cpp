/*
 * Names the site's tables by the prefix set for its connection.
 */
#include "sync/site/sitetables.h"

#include "db/connection.h"

namespace korvaden {

SiteTables siteTablesOf(const Connection &site)
{
    return SiteTables{site.settings().tablePrefix};
}

}  // namespace korvaden
