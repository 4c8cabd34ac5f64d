/*
 * Passes each walk event on to the registered observers, one after another in the order they were
 * added, on the caller's thread. An observer that throws ends the loop, so those after it miss
 * that event and the caller gets the exception.
 */
#include "sync/observer.h"

namespace korvaden {

void CopyObservers::added(const SiteUser &user)
{
    for (CopyObserver *o : m_observers)
        o->added(user);
}

void CopyObservers::present(int id)
{
    for (CopyObserver *o : m_observers)
        o->present(id);
}

void CopyObservers::skipped(const std::string &id)
{
    for (CopyObserver *o : m_observers)
        o->skipped(id);
}

void CopyObservers::passedOver(const SiteUser &user, const std::string &message)
{
    for (CopyObserver *o : m_observers)
        o->passedOver(user, message);
}

void CopyObservers::walked(const SiteUser &user)
{
    for (CopyObserver *o : m_observers)
        o->walked(user);
}

void CopyObservers::progress(const WalkProgress &progress)
{
    for (CopyObserver *o : m_observers)
        o->progress(progress);
}

}  // namespace korvaden
