#include "qelt/current_limiter/current_limit_manager.h"

#include <cmath>

namespace qelt {

namespace {

constexpr float kNoLimitA = 100000.0f;      // a current limit that does not limit [A]
constexpr float kRedistributeStepV = 1.0f;  // voltage moves up to this leave the distribution alone [V]

} // namespace

CurrentLimitManager& CurrentLimitManager::instance()
{
    static CurrentLimitManager manager;
    return manager;
}

void CurrentLimitManager::eventUpdate()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_limiter) {
        m_limiter->_eventUpdate();
    }
}

device::ChargingStrategyE CurrentLimitManager::getStrategy()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_userStrategy;
}

void CurrentLimitManager::setChargingPointVoltage(float voltageV)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_chargingPointVoltage = {{voltageV, voltageV, voltageV}};
    float const before = m_privateVars.m_voltage;
    _recomputePhaseVoltages();
    if (std::fabs(m_privateVars.m_voltage - before) > kRedistributeStepV && m_limiter) {
        m_limiter->_eventUpdate();
    }
}

std::array<float, 3> CurrentLimitManager::getChargingPointVoltages()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_chargingPointVoltage;
}

cp::PowerModel CurrentLimitManager::powerModel()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _powerModel();
}

cp::PowerModel CurrentLimitManager::_powerModel() const
{
    cp::PowerModel model;
    model.phaseVoltages = m_privateVars.m_phaseVoltages;
    model.nominalVoltage = m_nominalVoltage;
    uint64_t phases = m_privateVars.m_phaseCount;
    model.phaseCount = static_cast<uint32_t>(phases == 0 ? 1 : (phases > 3 ? 3 : phases));
    return model;
}

void CurrentLimitManager::_recomputePhaseVoltages()
{
    for (std::size_t phase = 0; phase < 3; ++phase) {
        float voltage = m_nominalVoltage;
        if (m_gridPhaseVoltages[phase] > 0.0f) {
            voltage = m_gridPhaseVoltages[phase];
        } else if (m_chargingPointVoltage[phase] > 0.0f) {
            voltage = m_chargingPointVoltage[phase];
        }
        m_privateVars.m_phaseVoltages[phase] = voltage;
    }
    uint64_t phases = m_privateVars.m_phaseCount;
    phases = phases == 0 ? 1 : (phases > 3 ? 3 : phases);
    float sum = 0.0f;
    for (uint64_t phase = 0; phase < phases; ++phase) {
        sum += m_privateVars.m_phaseVoltages[phase];
    }
    m_privateVars.m_voltage = sum / static_cast<float>(phases);

    cp::PowerModel const model = _powerModel();
    m_privateVars.m_userILimit = m_userPowerLimitW > 0.0f ? model.powerToCurrent(m_userPowerLimitW) : kNoLimitA;
    m_privateVars.m_externILimit = m_externalLimitSet ? model.powerToCurrent(m_externalPowerLimitW) : kNoLimitA;
    m_privateVars.m_connectorILimit =
        m_connectorMaxPowerW != 0 ? model.powerToCurrent(static_cast<float>(m_connectorMaxPowerW)) : kNoLimitA;
}

} // namespace qelt
