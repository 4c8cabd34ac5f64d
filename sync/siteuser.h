#pragma once

#include "sync/query/query.h"

#include <cstddef>
#include <string>
#include <vector>

namespace korvaden {

// A school value the copy read cut to its field's declared size.
struct CutValue {
    std::string column;          // the school's column, e.g. "correo_alumno"
    std::size_t characters = 0;  // how long it is in the school database
    std::size_t size = 0;        // what the program reads of it
};

// The site user the copy derives from one student.
struct SiteUser {
    int id = 0;
    std::string login;
    std::string niceName;
    std::string email;
    std::string displayName;
    DateTime registered;
    // The values of the student that were cut on the way (none, mostly).
    std::vector<CutValue> cuts = {};
};

}  // namespace korvaden
