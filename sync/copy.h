#pragma once

#include "query.h"

// Copies every active student that has no site user of the same id into the
// site's users table. Keeps no state of its own: what carries over between
// calls is the state of the three query objects (see copy.cpp).
void copyStudents(Query &qalumnos, Query &qesta, Query &qinsertar);
