// "charge_point_event": a snapshot of every charging point and a few station-wide values, pushed
// to every websocket client by the publisher's last periodic check.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/rfid/serial/elatec_hid_flasher.h"
#include "qelt/cp/cp_enums.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general/user_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/time.h"

namespace qelt::ws {

namespace {

std::string text(stl::String const& value)
{
    return std::string(value.c_str(), value.size());
}

// Energy [Wh] as the clients read it: whole watt-hours, negative and non-finite values as 0.
uint32_t wholeWh(float value)
{
    if (!std::isfinite(value) || value <= 0.0f) {
        return 0;
    }
    if (value >= 4294967295.0f) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

uint32_t sortKey(nlohmann::json const& entry)
{
    auto const id = entry.find("connector_id");
    uint32_t key = 0;
    if (id != entry.end() && id->is_number_unsigned()) {
        key = id->get<uint32_t>();
    }
    return key == 0 ? std::numeric_limits<uint32_t>::max() : key;
}

nlohmann::json pointsFrom(std::vector<cp::general::PowerSample> const& series, std::size_t from)
{
    nlohmann::json points = nlohmann::json::array();
    for (std::size_t i = from; i < series.size(); ++i) {
        points.push_back({{"timestamp", series[i].timestamp}, {"charging_power", series[i].charging_power}});
    }
    return points;
}

} // namespace

void QELTWebsocketService::emitChargePointStatus()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    DeviceManager& device = DeviceManager::instance();
    pricing::OcppTariffStore& tariffs = pricing::OcppTariffStore::instance();
    int64_t const now = stl::time::getUTCTimestamp().value();

    nlohmann::json payload = nlohmann::json::array();
    for (cp::InternalId const id : cps.getIds()) {
        cp::general::GeneralStatus status;
        if (cps.userGetStatus(id, status) != stl::ErrorE::Ok) {
            continue;
        }
        cp::general::UserConfig user;
        cp::general::DeveloperConfig developer;
        (void)cps.userGetConfig(id, user);
        (void)cps.developerGetConfig(id, developer);
        DeviceGet const station = device.deviceGet();

        bool const ac = status.current_flow.get() == cp::common::CurrentFlowE::AC;
        uint32_t const connectorId = developer.connector_id.get();
        nlohmann::json entry;
        entry["internal_id"] = id.value();
        entry["current_flow"] = text(cp::common::currentFlowToString(status.current_flow.get()));
        entry["connector_id"] = connectorId;

        nlohmann::json st;
        st["connection_state"] = text(cp::common::connectionStateToString(status.connection_state.get()));
        st["vehicle_state"] = text(cp::common::vehicleStateToString(status.vehicle_state.get()));
        st["charging_state"] = text(status.charging_state.get());
        st["authorized"] = status.authorized.get();
        st["auth_pending"] = status.auth_pending.get();
        st["authorized_by"] = text(cp::common::authorizedByToString(status.authorized_by.get()));
        st["charging"] = status.charging.get();
        st["deactivated"] = !user.enable.get();
        st["disabled_reason"] = text(user.disabled_reason.get());
        st["out_of_service"] = status.out_of_service.get();
        st["fault_reason"] = text(status.fault_reason.get());
        st["charging_power"] = static_cast<double>(status.charging_power.get());
        st["charging_current"] = static_cast<double>(status.charging_current.get());
        st["charging_voltage"] = static_cast<double>(status.charging_voltage.get());
        st["charging_power_max"] = static_cast<double>(status.charging_power_max.get());
        st["session_power_limit_w"] =
            std::min(station.config.charging_power_user_max_w.get(), user.charging_power_limit.get());
        uint64_t const cap = status.session_max_energy_wh.get();
        st["session_max_energy_wh"] =
            cap == cp::general::GeneralStatus::kNoEnergyCapWh ? nlohmann::json(nullptr) : nlohmann::json(cap);
        st["last_session_start"] = status.last_session_start.get();
        st["last_session_end"] = status.last_session_end.get();
        st["last_session_energy"] = wholeWh(status.last_session_energy.get());
        st["session_energy"] = wholeWh(status.session_energy.get());

        uint32_t chargingTime = static_cast<uint32_t>(status.last_session_duration.get() & 0xffffffff);
        if (chargingTime == 0 && status.charging.get() && status.session_duration.get() > 0) {
            chargingTime = static_cast<uint32_t>(status.session_duration.get());
        }
        st["last_session_charging_time"] = chargingTime;

        int64_t const start =
            status.last_session_start.get() != 0 ? status.last_session_start.get() : status.session_start.get();
        int64_t const end = status.last_session_end.get();
        uint32_t connected = 0;
        if (start > 0) {
            if (start < end) {
                connected = static_cast<uint32_t>((end - start) / 1000);
            } else if (status.vehicle_state.get() == cp::common::VehicleStateE::Connected && start < now) {
                connected = static_cast<uint32_t>((now - start) / 1000);
            }
        }
        st["last_session_connected_time"] = connected;

        double fee = 0.0;
        if (connected != 0) {
            float const minutes = static_cast<float>(connected) / 60.0f;
            float const free = static_cast<float>(developer.occupancy_fee_threshold.get()) / 60.0f;
            if (minutes > free) {
                fee = static_cast<double>((minutes - free) * developer.occupancy_fee.get());
            }
        }
        st["occupancy_fee_amount"] = fee;
        st["overall_energy"] = static_cast<double>(status.overall_energy.get());
        if (ac) {
            st["last_charging_voltage_1f"] = static_cast<double>(status.voltage_l1.get());
            st["last_charging_voltage_2f"] = static_cast<double>(status.voltage_l2.get());
            st["last_charging_voltage_3f"] = static_cast<double>(status.voltage_l3.get());
            st["last_charging_current_1f"] = static_cast<double>(status.current_l1.get());
            st["last_charging_current_2f"] = static_cast<double>(status.current_l2.get());
            st["last_charging_current_3f"] = static_cast<double>(status.current_l3.get());
        } else {
            st["last_charging_voltage"] = static_cast<double>(status.charging_voltage.get());
            st["last_charging_current"] = static_cast<double>(status.charging_current.get());
            st["battery_soc"] = static_cast<double>(status.battery_soc.get());
        }

        // The series keeps only its newest points, so its length stops telling what is new once it
        // is full: the timestamp of the newest point sent does.
        std::vector<cp::general::PowerSample> const& series = status.charging_power_series;
        auto sent = m_powerSeriesSent.find(id);
        if (sent == m_powerSeriesSent.end()) {
            sent = m_powerSeriesSent.emplace(id, 0).first;
        }
        int64_t const lastSent = sent->second;
        bool const restarted =
            !series.empty() && (lastSent == 0 || series.front().timestamp > lastSent || series.back().timestamp < lastSent);
        if (m_sendFullPowerSeries || restarted) {
            st["charging_power_series"] = pointsFrom(series, 0);
        } else {
            std::size_t from = series.size();
            while (from > 0 && series[from - 1].timestamp > lastSent) {
                --from;
            }
            if (from < series.size()) {
                st["charging_power_series_delta"] = pointsFrom(series, from);
            }
        }
        sent->second = series.empty() ? 0 : series.back().timestamp;

        auto const countdown = m_authCountdowns.find(connectorId);
        if (countdown != m_authCountdowns.end() && now < countdown->second) {
            st["auth_timeout_deadline_ms"] = static_cast<uint64_t>(countdown->second);
            st["auth_timeout_remaining_sec"] = static_cast<uint64_t>((countdown->second - now) / 1000);
        }
        entry["status"] = std::move(st);

        nlohmann::json config;
        config["price_per_kwh"] =
            static_cast<double>(tariffs.effectivePricePerKwh(connectorId, user.price_per_kwh.get()));
        config["fee"] = static_cast<double>(user.fee.get());
        config["occupancy_fee"] = static_cast<double>(developer.occupancy_fee.get());
        config["occupancy_fee_threshold"] = developer.occupancy_fee_threshold.get();
        config["link"] = text(user.link.get());
        pricing::OcppTariff tariff;
        config["tariff"] = tariffs.tariffActive(connectorId) && tariffs.tariffFor(connectorId, tariff)
                               ? tariff.serialize()
                               : nlohmann::json(nullptr);
        pricing::OcppRunningCost cost;
        config["running_cost"] =
            tariffs.runningCostFor(connectorId, cost) ? cost.serialize() : nlohmann::json(nullptr);
        config["charging_mode"] = text(developer.charging_mode.get());
        config["outlet_type"] = text(developer.outlet_type.get());
        config["outlet_standard"] = text(developer.outlet_standard.get());
        config["indicator_badge"] = text(developer.indicator_badge.get());
        entry["config"] = std::move(config);

        payload.push_back(std::move(entry));
    }
    if (!payload.empty()) {
        std::stable_sort(payload.begin(), payload.end(),
                         [](nlohmann::json const& a, nlohmann::json const& b) { return sortKey(a) < sortKey(b); });
    }

    nlohmann::json message;
    message["event"] = "charge_point_event";
    message["payload"] = std::move(payload);

    bool meterError = false;
    for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
        if (meter.enable.get() &&
            meter.status.connectionState.get() == stl::driver::energymeter::ConnectionStateE::Offline) {
            meterError = true;
        }
    }
    message["energymeter_status"] = meterError ? "error" : "ok";
    device::StateE const state = device.deviceGet().status.status.get();
    message["maintenance_mode"] = state == device::StateE::Maintenance || state == device::StateE::Deactivated;
    message["station_disabled_reason"] = text(device.deviceGet().config.disabled_reason.get());
    message["auto_authorize"] = device.autoAuthorize();
    bool timerActive = false;
    if (AuthTimerManager::enabled()) {
        stl::LockGuard<stl::Mutex> timers(AuthTimerManager::m_lock);
        cp::InternalId timerId;
        timerActive = AuthTimerManager::_mayAuthorize(timerId);
    }
    message["timer_active"] = timerActive;
    stl::driver::rfid::ElatecHidFlashStatus const flash = stl::driver::rfid::ElatecHidFlasher::instance().status();
    if (flash.state != stl::driver::rfid::ElatecHidFlashStatus::Idle) {
        message["elatec_flash"] = {{"state", static_cast<int64_t>(flash.state)},
                                   {"message", text(flash.message)},
                                   {"progress", flash.progress}};
    }

    // A name that is not valid UTF-8 is written with replacement characters, not refused.
    std::string const out = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    _sendToClients(stl::String(out.c_str(), out.size()));
    m_sendFullPowerSeries = false;
}

} // namespace qelt::ws
