#pragma once
// Inputs and outputs of current limiting, and the base of every charging strategy's limiter.

#include <array>
#include <cstdint>
#include <set>

#include "qelt/device/device_types.h"

namespace qelt {

class CurrentConsumerBase;

// Limits and electrical facts of the installation; the current-limit manager writes them, a limiter
// only reads them. 100000 A in a limit means none.
struct CurrentLimiterPrivateVars {
    float m_mainCBIMax = 0.0f;          // main circuit breaker [A]
    float m_chrgCBIMax = 0.0f;          // charger-side circuit breaker [A]
    float m_userILimit = 0.0f;          // [A]
    float m_externILimit = 0.0f;        // Modbus TCP or station settings [A]
    float m_ocppILimit = 100000.0f;     // the central system's charging limit [A]
    float m_connectorILimit = 100000.0f; // from the connectors' maximum power; not in the maximum allowed current [A]
    uint64_t m_phaseCount = 1;          // 1 to 3
    float m_voltage = 230.0f;           // mean of the phase voltages in use [V]
    std::array<float, 3> m_phaseVoltages{{230.0f, 230.0f, 230.0f}}; // L1..L3 [V]
};

// What the active limiter writes and the manager reports.
struct CurrentLimiterSharedVars {
    float m_availableCurrent = 0.0f; // shared out by the next distribution [A]
    // what the main breaker leaves after the worst phase's import [A]
    float m_gridHeadroom = 0.0f;
    // registered consumers, by address, not owned
    std::set<CurrentConsumerBase*> m_consumers;
};

// One charging strategy. Runs only on the caller's thread with the current-limit manager's lock held.
class CurrentLimiterCommon {
public:
    CurrentLimiterCommon(device::ChargingStrategyE strategy, CurrentLimiterPrivateVars const& privateVars,
                         CurrentLimiterSharedVars& sharedVars)
        : m_strategy(strategy), m_privateVars(privateVars), m_sharedVars(sharedVars)
    {
    }
    virtual ~CurrentLimiterCommon() = default;

    CurrentLimiterCommon(CurrentLimiterCommon const&) = delete;
    CurrentLimiterCommon& operator=(CurrentLimiterCommon const&) = delete;

    // Recompute after a change of limits or consumers, then distribute.
    virtual void _eventUpdate() = 0;
    // Back to the strategy's starting state, then distribute.
    virtual void _reset() = 0;

    device::ChargingStrategyE getStrategy() const { return m_strategy; }

protected:
    device::ChargingStrategyE const m_strategy;
    CurrentLimiterPrivateVars const& m_privateVars;
    CurrentLimiterSharedVars& m_sharedVars;
};

} // namespace qelt
