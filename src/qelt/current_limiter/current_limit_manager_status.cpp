// The load-management report's one consistent read of the manager.

#include "qelt/current_limiter/current_limit_manager.h"

namespace qelt {

CurrentLimitManager::StatusSnapshot CurrentLimitManager::statusSnapshot()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    StatusSnapshot snapshot;
    snapshot.strategy = m_userStrategy;
    snapshot.limits = m_privateVars;
    snapshot.userPowerLimitW = m_userPowerLimitW;
    stl::Optional<float> const externalW = _externalPowerLimitW();
    snapshot.externalPowerLimitW = externalW.hasValue() ? *externalW : m_externalPowerLimitW;
    snapshot.availableCurrentA = m_sharedVars.m_availableCurrent;
    snapshot.configuredNominalVoltageV = m_nominalVoltage;
    snapshot.powerModel = _powerModel();
    return snapshot;
}

} // namespace qelt
