#pragma once

#include "sync/updates/written.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

// What the updates' pass found and did: the data that the run's report
// renders (report.h) and that the pass (updates.h) fills in.

// One column of one user the pass found not as the copy would write it
// today, or one user it left alone, and what became of it.
struct UpdateEntry {
    enum class Kind {
        Update,          // the school corrected it: updated, or would be, or is told (report)
        ChangedOnSite,   // the site's value is not what the copy recorded: left alone
        NoRecord,        // no record of what the copy wrote there: not changed
        Refused,         // the school's value fails a check (detail): not changed
        LeftAlone,       // the whole user (detail): its login is not its student's, its record unreadable
        Recorded,        // --adopt: the columns recorded (detail names them)
    };
    Kind kind = Kind::Update;
    int id = 0;
    std::string login;
    // The column; none for a whole user (LeftAlone, Recorded).
    std::optional<UpdateField> field;
    // Update: the site's value (what the copy recorded) and the school's.
    // The run log and the setup window show them, the console never.
    std::string before;
    std::string after;
    std::string detail;     // why (Refused, LeftAlone), or the columns (Recorded)
    bool done = false;      // written and committed
};

struct UpdateOutcome {
    // The site's user could not read what the pass needs: nothing was
    // looked at. The server's message.
    std::optional<std::string> couldNotLook;
    std::vector<UpdateEntry> entries;
    // Why no user was updated although changes were found (exit code 5).
    enum class Hold { None, OverLimit };
    Hold held = Hold::None;
    std::string heldMessage;
    bool preview = false;
    bool acting = false;    // the action is apply
    // The stop flag ended the pass before every user's write was begun.
    bool interrupted = false;

    std::size_t count(UpdateEntry::Kind kind) const;
    std::size_t done(UpdateEntry::Kind kind) const;
    // The users with an entry of this kind (done ones only, with `doneOnly`).
    std::size_t users(UpdateEntry::Kind kind, bool doneOnly = false) const;
};

}  // namespace korvaden
