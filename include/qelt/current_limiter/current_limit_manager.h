#pragma once
// The process-wide owner of load management: the installation's limits, the registered current
// consumers and the limiter of the active charging strategy.
//
// Lock order: a back-end's device lock, the charging-point core's main lock, this manager's lock, a
// consumer's lock. A consumer setter releases its own lock before it calls eventUpdate().
//
// Only what the consumers need is here so far; the strategies, limit inputs and the meter event
// thread are added with the rest of current limiting. Until a strategy is selected there is no active
// limiter and an update distributes nothing.

#include "qelt/current_limiter/current_limiter_common.h"
#include "stl/memory.h"
#include "stl/mutex.h"

namespace qelt {

class CurrentLimitManager {
public:
    // Created on first use.
    static CurrentLimitManager& instance();

    CurrentLimitManager(CurrentLimitManager const&) = delete;
    CurrentLimitManager& operator=(CurrentLimitManager const&) = delete;

    // Under the manager's lock: the active limiter's _eventUpdate(), when there is one.
    void eventUpdate();

private:
    CurrentLimitManager() = default;

    stl::Mutex m_lock{stl::String("CurrentLimitManager")};
    CurrentLimiterPrivateVars m_privateVars;
    CurrentLimiterSharedVars m_sharedVars;
    stl::UniquePtr<CurrentLimiterCommon> m_limiter; // the active strategy; may be null
};

} // namespace qelt
