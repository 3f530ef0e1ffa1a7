#pragma once
// Boost: always the maximum allowed current.

#include "qelt/current_limiter/current_limiter_common.h"

namespace qelt {

class CurrentLimiterBoost : public CurrentLimiterCommon {
public:
    CurrentLimiterBoost(CurrentLimiterPrivateVars const& privateVars, CurrentLimiterSharedVars& sharedVars)
        : CurrentLimiterCommon(device::ChargingStrategyE::Boost, privateVars, sharedVars)
    {
    }

    void _eventUpdate() override;
    void _reset() override;
};

} // namespace qelt
