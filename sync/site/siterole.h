#pragma once

#include <string>

namespace korvaden {

// The site role that copied students get, as the site itself defines it:
// its key as WordPress stores it ("subscriber"), the user level WordPress
// derives from its capabilities, and the value of the user's capabilities
// meta row that gives it (PHP-serialized: a:1:{s:10:"subscriber";b:1;}).
struct SiteRole {
    std::string key;
    int level = 0;
    std::string capabilities;
};

}  // namespace korvaden
