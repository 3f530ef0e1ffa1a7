#pragma once
// The records of one energy meter as the meter manager hands them out: its settings, what its driver
// says about itself and its latest status, joined in one snapshot.
//
// Every field is an stl::Parameter: set() raises the changed mark only for a different value, a field
// with a non-zero default starts with its mark raised, and copies carry values and marks.

#include <cstdint>

#include "drivers/energymeter/energymeter_device_base.h"
#include "qelt/cp/internal_id.h"
#include "stl/optional.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {

// The default address of a network meter. It is a private-range host of the customer's network and
// only ever dialled on a real station.
inline constexpr char const* kEnergymeterDefaultIp = "192.168.1.113";

struct EnergymeterConfig {
    stl::Parameter<stl::driver::energymeter::ManufacturerE> manufacturer;
    stl::Parameter<stl::driver::energymeter::ModelE> model;
    // what the meter measures; a rebuild of the meter list makes the main meter the grid meter
    stl::Parameter<stl::driver::energymeter::UsageE> usage{stl::driver::energymeter::UsageE::EnetMonitor};
    stl::Parameter<stl::driver::energymeter::ConnectionTypeE> communication{
        stl::driver::energymeter::ConnectionTypeE::IP};
    // zone that shows the meter's offline state
    stl::Parameter<stl::Optional<unsigned int>> led_zone_index;
    stl::Parameter<stl::String> ip{stl::String(kEnergymeterDefaultIp)}; // network meter address
    stl::Parameter<uint32_t> ip_port{502};  // exchanged by the HTTP API only; not stored
    stl::Parameter<stl::String> serial_port; // exchanged by the HTTP API only; not stored
    stl::Parameter<uint32_t> rs485_id{1};    // Modbus slave address
    stl::Parameter<uint32_t> rs485_channel_id{1};
    // the charging point this meter is paired with
    stl::Parameter<stl::Optional<cp::InternalId>> charging_point_internal_id;
    stl::Parameter<uint32_t> pulses_per_kwh{10000}; // [pulses/kWh]
    stl::Parameter<uint32_t> gpio_pin_for_pulses;   // not stored
    stl::Parameter<stl::driver::energymeter::PulseModeE> pulse_mode; // not stored
    stl::Parameter<cp::InternalId> internal_id; // 0 until the first rebuild draws one
    stl::Parameter<stl::String> name;
    // a disabled meter keeps its driver but takes no part in pairing
    stl::Parameter<bool> enable{true};
    stl::Parameter<bool> user_added{false};
    // pause the paired charging point while the meter is offline
    stl::Parameter<bool> pause_charging_on_connection_loss{false};
    stl::Parameter<stl::String> modbus_id; // carried in the cloud document only; not stored
    stl::Parameter<uint64_t> sync_version;
    stl::Parameter<uint64_t> group_meter_id;
    stl::Parameter<uint64_t> parent_group_meter_id;
    // breaker behind the meter [A]; 0: take the station's main breaker for the main meter
    stl::Parameter<uint32_t> circuit_breaker_current_max_a;
    stl::Parameter<float> circuit_breaker_buffer_a{3.0f}; // margin below the breaker [A]
    // phases of the supply behind the meter; 0: take the station's input phase count for the main meter
    stl::Parameter<uint32_t> phase_count;
    stl::Parameter<stl::driver::energymeter::MeterAccessModeE> access_mode;
    stl::Parameter<stl::String> host_station_serial; // station that reads a host_published meter
};

// The settings given to the meter manager; the same fields as the configuration.
struct EnergymeterSet : EnergymeterConfig {
};

// What the meter's driver says about itself.
struct EnergymeterInfo {
    stl::Parameter<stl::driver::energymeter::ManufacturerE> manufacturer;
    stl::Parameter<stl::driver::energymeter::ModelE> model;
    stl::Parameter<uint32_t> phase_count{3};
};

// A snapshot of one meter: configuration, info and status.
struct EnergymeterGet : EnergymeterConfig {
    EnergymeterInfo info;
    stl::driver::energymeter::EnergymeterStatus status;
};

} // namespace qelt
