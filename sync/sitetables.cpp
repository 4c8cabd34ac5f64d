/*
 * Names the site's tables by the prefix set for its connection.
 */
#include "sitetables.h"

#include "connection.h"

SiteTables siteTablesOf(const Connection &site)
{
    return SiteTables{site.settings().tablePrefix};
}
