#include "qelt/cp/power_model.h"

#include <cstdint>

#include "stl/saturate.h"

namespace qelt {
namespace cp {

namespace {
constexpr float kNominalACVoltage = 230.0f; // [V]

// Drops the fraction. A value beyond the unsigned range (a current from a settings document can be
// any 32-bit number) saturates instead of being undefined; negative and NaN give 0.
uint32_t toUnsignedTruncated(float value)
{
    return stl::saturatingUnsigned<uint32_t>(value);
}
} // namespace

PowerModel PowerModel::nominal(float voltage, uint32_t phases)
{
    PowerModel model;
    model.phaseCount = phases == 0 ? 1 : phases;
    model.nominalVoltage = voltage;
    model.phaseVoltages[0] = voltage;
    model.phaseVoltages[1] = phases >= 2 ? voltage : 0.0f;
    model.phaseVoltages[2] = phases >= 3 ? voltage : 0.0f;
    return model;
}

float PowerModel::effectiveVoltageSum() const
{
    uint32_t n = phaseCount;
    if (n > 3) {
        n = 3;
    }
    if (n < 1) {
        n = 1;
    }
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        sum += phaseVoltages[i] > 0.0f ? phaseVoltages[i] : nominalVoltage;
    }
    return sum;
}

float PowerModel::currentToPower(float currentA) const
{
    return currentA * effectiveVoltageSum();
}

float PowerModel::powerToCurrent(float powerW) const
{
    float const sum = effectiveVoltageSum();
    if (!(sum > 0.0f)) {
        return 0.0f;
    }
    return powerW / sum;
}

uint32_t powerToCurrentAC(uint32_t watts, uint32_t phases)
{
    PowerModel const model = PowerModel::nominal(kNominalACVoltage, phases);
    return toUnsignedTruncated(model.powerToCurrent(static_cast<float>(watts)) + 0.5f);
}

uint32_t currentToPowerAC(uint32_t amperes, uint32_t phases)
{
    PowerModel const model = PowerModel::nominal(kNominalACVoltage, phases);
    return toUnsignedTruncated(model.currentToPower(static_cast<float>(amperes)));
}

} // namespace cp
} // namespace qelt
