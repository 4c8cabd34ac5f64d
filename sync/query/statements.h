#pragma once

#include "sync/query/query.h"

#include <memory>

namespace korvaden {

// The three statements of the copy, as stored, on their connections.
// qalumnos: the active students, with the 29 declared fields of a student.
std::unique_ptr<Query> makeQalumnos(Connection &dbplova);
// qesta: the site user with a given id (parameter PID).
std::unique_ptr<Query> makeQesta(Connection &dbkorvaden);
// qinsertar: the insert of one site user (seven parameters).
std::unique_ptr<Query> makeQinsertar(Connection &dbkorvaden);

}  // namespace korvaden
