#include "qelt/current_limiter/current_limiter_eco.h"

#include <algorithm>

#include "log/logger.h"

namespace qelt {

void CurrentLimiterEco::_eventUpdate()
{
    distributeAvailableCurrent();
}

void CurrentLimiterEco::_reset()
{
    m_stepCountdown.stop();
    m_stepCountdown.isExpired();
    m_stopCountdown.stop();
    m_stopCountdown.isExpired();
    m_active = false;
    m_sharedVars.m_availableCurrent = 0.0f;
    m_sharedVars.m_gridHeadroom = 0.0f;
    distributeAvailableCurrent();
}

void CurrentLimiterEco::handleEnergymeterStatusUpdateEvent(EnergymeterGet const& snapshot)
{
    float& available = m_sharedVars.m_availableCurrent;
    if (snapshot.status.connectionState.get() != stl::driver::energymeter::ConnectionStateE::Online) {
        if (snapshot.pause_charging_on_connection_loss.get()) {
            available = 0.0f;
            m_sharedVars.m_gridHeadroom = 0.0f;
            LOG_WARN("[CurrentLimiterEco] Energy meter offline, pausing charging (pauseChargingOnConnectionLoss=true)");
        } else {
            LOG_WARN("[CurrentLimiterEco] Energy meter offline, maintaining last current "
                     "(pauseChargingOnConnectionLoss=false)");
        }
        _tail();
        return;
    }

    float const worst = worstPhaseSignedCurrent(snapshot.status.measurement.get(), _phaseCount());
    LOG_DEBUG("[CurrentLimiterManaged] IO current: {}", worst);
    float const surplus = -worst; // export positive [A]

    if (!m_active) {
        if (surplus >= kMinChargingCurrentA) {
            m_active = true;
            available = 0.0f;
            distributeAvailableCurrent();
            return;
        }
    } else if (surplus >= 0.0f) {
        if (_stepAllowed()) {
            float const step = _step(surplus);
            if (step >= 1.0f) {
                LOG_DEBUG("[CurrentLimiterEco] Incrementing available current by: {}", step);
            }
        }
    } else if (available > kMinChargingCurrentA) {
        // Importing: back down towards the floor, never below it here.
        available -= std::min(-surplus, available - kMinChargingCurrentA);
    } else {
        // Importing at the floor: Eco charging ends once this has lasted the stop time.
        m_stopCountdown.check();
        if (!m_stopCountdown.isRunning()) {
            m_stopCountdown.reset();
        } else {
            m_stopCountdown.check();
            if (m_stopCountdown.isExpired()) {
                m_active = false;
                available = 0.0f;
                distributeAvailableCurrent();
                return;
            }
        }
    }
    _tail();
}

void CurrentLimiterEco::_tail()
{
    if (m_sharedVars.m_availableCurrent < 0.0f) {
        LOG_WARN("[CurrentLimiterEco] Available current is negative: {}", m_sharedVars.m_availableCurrent);
        m_sharedVars.m_availableCurrent = 0.0f;
    }
    distributeAvailableCurrent();
}

} // namespace qelt
