// The delta station cloud document.
//
// Every source hands over the changes it marked since the previous delta and lowers the marks in
// the same hold of its lock, so each change lands in exactly one delta. A delta that does not
// reach the cloud is given back (requeueDeltaData) and laid under the next one, so a failed send
// loses nothing. Card rows stay marked in the database until the cloud acknowledged the delta
// that carried them.

#include <algorithm>

#include "cloud_wire_sections.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "qelt/system/system_telemetry_sampler.h"
#include "record_json.h"

namespace qelt {

namespace {

using nlohmann::json;
using device::record_json::text;

constexpr uint64_t kDeltaCardLimit = 32;
constexpr uint64_t kHistoryAgeMaxS = 63072000; // [s] 730 days

bool anyTriggerChanged(DeviceConfig const& c)
{
    return c.custom_name.isChanged() || c.deactivate.isChanged() || c.reactivation_timestamp.isChanged() ||
           c.auto_authorize.isChanged() || c.metrics_dense_sampling.isChanged() || c.charging_strategy.isChanged() ||
           c.charging_restoration.isChanged() || c.charging_restoration_max_downtime_sec.isChanged() ||
           c.charging_power_user_max_w.isChanged() || c.main_circuit_breaker_current_max.isChanged() ||
           c.charger_circuit_breaker_current_max.isChanged() || c.input_phase_count.isChanged() ||
           c.restrict_charging_on_energymeter_connection_loss.isChanged() ||
           c.restrict_charging_on_electrical_network_anomaly_detection.isChanged() ||
           c.restrict_charging_on_ocpp_connection_loss.isChanged() ||
           c.ocpp_connection_loss_deauth_delay_sec.isChanged() || c.ocpp_connection_loss_action.isChanged() ||
           c.nominal_voltage.isChanged() || c.location.timezone_gmt.isChanged() || c.location.address.isChanged() ||
           c.location.city.isChanged() || c.location.postal_code.isChanged() || c.location.country.isChanged() ||
           c.location.latitude.isChanged() || c.location.longitude.isChanged() ||
           c.station_operator.company_name.isChanged() || c.station_operator.address.isChanged() ||
           c.station_operator.phone.isChanged() || c.station_operator.email.isChanged() ||
           c.station_operator.website.isChanged() || c.station_operator.registration_id.isChanged() ||
           c.station_operator.vat_id.isChanged() || c.service_provider.company_name.isChanged() ||
           c.service_provider.address.isChanged() || c.service_provider.phone.isChanged() ||
           c.service_provider.email.isChanged() || c.service_provider.website.isChanged();
}

json timerEntry(AuthTimer const& t)
{
    json config = json::object();
    if (t.schedule_changed) {
        json const full = device::cloud_wire::timerConfig(t);
        config["start_time_min"] = full["start_time_min"];
        config["stop_time_min"] = full["stop_time_min"];
        config["day_of_week"] = full["day_of_week"];
    }
    if (t.enable.isChanged()) {
        config["enable"] = t.enable.get();
    }
    if (t.name.isChanged()) {
        config["name"] = text(t.name);
    }
    if (config.empty() && !t.internal_id.isChanged()) {
        return nullptr;
    }
    return {{"internal_id", t.internal_id.get().value()}, {"config", config}};
}

// The database keeps no per-field change marks, so a carried card sends every key the delta knows.
json cardEntry(rfid::RFIDCardData const& c)
{
    int64_t const expireAt = c.expire_at.get();
    return {{"internal_id", c.internal_id.get().value()},
            {"info",
             {{"uid", text(c.uid)},
              {"added_at_utc", device::cloud_wire::utcSeconds(c.added_at.get())},
              {"last_use_at_utc", device::cloud_wire::utcSeconds(c.last_use_at.get())}}},
            {"status", {{"total_energy_wh", c.overall_energy.get()}}},
            {"config",
             {{"custom_name", text(c.name)},
              {"expires", expireAt > 0},
              {"expire_at_utc", expireAt > 0 ? json(device::cloud_wire::utcSeconds(expireAt)) : json(nullptr)}}}};
}

json meterEntry(EnergymeterGet const& m)
{
    json const full = device::cloud_wire::meterConfig(m);
    json config = json::object();
    auto copyIf = [&](bool changed, char const* key) {
        if (changed) {
            config[key] = full[key];
        }
    };
    copyIf(m.pulses_per_kwh.isChanged(), "pulses_per_kwh");
    copyIf(m.pulse_mode.isChanged(), "pulse_mode");
    copyIf(m.enable.isChanged(), "enable");
    copyIf(m.communication.isChanged(), "communication");
    copyIf(m.charging_point_internal_id.isChanged(), "charging_point_internal_id");
    copyIf(m.group_meter_id.isChanged(), "group_meter_id");
    copyIf(m.parent_group_meter_id.isChanged(), "parent_group_meter_id");
    copyIf(m.circuit_breaker_current_max_a.isChanged(), "circuit_breaker_current_max_a");
    copyIf(m.phase_count.isChanged(), "phase_count");
    copyIf(m.access_mode.isChanged(), "access_mode");
    copyIf(m.host_station_serial.isChanged(), "host_station_serial");
    json status = json::object();
    if (m.status.measurement.isChanged()) {
        status["last_measurement"] = device::cloud_wire::meterMeasurement(m.status.measurement.get());
    }
    if (m.status.connectionState.isChanged()) {
        status["connection_status"] = device::cloud_wire::meterConnection(m.status.connectionState.get());
    }
    if (config.empty() && status.empty() && !m.internal_id.isChanged()) {
        return nullptr;
    }
    return {{"internal_id", m.internal_id.get().value()}, {"config", config}, {"status", status}};
}

} // namespace

bool DeviceManager::getDeltaDataJSON(nlohmann::json& out, std::vector<uint64_t>& historyIds)
{
    json requeued;
    std::vector<rfid::RFIDCardData> requeuedCards;
    {
        stl::LockGuard<stl::Mutex> lock(m_deltaLock);
        requeued = std::move(m_requeuedDelta);
        m_requeuedDelta = nullptr;
        requeuedCards = std::move(m_requeuedDeltaCards);
        m_requeuedDeltaCards.clear();
    }

    uint64_t syncVersion = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        syncVersion = m_syncVersion;
    }
    DeviceGet const snapshot = deviceGetUpdate();
    std::vector<EnergymeterGet> const meters = EnergymeterManager::instance().getUpdate();
    std::vector<rfid::RFIDCardData> cards;
    {
        rfid::RFIDManager& rfidManager = rfid::RFIDManager::instance();
        stl::LockGuard<stl::Mutex> lock(rfidManager.mutex());
        if (QELTDatabase::instance().getRFIDCardListUpdate(kDeltaCardLimit, cards) != stl::ErrorE::Ok) {
            LOG_WARN("[DeviceManager] Failed to get RFID card list for data sync");
            cards.clear();
        }
    }
    std::vector<AuthTimer> const timers = AuthTimerManager::timerListTakeChanges();

    json doc = json::object();
    json info = json::object();
    DeviceInfo const& id = snapshot.info;
    if (id.fw_version.isChanged()) {
        info["firmware_version"] = text(id.fw_version.get().toString());
    }
    if (id.hw_config.isChanged()) {
        info["hardware_configuration"] = text(id.hw_config);
    }
    if (id.platform.isChanged() || id.update_channel.isChanged()) {
        info["platform"] = text(id.platform);
        info["update_channel"] = text(id.update_channel);
    }
    if (id.rpi_serial.isChanged()) {
        info["rpi_serial"] = text(id.rpi_serial);
    }
    if (id.timer_max_count.isChanged()) {
        info["timer_max_count"] = id.timer_max_count.get();
    }
    if (EnergymeterManager::instance().takeSupportedStrategiesChanged()) {
        info["charging_strategy_support"] = device::cloud_wire::strategySupport(deviceGet());
    }

    json status = json::object();
    if (snapshot.status.runtime.isChanged()) {
        status["runtime_s"] = stl::time::Sec(snapshot.status.runtime.get()).value();
    }
    if (snapshot.status.status.isChanged()) {
        status["status"] = text(device::deviceStateToString(snapshot.status.status.get()));
    }

    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    // a given-back delta with settings sends the settings as they are now
    if (anyTriggerChanged(snapshot.config) || (requeued.is_object() && requeued.contains("config"))) {
        doc["config"] = snapshot.config.toWireJSON();
        uint32_t const connectorMaxW = core.getMaxChargingPowerW();
        float const limitW = CurrentLimitManager::instance().getMaxChargingPowerLimit(connectorMaxW);
        info["connector_charging_power_max_w"] = limitW > 0.0f ? static_cast<uint32_t>(limitW) : 0u;
        info["connector_charging_power_min_w"] = core.getMinChargingPowerW();
        info["charger_power_max_w"] = core.getTotalChargingPowerW();
    }
    if (!info.empty()) {
        doc["info"] = std::move(info);
    }
    if (!status.empty()) {
        doc["status"] = std::move(status);
    }

    json evse = json::array();
    for (cp::InternalId const& cpId : core.getIds()) {
        cp::general::DeveloperConfig settings;
        cp::general::GeneralStatus cpStatus;
        if (core.developerGetConfig(cpId, settings) != stl::ErrorE::Ok ||
            core.userGetStatus(cpId, cpStatus) != stl::ErrorE::Ok) {
            continue;
        }
        stl::String const& flow = settings.current_flow.get();
        evse.push_back({{"internal_id", cpId.value()},
                        {"current_flow", text(flow)},
                        {"status", device::cloud_wire::evseStatus(flow, cpStatus)}});
    }
    if (!evse.empty()) {
        doc["evse"] = std::move(evse);
    }

    json timerArray = json::array();
    for (AuthTimer const& timer : timers) {
        json entry = timerEntry(timer);
        if (!entry.is_null()) {
            timerArray.push_back(std::move(entry));
        }
    }
    if (!timerArray.empty()) {
        doc["timers"] = std::move(timerArray);
    }

    json cardArray = json::array();
    for (rfid::RFIDCardData const& card : cards) {
        cardArray.push_back(cardEntry(card));
    }
    if (!cardArray.empty()) {
        doc["rfid_cards"] = std::move(cardArray);
    }

    json meterArray = json::array();
    for (EnergymeterGet const& meter : meters) {
        json entry = meterEntry(meter);
        if (!entry.is_null()) {
            meterArray.push_back(std::move(entry));
        }
    }
    if (!meterArray.empty()) {
        doc["energymeters"] = std::move(meterArray);
    }

    json records = json::array();
    (void)QELTDatabase::instance().getOldestUnsentChargingRecords(records);
    std::vector<uint64_t> recordIds;
    if (records.is_array() && !records.empty()) {
        for (json const& record : records) {
            json const* recordId = device::record_json::find(record, "internal_id");
            recordIds.push_back(recordId != nullptr && recordId->is_number_unsigned() ? recordId->get<uint64_t>() : 0);
        }
        doc["charging_history"] = {{"sync_version", syncVersion},
                                   {"config", {{"age_max_sec", kHistoryAgeMaxS}}},
                                   {"records", std::move(records)}};
    }

    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        struct {
            char const* key;
            TombstoneList const& list;
        } const markers[] = {
            {"evse_tombstones", m_evseTombstones},
            {"timer_tombstones", m_timerTombstones},
            {"rfid_card_tombstones", m_rfidCardTombstones},
            {"energymeter_tombstones", m_energymeterTombstones},
            {"rfid_card_reader_tombstones", m_rfidCardReaderTombstones},
        };
        for (auto const& m : markers) {
            if (!m.list.list.empty()) {
                doc[m.key] = m.list.serialize("internal_id");
            }
        }
    }

    system::SystemTelemetrySampler& sampler = system::SystemTelemetrySampler::instance();
    if (sampler.sample(static_cast<uint64_t>(stl::time::getUTCTimestamp().value()))) {
        json systemJson = sampler.latestJson();
        if (!systemJson.is_null() && !systemJson.empty()) {
            doc["system"] = std::move(systemJson);
        }
    }

    if (requeued.is_object()) {
        // lay the new content over the one that did not arrive
        device::cloud_wire::mergeDelta(requeued, doc);
        doc = std::move(requeued);
        for (rfid::RFIDCardData& card : requeuedCards) {
            bool const readAgain = std::any_of(cards.begin(), cards.end(), [&card](rfid::RFIDCardData const& c) {
                return c.internal_id.get() == card.internal_id.get();
            });
            if (!readAgain) {
                cards.push_back(std::move(card));
            }
        }
    }
    if (doc.empty()) {
        return false;
    }
    doc["update_scope"] = CloudWireScope::DELTA;
    doc["sync_version"] = syncVersion;
    if (!recordIds.empty()) {
        historyIds = std::move(recordIds);
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_deltaLock);
        m_lastDelta = doc;
        m_lastDeltaCards = cards;
    }
    out = std::move(doc);
    return true;
}

void DeviceManager::deltaDataAcknowledged()
{
    std::vector<rfid::RFIDCardData> cards;
    {
        stl::LockGuard<stl::Mutex> lock(m_deltaLock);
        m_lastDelta = nullptr;
        cards = std::move(m_lastDeltaCards);
        m_lastDeltaCards.clear();
    }
    for (rfid::RFIDCardData const& card : cards) {
        (void)QELTDatabase::instance().clearRFIDCardUpdated(card); // a failure keeps it pending
    }
}

void DeviceManager::requeueDeltaData()
{
    stl::LockGuard<stl::Mutex> lock(m_deltaLock);
    if (m_lastDelta.is_null()) {
        return;
    }
    if (m_requeuedDelta.is_object()) {
        device::cloud_wire::mergeDelta(m_requeuedDelta, m_lastDelta);
    } else {
        m_requeuedDelta = std::move(m_lastDelta);
    }
    m_lastDelta = nullptr;
    // drop the keys every delta writes anew
    m_requeuedDelta.erase("update_scope");
    m_requeuedDelta.erase("sync_version");
    for (rfid::RFIDCardData& card : m_lastDeltaCards) {
        m_requeuedDeltaCards.push_back(std::move(card));
    }
    m_lastDeltaCards.clear();
}

} // namespace qelt
