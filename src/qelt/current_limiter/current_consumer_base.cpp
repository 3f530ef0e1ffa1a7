#include "qelt/current_limiter/current_consumer_base.h"

#include <cmath>

#include "log/logger.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/current_limiter/current_limiter_common.h"

namespace qelt {

CurrentConsumerBase::CurrentConsumerBase() = default;

CurrentConsumerBase::~CurrentConsumerBase() = default;

uint32_t CurrentConsumerBase::getPriority() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_priority;
}

float CurrentConsumerBase::getRequestedPower() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_paused ? 0.0f : m_requestedPowerW;
}

bool CurrentConsumerBase::isPaused() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_paused;
}

float CurrentConsumerBase::getAvailablePower() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_availablePowerW;
}

bool CurrentConsumerBase::isEnabled() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_enabled;
}

bool CurrentConsumerBase::ignoresEco() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_ignoreEco;
}

uint32_t CurrentConsumerBase::getConnectorId() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_connectorId;
}

uint32_t CurrentConsumerBase::getPhaseCount() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_phaseCount;
}

float CurrentConsumerBase::getMaxCurrent() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_maxCurrentA;
}

void CurrentConsumerBase::setMaxCurrent(float currentA)
{
    if (!std::isfinite(currentA) || currentA < 0.0f || currentA > kNoCurrentLimitA) {
        currentA = kNoCurrentLimitA;
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_maxCurrentA = currentA;
    }
    CurrentLimitManager::instance().eventUpdate();
}

float CurrentConsumerBase::getMaxPower() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_maxPowerW;
}

void CurrentConsumerBase::setMaxPower(float powerW)
{
    if (!std::isfinite(powerW) || powerW < 0.0f || powerW > kNoPowerLimitW) {
        powerW = kNoPowerLimitW;
    }
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_maxPowerW = powerW;
}

void CurrentConsumerBase::setConnectorId(uint32_t connectorId)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_connectorId = connectorId;
}

void CurrentConsumerBase::setPhaseCount(uint32_t phaseCount)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_phaseCount = phaseCount > 3 ? 3 : phaseCount;
}

void CurrentConsumerBase::setAvailablePower(float powerW)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_availablePowerW = powerW;
}

void CurrentConsumerBase::setEnabled(bool enabled)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_enabled = enabled;
}

void CurrentConsumerBase::setPriority(uint32_t priority)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_priority = priority;
    }
    CurrentLimitManager::instance().eventUpdate();
}

void CurrentConsumerBase::setRequestedPower(float powerW)
{
    if (!std::isfinite(powerW)) {
        LOG_WARN("[CurrentLimiter] Requested power {} refused; demanding nothing", powerW);
        powerW = 0.0f;
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_requestedPowerW = powerW;
    }
    CurrentLimitManager::instance().eventUpdate();
}

void CurrentConsumerBase::setPaused(bool paused)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_paused = paused;
}

void CurrentConsumerBase::setIgnoreEco(bool ignoreEco)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_ignoreEco = ignoreEco;
    }
    CurrentLimitManager::instance().eventUpdate();
}

} // namespace qelt
