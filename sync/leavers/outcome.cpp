/*
 * Tallies entries by kind, scanning them afresh on each call, so a kind changed after the write
 * counts under its new one.
 */
#include "sync/leavers/outcome.h"

#include <algorithm>

namespace korvaden {

std::size_t LeaverOutcome::count(LeaverEntry::Kind kind) const
{
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const LeaverEntry &e) { return e.kind == kind; }));
}

// At most count(kind): entries not yet committed are left out.
std::size_t LeaverOutcome::done(LeaverEntry::Kind kind) const
{
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const LeaverEntry &e) { return e.kind == kind && e.done; }));
}

}  // namespace korvaden
