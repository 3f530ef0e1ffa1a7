#pragma once
// Energy and time of one charging session, split by the charging strategy that was in force while
// they accrued. Fed with every meter reading of the session; a reading below the previous one adds
// nothing and becomes the new base, so a meter glitch or a meter swap never subtracts energy.

#include <cstdint>

#include "qelt/device/device_types.h"

namespace qelt {
namespace cp {

struct SessionAccountant {
    bool active = false;        // accounting runs
    float lastEnergy = 0.0f;    // meter reading of the previous sample [Wh]
    float totalEnergy = 0.0f;   // sum of the positive steps [Wh]
    uint64_t lastTime = 0;      // time of the previous sample [UTC ms]
    float ecoEnergy = 0.0f;     // [Wh]
    uint64_t ecoTime = 0;       // [ms]
    float normalEnergy = 0.0f;  // Normal and every strategy other than Eco and Boost [Wh]
    uint64_t normalTime = 0;    // [ms]
    float boostEnergy = 0.0f;   // [Wh]
    uint64_t boostTime = 0;     // [ms]

    // Starts accounting from the reading `energy` [Wh] at `now` [UTC ms], all sums zero.
    void start(float energy, uint64_t now);
    // One meter reading [Wh] taken at `now` [UTC ms] under `strategy`; nothing while inactive.
    void onSample(float energy, device::ChargingStrategyE strategy, uint64_t now);
    void addToStrategy(device::ChargingStrategyE strategy, float energy, uint64_t durationMs);
    // All zero, inactive.
    void reset();

    uint64_t totalTimeMs() const { return ecoTime + normalTime + boostTime; }
};

} // namespace cp
} // namespace qelt
