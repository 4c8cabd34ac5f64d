#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

// What the leavers' pass found and did: the data that the run's report
// renders (report.h) and that the pass (leavers.h) fills in.

// One user the pass found, and what became of it. Its lines and the
// pass's account are RunReport's (report.h).
struct LeaverEntry {
    enum class Kind {
        Leaver,      // lost the role, or would, or is told (report)
        LeftAlone,   // a leaver or returner changed on the site: not touched
        Returner,    // got the role back, or would
        RoleGone,    // a returner whose role the site no longer has
        Changed,     // e-mail or display name not what the copy writes
        Adopted,     // given the marker (--adopt), with the role where it had none
        WithoutRole, // made by the copy before a role was set, no role at all: --adopt gives it
    };
    Kind kind = Kind::Leaver;
    int id = 0;
    std::string login;
    std::string role;       // the marker's role
    std::string detail;     // why (LeftAlone, RoleGone, Changed, WithoutRole), how (Adopted)
    bool done = false;      // written and committed
};

struct LeaverOutcome {
    // The site's user could not read the user meta table: nothing was
    // looked at. The server's message.
    std::optional<std::string> couldNotLook;
    std::vector<LeaverEntry> entries;
    // Why no role was removed although leavers were found (exit code 5):
    // over the limit, or a school without an active student.
    enum class Hold { None, OverLimit, EmptySchool };
    Hold held = Hold::None;
    std::string heldMessage;
    bool preview = false;
    bool acting = false;    // the action is remove-role
    // The stop flag ended the pass before every user's write was begun:
    // the entries done are written, the others are not (the next run
    // finds them again).
    bool interrupted = false;

    std::size_t count(LeaverEntry::Kind kind) const;
    std::size_t done(LeaverEntry::Kind kind) const;
};

}  // namespace korvaden
