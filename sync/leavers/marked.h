#pragma once

#include <optional>
#include <string>

namespace korvaden {

// The site users the leavers' pass reads, as the updates' pass reads them
// too.

// A site user that carries this program's marker, as the pass reads it.
struct MarkedUser {
    int id = 0;
    std::string login;
    std::string email;
    std::string displayName;
    std::string role;                           // the marker's value: the role the copy gave
    std::optional<std::string> capabilities;    // none: no row
    std::optional<std::string> removed;         // the removal record, when there is one
    bool twice = false;                         // more than one row of one of those keys
    // Read only for the updates' pass (LeaverOptions::readWritten).
    std::string niceName{};
    std::optional<std::string> written{};       // the record of what the copy wrote, when there is one
};

// A site user without the marker whose capabilities may be the configured
// role's, or who has no capabilities row at all: one that --adopt may mark
// (giving it the role where it has none). The read compares without regard
// to case (the column's collation): the decisions compare bytes.
struct UnmarkedUser {
    int id = 0;
    std::string login;
    std::optional<std::string> capabilities;    // none: no row
    // Read only for the updates' pass (LeaverOptions::readWritten).
    std::string email{};
    std::string displayName{};
    std::string niceName{};
};

}  // namespace korvaden
