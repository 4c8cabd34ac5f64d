/*
 * Tallies the pass's entries afresh on each call, so the figures follow entries whose kind or done
 * flag was changed after the write.
 */
#include "sync/updates/outcome.h"

#include <algorithm>
#include <set>

namespace korvaden {

std::size_t UpdateOutcome::count(UpdateEntry::Kind kind) const
{
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const UpdateEntry &e) { return e.kind == kind; }));
}

std::size_t UpdateOutcome::done(UpdateEntry::Kind kind) const
{
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const UpdateEntry &e) { return e.kind == kind && e.done; }));
}

std::size_t UpdateOutcome::users(UpdateEntry::Kind kind, bool doneOnly) const
{
    // A set, since one user may have several entries: two columns updated count as 1.
    std::set<int> ids;
    for (const UpdateEntry &e : entries)
        if (e.kind == kind && (e.done || !doneOnly))
            ids.insert(e.id);
    return ids.size();
}

}  // namespace korvaden
