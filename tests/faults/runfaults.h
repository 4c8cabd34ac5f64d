#pragma once

// The whole run under faults: a link between the program and the site that
// breaks at one chosen statement, a case that runs loggedCopy through it,
// and the checks that every case, and the run after it, must pass. Shared
// by the table of cases (run_faults_test) and the soak (run_faults_soak_test).

#include "faultrig.h"
#include "ports.h"
#include "sync/run/run.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace korvaden {

// What the link does when the chosen statement comes.
enum class Act {
    Cut,          // closes both sides before the statement reaches the server
    AnswerLost,   // passes it, waits for the server's answers, closes both sides unanswered
    Silence,      // passes it, then carries nothing either way; the server's side stays open
    RolledBack,   // the server rolls the open transaction back and answers a deadlock (1213)
    Restart,      // the site server is killed and started again, then as Cut
    Switch,       // the site moves to another server holding an older copy, then as Cut
};

// The `occurrence`-th statement (from 1, over every session) whose text
// starts with `statement`.
struct FaultPoint {
    std::string statement;
    int occurrence = 1;
    Act act = Act::Cut;
    // Of those, the ones that hold this student (0: any): its id in a
    // look-up's list, its row in an insert.
    int holding = 0;
};

// Stands between the program and a server's port (passed on at once, or
// through a DelayProxy) and breaks the link at the fault point, once.
// `onFire` runs on the link's thread when it does, before the sides close.
// Linux only, like the tests that kill servers.
class FaultLink {
public:
    FaultLink(std::uint16_t upstream, FaultPoint point, std::function<void()> onFire = {});
    ~FaultLink();
    FaultLink(const FaultLink &) = delete;
    FaultLink &operator=(const FaultLink &) = delete;

    std::uint16_t port() const { return m_port; }
    // Where new connections go from now on.
    void setUpstream(std::uint16_t port) { m_upstream = port; }
    // While down, a connection is closed as soon as it is accepted: the
    // site cannot be reached.
    void setDown(bool down) { m_down = down; }
    bool fired() const { return m_fired; }
    // The statement the fault fired on.
    std::string firedOn() const;

private:
    void acceptAll();
    void relay(int client);
    bool pass(int client, int server);

    FaultPoint m_point;
    std::function<void()> m_onFire;
    std::atomic<std::uint16_t> m_upstream;
    std::uint16_t m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_down{false};
    std::atomic<bool> m_fired{false};
    std::atomic<int> m_seen{0};
    mutable std::mutex m_mutex;
    std::string m_firedOn;
    std::thread m_acceptor;
    std::vector<std::thread> m_relays;   // the acceptor's alone until it is joined
};

// What a run told, by user id.
struct Told : CopyObserver {
    std::vector<int> addedIds, presentIds, passedOverIds, inDoubtIds;
    void added(const SiteUser &user) override { addedIds.push_back(user.id); }
    void inDoubt(const SiteUser &user) override { inDoubtIds.push_back(user.id); }
    void present(int id) override { presentIds.push_back(id); }
    void passedOver(const SiteUser &user, const std::string &) override { passedOverIds.push_back(user.id); }
};

// The fault points of one student's statements: the look-up of its set,
// the insert that holds its row.
FaultPoint lookupOf(int id, Act act = Act::Cut);
FaultPoint insertOf(int id, Act act = Act::Cut);

// One case of the whole run under a fault: the copy of `students` students
// (ids 1.., every 97th inactive, an existing user at 5) through a
// FaultLink that breaks at `point`, then the run after it, which must
// complete. The run after it is the window's next press on the same
// connections, or a new run of the program (the next --copy). Between the
// two, with `pressWhileDown`, one press while the site cannot be reached.
struct FaultCase {
    enum class Next { Press, NewRun };
    const char *name;
    FaultPoint point;
    Next next = Next::Press;
    bool withRole = false;
    bool pressWhileDown = false;
    int students = 200;
    // Set while the program has a fault this case shows: the case must fail
    // (and the test fails when it passes), for this reason.
    const char *knownFault = nullptr;
    // With Act::Switch: the other server has the site's users up to this id.
    int copiedThrough = 40;
};

inline void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// Runs the case; returns what did not hold (empty: everything did):
// after the case, and after the run after it, every active student's user
// at most once and, after the run after it, exactly once (with a role, its
// meta rows, the record of what the copy wrote among them and holding what
// the user row holds, none without its user); every user told or logged as
// added is on the site; every user the copy made told or logged as added,
// or named in doubt by the case (the run's log says so), by one of the
// two runs; no user on the site told as passed over; the lock
// free; the program's site session in autocommit. The run after it must
// not wait for the lock's bound (30 s here) for a session of its own.
std::vector<std::string> runFaultCase(const FaultCase &c);

// The test's settings for the lock: a bound of 30 s, a dead holder after 4.
void shortenLockWaits();

}  // namespace korvaden
