#pragma once

#include "sync/leavers/leavers.h"
#include "sync/leavers/marked.h"
#include "sync/leavers/outcome.h"
#include "sync/site/phpserial.h"
#include "sync/site/siterole.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

// What the leavers' pass decides, apart from what it reads and writes: from
// the site's users as read, the students the copy walked and the pass's
// options, who leaves, who returns, who changed, who is left alone and why,
// who is adopted, and whether a guard holds back the removals. Nothing here
// sends or writes; the pass (leavers.cpp) reads, calls decideLeavers() and
// writes what it returns.

// What the pass read: the marked users in id order, and the unmarked users
// that hold the configured role or none, in id order (a user may come more
// than once).
struct LeaverFacts {
    std::vector<MarkedUser> marked;
    std::vector<UnmarkedUser> unmarked;
};

// The site's roles option, read once: the role of a key as the site defines
// it now, or none where the site has no such role (or the value cannot be
// read as roles at all).
class SiteRoles {
public:
    SiteRoles() = default;
    explicit SiteRoles(std::string_view serialized);
    std::optional<SiteRole> find(const std::string &key) const;

private:
    std::optional<phpserial::Value> m_roles;
};

// What WordPress's set_role('') leaves in the capabilities row, and so what
// a removal writes there.
inline constexpr std::string_view kNoCapabilities = "a:0:{}";

// One user's write that the decisions ask for, in the order they are
// written: the adoptions, then the removals, then the roles given back.
struct LeaverChange {
    enum class Kind {
        Adopt,      // the marker for `role`, while the capabilities are still the role's
        AdoptGivingRole,   // `role` and the marker, while the user still has no capabilities row
        Remove,     // the entry's role, while the capabilities are still what the copy wrote for it
        GiveBack,   // `role` as the site defines it now, while the capabilities are still a:0:{}
    };
    Kind kind = Kind::Remove;
    std::size_t entry = 0;           // the user's entry in the outcome
    std::optional<SiteRole> role;    // Adopt, GiveBack
};

struct LeaverDecisions {
    // Every user found, nothing done yet; the guard that holds, if any.
    LeaverOutcome outcome;
    // What a run writes (a preview writes nothing of it).
    std::vector<LeaverChange> changes;
};

// The decisions on what was read. `roles` is options.siteRoles, read once
// by the caller. The same for a preview and a run: only outcome.preview
// differs.
LeaverDecisions decideLeavers(const LeaverFacts &facts, const ActiveStudents &active, const LeaverOptions &options,
                              const SiteRoles &roles);

}  // namespace korvaden
