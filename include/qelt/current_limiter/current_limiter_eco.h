#pragma once
// Eco: charging only from the installation's export surplus. Starts at 6 A of surplus, ramps in steps,
// holds a floor of 6 A while importing and ends after 5 min of import at the floor.

#include "qelt/current_limiter/current_limiter_managed.h"
#include "stl/timer.h"

namespace qelt {

class CurrentLimiterEco : public CurrentLimiterManaged {
public:
    CurrentLimiterEco(CurrentLimiterPrivateVars const& privateVars, CurrentLimiterSharedVars& sharedVars)
        : CurrentLimiterManaged(device::ChargingStrategyE::Eco, privateVars, sharedVars)
    {
    }

    void _eventUpdate() override;
    void _reset() override;
    void handleEnergymeterStatusUpdateEvent(EnergymeterGet const& snapshot) override;

    bool isActive() const { return m_active; }

private:
    void _tail();

    stl::timer::Countdown m_stopCountdown{stl::time::Mins(5)};
    bool m_active = false; // Eco charging is on
};

} // namespace qelt
