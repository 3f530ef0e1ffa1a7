#include "qelt/qelt_device_info.h"

#include "device/record_json.h"
#include "qelt/config_manager.h"

namespace qelt {

using device::record_json::text;
using nlohmann::json;

namespace {

// The configured vendor; a missing key, or one that holds no string, gives the built-in name.
json vendorName()
{
    auto const device = ConfigManager::instance().view("device");
    json const* vendor = device::record_json::find(*device, "vendor");
    if (vendor != nullptr && vendor->is_string()) {
        bool repaired = false;
        return text(device::record_json::toText(*vendor, repaired));
    }
    return json(device::kBuiltInVendorName);
}

} // namespace

DeviceInfo::DeviceInfo()
{
    // The firmware version is unknown until the identity is read: 0.0.0, not a change.
    fw_version.set(stl::Version(0, 0, 0));
    fw_version.clearChanged();
}

json DeviceInfo::serialize() const
{
    json out = json::object();
    out["fw_version"] = text(fw_version.get().toString());
    out["model"] = text(device::deviceModelToString(model.get()));
    out["vendor"] = vendorName();
    out["serial_number"] = text(serial_number);
    out["hw_config"] = text(hw_config);
    out["rpi_serial"] = text(rpi_serial);
    out["platform"] = text(platform);
    out["update_channel"] = text(update_channel);
    out["timer_max_count"] = static_cast<uint64_t>(timer_max_count.get());
    out["charging_strategy_support"] = json{
        {"normal", text(device::chargingStrategySupportToString(charging_strategy_support.normal.get()))},
        {"eco", text(device::chargingStrategySupportToString(charging_strategy_support.eco.get()))},
        {"boost", text(device::chargingStrategySupportToString(charging_strategy_support.boost.get()))},
    };
    return out;
}

json DeviceStatus::serialize() const
{
    return json{
        {"status", text(device::deviceStateToString(status.get()))},
        {"runtime", stl::time::Sec(runtime.get()).value()},
    };
}

DeviceStatusEvent::DeviceStatusEvent(DeviceStatus const& status)
    : stl::event::SerializableEventBase(kEventId, stl::event::kCoalesceReplace, stl::event::kPersistent),
      m_status(status)
{
}

stl::UniquePtr<stl::event::EventBase> DeviceStatusEvent::clone() const
{
    return stl::UniquePtr<stl::event::EventBase>(stl::makeUnique<DeviceStatusEvent>(*this));
}

json DeviceStatusEvent::toJSON() const
{
    return json{
        {"event", "device_event"},
        {"payload", json{{"status", m_status.serialize()}}},
    };
}

// Text that is not valid UTF-8 is written with replacement characters rather than refused.
std::string DeviceStatusEvent::serialize() const
{
    return toJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qelt
