#include "qelt/metrics/metric_sample.h"

namespace qelt {
namespace metrics {

uint8_t sampleStrategy(uint32_t strategy)
{
    return strategy < 4 ? static_cast<uint8_t>(strategy) : 1;
}

uint8_t chargingStateCode(stl::String const& chargingState)
{
    if (chargingState == "charging_1f") {
        return 1;
    }
    if (chargingState == "charging_3f") {
        return 2;
    }
    if (chargingState == "charging_dc") {
        return 3;
    }
    return 0;
}

} // namespace metrics
} // namespace qelt
