// The full station cloud document of a fixture station: two charging points (AC and DC), one
// authorization timer, two cards, one grid meter, two card readers and LED night-mode settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "qelt/auth_timer.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

namespace em = stl::driver::energymeter;
using nlohmann::json;
using qelt::DeviceManager;
using qelt::ServerSyncVersions;
using qelt::cp::InternalId;

class StationDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        // nothing of the host is readable: the document carries no "system"
        setenv("QELT_HOST_ROOT", "/nonexistent-qelt-host-root", 1);
        station.initConfig();
        json led = qelt::ConfigManager::instance().getSection("led");
        led["night_mode"] = {{"enabled", true}, {"brightness", 35}, {"start_hour", 21}, {"end_hour", 7},
                             {"end_minute", 30}};
        qelt::ConfigManager::instance().setSection("led", led);
        backend.install();
    }
    void TearDown() override
    {
        qelt::rfid::RFIDManager::instance().stop();
        qelt::EnergymeterManager::instance().stop();
        unsetenv("QELT_HOST_ROOT");
    }

    void buildFixture()
    {
        acId = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 1);
        dcId = backend.createCP(qelt::cp::common::CurrentFlowE::DC, 2);
        ASSERT_TRUE(acId.isValid());
        ASSERT_TRUE(dcId.isValid());
        {
            // the current-flow setting a back-end writes from its entry
            qelt::cp::GeneralCPManager& core = qelt::cp::GeneralCPManager::instance();
            qelt::cp::GeneralCPManager::MainLock lock(core);
            core.findCPNoLock(acId)->config.current_flow.set(stl::String("ac"));
            core.findCPNoLock(acId)->config.name.set(stl::String("Left"));
            core.findCPNoLock(acId)->config.charging_mode.set(stl::String("OFF"));
            core.findCPNoLock(dcId)->config.current_flow.set(stl::String("dc"));
            core.findCPNoLock(dcId)->config.link.set(stl::String("https://pay.example/7"));
            core.findCPNoLock(dcId)->vendorConfig["id"] = 7;
        }

        qelt::AuthTimer timer;
        timer.name.set(stl::String("night"));
        timer.start_time = stl::time::Mins(22 * 60);
        timer.stop_time = stl::time::Mins(6 * 60);
        timer.day_of_week = {0, 4};
        ASSERT_EQ(qelt::AuthTimerManager::addAuthTimer(timer, timerId), stl::ErrorE::Ok);

        qelt::rfid::RFIDManager& rfid = qelt::rfid::RFIDManager::instance();
        ASSERT_TRUE(rfid.start());
        qelt::rfid::RFIDManagerConfig readers = rfid.config();
        for (bool enable : {true, false}) {
            qelt::rfid::RFIDConfig reader;
            reader.manufacturer.set(stl::driver::rfid::ManufacturerE::Virtual);
            reader.model.set(stl::driver::rfid::ModelE::Virtual);
            reader.communication.set(stl::driver::rfid::ConnectionTypeE::Virtual);
            reader.enable.set(enable);
            readers.readers_config.push_back(reader);
        }
        rfid.configure(readers);
        for (qelt::rfid::RFIDConfig const& reader : rfid.config().readers_config) {
            readerIds.push_back(reader.internal_id.get());
        }
        addCard("04A1B2C3", "alice", 1500, 0);
        addCard("04D4E5F6", "bob", 0, 1767225600500); // expires 2026-01-01 00:00:00.5 UTC

        qelt::EnergymeterSet meter;
        meter.manufacturer.set(em::ManufacturerE::Eastron);
        meter.model.set(em::ModelE::SDM630);
        meter.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
        meter.usage.set(em::UsageE::EnetMonitor);
        meter.circuit_breaker_current_max_a.set(40);
        meter.phase_count.set(3);
        ASSERT_EQ(qelt::EnergymeterManager::instance().set({meter}), stl::ErrorE::Ok);

        // the settings path feeds current limiting with the installation's breakers and phases
        ASSERT_EQ(DeviceManager::instance().deviceUpdate(
                      [](qelt::DeviceConfig& c) {
                          c.custom_name.set(stl::String("Depot 7"));
                          c.main_circuit_breaker_current_max.set(25);
                          c.input_phase_count.set(3);
                      },
                      true),
                  stl::ErrorE::Ok);
    }

    static void addCard(char const* uid, char const* name, int64_t addedAtMs, int64_t expireAtMs)
    {
        qelt::rfid::RFIDCardData card;
        card.uid.set(stl::String(uid));
        card.name.set(stl::String(name));
        card.expires.set(expireAtMs > 0);
        card.expire_at.set(expireAtMs);
        card.added_at.set(addedAtMs);
        InternalId id;
        qelt::rfid::RFIDManager& rfid = qelt::rfid::RFIDManager::instance();
        stl::LockGuard<stl::Mutex> lock(rfid.mutex());
        ASSERT_EQ(rfid._cardAdd(card, id), stl::ErrorE::Ok);
    }

    // 2026-06-01 12:00:00 UTC
    qelt::test::TestClock clock{stl::time::Sec(1000), stl::time::Sec(1780315200)};
    qelt::test::ScratchStation station;
    qelt::test::TestBackend backend;
    InternalId acId;
    InternalId dcId;
    InternalId timerId;
    std::vector<InternalId> readerIds;
};

// Puts the id's number where the golden text has "token" (with its quotes).
void substitute(std::string& text, std::string const& token, InternalId const& id)
{
    std::string const quoted = "\"" + token + "\"";
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted)) {
        text.replace(at, quoted.size(), std::to_string(id.value()));
    }
}

// A zeroed record of server versions includes every section whole and sets no full-sync flag.
TEST_F(StationDocument, ZeroedVersionsGiveTheWholeDocument)
{
    buildFixture();
    json const doc = DeviceManager::instance().getDataJSON(ServerSyncVersions());
    ASSERT_EQ(doc["rfid_cards"].size(), 2u);
    ASSERT_EQ(doc["rfid_card_readers"].size(), 2u);
    ASSERT_EQ(doc["energymeters"].size(), 1u);
    // every value below follows from the fixture: ids are the ones drawn, sync versions count the
    // changes in order (timer 1, readers 2 and 3, cards 4 and 5, meter 6, settings 7)
    std::string text = R"({
        "charging_history": {"config": {"age_max_sec": 63072000}, "records": [], "sync_version": 7},
        "config": {"charging": {"auto_authorize": false, "charging_power_user_max_w": 22000, "deactivate": false, "deactivate_reason": "", "max_restoration_downtime_sec": 0, "reactivate_at_utc": null, "restore": false, "strategy": "boost"}, "custom_name": "Depot 7", "electrical_parameters": {"charger_circuit_breaker_current_max_a": 32, "input_phase_count": "3-phase", "main_circuit_breaker_current_max_a": 25, "nominal_voltage": 230.0}, "log_level_max": "debug", "metrics_dense_sampling": false, "restrictions": {"ocpp_connection_loss_action": "pause", "ocpp_connection_loss_deauth_delay_sec": 60, "restrict_charging_on_electrical_network_anomaly_detection": true, "restrict_charging_on_energymeter_connection_loss": true, "restrict_charging_on_server_connection_loss": true}},
        "energymeter_sync_version": 6,
        "energymeters": [
          {"config": {"access_mode": "network", "charging_point_internal_id": null, "circuit_breaker_current_max_a": 40, "communication": "modbus_rtu_rs485", "enable": true, "group_meter_id": 0, "host_station_serial": "", "modbus_id": "", "parent_group_meter_id": 0, "phase_count": 3, "pulse_mode": "evse", "pulses_per_kwh": 10000}, "info": {"input_phase_count": "3-phase"}, "internal_id": "$METER", "status": {"connection_status": "offline", "last_measurement": {"active_power_w": 0.0, "current_a": [0.0, 0.0, 0.0], "line_frequency_hz": [0.0, 0.0, 0.0], "power_factor": [0.0, 0.0, 0.0], "total_energy_wh": 0.0, "voltage_v": [0.0, 0.0, 0.0]}}}
        ],
        "evse": [
          {"config": {"charging_mode": "none", "charging_power_limit_w": 22000, "connector_id": 1, "current_flow": "ac", "custom_name": "Left", "enable": true, "fee": {"currency": "", "occupancy_after_charging_done": 0.0, "occupancy_after_charging_done_sec": 0, "occupancy_after_session_start": 0.0, "occupancy_after_session_start_sec": 0, "per_session": 0.0, "price_per_kwh": 0.0}, "link": null, "priority": 0}, "current_flow": "ac", "info": {"charging_power_max": 22000, "charging_power_min": 1380, "current_flow": "ac", "input_phase_count": "3-phase"}, "internal_id": "$AC", "status": {"authorized_by": "not_charging", "charged_energy_total_wh": 0.0, "charging_current_a": [0.0, 0.0, 0.0], "charging_frequency_hz": [0.0, 0.0, 0.0], "charging_state": "unknown", "charging_voltage_v": [0.0, 0.0, 0.0], "connection_state": "offline", "current_flow": "ac", "current_history_record_internal_id": null, "input_current_a": [0.0, 0.0, 0.0], "input_frequency_hz": [0.0, 0.0, 0.0], "input_voltage_v": [0.0, 0.0, 0.0], "previous_history_record_internal_id": null, "vehicle_state": "unknown"}},
          {"config": {"charging_mode": "", "charging_power_limit_w": 150000, "connector_id": 2, "current_flow": "dc", "custom_name": "", "enable": true, "evse_id": 7, "fee": {"currency": "", "occupancy_after_charging_done": 0.0, "occupancy_after_charging_done_sec": 0, "occupancy_after_session_start": 0.0, "occupancy_after_session_start_sec": 0, "per_session": 0.0, "price_per_kwh": 0.0}, "link": "https://pay.example/7", "priority": 0}, "current_flow": "dc", "info": {"charging_power_max": 150000, "charging_power_min": 1380, "current_flow": "dc", "input_phase_count": "3-phase"}, "internal_id": "$DC", "status": {"authorized_by": "not_charging", "battery_soc": 0.0, "charged_energy_total_wh": 0.0, "charging_current_a": 0.0, "charging_state": "unknown", "charging_voltage_v": 0.0, "connection_state": "offline", "current_flow": "dc", "current_history_record_internal_id": null, "input_current_a": [0.0, 0.0, 0.0], "input_frequency_hz": [0.0, 0.0, 0.0], "input_voltage_v": [0.0, 0.0, 0.0], "previous_history_record_internal_id": null, "vehicle_state": "unknown"}}
        ],
        "evse_sync_version": 0,
        "info": {"charger_power_max_w": 172000, "charging_strategy_support": [{"reason": null, "strategy": "normal", "support": "supported"}, {"reason": null, "strategy": "eco", "support": "supported"}, {"reason": null, "strategy": "boost", "support": "supported"}], "connector_charging_power_max_w": 22080, "connector_charging_power_min_w": 1380, "firmware_version": "0.0.0", "hardware_configuration": "", "manufacturer": "QELT tech", "model": "Tarvo", "platform": "", "rfid_card_max_count": 65535, "rpi_serial": "", "serial_number": "", "timer_max_count": 32, "update_channel": "stable"},
        "led": {"config": {"brightness_max": 100, "color_auth_not_required": "00ff14", "color_auth_required": "0064ff", "color_cannot_authorize_error": "0000ff", "color_charging": "00ff14", "color_charging_done": "ffffff", "color_energymeter_offline": "ff00ff", "color_ev_connected": "0064ff", "color_general_error": "ff0000", "color_init": "ffffff", "color_insufficient_power": "ff8000", "color_rfid_accepted": "00ff00", "color_rfid_reader_offline": "ffff00", "color_rfid_rejected": "ff0000", "color_timer_idle": "00ff14", "night_mode": {"auto_sunset": false, "brightness": 35, "enabled": true, "end_min": 450, "start_min": 1260}}, "sync_version": 7},
        "rfid_card_reader_sync_version": 3,
        "rfid_card_readers": [
          {"config": {"enable": true}, "internal_id": "$READER1", "status": {"connection_status": "online"}},
          {"config": {"enable": false}, "internal_id": "$READER2", "status": {"connection_status": "offline"}}
        ],
        "rfid_card_sync_version": 5,
        "rfid_cards": [
          {"card_technology": "uid_only", "config": {"credit": null, "custom_name": "alice", "expire_at_utc": null, "expires": false, "revoke_at_utc": null, "revokes": false}, "desfire_version": "", "info": {"added_at_utc": 1, "last_use_at_utc": 0, "revoke_reason": null, "revoked_at_utc": null, "uid": "04A1B2C3"}, "internal_id": "$CARD1", "status": {"history_record_internal_id_current": null, "history_record_internal_id_previous": null, "total_energy_wh": 0.0}},
          {"card_technology": "uid_only", "config": {"credit": null, "custom_name": "bob", "expire_at_utc": 1767225600, "expires": true, "revoke_at_utc": null, "revokes": false}, "desfire_version": "", "info": {"added_at_utc": 0, "last_use_at_utc": 0, "revoke_reason": null, "revoked_at_utc": null, "uid": "04D4E5F6"}, "internal_id": "$CARD2", "status": {"history_record_internal_id_current": null, "history_record_internal_id_previous": null, "total_energy_wh": 0.0}}
        ],
        "status": {"runtime_s": 0, "status": "operational"},
        "sync_version": 7,
        "timer_sync_version": 1,
        "timers": [
          {"config": {"day_of_week": [0, 4], "enable": true, "name": "night", "start_time_min": 1320, "stop_time_min": 360}, "internal_id": "$TIMER"}
        ],
        "update_scope": "full"
})";
    substitute(text, "$AC", acId);
    substitute(text, "$DC", dcId);
    substitute(text, "$TIMER", timerId);
    substitute(text, "$CARD1", InternalId(doc["rfid_cards"][0]["internal_id"].get<uint32_t>()));
    substitute(text, "$CARD2", InternalId(doc["rfid_cards"][1]["internal_id"].get<uint32_t>()));
    substitute(text, "$METER", InternalId(doc["energymeters"][0]["internal_id"].get<uint32_t>()));
    substitute(text, "$READER1", readerIds.at(0));
    substitute(text, "$READER2", readerIds.at(1));
    json expected = json::parse(text);
    // charging points come in ascending id order, and ids are drawn at random
    std::sort(expected["evse"].begin(), expected["evse"].end(),
              [](json const& a, json const& b) { return a["internal_id"] < b["internal_id"]; });
    EXPECT_EQ(doc.dump(), expected.dump());
}

} // namespace

namespace {

ServerSyncVersions acknowledged(uint64_t all)
{
    ServerSyncVersions v;
    v.config = v.timer = v.rfid_card = v.energymeter = v.evse = v.rfid_card_reader = all;
    v.valid = true;
    return v;
}

// The server's acknowledged versions decide what is included: a zeroed or invalid record includes
// all, a version at or above the entity's leaves its settings out, 0 includes, and a server ahead
// of the station (its counter went back) asks for a full sync.
TEST_F(StationDocument, InclusionFollowsTheAcknowledgedVersions)
{
    buildFixture();
    uint64_t const station = DeviceManager::instance().syncVersion();
    ASSERT_EQ(station, 7u);
    struct Case {
        char const* rule;
        ServerSyncVersions server;
        bool config;
        size_t timers, cards, readers;
        bool evseSettings;
        bool timerFullSync;
    };
    ServerSyncVersions invalid = acknowledged(station);
    invalid.valid = false;
    ServerSyncVersions configBehind = acknowledged(station);
    configBehind.config = station - 1;
    ServerSyncVersions cardsZero = acknowledged(station);
    cardsZero.rfid_card = 0;
    ServerSyncVersions timerAhead = acknowledged(station);
    timerAhead.timer = 500;
    ServerSyncVersions readersBehind = acknowledged(station);
    readersBehind.rfid_card_reader = 2; // the second reader has version 3
    Case const cases[] = {
        {"zeroed record", ServerSyncVersions(), true, 1, 2, 2, true, false},
        {"invalid record", invalid, true, 1, 2, 2, true, false},
        {"all acknowledged", acknowledged(station), false, 0, 0, 0, false, false},
        {"settings behind", configBehind, true, 0, 0, 0, false, false},
        {"cards at 0", cardsZero, false, 0, 2, 0, false, false},
        {"timer ahead of the station", timerAhead, false, 0, 0, 0, false, true},
        {"one reader newer", readersBehind, false, 0, 0, 1, false, false},
    };
    for (Case const& c : cases) {
        json const doc = DeviceManager::instance().getDataJSON(c.server);
        EXPECT_EQ(doc.contains("config"), c.config) << c.rule;
        EXPECT_EQ(doc["timers"].size(), c.timers) << c.rule;
        EXPECT_EQ(doc["rfid_cards"].size(), c.cards) << c.rule;
        EXPECT_EQ(doc["rfid_card_readers"].size(), c.readers) << c.rule;
        EXPECT_EQ(doc["energymeters"].size(), 1u) << c.rule; // meters are always listed
        ASSERT_EQ(doc["evse"].size(), 2u) << c.rule;
        for (json const& entry : doc["evse"]) {
            EXPECT_EQ(entry.contains("config"), c.evseSettings) << c.rule;
            EXPECT_EQ(entry.contains("info"), c.evseSettings) << c.rule;
            EXPECT_TRUE(entry.contains("status")) << c.rule;
        }
        EXPECT_EQ(doc.contains("timer_full_sync"), c.timerFullSync) << c.rule;
        for (char const* flag : {"evse_full_sync", "rfid_card_full_sync", "energymeter_full_sync",
                                 "rfid_card_reader_full_sync"}) {
            EXPECT_FALSE(doc.contains(flag)) << c.rule << " " << flag;
        }
    }
}

// A card deleted after the server's acknowledgement asks for a full card sync and carries its
// marker; the card versions include the marker's.
TEST_F(StationDocument, DeletionAfterAcknowledgementAsksForFullSync)
{
    buildFixture();
    uint64_t const station = DeviceManager::instance().syncVersion();
    ASSERT_EQ(qelt::rfid::RFIDManager::instance().cardDelete(stl::String("04D4E5F6")), stl::ErrorE::Ok);
    json const doc = DeviceManager::instance().getDataJSON(acknowledged(station));
    EXPECT_EQ(doc.value("rfid_card_full_sync", false), true);
    ASSERT_TRUE(doc.contains("rfid_card_tombstones"));
    EXPECT_EQ(doc["rfid_card_tombstones"]["list"].size(), 1u);
    EXPECT_GT(doc["rfid_card_sync_version"].get<uint64_t>(), station);
    EXPECT_FALSE(doc.contains("timer_tombstones"));
    // the station settings moved with the deletion, so they are sent again
    EXPECT_TRUE(doc.contains("config"));
}

// Building the document hands the connector power to current limiting as the connector limit; the
// central system's current limit stays as it was set.
TEST_F(StationDocument, BuildingKeepsTheCentralSystemLimit)
{
    buildFixture();
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    ASSERT_EQ(limits.setOcppCurrentLimit(10.0f), stl::ErrorE::Ok);
    (void)DeviceManager::instance().getDataJSON(ServerSyncVersions());
    EXPECT_FLOAT_EQ(limits.getSmallestCurrentLimit(), 10.0f);
    ASSERT_EQ(limits.setOcppCurrentLimit(qelt::kNoCurrentLimitA), stl::ErrorE::Ok);
    (void)DeviceManager::instance().getDataJSON(ServerSyncVersions());
    // without it, the user's 22 kW cap over three phases at 230 V is the smallest
    EXPECT_NEAR(limits.getSmallestCurrentLimit(), 22000.0 / (3 * 230.0), 1e-3);
}

// A station without charging points, timers or cards still writes every array, empty, and its
// power keys as 0; with the host readable the document carries "system".
TEST_F(StationDocument, EmptyStation)
{
    json const doc = DeviceManager::instance().getDataJSON(ServerSyncVersions());
    for (char const* key : {"evse", "timers", "rfid_cards", "energymeters", "rfid_card_readers"}) {
        EXPECT_EQ(doc[key], json::array()) << key;
    }
    EXPECT_EQ(doc["info"]["connector_charging_power_min_w"], 0u);
    EXPECT_EQ(doc["info"]["charger_power_max_w"], 0u);
    EXPECT_EQ(doc["evse_sync_version"], 0u);
    EXPECT_EQ(doc["info"]["charging_strategy_support"][0]["support"], "no_energy_meter");
    EXPECT_EQ(doc["info"]["charging_strategy_support"][0]["reason"], "main_energymeter_not_available");
    EXPECT_FALSE(doc.contains("system"));

    setenv("QELT_HOST_ROOT", station.dir().c_str(), 1);
    std::filesystem::create_directories(station.dir() + "/proc");
    qelt::test::writeFile(station.dir() + "/proc/uptime", "12.5 3.0\n");
    clock.advance(stl::time::Sec(60));
    json const sampled = DeviceManager::instance().getDataJSON(ServerSyncVersions());
    ASSERT_TRUE(sampled.contains("system"));
    EXPECT_EQ(sampled["system"]["uptime_s"], 12u);
}

} // namespace
