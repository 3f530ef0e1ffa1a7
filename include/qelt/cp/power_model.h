#pragma once
// Conversion between power and current per phase for a supply of one to three phases.
//
// The station reasons in watts (limits, available power, settings) while the charging hardware is
// driven in amperes per phase. All arithmetic is in 32-bit floating point.

#include <array>
#include <cstdint>

namespace qelt {
namespace cp {

struct PowerModel {
    // L1, L2, L3 [V]; a value not above 0 is unknown and replaced by the nominal voltage
    std::array<float, 3> phaseVoltages{{0.0f, 0.0f, 0.0f}};
    float nominalVoltage = 0.0f; // [V]
    // phases in use; only the first 1 to 3 count (0 counts as 1, more than 3 as 3)
    uint32_t phaseCount = 0;

    // An ideal supply: `voltage` on the first `phases` phases (0 phases gives one), 0 on the others.
    static PowerModel nominal(float voltage, uint32_t phases);

    // Sum of the voltages of the phases in use [V].
    float effectiveVoltageSum() const;
    // [A per phase] -> [W]
    float currentToPower(float currentA) const;
    // [W] -> [A per phase]; 0 when no voltage is known at all.
    float powerToCurrent(float powerW) const;
};

// At the nominal 230 V: [W] -> whole [A per phase], rounded half up.
uint32_t powerToCurrentAC(uint32_t watts, uint32_t phases);
// At the nominal 230 V: [A per phase] -> whole [W], fraction dropped.
uint32_t currentToPowerAC(uint32_t amperes, uint32_t phases);

} // namespace cp
} // namespace qelt
