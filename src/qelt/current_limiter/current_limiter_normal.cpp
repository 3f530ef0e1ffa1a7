#include "qelt/current_limiter/current_limiter_normal.h"

#include "log/logger.h"

namespace qelt {

void CurrentLimiterNormal::_eventUpdate()
{
    distributeAvailableCurrent();
}

void CurrentLimiterNormal::_reset()
{
    m_stepCountdown.isExpired(); // an earlier expiry must not count for the new period
    m_stepCountdown.reset();
    m_sharedVars.m_availableCurrent = 0.0f;
    m_sharedVars.m_gridHeadroom = 0.0f;
    distributeAvailableCurrent();
}

void CurrentLimiterNormal::handleEnergymeterStatusUpdateEvent(EnergymeterGet const& snapshot)
{
    if (snapshot.status.connectionState.get() == stl::driver::energymeter::ConnectionStateE::Online) {
        updateFromGrid(snapshot);
    } else if (snapshot.pause_charging_on_connection_loss.get()) {
        m_sharedVars.m_availableCurrent = 0.0f;
        m_sharedVars.m_gridHeadroom = 0.0f;
        LOG_WARN("[CurrentLimiterNormal] Energy meter offline, pausing charging (pauseChargingOnConnectionLoss=true)");
    } else {
        LOG_WARN("[CurrentLimiterNormal] Energy meter offline, maintaining last current "
                 "(pauseChargingOnConnectionLoss=false)");
    }
    if (m_sharedVars.m_availableCurrent < 0.0f) {
        LOG_WARN("[CurrentLimiterNormal] Available current is negative: {}", m_sharedVars.m_availableCurrent);
        m_sharedVars.m_availableCurrent = 0.0f;
    }
    distributeAvailableCurrent();
}

} // namespace qelt
