#include "qelt/current_limiter/current_limiter_cooperation.h"

#include <algorithm>

#include "log/logger.h"

namespace qelt {

void CurrentLimiterCooperation::_eventUpdate()
{
    float group = 0.0f;
    if (m_groupLimit.hasValue()) {
        group = m_groupLimit.value();
    } else {
        LOG_DEBUG("[CurrentLimiter:Cooperation] No external limit set, available=0");
    }
    m_sharedVars.m_availableCurrent = m_sharedVars.m_gridMeterPause ? 0.0f : std::min(group, getMaxAllowedCurrent());
    distributeAvailableCurrent();
}

void CurrentLimiterCooperation::_reset()
{
    m_sharedVars.m_availableCurrent = 0.0f;
    distributeAvailableCurrent();
}

} // namespace qelt
