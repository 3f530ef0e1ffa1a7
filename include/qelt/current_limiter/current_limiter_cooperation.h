#pragma once
// Cooperation: the group current handed down by multi-station coordination, within the maximum allowed
// current.

#include "qelt/current_limiter/current_limiter_common.h"
#include "stl/optional.h"

namespace qelt {

class CurrentLimiterCooperation : public CurrentLimiterCommon {
public:
    // `groupLimit` is the manager's, read on every update [A].
    CurrentLimiterCooperation(CurrentLimiterPrivateVars const& privateVars, CurrentLimiterSharedVars& sharedVars,
                              stl::Optional<float> const& groupLimit)
        : CurrentLimiterCommon(device::ChargingStrategyE::Cooperation, privateVars, sharedVars), m_groupLimit(groupLimit)
    {
    }

    void _eventUpdate() override;
    void _reset() override;

private:
    stl::Optional<float> const& m_groupLimit;
};

} // namespace qelt
