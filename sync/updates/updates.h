#pragma once

#include "db/settings.h"
#include "sync/leavers/leavers.h"
#include "sync/leavers/marked.h"
#include "sync/site/sitetables.h"
#include "sync/updates/outcome.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvaden {

class Connection;
class RunLog;

// The e-mails and names that the school corrected since the copy wrote
// them, found after a copy that walked every student on the users the copy
// made itself (the leavers' marked users, read by that pass: its query and
// one more for the records), and with [updates] Action = apply written to
// them. Only a column whose
// site value is still what the copy recorded (written.h) is changed: what
// the site or an administrator changed is left alone. The login and the
// password never change; nor does any user the copy did not make.
struct UpdateOptions {
    // The action, the columns compared and the limit ([updates]).
    UpdateSettings settings;
    // --allow-updates N: the limit for this run.
    std::optional<std::size_t> allowUpdates;
    // --adopt: record what the copy would write today for the marked
    // users, in the columns whose site value is just that.
    bool adopt = false;
    // Nothing is written; every decision and check as in a run.
    bool preview = false;
    // Set (from another thread or a signal handler) to ask the pass to
    // stop: it begins no new user's write, commits the users it sent and
    // returns, its outcome interrupted. None: it is never asked.
    const std::atomic<bool> *stop = nullptr;
    // Called as the site commits the pass's writes: the users written of
    // those to write. Not called by a preview.
    std::function<void(std::size_t done, std::size_t total)> progress;
};

// The pass, on the site connection of the copy that just walked every
// student (holding the site lock, unless a preview): `marked` are the
// leavers' marked users as that pass read them last (runLeavers), with
// their record and nice name. Asks the site which of the e-mails it would
// write another user has (one query per 500) and, when a value changes,
// what the users table's columns take; decides (decisions.h) and writes
// each user's change all or nothing through the chunked writer. Writes one
// log line per entry (with the old and new values of each change) and one
// account line; raises the site's errors after logging what it did.
UpdateOutcome runUpdates(Connection &site, const std::vector<MarkedUser> &marked, const ActiveStudents &active,
                         const UpdateOptions &options, RunLog &log);

// The site's user may do what the pass's writes need: UPDATE on the users
// table to apply, UPDATE on the user meta table to apply or record
// (--adopt). Sends statements that change nothing; throws SiteCheckError
// naming what it lacks. `what` names what asks for them in the message.
void checkUpdateRights(Connection &site, const SiteTables &tables, bool applying, const std::string &what);

}  // namespace korvaden
