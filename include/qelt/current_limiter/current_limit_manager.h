#pragma once
// The process-wide owner of load management: the installation's limits, the registered current
// consumers and the limiter of the active charging strategy.
//
// Lock order: a back-end's device lock, the charging-point core's main lock, this manager's lock, a
// consumer's lock. A consumer setter releases its own lock before it calls eventUpdate(). Nothing
// here calls into the charging-point core.
//
// Only what the consumers and the charging-point core need is here so far; the strategies, the
// remaining limit inputs and the meter event thread are added with the rest of current limiting.
// Until a strategy is selected there is no active limiter and an update distributes nothing.

#include <array>

#include "qelt/cp/power_model.h"
#include "qelt/current_limiter/current_limiter_common.h"
#include "qelt/device/device_types.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/optional.h"

namespace qelt {

class CurrentLimitManager {
public:
    // Created on first use.
    static CurrentLimitManager& instance();

    CurrentLimitManager(CurrentLimitManager const&) = delete;
    CurrentLimitManager& operator=(CurrentLimitManager const&) = delete;

    // Under the manager's lock: the active limiter's _eventUpdate(), when there is one.
    void eventUpdate();

    // The consumer set, held by reference (never owned). Registering adds the consumer (a second
    // registration changes nothing) and redistributes; unregistering sets its available power to 0
    // and, when it was registered, removes it and redistributes.
    void registerConsumer(CurrentConsumerBase& consumer);
    void unregisterConsumer(CurrentConsumerBase& consumer);
    bool consumerRegistered(CurrentConsumerBase& consumer);

    // The strategy the user chose (not necessarily the active limiter's), under the lock.
    device::ChargingStrategyE getStrategy();

    // The charging points' measured phase voltage, the same for all three phases; 0 = unknown
    // [V]. Recomputes the effective voltages and, when their mean moved by more than 1.0 V,
    // redistributes through the active limiter. The caller has checked plausibility.
    void setChargingPointVoltage(float voltageV);
    // The charging-point voltage of each phase [V].
    std::array<float, 3> getChargingPointVoltages();
    // The power model of the effective phase voltages, under the lock.
    cp::PowerModel powerModel();

    // The manager's lock is held by the caller.
    cp::PowerModel _powerModel() const;
    // Per phase: the grid meter's voltage when known, else the charging points', else the
    // nominal voltage; their mean over the phases in use becomes the effective voltage, and the
    // limits given in watts are converted again. The manager's lock is held by the caller.
    void _recomputePhaseVoltages();

private:
    CurrentLimitManager() = default;

    stl::Mutex m_lock{stl::String("CurrentLimitManager")};
    device::ChargingStrategyE m_userStrategy = device::ChargingStrategyE::Boost;
    float m_nominalVoltage = 230.0f;                       // [V]
    std::array<float, 3> m_gridPhaseVoltages{{0.0f, 0.0f, 0.0f}}; // last plausible grid readings; 0 = unknown [V]
    std::array<float, 3> m_chargingPointVoltage{{0.0f, 0.0f, 0.0f}}; // from the charging points; 0 = unknown [V]
    float m_userPowerLimitW = 0.0f;     // 0 or less: none [W]
    float m_externalPowerLimitW = 0.0f; // [W]
    bool m_externalLimitSet = false;
    uint32_t m_connectorMaxPowerW = 0;  // 0: none [W]
    stl::Optional<float> m_groupLimit;  // handed down by multi-station coordination [A]
    CurrentLimiterPrivateVars m_privateVars;
    CurrentLimiterSharedVars m_sharedVars;
    stl::UniquePtr<CurrentLimiterCommon> m_limiter; // the active strategy; may be null
};

} // namespace qelt
