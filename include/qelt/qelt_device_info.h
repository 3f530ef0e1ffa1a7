#pragma once
// The station's identity, status and snapshot records, and the status event of the local websocket
// clients.
//
// Plain values built from stl::Parameter fields: a fresh record holds the defaults, a field whose
// default is not its type's zero value starts with its changed flag raised, and copies carry values
// and flags. The device manager copies them under its lock; every reader works on its own copy.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/device/device_config.h"
#include "qelt/device/device_types.h"
#include "stl/event/event_base.h"
#include "stl/memory.h"
#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/time.h"
#include "stl/version.h"

namespace qelt {

class DeviceInfo {
public:
    struct ChargingStrategySupport {
        stl::Parameter<device::ChargingStrategySupportE> boost{device::ChargingStrategySupportE::Supported};
        stl::Parameter<device::ChargingStrategySupportE> normal{device::ChargingStrategySupportE::NotSupported};
        stl::Parameter<device::ChargingStrategySupportE> eco{device::ChargingStrategySupportE::NotSupported};
    };

    DeviceInfo();
    DeviceInfo(DeviceInfo const&) = default;
    DeviceInfo(DeviceInfo&&) = default;
    DeviceInfo& operator=(DeviceInfo const&) = default;
    DeviceInfo& operator=(DeviceInfo&&) = default;
    ~DeviceInfo() = default;

    // {"fw_version", "model", "vendor", "serial_number", "hw_config", "rpi_serial", "platform",
    //  "update_channel", "timer_max_count", "charging_strategy_support": {"normal", "eco", "boost"}}.
    // "vendor" is the text of "vendor" in the configuration section "device", else the built-in
    // vendor name. Takes the configuration manager's lock: not to be called with it held.
    nlohmann::json serialize() const;

    stl::Parameter<stl::Version> fw_version; // the machine's firmware, 0.0.0 until known
    stl::Parameter<device::DeviceModelE> model{device::DeviceModelE::Tarvo};
    stl::Parameter<stl::String> serial_number;
    stl::Parameter<stl::String> hw_config; // hardware-configuration code
    stl::Parameter<stl::String> rpi_serial; // serial number of the computer board
    stl::Parameter<stl::String> platform;
    stl::Parameter<stl::String> update_channel{stl::String("stable")};
    // the largest number of authorization timers, as reported
    stl::Parameter<uint32_t> timer_max_count{32};
    ChargingStrategySupport charging_strategy_support;
};

class DeviceStatus {
public:
    DeviceStatus() = default;

    // {"status": the state's name, "runtime": whole seconds, truncated toward zero}.
    nlohmann::json serialize() const;

    stl::Parameter<device::StateE> status{device::StateE::Init};
    // how long the station has run
    stl::Parameter<stl::time::TimeValue> runtime;
};

// The snapshot of all three records that the device manager hands out.
struct DeviceGet {
    DeviceConfig config;
    DeviceStatus status;
    DeviceInfo info;
};

// A settings change: the complete new settings, not a difference. Built from a fresh snapshot's
// config with the wanted changes applied.
struct DeviceSet {
    DeviceConfig config;
};

// "device_event" of the local websocket clients. Kept by the event source (persistent) and
// replayed to every client that connects; a newer one replaces a queued one.
class DeviceStatusEvent : public stl::event::SerializableEventBase {
public:
    static constexpr uint32_t kEventId = 40;

    explicit DeviceStatusEvent(DeviceStatus const& status);
    DeviceStatusEvent(DeviceStatusEvent const&) = default;
    ~DeviceStatusEvent() override = default;

    stl::UniquePtr<stl::event::EventBase> clone() const override;
    // The text of toJSON().
    std::string serialize() const override;
    // {"event": "device_event", "payload": {"status": DeviceStatus::serialize()}}
    nlohmann::json toJSON() const;

    DeviceStatus const& status() const { return m_status; }

private:
    DeviceStatus m_status;
};

} // namespace qelt
