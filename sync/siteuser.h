#pragma once

#include "sync/query/query.h"

#include <string>

namespace korvaden {

// The site user the copy derives from one student.
struct SiteUser {
    int id = 0;
    std::string login;
    std::string niceName;
    std::string email;
    std::string displayName;
    DateTime registered;
};

}  // namespace korvaden
