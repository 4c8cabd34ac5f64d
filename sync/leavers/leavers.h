#pragma once

#include "db/settings.h"
#include "sync/clock.h"
#include "sync/leavers/outcome.h"
#include "sync/observer.h"
#include "sync/site/siterole.h"
#include "sync/site/sitetables.h"
#include "sync/siteuser.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaden {

class Connection;
class RunLog;
struct MarkedUser;

// The students who left and the ones who came back, found after a copy that
// walked every student, on the site users that this program itself gave a
// role. Such a user carries the marker, a user meta row of this program's
// own written with the role (kMarkerKey, the role's key as its value); a
// user without it is never looked at, let alone changed. The marker and the
// removal record do not take the site's table prefix.
//
// A leaver is a marked user whose id is no active student's; a returner a
// marked user whose role this program removed and whose student is active
// again; a changed user a marked one whose e-mail or display name is not
// what the copy would write today (told only: the copy never updates). A
// marked user whose login is not the one the copy makes today for the
// student at its id is another person's, or a corrected name's: it is left
// alone and told, never given a role or changed. What a user holds is
// judged by its capabilities now, not by the removal's record: a leaver
// whose role was given back by hand is left alone, told every run.
//
// Nothing is deleted, no password is touched. With the action remove-role a
// leaver whose capabilities are still exactly what the copy wrote loses the
// role (capabilities a:0:{}, user level 0, its sessions ended, the removal
// recorded), and a returner whose capabilities are still a:0:{} gets the
// marker's role back; each user all or nothing.

inline constexpr std::string_view kMarkerKey = "_korvaden_role";
inline constexpr std::string_view kRemovedKey = "_korvaden_role_removed";

// What the copy would write for each active student, collected as the copy
// walks them (every student with an id of 1 or more it settles: added,
// already present, passed over). The students query gives them in
// ascending id order.
class ActiveStudents : public CopyObserver {
public:
    void walked(const SiteUser &user) override;

    // What the copy would write for an active student: valid while the
    // collection lives and takes no new student.
    struct Student {
        int id = 0;
        std::string_view login;
        std::string_view email;
        std::string_view displayName;
        std::string_view niceName;
        // The e-mail was read cut (CutValue): its length in the school
        // database and what was read of it; 0: not cut.
        std::size_t emailCutCharacters = 0;
        std::size_t emailCutSize = 0;
    };
    // The student of that id, or nullopt when none is active.
    std::optional<Student> find(int id) const;
    std::size_t size() const { return m_students.size(); }
    // Each student, in id order.
    void forEach(const std::function<void(const Student &)> &visit) const;

private:
    void keep(const SiteUser &user);
    void sort() const;

    // Only what the passes compare, the four texts in one string (one
    // allocation per student: a school of 100,000 is held in a few MB).
    // Kept in id order, sorted on the first look when they did not come so.
    struct Kept {
        int id = 0;
        std::uint32_t loginSize = 0;
        std::uint32_t emailSize = 0;
        std::uint32_t displayNameSize = 0;
        std::uint32_t emailCutCharacters = 0;
        std::uint32_t emailCutSize = 0;
        std::string texts;
    };
    static Student studentOf(const Kept &kept);
    mutable std::vector<Kept> m_students;
    mutable bool m_sorted = true;
};

struct LeaverOptions {
    LeaverSettings::Action action = LeaverSettings::Action::Report;
    // The most roles a run removes: a count, or a share of the marked
    // users that hold the copy's role now.
    Limit limit = 25;
    // --allow-removals N: the limit for this run.
    std::optional<std::size_t> allowRemovals;
    // The removals this run may make, whatever the limit: exactly those of
    // these users (the setup window's one-time allowance, for the users it
    // listed after a copy held their removals back). Other leavers found
    // now are not removed: their removals are held back and told.
    std::optional<std::vector<int>> allowOnly;
    // --adopt: mark the users made before the marker that are exactly what
    // the copy makes, with the configured role.
    bool adopt = false;
    // Nothing is written; every decision and guard as in a run.
    bool preview = false;
    // The configured role (adopting gives the marker for it).
    const SiteRole *role = nullptr;
    // The site's roles option (PHP-serialized), for a returner's role and
    // level as the site gives them now.
    std::string siteRoles;
    Clock clock = systemClock;
    // Set (from another thread or a signal handler) to ask the pass to
    // stop: it begins no new user's write, commits the users it sent and
    // returns, its outcome interrupted. None: it is never asked.
    const std::atomic<bool> *stop = nullptr;
    // Called as the site commits the pass's writes: the users written of
    // those to write (first the adoptions, then the roles taken and given
    // back, which join the total once decided). Not called by a preview.
    std::function<void(std::size_t done, std::size_t total)> progress;
    // With the updates' pass ([updates]): the marked users are read with
    // their nice name and (one more query) the record of what the copy
    // wrote, in a preview with --adopt the users to adopt with their e-mail
    // and names, and the users whose e-mail or display name is not what the
    // copy writes are that pass's to tell.
    bool readWritten = false;
};

// The pass, on the site connection of the copy that just walked every
// student (holding the site lock, unless a preview): reads the unmarked
// users that may be the copy's and the marked users (two queries), decides
// (decisions.h) and writes each user's change all or nothing through the
// chunked writer.
// Writes one log line per user found and one account line; raises the
// site's errors (a lost connection, a refused statement) after undoing the
// user it was at and logging what it did. `marked`, when given, gets the
// marked users as the pass read them last, for the updates' pass (a
// preview's with the users it would adopt, as they would be marked); left
// empty when the pass could not look or was stopped.
LeaverOutcome runLeavers(Connection &site, const ActiveStudents &active, const LeaverOptions &options,
                         RunLog &log, std::vector<MarkedUser> *marked = nullptr);


// The site's user may do what the action needs on the user meta table
// (remove-role: SELECT, UPDATE and DELETE). Sends three statements that
// change nothing; throws SiteCheckError naming what it lacks.
void checkLeaverRights(Connection &site, const SiteTables &tables);

}  // namespace korvaden
