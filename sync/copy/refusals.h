#pragma once

#include "db/error.h"

#include <string>
#include <vector>

namespace korvaden {

// What the copy tells of the students it could not copy: the server's
// refusals it can pass over, and the operator's accounts of the students
// left out or passed over.

// The server errors of a value the site cannot take: too long for its
// column (ER_DATA_TOO_LONG), a character its column or the connection
// cannot hold (ER_TRUNCATED_WRONG_VALUE_FOR_FIELD). Only these are the
// student's own data; a copy told to keep going passes over a student
// refused for one of them.
bool isStudentsOwnData(const DatabaseError &error);

// The column a server's refusal names ("... for column 'user_nicename' at
// row 1", "... for column `db`.`table`.`display_name` at row 1"); "" when
// it names none.
std::string columnOf(const std::string &message);

// The message of the server's error, without "SQL Error: " in front.
std::string serverText(const std::string &message);

// A student a copy told to keep going passed over.
struct PassedOver {
    int id = 0;
    std::string column;
    std::string message;
};

// The operator's account of the students that were left out (their ids'
// texts).
std::string skippedMessage(const std::vector<std::string> &ids);

// The operator's account of the students a copy told to keep going passed
// over: every one of them, by id, column and the server's message.
std::string passedOverMessage(const std::vector<PassedOver> &students);

}  // namespace korvaden
