#pragma once
// What an energy meter reports: one reading of up to three phases and the meter's connection state.
//
// The records are plain values: created all zero, copied field by field.

#include <array>
#include <cstdint>

#include "stl/parameter.h"

namespace stl {
namespace driver {
namespace energymeter {

// Any value other than Online counts as not online.
enum class ConnectionStateE : uint32_t { Offline = 1, Online = 2 };

// What a meter measures.
enum class UsageE : uint32_t { Unknown = 0, EvseMonitor = 1, EnetMonitor = 2 };

// The reading of one phase.
struct LineMeasurement {
    float current = 0.0f;     // [A]
    float voltage = 0.0f;     // phase to neutral [V]
    float frequency = 0.0f;   // [Hz]
    float power_factor = 0.0f; // as the meter signs it: negative while the phase exports

    bool operator==(LineMeasurement const& other) const
    {
        return current == other.current && voltage == other.voltage && frequency == other.frequency &&
               power_factor == other.power_factor;
    }
    bool operator!=(LineMeasurement const& other) const { return !(*this == other); }
};

// One complete reading; a single-phase meter leaves L2 and L3 at zero.
struct Measurement {
    std::array<LineMeasurement, 3> lines{}; // L1, L2, L3
    float total_power = 0.0f;               // total active power [W]
    float total_energy = 0.0f;              // cumulative imported energy [Wh]

    bool operator==(Measurement const& other) const
    {
        return lines == other.lines && total_power == other.total_power && total_energy == other.total_energy;
    }
    bool operator!=(Measurement const& other) const { return !(*this == other); }
};

// The status the meter manager keeps per meter: offline with the changed mark raised, all-zero reading.
struct EnergymeterStatus {
    stl::Parameter<ConnectionStateE> connection_state{ConnectionStateE::Offline};
    stl::Parameter<Measurement> measurement;
};

} // namespace energymeter
} // namespace driver
} // namespace stl
