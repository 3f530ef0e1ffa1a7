#include "qelt/current_limiter/current_limiter_managed.h"

#include <algorithm>
#include <cmath>

#include "log/logger.h"
#include "stl/math.h"

namespace qelt {

float worstPhaseSignedCurrent(stl::driver::energymeter::Measurement const& measurement, uint32_t phaseCount)
{
    uint32_t const phases = std::min<uint32_t>(phaseCount, 3);
    float worst = 0.0f;
    for (uint32_t phase = 0; phase < phases; ++phase) {
        auto const& line = measurement.lines[phase];
        float const signedA = std::fabs(line.current) * stl::math::sign(line.powerFactor);
        worst = phase == 0 ? signedA : std::max(worst, signedA);
    }
    return worst;
}

uint32_t CurrentLimiterManaged::_phaseCount() const
{
    uint64_t const phases = m_privateVars.m_phaseCount;
    return static_cast<uint32_t>(phases == 0 ? 1 : std::min<uint64_t>(phases, 3));
}

bool CurrentLimiterManaged::_stepAllowed()
{
    m_stepCountdown.check();
    // Read the latch on every pass: the countdown keeps an expiry latched across its next reset, and
    // an unread one would let a second step through right after the one this expiry allowed.
    m_stepCountdown.isExpired();
    return !m_stepCountdown.isRunning();
}

float CurrentLimiterManaged::_step(float marginA)
{
    float& available = m_sharedVars.m_availableCurrent;
    float const step = std::min(marginA, available == 0.0f ? kMinChargingCurrentA : 1.0f);
    if (step >= 1.0f) {
        available += std::min(step, getMaxAllowedCurrent() - available);
    }
    m_stepCountdown.reset();
    return step;
}

void CurrentLimiterManaged::updateFromGrid(EnergymeterGet const& snapshot)
{
    float const worst = worstPhaseSignedCurrent(snapshot.status.measurement.get(), _phaseCount());
    float const headroom = _getMainCBIMax() - std::max(worst, 0.0f);
    m_sharedVars.m_gridHeadroom = headroom;
    float& available = m_sharedVars.m_availableCurrent;
    if (headroom < 0.0f) {
        available = std::max(available - (1.0f - headroom), 0.0f);
        return;
    }
    if (headroom == 0.0f || !_stepAllowed()) {
        return;
    }
    float const step = _step(headroom);
    if (step >= 1.0f) {
        LOG_INFO("[CurrentLimiterNormal] Incrementing available current by: {}", step);
    }
}

} // namespace qelt
