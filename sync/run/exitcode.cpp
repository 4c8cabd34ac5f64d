#include "sync/run/exitcode.h"

#include "sync/run/run.h"

namespace korvaden {

int exitCodeOf(const RunOutcome &outcome)
{
    switch (outcome.end) {
    case RunOutcome::End::CouldNotStart:
        return kCouldNotStart;
    case RunOutcome::End::NotRun:
        return kNotRun;
    case RunOutcome::End::Stopped:
    case RunOutcome::End::Interrupted:
        return kStopped;
    case RunOutcome::End::WalkedThrough:
        break;
    }
    // 2: the accounts file not put in place, students passed over (a
    // preview's: a copy would stop, or pass students over).
    if (!outcome.accountsFailure.empty() || !outcome.walk.passedOver.empty() || outcome.forecast.stop
        || !outcome.forecast.passedOver.empty())
        return kStopped;
    if (outcome.heldBack())
        return kHeldBack;
    if (!outcome.walk.leftOut.empty())
        return kLeftOut;
    return kComplete;
}

}  // namespace korvaden
