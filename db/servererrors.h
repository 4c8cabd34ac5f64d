#pragma once

namespace korvaden {

// Server error numbers that MySQL and MariaDB do not share. Where both
// servers mean the same by a number, the code names it as the client
// library's headers do (mysqld_error.h, errmsg.h); these are MySQL's own,
// which Connector/C's headers give to something else.

// MySQL 8.0.24 and later send it before they close a session that sat idle
// past its wait_timeout (MySQL's ER_CLIENT_INTERACTION_TIMEOUT); to
// Connector/C, 4031 is ER_REFERENCED_TRG_DOES_NOT_EXIST.
inline constexpr int kMySqlIdleSessionClosed = 4031;

// MySQL's max_execution_time cut a SELECT short (MySQL's ER_QUERY_TIMEOUT);
// to Connector/C, 3024 is ER_UNUSED_1. MariaDB's max_statement_time answers
// ER_STATEMENT_TIMEOUT (1969) instead, or NULL to a GET_LOCK.
inline constexpr int kMySqlQueryTimedOut = 3024;

}  // namespace korvaden
