#include "qelt/qelt_device_info.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"

namespace {

using nlohmann::json;
using qelt::DeviceInfo;
using qelt::DeviceStatus;
using qelt::DeviceStatusEvent;
using qelt::device::StateE;

// A fresh identity: firmware 0.0.0 without a raised flag, model Tarvo, channel "stable", 32 timers,
// Boost the only supported strategy; the vendor is the built-in name while none is configured.
TEST(DeviceInfoRecord, DefaultsAndTheirForm)
{
    DeviceInfo const info;
    EXPECT_FALSE(info.fw_version.isChanged());
    EXPECT_TRUE(info.model.isChanged());
    EXPECT_TRUE(info.update_channel.isChanged());
    EXPECT_TRUE(info.timer_max_count.isChanged());
    EXPECT_FALSE(info.serial_number.isChanged());
    EXPECT_TRUE(info.charging_strategy_support.boost.isChanged());

    EXPECT_EQ(info.serialize(), json::parse(R"({
        "fw_version": "0.0.0", "model": "Tarvo", "vendor": "QELT tech", "serial_number": "", "hw_config": "",
        "rpi_serial": "", "platform": "", "update_channel": "stable", "timer_max_count": 32,
        "charging_strategy_support": {"boost": "supported", "eco": "not_supported", "normal": "not_supported"}})"));
}

// Filled fields appear under their keys; the configured "vendor" replaces the built-in name, and a
// "vendor" that holds no string counts as missing.
TEST(DeviceInfoRecord, FilledFieldsAndConfiguredVendor)
{
    DeviceInfo info;
    info.fw_version.set(stl::Version(2, 14, 3));
    info.model.set(qelt::device::DeviceModelE::TarvoFlux);
    info.serial_number.set(stl::String("QT-000123"));
    info.hw_config.set(stl::String("A1B2"));
    info.rpi_serial.set(stl::String("10000000abcdef01"));
    info.platform.set(stl::String("cm5"));
    info.update_channel.set(stl::String("beta"));
    info.charging_strategy_support.eco.set(qelt::device::ChargingStrategySupportE::NoEnergyMeter);

    qelt::ConfigManager::instance().setSection("device", json{{"vendor", "Acme Charging"}});
    json doc = info.serialize();
    EXPECT_EQ(doc["fw_version"], "2.14.3");
    EXPECT_EQ(doc["model"], "TarvoFlux");
    EXPECT_EQ(doc["vendor"], "Acme Charging");
    EXPECT_EQ(doc["serial_number"], "QT-000123");
    EXPECT_EQ(doc["hw_config"], "A1B2");
    EXPECT_EQ(doc["rpi_serial"], "10000000abcdef01");
    EXPECT_EQ(doc["platform"], "cm5");
    EXPECT_EQ(doc["update_channel"], "beta");
    EXPECT_EQ(doc["charging_strategy_support"]["eco"], "no_energy_meter");

    qelt::ConfigManager::instance().setSection("device", json{{"vendor", 5}});
    EXPECT_EQ(info.serialize()["vendor"], qelt::device::kBuiltInVendorName);
    qelt::ConfigManager::instance().setSection("device", json::array());
    EXPECT_EQ(info.serialize()["vendor"], qelt::device::kBuiltInVendorName);
}

// Status: the state by name and the runtime in whole seconds, truncated.
TEST(DeviceStatusRecord, Form)
{
    DeviceStatus status;
    EXPECT_TRUE(status.status.isChanged());
    EXPECT_FALSE(status.runtime.isChanged());
    EXPECT_EQ(status.serialize(), json::parse(R"({"runtime": 0, "status": "init"})"));

    status.status.set(StateE::Maintenance);
    status.runtime.set(stl::time::Millis(1900));
    EXPECT_EQ(status.serialize(), json::parse(R"({"runtime": 1, "status": "maintenance"})"));
    status.runtime.set(stl::time::Sec(86400 * 400));
    EXPECT_EQ(status.serialize()["runtime"], 86400 * 400);
    status.status.set(static_cast<StateE>(100));
    EXPECT_EQ(status.serialize()["status"], "unknown");
}

// The status event: id 40, replacing, persistent, serializable; its clone is an equal, independent
// event that serialises the same object.
TEST(DeviceStatusEventTest, FieldsCloneAndForm)
{
    DeviceStatus status;
    status.status.set(StateE::Operational);
    status.runtime.set(stl::time::Sec(42));
    auto event = stl::makeUnique<DeviceStatusEvent>(status);
    status.status.set(StateE::Maintenance); // the event keeps its own copy

    EXPECT_EQ(event->eventId(), 40u);
    EXPECT_EQ(event->coalesceMode(), stl::event::kCoalesceReplace);
    EXPECT_TRUE(event->isPersistent());
    EXPECT_TRUE(event->isSerializable());
    json const expected = json::parse(
        R"({"event": "device_event", "payload": {"status": {"status": "operational", "runtime": 42}}})");
    EXPECT_EQ(event->toJSON(), expected);
    EXPECT_EQ(json::parse(event->serialize()), expected);

    stl::UniquePtr<stl::event::EventBase> copy = event->clone();
    event.reset();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->eventId(), 40u);
    EXPECT_TRUE(copy->isPersistent());
    ASSERT_TRUE(copy->isSerializable());
    auto const& serializable = static_cast<stl::event::SerializableEventBase const&>(*copy);
    EXPECT_EQ(json::parse(serializable.serialize()), expected);
}

// The snapshot holds config, status and info with their defaults; a settings change carries a
// complete record with its flags.
TEST(DeviceSnapshot, MembersAndCopies)
{
    qelt::DeviceGet get;
    EXPECT_EQ(get.config.custom_name.get(), "QELT charger");
    EXPECT_EQ(get.status.status.get(), StateE::Init);
    EXPECT_EQ(get.info.timer_max_count.get(), 32u);

    get.config.custom_name.clearChanged();
    qelt::DeviceSet set{get.config};
    set.config.custom_name.set(stl::String("Bay 2"));
    qelt::DeviceSet const copy = set;
    EXPECT_EQ(copy.config.custom_name.get(), "Bay 2");
    EXPECT_TRUE(copy.config.custom_name.isChanged());
    EXPECT_FALSE(copy.config.deactivate.isChanged());
    EXPECT_EQ(get.config.custom_name.get(), "QELT charger");
}

} // namespace
