#include "sync/run/forecast.h"

#include "sync/run/accounts.h"

namespace korvaden {

void Forecast::added(const SiteUser &user)
{
    if (m_stop) {
        ++m_behind;
        return;
    }
    if (const std::optional<Obstacle> obstacle = m_judge.judge(user)) {
        refused(user, obstacle->reason);
        return;
    }
    Foretold told{Foretold::Kind::Add, user, {}};
    {
        m_users.push_back(user);
        if (m_accounts)
            m_accounts->add(user);
    }
    m_front.foretold(told);
}

void Forecast::refused(const SiteUser &user, const std::string &reason)
{
    if (m_stop) {
        ++m_behind;
        return;
    }
    Foretold told{Foretold::Kind::Stop, user, reason};
    if (m_keepGoing) {
        told.kind = Foretold::Kind::PassOver;
        m_passedOver.push_back(told);
    } else {
        m_stop = told;
    }
    m_front.foretold(told);
}

}  // namespace korvaden
