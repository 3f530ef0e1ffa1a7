#pragma once
// Inputs and outputs of current limiting, the base of every charging strategy's limiter and the
// distribution of an available current among the consumers.

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "qelt/cp/power_model.h"
#include "qelt/device/device_types.h"

namespace qelt {

class CurrentConsumerBase;

// A current limit of this value does not limit [A].
constexpr float kNoCurrentLimitA = 100000.0f;
// The least current a charging point can charge with; nobody is served with less [A].
constexpr float kMinChargingCurrentA = 6.0f;

// Limits and electrical facts of the installation; the current-limit manager writes them, a limiter
// only reads them. kNoCurrentLimitA in a limit means none.
struct CurrentLimiterPrivateVars {
    float m_mainCBIMax = kNoCurrentLimitA;  // main circuit breaker [A]
    float m_chrgCBIMax = kNoCurrentLimitA;  // charger-side circuit breaker [A]
    float m_userILimit = kNoCurrentLimitA;  // [A]
    float m_externILimit = kNoCurrentLimitA; // Modbus TCP or station settings [A]
    float m_ocppILimit = kNoCurrentLimitA;  // the central system's charging limit [A]
    float m_connectorILimit = kNoCurrentLimitA; // from the connectors' maximum power; not in the maximum allowed current [A]
    uint64_t m_phaseCount = 1;          // 1 to 3
    float m_voltage = 230.0f;           // mean of the phase voltages in use [V]
    std::array<float, 3> m_phaseVoltages{{230.0f, 230.0f, 230.0f}}; // L1..L3 [V]
};

// What the active limiter writes and the manager reports.
struct CurrentLimiterSharedVars {
    float m_availableCurrent = 0.0f; // shared out by the next distribution [A per phase]
    // what the main breaker leaves after the worst phase's import [A]
    float m_gridHeadroom = 0.0f;
    // The grid meter went offline with pause-on-loss set: Boost and Cooperation offer nothing until it
    // reports online again (the grid-following strategies handle the loss themselves).
    bool m_gridMeterPause = false;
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

    // The safety margin kept below the main breaker by the grid-following strategies [A].
    static float _getMainCBIMinBuf() { return 3.0f; }
    // The main breaker less its safety margin, never below 0 [A].
    float _getMainCBIMax() const;
    // The smallest of the main and charger breakers and the user, external and OCPP limits [A]. The
    // connector limit is not part of it.
    float getMaxAllowedCurrent() const;
    // Shares the available current among the registered consumers.
    void distributeAvailableCurrent();

protected:
    device::ChargingStrategyE const m_strategy;
    CurrentLimiterPrivateVars const& m_privateVars;
    CurrentLimiterSharedVars& m_sharedVars;
};

// Shares `availableA` among `consumers`, which are in order of precedence: as many as can each get
// kMinChargingCurrentA are served, each with its full request or an equal share of what the satisfied
// ones left; the rest get 0 W. Each consumer's current is converted with its own phase count (at most
// the installation's). Returns the current handed out [A].
float waterFill(std::vector<CurrentConsumerBase*> const& consumers, float availableA, cp::PowerModel const& model);

// Eco with consumers that ignore Eco: those are filled from the maximum allowed current first, the others
// share at most what is left of it and never more than the Eco current.
void distributeEcoBypass(std::vector<CurrentConsumerBase*> const& consumers, float maxAllowedA, float ecoAvailableA,
                         cp::PowerModel const& model);

// The precedence of the distribution: ascending priority, equal priorities by ascending connector id,
// then by the given order (stable).
void sortByPrecedence(std::vector<CurrentConsumerBase*>& consumers);

} // namespace qelt
