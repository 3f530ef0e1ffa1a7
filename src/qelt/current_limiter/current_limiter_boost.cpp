#include "qelt/current_limiter/current_limiter_boost.h"

namespace qelt {

void CurrentLimiterBoost::_eventUpdate()
{
    m_sharedVars.m_availableCurrent = m_sharedVars.m_gridMeterPause ? 0.0f : getMaxAllowedCurrent();
    distributeAvailableCurrent();
}

void CurrentLimiterBoost::_reset()
{
    _eventUpdate();
}

} // namespace qelt
