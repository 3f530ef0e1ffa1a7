// Station settings: loading the "device" section, saving it with the machine's own keys kept, the
// order and content of what a change hands to current limiting, maintenance, the rollback of a
// failed save, the delta snapshot and the group settings.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "device_manager_fixture.h"
#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/device/device_types.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/station_process.h"
#include "support/station_scratch.h"

namespace {

using qelt::ConfigManager;
using qelt::CurrentLimitManager;
using qelt::DeviceConfig;
using qelt::DeviceManager;
using qelt::device::StateE;
using qelt::test::ScratchStation;

class DeviceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }

    static DeviceManager& manager() { return DeviceManager::instance(); }

    // Replaces the "device" section in memory and loads it.
    static stl::ErrorE load(nlohmann::json const& section)
    {
        ConfigManager::instance().setSection("device", section);
        return manager().configLoad();
    }

    ScratchStation station;
};

// An empty section is not an error: the defaults go to the file with the three keys of the save
// and the group section.
TEST_F(DeviceSettingsTest, EmptySectionSavesDefaults)
{
    qelt::test::LogCapture log;
    ASSERT_EQ(load(nlohmann::json::object()), stl::ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Device config section empty, saving defaults"));
    nlohmann::json const onDisk = nlohmann::json::parse(qelt::test::readFile(station.path("config.json")));
    nlohmann::json const& device = onDisk.at("device");
    EXPECT_EQ(device.at("custom_name"), "QELT charger");
    EXPECT_TRUE(device.contains("log_level_max"));
    EXPECT_TRUE(device.contains("rpi_serial"));
    EXPECT_TRUE(device.at("sync_version").is_number_unsigned());
    EXPECT_TRUE(onDisk.at("group").contains("group_auth_key"));
    // The defaults reach current limiting as any loaded settings do: breakers of 32 A on one
    // phase at 230 V allow 32 x 230 W (the default cap of 22000 W is above it).
    EXPECT_NEAR(CurrentLimitManager::instance().getMaxChargingPowerLimit(0), 32 * 230.0f, 0.5f);
}

// A station started on a file whose "device" section is missing or empty saves its default settings,
// and with them the group settings: those the file holds (groups, static peers, the group key)
// survive that first save.
TEST(DeviceSettingsStartTest, GroupSectionSurvivesDefaultsSaved)
{
    nlohmann::json const group = {{"energy_group_id", 7},
                                  {"topological_group_id", 3},
                                  {"static_peers", {"127.0.0.2:30600"}},
                                  {"group_auth_key", "-----BEGIN PUBLIC KEY-----\nQELTTEST\n-----END PUBLIC KEY-----\n"}};
    struct Case {
        char const* what;
        nlohmann::json file;
    };
    std::vector<Case> const cases = {
        {"no device section", {{"version", "1.0"}, {"group", group}}},
        {"empty device section", {{"version", "1.0"}, {"device", nlohmann::json::object()}, {"group", group}}},
    };
    for (Case const& c : cases) {
        qelt::test::StationProcess station({"--config", "./config.json"},
                                           [&c](std::filesystem::path const& workDir, std::filesystem::path const&) {
                                               std::ofstream(workDir / "config.json") << c.file.dump(4);
                                           });
        ASSERT_TRUE(station.waitForOut(qelt::test::kStationReadyText)) << c.what << station.out() << station.err();
        ASSERT_TRUE(station.waitForOut("Device config section empty, saving defaults")) << c.what << station.out();
        station.signal(SIGTERM);
        ASSERT_EQ(station.waitExit(), 0) << c.what << station.out();
        nlohmann::json const onDisk =
            nlohmann::json::parse(qelt::test::readFile((station.workDir() / "config.json").string()));
        EXPECT_EQ(onDisk.at("device").at("custom_name"), "QELT charger") << c.what;
        nlohmann::json const& saved = onDisk.at("group");
        for (char const* key : {"energy_group_id", "topological_group_id", "static_peers", "group_auth_key"}) {
            EXPECT_EQ(saved.at(key), group.at(key)) << c.what << " " << key;
        }
    }
}

// A save keeps the keys of the section that the flat form does not hold (the machine's model,
// vendor and others an installer wrote), and writes the change.
TEST_F(DeviceSettingsTest, SaveKeepsMachineKeys)
{
    ASSERT_EQ(load({{"custom_name", "Bay 1"}, {"device_model", "Pellin"}, {"vendor", "Acme"}, {"installer_note", 7}}),
              stl::ErrorE::Ok);
    ASSERT_EQ(manager().deviceUpdate([](DeviceConfig& c) { c.custom_name.set(stl::String("Bay 2")); }, true),
              stl::ErrorE::Ok);
    nlohmann::json const device = qelt::test::deviceSectionOnDisk(station);
    EXPECT_EQ(device.at("custom_name"), "Bay 2");
    EXPECT_EQ(device.at("device_model"), "Pellin");
    EXPECT_EQ(device.at("vendor"), "Acme");
    EXPECT_EQ(device.at("installer_note"), 7);
    EXPECT_EQ(manager().deviceGet().info.model.get(), qelt::device::DeviceModelE::Pellin);
}

// A breaker change survives the next load: the save leaves no key behind that the reader prefers
// to the one it wrote (the spelling with the unit, "_a", wins over the plain key when both are there).
TEST_F(DeviceSettingsTest, BreakerChangeSurvivesReload)
{
    struct Case {
        char const* alias;
        stl::Parameter<uint32_t> DeviceConfig::*field;
    } const cases[] = {
        {"main_circuit_breaker_current_max_a", &DeviceConfig::main_circuit_breaker_current_max},
        {"charger_circuit_breaker_current_max_a", &DeviceConfig::charger_circuit_breaker_current_max},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.alias);
        std::string const plain = std::string(c.alias).substr(0, std::string(c.alias).size() - 2);
        ASSERT_EQ(load({{"custom_name", "x"}, {c.alias, 40}, {plain, 40}}), stl::ErrorE::Ok);
        ASSERT_EQ((manager().deviceGet().config.*c.field).get(), 40u);
        ASSERT_EQ(manager().deviceUpdate([&c](DeviceConfig& s) { (s.*c.field).set(25u); }, true), stl::ErrorE::Ok);
        nlohmann::json const onDisk = qelt::test::deviceSectionOnDisk(station);
        EXPECT_EQ(onDisk.at(plain), 25);
        ASSERT_EQ(load(onDisk), stl::ErrorE::Ok);
        EXPECT_EQ((manager().deviceGet().config.*c.field).get(), 25u);
    }
}

// "device_model" names the model (an unknown name gives 0); "log_level_max" sets the process level
// from a name or a number; a value of the wrong JSON type aborts the load.
TEST_F(DeviceSettingsTest, ModelAndLogLevelKeys)
{
    ASSERT_EQ(load({{"custom_name", "x"}, {"device_model", "NoSuchModel"}, {"log_level_max", "warning"}}),
              stl::ErrorE::Ok);
    EXPECT_EQ(manager().deviceGet().info.model.get(), qelt::device::DeviceModelE::Unknown);
    EXPECT_EQ(logging::log.load(), logging::LvlE::Warning);

    ASSERT_EQ(load({{"custom_name", "x"}, {"log_level_max", 6}}), stl::ErrorE::Ok);
    EXPECT_EQ(logging::log.load(), logging::LvlE::Error);

    qelt::test::LogCapture log(spdlog::level::debug);
    EXPECT_EQ(load({{"custom_name", "x"}, {"log_level_max", nlohmann::json::object()}}), stl::ErrorE::InvalidConfig);
    EXPECT_TRUE(log.has("[DeviceManager] Device config is not valid, exception:"));
}

// Only an unsigned JSON integer restores the counter (as the file parser gives for 12).
TEST_F(DeviceSettingsTest, StoredSyncVersionMustBeUnsigned)
{
    struct Case {
        nlohmann::json stored;
        uint64_t expected;
    } const cases[] = {{"12", 0}, {-5, 0}, {3.5, 0}, {12u, 12}};
    for (Case const& c : cases) {
        ASSERT_EQ(load({{"custom_name", "x"}, {"sync_version", c.stored}}), stl::ErrorE::Ok);
        EXPECT_EQ(manager().syncVersion(), c.expected) << c.stored.dump();
    }
}

// What a change hands to current limiting: the grid-connection meter's breaker and phase count win
// over the station's settings where they are not 0; a cap of 0 W is no cap for both the user and
// the external limit. Expectations: power = smaller breaker x 230 V x phases; the smallest limit
// is the smallest breaker, or the cap turned into a current per phase.
TEST_F(DeviceSettingsTest, ChangeFeedsCurrentLimiting)
{
    struct Case {
        char const* name;
        uint32_t gridBreakerA, gridPhases;
        uint32_t mainA, chargerA, phases, capW;
        float maxPowerW, smallestA;
    } const cases[] = {
        {"settings alone", 0, 0, 25, 32, 1, 0, 25 * 230.0f * 1, 25.0f},
        {"grid meter overrides", 40, 3, 25, 63, 1, 0, 40 * 230.0f * 3, 40.0f},
        {"grid meter fields 0", 0, 0, 25, 63, 3, 0, 25 * 230.0f * 3, 25.0f},
        {"only breaker from meter", 40, 0, 25, 63, 1, 0, 40 * 230.0f * 1, 40.0f},
        {"cap 4600 W on one phase", 0, 0, 32, 32, 1, 4600, 32 * 230.0f * 1, 4600.0f / 230.0f},
        {"cap 6900 W on three phases", 0, 0, 32, 32, 3, 6900, 32 * 230.0f * 3, 6900.0f / 690.0f},
    };
    for (Case const& c : cases) {
        qelt::device::StationHooks hooks;
        qelt::device::GridMeterLimits const grid{c.gridBreakerA, c.gridPhases};
        hooks.energymeterGridMeter = [grid] { return grid; };
        manager().setStationHooks(hooks);
        ASSERT_EQ(manager().deviceUpdate(
                      [&c](DeviceConfig& s) {
                          s.main_circuit_breaker_current_max.set(c.mainA);
                          s.charger_circuit_breaker_current_max.set(c.chargerA);
                          s.input_phase_count.set(c.phases);
                          s.charging_power_user_max_w.set(c.capW);
                          s.nominal_voltage.set(230.0f);
                      },
                      false),
                  stl::ErrorE::Ok);
        CurrentLimitManager& limits = CurrentLimitManager::instance();
        EXPECT_NEAR(limits.getMaxChargingPowerLimit(0), c.maxPowerW, 0.5f) << c.name;
        EXPECT_NEAR(limits.getSmallestCurrentLimit(), c.smallestA, 0.01f) << c.name;
    }
}

// A stamped change keeps the user cap inside what the installation allows (no charging points:
// the breakers' power, here 16 A x 230 V x 3 = 11040 W) and saves the clamped value.
TEST_F(DeviceSettingsTest, StampedChangeClampsUserCap)
{
    struct Case {
        uint32_t capW, expectedW;
        bool logged;
    } const cases[] = {{22000, 11040, true}, {500, 500, false}, {11040, 11040, false}};
    for (Case const& c : cases) {
        qelt::test::LogCapture log;
        ASSERT_EQ(manager().deviceUpdate(
                      [&c](DeviceConfig& s) {
                          s.main_circuit_breaker_current_max.set(16);
                          s.charger_circuit_breaker_current_max.set(32);
                          s.input_phase_count.set(3);
                          s.nominal_voltage.set(230.0f);
                          s.charging_power_user_max_w.set(c.capW);
                      },
                      true),
                  stl::ErrorE::Ok);
        EXPECT_EQ(manager().deviceGet().config.charging_power_user_max_w.get(), c.expectedW);
        EXPECT_EQ(qelt::test::deviceSectionOnDisk(station).at("charging_power_user_max_w"), c.expectedW);
        EXPECT_EQ(log.has("[DeviceManager] Electrical reconfig clamped user power cap 22000 -> 11040 W (range [0, 11040])"),
                  c.logged);
    }
}

// Switching deactivate on enters maintenance once: one status event, the dirty flag and the
// warning; a later change that keeps it on publishes nothing; switching it off returns.
TEST_F(DeviceSettingsTest, MaintenanceFollowsDeactivate)
{
    qelt::test::StatusEvents events;
    qelt::test::LogCapture log;
    auto& dirty = qelt::ws::QELTWebsocketService::instance().m_dirty;
    dirty.store(false);
    ASSERT_EQ(manager().deviceUpdate([](DeviceConfig& s) { s.deactivate.set(true); }, true), stl::ErrorE::Ok);
    EXPECT_EQ(manager().deviceGet().status.status.get(), StateE::Maintenance);
    EXPECT_EQ(events.take(), std::vector<std::string>{"maintenance"});
    EXPECT_TRUE(dirty.load());
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Device entering maintenance mode"));

    dirty.store(false);
    ASSERT_EQ(manager().deviceUpdate([](DeviceConfig& s) { s.custom_name.set(stl::String("Bay 9")); }, true),
              stl::ErrorE::Ok);
    EXPECT_TRUE(events.take().empty());
    EXPECT_FALSE(dirty.load());

    ASSERT_EQ(manager().deviceUpdate([](DeviceConfig& s) { s.deactivate.set(false); }, true), stl::ErrorE::Ok);
    EXPECT_EQ(events.take(), std::vector<std::string>{"operational"});
}

// A renaming change with the stamp draws exactly one sync version and raises the local-change flag.
TEST_F(DeviceSettingsTest, StampedChangeDrawsOneVersion)
{
    uint64_t const before = manager().syncVersion();
    ASSERT_EQ(manager().deviceUpdate([](DeviceConfig& s) { s.custom_name.set(stl::String("Bay 3")); }, true),
              stl::ErrorE::Ok);
    EXPECT_EQ(manager().syncVersion(), before + 1);
    EXPECT_TRUE(manager().localChangePending());
    ASSERT_EQ(manager().deviceUpdate([](DeviceConfig& s) { s.custom_name.set(stl::String("Bay 4")); }, false),
              stl::ErrorE::Ok);
    EXPECT_EQ(manager().syncVersion(), before + 1);
}

// A save that fails leaves memory, current limiting and the state as the file has them, and the
// failure reaches the caller.
TEST_F(DeviceSettingsTest, FailedSaveRollsBack)
{
    ASSERT_EQ(manager().deviceUpdate(
                  [](DeviceConfig& s) {
                      s.custom_name.set(stl::String("Kept"));
                      s.main_circuit_breaker_current_max.set(20);
                      s.input_phase_count.set(1);
                      s.nominal_voltage.set(230.0f);
                  },
                  false),
              stl::ErrorE::Ok);
    qelt::test::StatusEvents events;
    // the crash-safe write goes through "config.json.tmp": a directory there makes it fail
    ASSERT_EQ(mkdir(station.path("config.json.tmp").c_str(), 0700), 0);
    stl::ErrorE const result = manager().deviceUpdate(
        [](DeviceConfig& s) {
            s.custom_name.set(stl::String("Lost"));
            s.main_circuit_breaker_current_max.set(10);
            s.deactivate.set(true);
        },
        true);
    EXPECT_NE(result, stl::ErrorE::Ok);
    qelt::DeviceGet const now = manager().deviceGet();
    EXPECT_EQ(std::string(now.config.custom_name.get().c_str()), "Kept");
    EXPECT_FALSE(now.config.deactivate.get());
    EXPECT_EQ(now.status.status.get(), StateE::Operational);
    EXPECT_NEAR(CurrentLimitManager::instance().getMaxChargingPowerLimit(0), 20 * 230.0f, 0.5f);
    EXPECT_EQ(qelt::test::deviceSectionOnDisk(station).at("custom_name"), "Kept");
    // the clients saw the state come and go, ending where the file is
    std::vector<std::string> const statuses = events.take();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "operational");
}

// A new main meter reloads the meter configuration after the save; the same one again does not.
TEST_F(DeviceSettingsTest, MainMeterChangeReloadsMeters)
{
    int reloads = 0;
    qelt::device::StationHooks hooks;
    hooks.energymeterConfigLoad = [&reloads] {
        ++reloads;
        return stl::ErrorE::Ok;
    };
    manager().setStationHooks(hooks);
    auto setMeter = [](uint32_t id) {
        return manager().deviceUpdate(
            [id](DeviceConfig& s) { s.main_energymeter_internal_id.set(stl::Optional<qelt::cp::InternalId>(qelt::cp::InternalId(id))); },
            true);
    };
    ASSERT_EQ(setMeter(7), stl::ErrorE::Ok);
    EXPECT_EQ(reloads, 1);
    ASSERT_EQ(setMeter(7), stl::ErrorE::Ok);
    EXPECT_EQ(reloads, 1);
}

// Re-linking to the meter already stored does nothing; to none logs "none" and saves.
TEST_F(DeviceSettingsTest, RelinkMainEnergymeter)
{
    stl::Optional<qelt::cp::InternalId> const seven(qelt::cp::InternalId(7));
    manager().relinkMainEnergymeter(seven);
    qelt::test::LogCapture log;
    manager().relinkMainEnergymeter(seven);
    EXPECT_FALSE(log.has("Re-linked"));
    manager().relinkMainEnergymeter(stl::Optional<qelt::cp::InternalId>());
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Re-linked main energymeter id -> none"));
    EXPECT_TRUE(qelt::test::deviceSectionOnDisk(station).at("main_energymeter_internal_id").is_null());
}

// The delta snapshot lowers the flags it carries, and only those.
TEST_F(DeviceSettingsTest, DeltaSnapshotLowersItsFlags)
{
    ASSERT_EQ(manager().deviceUpdate(
                  [](DeviceConfig& s) {
                      s.custom_name.set(stl::String("Bay 5"));
                      s.deactivated_temporarily.set(true);
                  },
                  false),
              stl::ErrorE::Ok);
    qelt::DeviceGet const delta = manager().deviceGetUpdate();
    EXPECT_TRUE(delta.config.custom_name.isChanged());
    qelt::DeviceGet const after = manager().deviceGet();
    EXPECT_FALSE(after.config.custom_name.isChanged());
    EXPECT_FALSE(after.status.status.isChanged());
    EXPECT_TRUE(after.config.deactivated_temporarily.isChanged());
}

// Group settings: an empty key keeps the stored one, a new key replaces it; the file holds it.
TEST_F(DeviceSettingsTest, GroupConfigureKeepsStoredKey)
{
    qelt::DeviceGroupConfig group = manager().groupConfig();
    group.group_auth_key.set(stl::String("PEM-A"));
    group.station_priority.set(50);
    ASSERT_EQ(manager().groupConfigure(group), stl::ErrorE::Ok);

    group.group_auth_key.set(stl::String(""));
    group.station_priority.set(60);
    ASSERT_EQ(manager().groupConfigure(group), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(manager().groupConfig().group_auth_key.get().c_str()), "PEM-A");
    nlohmann::json const onDisk = nlohmann::json::parse(qelt::test::readFile(station.path("config.json"))).at("group");
    EXPECT_EQ(onDisk.at("group_auth_key"), "PEM-A");
    EXPECT_EQ(onDisk.at("station_priority"), 60);

    group.group_auth_key.set(stl::String("PEM-B"));
    ASSERT_EQ(manager().groupConfigure(group), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(manager().groupConfig().group_auth_key.get().c_str()), "PEM-B");
}

// Settings and group settings survive a restart through the file.
TEST(DeviceSettingsRestartTest, SettingsSurviveRestart)
{
    ScratchStation station(false);
    int const first = qelt::test::runInChild([&station] {
        station.initConfig();
        DeviceManager& manager = DeviceManager::instance();
        if (manager.configLoad() != stl::ErrorE::Ok) {
            return 3;
        }
        qelt::DeviceGroupConfig group = manager.groupConfig();
        group.energy_group_id.set(44);
        manager.groupConfigure(group);
        return manager.deviceUpdate(
                   [](DeviceConfig& s) {
                       s.custom_name.set(stl::String("Hall 2"));
                       s.charging_power_user_max_w.set(7000);
                   },
                   false) == stl::ErrorE::Ok
                   ? 0
                   : 4;
    });
    ASSERT_EQ(first, 0);
    int const second = qelt::test::runInChild([&station] {
        station.initConfig();
        DeviceManager& manager = DeviceManager::instance();
        if (manager.configLoad() != stl::ErrorE::Ok) {
            return 3;
        }
        qelt::DeviceGet const now = manager.deviceGet();
        bool const ok = std::string(now.config.custom_name.get().c_str()) == "Hall 2" &&
                        now.config.charging_power_user_max_w.get() == 7000 &&
                        manager.groupConfig().energy_group_id.get() == 44;
        return ok ? 0 : 5;
    });
    EXPECT_EQ(second, 0);
}

} // namespace
