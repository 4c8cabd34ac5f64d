#pragma once

#include "sync/siteuser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvaden {

class Connection;
struct SiteRole;

// How far a walk is: the students looked at (settled: added, present, left
// out or passed over) of those the students query read, and the users
// added among them (a preview's: the users a copy would add).
struct WalkProgress {
    std::uint64_t looked = 0;
    std::uint64_t total = 0;
    std::size_t added = 0;
};

// What a copy tells, student by student, while it goes: on the copying
// thread, in the order of the students, each once it is settled (an added
// student once the site committed it). A student the copy stops at (its
// lookup or insert raised) is told nothing. The defaults do nothing: an
// observer overrides only what it needs.
class CopyObserver {
public:
    virtual ~CopyObserver() = default;
    // The student's user was inserted and the server confirmed it; in a
    // preview, the user that a copy would insert.
    virtual void added(const SiteUser &) {}
    // A site user already has the student's id: nothing is written.
    virtual void present(int /*id*/) {}
    // Left out, nothing sent: the id (its text, "NULL" for NULL) is below 1.
    virtual void skipped(const std::string & /*id*/) {}
    // Passed over by a copy told to keep going: the site refused the
    // user's own data, with the server's `message` (e.g. "Data too long
    // for column 'user_nicename' at row 1"); nothing of it was kept.
    virtual void passedOver(const SiteUser &, const std::string & /*message*/) {}
    // Every student with an id of 1 or more, as the copy would write its
    // user, once it is settled (added, present or passed over), before
    // that event; in a preview too.
    virtual void walked(const SiteUser &) {}
    // A preview's: a user a copy would not make as the site stands (user
    // meta rows a deleted user left at its id, its login another user's),
    // told instead of added(), with the reason.
    virtual void refused(const SiteUser &, const std::string & /*reason*/) {}
    // A user whose COMMIT went out and whose answer was lost with the
    // connection: the site may hold it. Told when the walk stops there;
    // a later walk on the same connections finds out, and tells it as
    // added or writes it.
    virtual void inDoubt(const SiteUser &) {}
    // After a run of students told one after another (those of a COMMIT
    // answered), before the walk waits for the site again: a moment to write
    // out what was gathered of them.
    virtual void toldRun() {}
    // After each student settled, and once before the first: how far the
    // walk is.
    virtual void progress(const WalkProgress &) {}
};

// Several observers told as one, in the order they were added: how a run
// hands each event to everyone who wants it (the log, the leavers' list,
// the accounts file, a front end), so that no observer forwards by hand.
class CopyObservers : public CopyObserver {
public:
    CopyObservers() = default;
    CopyObservers(const CopyObservers &) = delete;
    CopyObservers &operator=(const CopyObservers &) = delete;

    // `observer` must outlive the list's use; null is passed over.
    void add(CopyObserver *observer)
    {
        if (observer)
            m_observers.push_back(observer);
    }

    void added(const SiteUser &user) override;
    void present(int id) override;
    void skipped(const std::string &id) override;
    void passedOver(const SiteUser &user, const std::string &message) override;
    void walked(const SiteUser &user) override;
    void refused(const SiteUser &user, const std::string &reason) override;
    void inDoubt(const SiteUser &user) override;
    void toldRun() override;
    void progress(const WalkProgress &progress) override;

private:
    std::vector<CopyObserver *> m_observers;
};

// What a preview foretells of one user a copy would add, as the walk goes.
struct Foretold {
    enum class Kind {
        Add,        // a copy would add it
        PassOver,   // the site would refuse it, and a copy told to keep going would pass it over
        Stop,       // the site would refuse it, and a copy would stop there
    };
    Kind kind = Kind::Add;
    SiteUser user;
    std::string reason;   // PassOver, Stop: why the site would refuse it
};

// What a whole run tells its front end while it goes (sync/run/run.h), on
// the run's thread: the walk's events (CopyObserver), and around them the
// run's own. A front end renders these as they come and the run's outcome
// when it returns; it decides nothing. The defaults do nothing.
class RunObserver : public CopyObserver {
public:
    // The run's first line went to the log, or could not (RunLog::failure()).
    virtual void started() {}
    // Both connections are open and the site was looked at: `role` is the
    // role the added students get (none: null). Before the walk.
    virtual void connected(const Connection & /*school*/, const Connection & /*site*/,
                           const SiteRole * /*role*/) {}
    // A preview's verdict on a user the walk would add, in the students'
    // order, up to the first one a copy would stop at.
    virtual void foretold(const Foretold &) {}
    // How far the leavers' pass is: the users changed of those to change.
    virtual void leaversProgress(std::size_t /*changed*/, std::size_t /*toChange*/) {}
    // How far the updates' pass is: the users written of those to write.
    virtual void updatesProgress(std::size_t /*written*/, std::size_t /*toWrite*/) {}
};

}  // namespace korvaden
