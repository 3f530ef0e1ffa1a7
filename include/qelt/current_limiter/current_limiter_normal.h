#pragma once
// Normal: as much current as the main breaker leaves beside the rest of the installation.

#include "qelt/current_limiter/current_limiter_managed.h"

namespace qelt {

class CurrentLimiterNormal : public CurrentLimiterManaged {
public:
    CurrentLimiterNormal(CurrentLimiterPrivateVars const& privateVars, CurrentLimiterSharedVars& sharedVars)
        : CurrentLimiterManaged(device::ChargingStrategyE::Normal, privateVars, sharedVars)
    {
    }

    void _eventUpdate() override;
    // The first grid step comes no earlier than 30 s after a reset.
    void _reset() override;
    void handleEnergymeterStatusUpdateEvent(EnergymeterGet const& snapshot) override;
};

} // namespace qelt
