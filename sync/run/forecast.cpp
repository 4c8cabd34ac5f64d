/*
 * Turns each user into one verdict for the front (add, pass over or stop); once a stop is set,
 * later users are only counted.
 */
#include "sync/run/forecast.h"

#include "sync/run/accounts.h"

namespace korvaden {

void Forecast::added(const SiteUser &user)
{
    if (m_stop) {
        ++m_behind;
        return;
    }
    Foretold told{Foretold::Kind::Add, user, {}};
    if (const std::optional<Obstacle> obstacle = m_judge.judge(user)) {
        told.reason = obstacle->reason;
        if (m_keepGoing) {
            told.kind = Foretold::Kind::PassOver;
            m_passedOver.push_back(told);
        } else {
            told.kind = Foretold::Kind::Stop;
            m_stop = told;
        }
    } else {
        // A refused user reaches neither this list nor the accounts file's.
        m_users.push_back(user);
        if (m_accounts)
            m_accounts->add(user);
    }
    m_front.foretold(told);
}

}  // namespace korvaden
