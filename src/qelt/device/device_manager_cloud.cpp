// The full station cloud document.

#include <algorithm>

#include "cloud_wire_sections.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "qelt/system/system_telemetry_sampler.h"
#include "log/logger.h"
#include "record_json.h"

namespace qelt {

namespace {

using nlohmann::json;
using device::record_json::text;

constexpr uint32_t kTimerMaxCount = 32;
constexpr int64_t kRfidCardMaxCount = 65535;
constexpr uint64_t kHistoryAgeMaxS = 63072000; // [s] 730 days

// Included unless the server acknowledged a version at least as new.
bool include(ServerSyncVersions const& server, uint64_t acknowledged, uint64_t version)
{
    return !(server.valid && acknowledged != 0 && acknowledged >= version);
}

struct TombstoneSection {
    char const* key;
    char const* fullSyncKey;
    TombstoneList list;
    uint64_t acknowledged;
};

} // namespace

nlohmann::json DeviceManager::getDataJSON(ServerSyncVersions const& server)
{
    uint64_t syncVersion = 0;
    TombstoneSection markers[] = {
        {"evse_tombstones", "evse_full_sync", {}, server.evse},
        {"timer_tombstones", "timer_full_sync", {}, server.timer},
        {"rfid_card_tombstones", "rfid_card_full_sync", {}, server.rfid_card},
        {"energymeter_tombstones", "energymeter_full_sync", {}, server.energymeter},
        {"rfid_card_reader_tombstones", "rfid_card_reader_full_sync", {}, server.rfid_card_reader},
    };
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        syncVersion = m_syncVersion;
        markers[0].list = m_evseTombstones;
        markers[1].list = m_timerTombstones;
        markers[2].list = m_rfidCardTombstones;
        markers[3].list = m_energymeterTombstones;
        markers[4].list = m_rfidCardReaderTombstones;
    }

    DeviceGet const snapshot = deviceGet();
    std::vector<EnergymeterGet> const meters = EnergymeterManager::instance().get();
    std::vector<rfid::RFIDCardData> cards;
    {
        rfid::RFIDManager& rfidManager = rfid::RFIDManager::instance();
        stl::LockGuard<stl::Mutex> lock(rfidManager.mutex());
        if (QELTDatabase::instance().getRFIDCardList(cards, 0, 4294967295u) != stl::ErrorE::Ok) {
            LOG_WARN("[DeviceManager] Failed to get RFID card list for data sync");
        }
    }
    std::vector<AuthTimer> const timers = AuthTimerManager::timerListCopy();

    json doc = json::object();
    doc["update_scope"] = CloudWireScope::FULL;
    doc["sync_version"] = syncVersion;

    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    // The connectors' largest power is the connector limit of current limiting; it is a limit of
    // its own, apart from the central system's charging-profile limit, which this never touches.
    uint32_t const connectorMaxW = core.getMaxChargingPowerW();
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    limits.setConnectorMaxPowerW(connectorMaxW);
    float const connectorLimitW = limits.getMaxChargingPowerLimit(connectorMaxW);

    DeviceInfo const& id = snapshot.info;
    doc["info"] = {
        {"serial_number", text(id.serial_number)},
        {"firmware_version", text(id.fw_version.get().toString())},
        {"hardware_configuration", text(id.hw_config)},
        {"rpi_serial", text(id.rpi_serial)},
        {"model", text(device::deviceModelToString(id.model.get()))},
        {"platform", text(id.platform)},
        {"update_channel", text(id.update_channel)},
        {"manufacturer", device::kBuiltInServiceProviderName},
        {"charging_strategy_support", device::cloud_wire::strategySupport(snapshot)},
        {"connector_charging_power_max_w", connectorLimitW > 0.0f ? static_cast<uint32_t>(connectorLimitW) : 0u},
        {"connector_charging_power_min_w", core.getMinChargingPowerW()},
        {"charger_power_max_w", core.getTotalChargingPowerW()},
        {"timer_max_count", kTimerMaxCount},
        {"rfid_card_max_count", kRfidCardMaxCount},
    };

    if (include(server, server.config, syncVersion)) {
        doc["config"] = snapshot.config.toWireJSON();
    }
    doc["status"] = {{"runtime_s", stl::time::Sec(snapshot.status.runtime.get()).value()},
                     {"status", text(device::deviceStateToString(snapshot.status.status.get()))}};

    uint64_t evseVersion = 0;
    json evse = json::array();
    for (cp::InternalId const& cpId : core.getIds()) {
        cp::general::DeveloperConfig settings;
        if (core.developerGetConfig(cpId, settings) != stl::ErrorE::Ok) {
            continue;
        }
        evseVersion = std::max(evseVersion, settings.sync_version.get());
        cp::general::GeneralStatus status;
        if (core.userGetStatus(cpId, status) != stl::ErrorE::Ok) {
            continue;
        }
        stl::String const& flow = settings.current_flow.get();
        json entry = {{"internal_id", cpId.value()},
                      {"current_flow", text(flow)},
                      {"status", device::cloud_wire::evseStatus(flow, status)}};
        if (include(server, server.evse, settings.sync_version.get())) {
            cp::general::GeneralInfo info; // defaults for a charging point removed meanwhile
            (void)core.userGetInfo(cpId, info);
            entry["config"] = device::cloud_wire::evseConfig(settings, status, core.vendorConfigJsonGet(cpId));
            entry["info"] = device::cloud_wire::evseInfo(flow, info);
        }
        evse.push_back(std::move(entry));
    }
    doc["evse"] = std::move(evse);

    uint64_t timerVersion = 0;
    json timerArray = json::array();
    for (AuthTimer const& timer : timers) {
        timerVersion = std::max(timerVersion, timer.sync_version.get());
        if (include(server, server.timer, timer.sync_version.get())) {
            timerArray.push_back({{"internal_id", timer.internal_id.get().value()},
                                  {"config", device::cloud_wire::timerConfig(timer)}});
        }
    }
    doc["timers"] = std::move(timerArray);

    uint64_t cardVersion = 0;
    json cardArray = json::array();
    for (rfid::RFIDCardData const& card : cards) {
        cardVersion = std::max(cardVersion, card.sync_version.get());
        if (include(server, server.rfid_card, card.sync_version.get())) {
            cardArray.push_back(device::cloud_wire::cardFull(card));
        }
    }
    doc["rfid_cards"] = std::move(cardArray);

    uint64_t meterVersion = 0;
    json meterArray = json::array();
    for (EnergymeterGet const& meter : meters) {
        meterVersion = std::max(meterVersion, meter.sync_version.get());
        meterArray.push_back(
            {{"internal_id", meter.internal_id.get().value()},
             {"info", {{"input_phase_count", text(device::phaseCountToString(meter.info.phase_count.get()))}}},
             {"config", device::cloud_wire::meterConfig(meter)},
             {"status",
              {{"last_measurement", device::cloud_wire::meterMeasurement(meter.status.measurement.get())},
               {"connection_status", device::cloud_wire::meterConnection(meter.status.connectionState.get())}}}});
    }
    doc["energymeters"] = std::move(meterArray);

    for (TombstoneSection const& m : markers) {
        if (!server.valid || m.acknowledged == 0) {
            continue;
        }
        // the station's counter went back (its settings were lost), or deletions came after the
        // acknowledgement
        if (syncVersion < m.acknowledged || (!m.list.list.empty() && m.list.sync_version > m.acknowledged)) {
            doc[m.fullSyncKey] = true;
        }
    }
    for (TombstoneSection const& m : markers) {
        if (!m.list.list.empty()) {
            doc[m.key] = m.list.serialize("internal_id");
        }
    }

    rfid::RFIDManagerConfig const readerConfig = rfid::RFIDManager::instance().config();
    rfid::RFIDManagerStatus const readerStatus = rfid::RFIDManager::instance().status();
    uint64_t readerVersion = 0;
    json readers = json::array();
    for (size_t i = 0; i < readerConfig.readers_config.size(); ++i) {
        rfid::RFIDConfig const& reader = readerConfig.readers_config[i];
        readerVersion = std::max(readerVersion, reader.sync_version.get());
        if (!include(server, server.rfid_card_reader, reader.sync_version.get())) {
            continue;
        }
        bool const online = i < readerStatus.status_list.size() &&
                            readerStatus.status_list[i].connection_state.get() ==
                                stl::driver::rfid::RFIDConnectionStateE::Online;
        readers.push_back({{"internal_id", reader.internal_id.get().value()},
                           {"config", {{"enable", reader.enable.get()}}},
                           {"status", {{"connection_status", online ? "online" : "offline"}}}});
    }
    doc["rfid_card_readers"] = std::move(readers);

    doc["led"] = device::cloud_wire::led(syncVersion);

    doc["evse_sync_version"] = std::max(evseVersion, markers[0].list.sync_version);
    doc["timer_sync_version"] = std::max(timerVersion, markers[1].list.sync_version);
    doc["rfid_card_sync_version"] = std::max(cardVersion, markers[2].list.sync_version);
    doc["energymeter_sync_version"] = std::max(meterVersion, markers[3].list.sync_version);
    doc["rfid_card_reader_sync_version"] = std::max(readerVersion, markers[4].list.sync_version);

    doc["charging_history"] = {{"sync_version", syncVersion},
                               {"config", {{"age_max_sec", kHistoryAgeMaxS}}},
                               {"records", json::array()}};

    system::SystemTelemetrySampler& sampler = system::SystemTelemetrySampler::instance();
    sampler.sample(static_cast<uint64_t>(stl::time::getUTCTimestamp().value()));
    json systemJson = sampler.latestJson();
    if (!systemJson.is_null() && !systemJson.empty()) {
        doc["system"] = std::move(systemJson);
    }
    return doc;
}

} // namespace qelt
