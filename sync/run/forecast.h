#pragma once

#include "sync/observer.h"
#include "sync/site/limits.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace korvaden {

class AccountsFile;

// A preview's account of the users a copy would add, judged one by one as
// the walk tells them (PreviewJudge): each is listed until the first one
// that the site would refuse, which is where a copy stops; for a copy told
// to keep going, every one the site would refuse is listed as passed over,
// and the list goes on. Each verdict is told to `front` as it is made.
class Forecast : public CopyObserver {
public:
    Forecast(PreviewJudge judge, bool keepGoing, AccountsFile *accounts, RunObserver &front)
        : m_judge(std::move(judge)), m_keepGoing(keepGoing), m_accounts(accounts), m_front(front) {}

    void added(const SiteUser &user) override;

    // The users a copy would add, in order, before any stop.
    const std::vector<SiteUser> &users() const { return m_users; }
    const std::vector<Foretold> &wouldPassOver() const { return m_passedOver; }
    const std::optional<Foretold> &wouldStop() const { return m_stop; }
    // The users to add behind the stop.
    std::size_t behind() const { return m_behind; }

private:
    PreviewJudge m_judge;
    bool m_keepGoing;
    AccountsFile *m_accounts;   // the accounts file's list, or none
    RunObserver &m_front;
    std::vector<SiteUser> m_users;
    std::vector<Foretold> m_passedOver;
    std::optional<Foretold> m_stop;
    std::size_t m_behind = 0;
};

}  // namespace korvaden
