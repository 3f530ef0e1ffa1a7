#pragma once
// Base of the strategies that follow the grid meter (Normal, Eco): they keep their available current
// between meter readings and change it in steps at most every 30 s.

#include "drivers/energymeter/energymeter_device_base.h"
#include "qelt/current_limiter/current_limiter_common.h"
#include "qelt/qelt_energymeter_config.h"
#include "stl/timer.h"

namespace qelt {

// The largest of the first `phaseCount` phases' currents signed by their power factor: import is
// positive, export negative [A]. 0 without phases.
float worstPhaseSignedCurrent(stl::driver::energymeter::Measurement const& measurement, uint32_t phaseCount);

class CurrentLimiterManaged : public CurrentLimiterCommon {
public:
    using CurrentLimiterCommon::CurrentLimiterCommon;

    // One reading of the grid meter.
    virtual void handleEnergymeterStatusUpdateEvent(EnergymeterGet const& snapshot) = 0;

    // The Normal strategy's grid step: cuts the available current at once on an overload of the main
    // breaker (less its safety margin), raises it in steps while there is headroom.
    void updateFromGrid(EnergymeterGet const& snapshot);

protected:
    // Whether a step may be taken now: the step countdown is not running. An expiry is taken once.
    bool _stepAllowed();
    // Raises the available current by a step of at most `marginA` (6 A from 0, else 1 A), never above the
    // maximum allowed current, and restarts the step countdown. Returns the step [A].
    float _step(float marginA);
    uint32_t _phaseCount() const;

    stl::timer::Countdown m_stepCountdown{stl::time::Sec(30)};
};

} // namespace qelt
