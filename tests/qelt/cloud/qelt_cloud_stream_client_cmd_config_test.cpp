// The cloud's settings commands on the station's own managers: the LED colours, brightness and
// night-mode window (the LED manager and config.json), one energy meter (the meter manager and its
// section), one charging point's settings (the core, its consumer and the "charging_points"
// section) and the prices of several charging points; with every refusal and its reply.

#include <filesystem>

#include "cloud_command_fixture.h"
#include "drivers/board/gpio_memory_chip.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/led/led_strip_config.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_led_strip_manager.h"

namespace {

using nlohmann::json;
using qelt::LEDColorE;
using qelt::cp::InternalId;
using stl::color::RGB;
namespace em = stl::driver::energymeter;

class CloudConfigCommands : public qelt::test::CloudStationCommandTest {
protected:
    void TearDown() override
    {
        CloudStationCommandTest::TearDown();
        qelt::EnergymeterManager::instance().stop();
    }

    // A section as the configuration file holds it; null when missing.
    json fileSection(char const* name) const
    {
        json const document = json::parse(qelt::test::readFile(station.path("config.json")));
        return document.contains(name) ? document[name] : json();
    }
    json fileEntry(InternalId id) const
    {
        for (json const& entry : fileSection("charging_points")) {
            if (entry.is_object() && entry.value("internal_id", 0u) == id.value()) {
                return entry;
            }
        }
        return json();
    }

    static qelt::cp::general::DeveloperConfig settings(InternalId id)
    {
        qelt::cp::general::DeveloperConfig out;
        EXPECT_EQ(core().developerGetConfig(id, out), stl::ErrorE::Ok);
        return out;
    }

    void expectNullData(json const& request)
    {
        auto const answer = call(request);
        ASSERT_TRUE(answer) << request.dump();
        EXPECT_EQ(answer->status, 1u) << request.dump() << " " << answer->json.dump();
        EXPECT_TRUE(answer->json.is_null()) << request.dump() << " " << answer->json.dump();
    }

    struct Refusal {
        json request;
        uint32_t status;
        json answer;
    };
    void expectRefusals(std::vector<Refusal> const& cases)
    {
        for (Refusal const& c : cases) {
            auto const answer = call(c.request);
            ASSERT_TRUE(answer) << c.request.dump();
            EXPECT_EQ(answer->status, c.status) << c.request.dump();
            EXPECT_EQ(answer->json, c.answer) << c.request.dump();
        }
    }

    std::string const missing = "Missing parameter ";
};

// ---- LED ------------------------------------------------------------------------------------

// The LED manager with its generated configuration (one strip), the night mode switched on in the
// "led" section.
class CloudLedBase : public CloudConfigCommands {
protected:
    void SetUp() override
    {
        CloudConfigCommands::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // An empty section makes the LED manager generate its defaults; the night mode was on.
        qelt::ConfigManager::instance().setSection("led", json::object());
        ASSERT_EQ(leds().configLoad(), stl::ErrorE::Ok);
        auto led = qelt::ConfigManager::instance().edit("led");
        (*led)["night_mode"] = {{"enabled", true}, {"brightness", 20}};
        ASSERT_EQ(led.save(), stl::ErrorE::Ok);
    }

    static qelt::LEDStripManager& leds() { return qelt::LEDStripManager::instance(); }
    static qelt::LEDColorPair pair(LEDColorE c) { return leds().get().common.pair(c); }
};

// With GPIO lines for the strip (an in-memory chip).
class CloudLedCommand : public CloudLedBase {
protected:
    stl::driver::board::MemoryGPIOChip chip{54};
};

// This machine has no GPIO chip: the strip's driver cannot be set up, and the LED manager reports
// it after applying the rest.
class CloudLedCommandWithoutStrip : public CloudLedBase {};

// Without a strip driver the change is in force and saved all the same, night mode included, and
// the reply says so with the driver as a warning. A change that cannot be saved is refused whole:
// neither colour nor night mode is in force, in memory or on file, nor written by a later save.
TEST_F(CloudLedCommandWithoutStrip, ChangeInForceUnlessItCannotBeSaved)
{
    json const request = {{"cmd", "led_config_edit"},
                          {"args", {{"config", {{"color_charging", "102030"}, {"night_mode", {{"start_min", 60}}}}}}}};
    auto answer = call(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1u) << answer->json.dump();
    EXPECT_EQ(answer->json, json({{"warning", "LED strip driver not started: DeviceNotAvailable"}}));
    EXPECT_EQ(pair(LEDColorE::Charging).color.get(), (RGB{0x10, 0x20, 0x30}));
    json const night = {{"enabled", true}, {"brightness", 20}, {"start_hour", 1}, {"start_minute", 0}};
    EXPECT_EQ(fileSection("led")["night_mode"], night);
    EXPECT_EQ(fileSection("led")["led_color_charging"], json({0x10, 0x20, 0x30}));

    // The crash-safe write goes through "config.json.tmp": a folder there makes every save fail.
    json const before = fileSection("led");
    std::filesystem::create_directory(station.path("config.json.tmp"));
    std::filesystem::create_directory(station.path("config.json.tmp") + "/x");
    answer = call({{"cmd", "led_config_edit"},
                   {"args", {{"config", {{"color_charging", "405060"}, {"night_mode", {{"end_min", 120}}}}}}}});
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->status, 1u);
    EXPECT_EQ(answer->json.value("error", ""), "Failed to apply LED config") << answer->json.dump();
    EXPECT_EQ(pair(LEDColorE::Charging).color.get(), (RGB{0x10, 0x20, 0x30}));
    EXPECT_EQ(qelt::ConfigManager::instance().getSection("led"), before);
    std::filesystem::remove_all(station.path("config.json.tmp"));
    ASSERT_EQ(qelt::ConfigManager::instance().save(), stl::ErrorE::Ok);
    EXPECT_EQ(fileSection("led"), before) << "no refused change is written later";
}

TEST_F(CloudLedCommand, ColoursBrightnessAndNightMode)
{
    RGB const chargingBefore = pair(LEDColorE::Charging).color.get();
    RGB const defaultBefore = pair(LEDColorE::AuthNotRequired).defaultColor.get();
    expectNullData({{"cmd", "led_config_edit"},
                    {"args",
                     {{"config",
                       {{"color_idle_no_auth", "FF0014"},       // the alternative key of auth_not_required
                        {"color_charging", "FFF"},              // not six digits: unchanged
                        {"color_general_error", 5},             // not text: the alternative is read
                        {"color_error", "0a0B0c"},
                        {"color_rfid_reader_offline", "12345G"}, // not hexadecimal: unchanged
                        {"brightness_max", 150},
                        {"night_mode", {{"start_min", 1350}, {"end_min", 390}, {"brightness", "dim"}}}}}}}});
    EXPECT_EQ(pair(LEDColorE::AuthNotRequired).color.get(), (RGB{255, 0, 20}));
    EXPECT_EQ(pair(LEDColorE::AuthNotRequired).defaultColor.get(), defaultBefore) << "defaults never change";
    EXPECT_EQ(pair(LEDColorE::Charging).color.get(), chargingBefore);
    EXPECT_EQ(pair(LEDColorE::GeneralError).color.get(), (RGB{10, 11, 12}));
    EXPECT_EQ(leds().get().common.brightnessMax.get(), 100u) << "the LED manager caps the maximum";

    json const led = fileSection("led");
    EXPECT_EQ(led["led_color_auth_not_required"], json({255, 0, 20}));
    EXPECT_EQ(led["led_color_general_error"], json({10, 11, 12}));
    EXPECT_EQ(led["night_mode"], json({{"enabled", true}, {"brightness", 20}, {"start_hour", 22}, {"start_minute", 30},
                                       {"end_hour", 6}, {"end_minute", 30}}));

    // A negative maximum is no brightness at all: skipped, not turned into a large one.
    expectNullData({{"cmd", "led_config_edit"}, {"args", {{"config", {{"brightness_max", 40}}}}}});
    expectNullData({{"cmd", "led_config_edit"}, {"args", {{"config", {{"brightness_max", -5}}}}}});
    EXPECT_EQ(leds().get().common.brightnessMax.get(), 40u);
}

TEST_F(CloudLedCommand, Refusals)
{
    json const before = fileSection("led");
    expectRefusals({
        {{{"cmd", "led_config_edit"}}, 48, {{"error", missing + "led_config_edit/args"}}},
        {{{"cmd", "led_config_edit"}, {"args", json::object()}}, 48, {{"error", missing + "led_config_edit/args.config"}}},
        {{{"cmd", "led_config_edit"}, {"args", {{"config", "FF0000"}}}}, 48, {{"error", missing + "led_config_edit/args.config"}}},
    });
    EXPECT_EQ(fileSection("led"), before);
}

// ---- energy meters --------------------------------------------------------------------------

class CloudEnergymeterCommand : public CloudConfigCommands {
protected:
    static constexpr uint32_t kMeterId = 7007;

    void SetUp() override
    {
        CloudConfigCommands::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // A simulated meter: nothing leaves the machine.
        qelt::EnergymeterSet meter;
        meter.internal_id.set(InternalId(kMeterId));
        InternalId::reserve(InternalId(kMeterId));
        meter.name.set(stl::String("grid"));
        meter.manufacturer.set(em::ManufacturerE::Simulator);
        meter.communication.set(em::ConnectionTypeE::Simulator);
        meter.usage.set(em::UsageE::EvseMonitor);
        meter.charging_point_internal_id.set(stl::Optional<InternalId>(InternalId(5)));
        meter.group_meter_id.set(9);
        ASSERT_EQ(meters().set({meter}), stl::ErrorE::Ok);
    }

    static qelt::EnergymeterManager& meters() { return qelt::EnergymeterManager::instance(); }
    static qelt::EnergymeterGet meter()
    {
        for (qelt::EnergymeterGet const& m : meters().get()) {
            if (m.internal_id.get().value() == kMeterId) {
                return m;
            }
        }
        ADD_FAILURE() << "no meter";
        return {};
    }
    json fileMeter() const
    {
        for (json const& entry : fileSection("energymeters")) {
            if (entry.is_object() && entry.value("internal_id", 0u) == kMeterId) {
                return entry;
            }
        }
        return json();
    }
    json edit(json const& config) const { return {{"cmd", "energymeter_config_edit"}, {"args", {{"internal_id", kMeterId}, {"config", config}}}}; }
};

TEST_F(CloudEnergymeterCommand, EditsOneMeterAndSavesIt)
{
    // "enable" is present (though not a boolean), so "enabled" is not consulted.
    expectNullData(edit({{"enable", 1},
                         {"enabled", false},
                         {"pulses_per_kwh", 1000},
                         {"charging_point_internal_id", "12"},
                         {"parent_group_meter_id", 3},
                         {"circuit_breaker_current_max_a", 32},
                         {"phase_count", 1},
                         {"access_mode", "host_published"},
                         {"host_station_serial", "QS-0001"}}));
    qelt::EnergymeterGet m = meter();
    EXPECT_TRUE(m.enable.get());
    EXPECT_EQ(m.pulses_per_kwh.get(), 1000u);
    ASSERT_TRUE(m.charging_point_internal_id.get().hasValue());
    EXPECT_EQ(m.charging_point_internal_id.get()->value(), 12u);
    EXPECT_EQ(m.group_meter_id.get(), 9u);
    EXPECT_EQ(m.parent_group_meter_id.get(), 3u);
    EXPECT_EQ(m.circuit_breaker_current_max_a.get(), 32u);
    EXPECT_EQ(m.phase_count.get(), 1u);
    EXPECT_EQ(m.access_mode.get(), em::MeterAccessModeE::HostPublished);
    EXPECT_EQ(std::string(m.host_station_serial.get().c_str()), "QS-0001");
    json const saved = fileMeter();
    EXPECT_EQ(saved["pulses_per_kwh"], 1000);
    EXPECT_EQ(saved["host_station_serial"], "QS-0001");

    // The link: 0 changes nothing, null removes it; "enabled" counts when "enable" is absent.
    expectNullData(edit({{"evse_id", 0}, {"enabled", false}}));
    EXPECT_EQ(meter().charging_point_internal_id.get()->value(), 12u);
    EXPECT_FALSE(meter().enable.get());
    expectNullData(edit({{"charging_point_internal_id", nullptr}, {"evse_id", 14}}));
    EXPECT_FALSE(meter().charging_point_internal_id.get().hasValue());
}

TEST_F(CloudEnergymeterCommand, Refusals)
{
    std::string const command = "energymeter_config_edit";
    expectRefusals({
        {{{"cmd", command}}, 48, {{"error", missing + command + "/args"}}},
        {{{"cmd", command}, {"args", {{"config", json::object()}}}}, 48, {{"error", missing + command + "/args.internal_id"}}},
        {{{"cmd", command}, {"args", {{"internal_id", kMeterId}}}}, 48, {{"error", missing + command + "/args.config"}}},
        {{{"cmd", command}, {"args", {{"internal_id", "x"}, {"config", json::object()}}}}, 7, {{"error", "Invalid internal_id format"}}},
        {{{"cmd", command}, {"args", {{"internal_id", 987654}, {"config", {{"pulses_per_kwh", 1}}}}}},
         35,
         {{"error", "Energymeter not found"}, {"status", "resource_not_found"}}},
    });
    EXPECT_EQ(meter().pulses_per_kwh.get(), 10000u) << "nothing was applied";
}

// ---- charging points ------------------------------------------------------------------------

TEST_F(CloudConfigCommands, ChargingPointConfigEdit)
{
    InternalId const cp = addSimulated();
    uint32_t const maximum = settings(cp).charging_power_max.get();
    ASSERT_GT(maximum, 7401u);
    expectNullData({{"cmd", "charging_point_config_edit"},
                    {"args",
                     {{"internal_id", std::to_string(cp.value())},
                      {"config",
                       {{"name", "Garage"},
                        {"enabled", false},
                        {"priority", 2.5},
                        {"charging_power_limit_w", 7400.9},
                        {"link", "https://example.invalid/cp"},
                        {"indicator_badge", "B"},
                        {"fee_per_kwh", 0.45},
                        {"fee_per_session", 1.25},
                        {"fee_currency", "EUR"},
                        {"currency", "USD"},
                        {"fee_occupancy_after_charging_done", 0.05},
                        {"fee_occupancy_after_charging_done_sec", 900},
                        {"fee_occupancy_after_session_start", 0.02},
                        {"fee_occupancy_after_session_start_sec", 3600}}}}}});
    qelt::cp::general::DeveloperConfig user = settings(cp);
    EXPECT_EQ(std::string(user.name.get().c_str()), "Garage");
    EXPECT_FALSE(user.enable.get());
    EXPECT_EQ(user.priority.get(), 0u) << "a fraction is no priority";
    EXPECT_EQ(user.charging_power_limit.get(), 7400u);
    EXPECT_FLOAT_EQ(user.price_per_kwh.get(), 0.45f);
    EXPECT_FLOAT_EQ(user.fee.get(), 1.25f);
    EXPECT_EQ(std::string(user.fee_currency.get().c_str()), "EUR");
    EXPECT_FLOAT_EQ(user.occupancy_fee.get(), 0.05f);
    EXPECT_EQ(user.occupancy_fee_threshold.get(), 900u);
    EXPECT_FLOAT_EQ(user.occupancy_fee_session_start.get(), 0.02f);
    EXPECT_EQ(user.occupancy_fee_session_start_sec.get(), 3600u);
    EXPECT_EQ(std::string(user.indicator_badge.get().c_str()), "B");
    EXPECT_EQ(log.count("'fee_per_kwh' is deprecated"), 1u);

    // What current limiting sees of the point, and what the next start reads.
    qelt::CurrentConsumerBase* consumer = qelt::cp::simulator::SimulatorManager::instance().getConsumerPtr(cp);
    ASSERT_NE(consumer, nullptr);
    EXPECT_FLOAT_EQ(consumer->getMaxPower(), 7400.0f);
    json const entry = fileEntry(cp);
    EXPECT_EQ(entry["name"], "Garage");
    EXPECT_EQ(entry["enable"], false);
    EXPECT_EQ(entry["charging_power_limit"], 7400);

    // "enable" wins over "enabled"; a whole priority is stored; the limit may be the maximum.
    expectNullData({{"cmd", "charging_point_config_edit"},
                    {"args", {{"internal_id", cp.value()},
                              {"config", {{"enable", true}, {"enabled", false}, {"priority", 3},
                                          {"charging_power_limit_w", maximum}, {"price_per_kwh", 0.3},
                                          {"fee_per_kwh", 0.9}}}}}});
    user = settings(cp);
    EXPECT_TRUE(user.enable.get());
    EXPECT_EQ(user.priority.get(), 3u);
    EXPECT_EQ(user.charging_power_limit.get(), maximum);
    EXPECT_FLOAT_EQ(user.price_per_kwh.get(), 0.3f);
    EXPECT_EQ(log.count("Both 'price_per_kwh' and 'fee_per_kwh' present"), 1u);
}

// Values the settings cannot hold are refused whole, as the HTTP API refuses them; nothing changes.
TEST_F(CloudConfigCommands, ChargingPointConfigRefusals)
{
    InternalId const cp = addSimulated("one");
    InternalId const other = addSimulated("two");
    uint32_t const maximum = settings(cp).charging_power_max.get();
    std::string const command = "charging_point_config_edit";
    uint32_t const taken = 5;
    expectNullData({{"cmd", command}, {"args", {{"internal_id", other.value()}, {"config", {{"connector_id", taken}}}}}});
    ASSERT_EQ(settings(other).connector_id.get(), taken);
    uint32_t const free = core().firstFreeConnectorId();
    auto edit = [&](json const& config) {
        return json{{"cmd", command}, {"args", {{"internal_id", cp.value()}, {"config", config}}}};
    };
    auto refusal = [](std::string const& text) { return json{{"error", text}, {"status", "invalid_arguments"}}; };
    std::string const limitText = "charging_power_limit_w must be from 0 to " + std::to_string(maximum);
    expectRefusals({
        {{{"cmd", command}}, 48, {{"error", missing + command + "/args"}}},
        {{{"cmd", command}, {"args", {{"config", json::object()}}}}, 48, {{"error", missing + command + "/args.internal_id"}}},
        {{{"cmd", command}, {"args", {{"internal_id", "0x1"}, {"config", json::object()}}}}, 7, {{"error", "Invalid internal_id format"}}},
        {{{"cmd", command}, {"args", {{"internal_id", cp.value()}}}}, 48, {{"error", missing + command + "/args.config"}}},
        {{{"cmd", command}, {"args", {{"internal_id", cp.value()}, {"config", 3}}}}, 48, {{"error", missing + command + "/args.config"}}},
        {{{"cmd", command}, {"args", {{"internal_id", 987654}, {"config", {{"name", "x"}}}}}},
         35,
         {{"error", "Charging point not found"}, {"status", "resource_not_found"}}},
        {edit({{"name", "x"}, {"charging_power_limit_w", -1}}), 7, refusal(limitText)},
        {edit({{"name", "x"}, {"charging_power_limit_w", maximum + 1}}), 7, refusal(limitText)},
        {edit({{"name", "x"}, {"charging_power_limit_w", maximum + 0.5}}), 7, refusal(limitText)},
        {edit({{"name", "x"}, {"priority", -1}}), 7, refusal("priority must be from 0 to 4294967295")},
        {edit({{"name", "x"}, {"priority", 4294967296u}}), 7, refusal("priority must be from 0 to 4294967295")},
        {edit({{"name", "x"}, {"connector_id", taken}}),
         7,
         {{"error", "connector_id " + std::to_string(taken) + " is already used by CP " + std::to_string(other.value())},
          {"status", "invalid_arguments"},
          {"proposed_connector_id", free}}},
    });
    EXPECT_EQ(std::string(settings(cp).name.get().c_str()), "one");
    EXPECT_EQ(fileEntry(cp)["name"], "one");

    // Its own connector number is no conflict.
    expectNullData(edit({{"connector_id", 6}, {"name", "mine"}}));
    expectNullData(edit({{"connector_id", 6}, {"name", "mine again"}}));
    EXPECT_EQ(std::string(settings(cp).name.get().c_str()), "mine again");
    EXPECT_EQ(fileEntry(cp)["connector_id"], 6);
}

TEST_F(CloudConfigCommands, UpdatePriceValues)
{
    InternalId const a = addSimulated("a");
    InternalId const b = addSimulated("b");
    auto const answer = call({{"cmd", "update_price_values"},
                              {"args",
                               {{"connectors",
                                 {{{"internal_id", a.value()}, {"price_per_kwh", 0.4}, {"fee_currency", "CHF"}, {"name", "ignored"}},
                                  {{"price_per_kwh", 0.1}},
                                  {{"internal_id", "x"}},
                                  {{"internal_id", 987654}, {"price_per_kwh", 0.1}},
                                  5,
                                  {{"internal_id", std::to_string(b.value())}, {"fee_per_kwh", 0.2},
                                   {"fee_occupancy_after_session_start_sec", 120}}}}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1u);
    EXPECT_EQ(answer->json,
              json({{"data",
                     {{"applied", 2},
                      {"failed", 4},
                      {"failures",
                       {{{"error", "Missing internal_id"}},
                        {{"error", "Invalid internal_id format"}, {"internal_id", "x"}},
                        {{"internal_id", "987654"}, {"error", "Charging point not found"}, {"status", "resource_not_found"}},
                        {{"error", "Missing internal_id"}}}}}}}));
    EXPECT_FLOAT_EQ(settings(a).price_per_kwh.get(), 0.4f);
    EXPECT_EQ(std::string(settings(a).fee_currency.get().c_str()), "CHF");
    EXPECT_EQ(std::string(settings(a).name.get().c_str()), "a") << "only prices change";
    EXPECT_FLOAT_EQ(settings(b).price_per_kwh.get(), 0.2f);
    EXPECT_EQ(settings(b).occupancy_fee_session_start_sec.get(), 120u);
    EXPECT_FLOAT_EQ(fileEntry(a)["price_per_kwh"].get<float>(), 0.4f);

    auto const empty = call({{"cmd", "update_price_values"}, {"args", {{"connectors", json::array()}}}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 1u);
    EXPECT_EQ(empty->json, json({{"data", {{"applied", 0}, {"failed", 0}}}}));

    expectRefusals({
        {{{"cmd", "update_price_values"}}, 48, {{"error", missing + "update_price_values/args"}}},
        {{{"cmd", "update_price_values"}, {"args", {{"connectors", {{"internal_id", 1}}}}}},
         48,
         {{"error", missing + "update_price_values/args.connectors (array)"}}},
    });
}

} // namespace
