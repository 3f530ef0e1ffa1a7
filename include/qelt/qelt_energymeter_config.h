#pragma once
// The records of one energy meter as the meter manager hands them out: its settings, what its driver
// says about itself and its latest status, joined in one snapshot.
//
// Only the fields that current limiting reads are here so far; the meter manager adds the rest of the
// meter's settings in their place.

#include <cstdint>

#include "drivers/energymeter/energymeter_device_base.h"
#include "qelt/cp/internal_id.h"
#include "stl/parameter.h"

namespace qelt {

struct EnergymeterConfig {
    // what the meter measures; a rebuild of the meter list makes the main meter the grid meter
    stl::Parameter<stl::driver::energymeter::UsageE> usage{stl::driver::energymeter::UsageE::EnetMonitor};
    stl::Parameter<cp::InternalId> internal_id;
    stl::Parameter<bool> enable{true};
    // stop charging while the meter is offline
    stl::Parameter<bool> pause_charging_on_connection_loss{false};
};

// The settings given to the meter manager; the same fields as the configuration.
struct EnergymeterSet : EnergymeterConfig {
};

struct EnergymeterInfo {
    stl::Parameter<uint32_t> phase_count{3};
};

// A snapshot of one meter: configuration, info and status.
struct EnergymeterGet : EnergymeterConfig {
    EnergymeterInfo info;
    stl::driver::energymeter::EnergymeterStatus status;
};

} // namespace qelt
