#include "qelt/ws/charge_point_status_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qelt/cp/cp_enums.h"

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

nlohmann::json ChargePointStatusBuilder::entry(Input const& input, int64_t nowMs,
                                               std::map<uint32_t, int64_t> const& authCountdowns, bool fullSeries,
                                               int64_t& lastSentMs)
{
    bool const ac = input.status.current_flow.get() == cp::common::CurrentFlowE::AC;
    uint32_t const connectorId = input.config.connector_id.get();
    nlohmann::json entry;
    entry["internal_id"] = input.id.value();
    entry["current_flow"] = text(cp::common::currentFlowToString(input.status.current_flow.get()));
    entry["connector_id"] = connectorId;

    nlohmann::json st;
    st["connection_state"] = text(cp::common::connectionStateToString(input.status.connection_state.get()));
    st["vehicle_state"] = text(cp::common::vehicleStateToString(input.status.vehicle_state.get()));
    st["charging_state"] = text(input.status.charging_state.get());
    st["authorized"] = input.status.authorized.get();
    st["auth_pending"] = input.status.auth_pending.get();
    st["authorized_by"] = text(cp::common::authorizedByToString(input.status.authorized_by.get()));
    st["charging"] = input.status.charging.get();
    st["deactivated"] = !input.config.enable.get();
    st["disabled_reason"] = text(input.config.disabled_reason.get());
    st["out_of_service"] = input.status.out_of_service.get();
    st["fault_reason"] = text(input.status.fault_reason.get());
    st["charging_power"] = static_cast<double>(input.status.charging_power.get());
    st["charging_current"] = static_cast<double>(input.status.charging_current.get());
    st["charging_voltage"] = static_cast<double>(input.status.charging_voltage.get());
    st["charging_power_max"] = static_cast<double>(input.status.charging_power_max.get());
    st["session_power_limit_w"] =
        std::min(input.stationPowerCapW, input.config.charging_power_limit.get());
    uint64_t const cap = input.status.session_max_energy_wh.get();
    st["session_max_energy_wh"] =
        cap == cp::general::GeneralStatus::kNoEnergyCapWh ? nlohmann::json(nullptr) : nlohmann::json(cap);
    st["last_session_start"] = input.status.last_session_start.get();
    st["last_session_end"] = input.status.last_session_end.get();
    st["last_session_energy"] = wholeWh(input.status.last_session_energy.get());
    st["session_energy"] = wholeWh(input.status.session_energy.get());

    uint32_t chargingTime = static_cast<uint32_t>(input.status.last_session_duration.get() & 0xffffffff);
    if (chargingTime == 0 && input.status.charging.get() && input.status.session_duration.get() > 0) {
        chargingTime = static_cast<uint32_t>(input.status.session_duration.get());
    }
    st["last_session_charging_time"] = chargingTime;

    int64_t const start =
        input.status.last_session_start.get() != 0 ? input.status.last_session_start.get() : input.status.session_start.get();
    int64_t const end = input.status.last_session_end.get();
    uint32_t connected = 0;
    if (start > 0) {
        if (start < end) {
            connected = static_cast<uint32_t>((end - start) / 1000);
        } else if (input.status.vehicle_state.get() == cp::common::VehicleStateE::Connected && start < nowMs) {
            connected = static_cast<uint32_t>((nowMs - start) / 1000);
        }
    }
    st["last_session_connected_time"] = connected;

    double fee = 0.0;
    if (connected != 0) {
        float const minutes = static_cast<float>(connected) / 60.0f;
        float const free = static_cast<float>(input.config.occupancy_fee_threshold.get()) / 60.0f;
        if (minutes > free) {
            fee = static_cast<double>((minutes - free) * input.config.occupancy_fee.get());
        }
    }
    st["occupancy_fee_amount"] = fee;
    st["overall_energy"] = static_cast<double>(input.status.overall_energy.get());
    if (ac) {
        st["last_charging_voltage_1f"] = static_cast<double>(input.status.voltage_l1.get());
        st["last_charging_voltage_2f"] = static_cast<double>(input.status.voltage_l2.get());
        st["last_charging_voltage_3f"] = static_cast<double>(input.status.voltage_l3.get());
        st["last_charging_current_1f"] = static_cast<double>(input.status.current_l1.get());
        st["last_charging_current_2f"] = static_cast<double>(input.status.current_l2.get());
        st["last_charging_current_3f"] = static_cast<double>(input.status.current_l3.get());
    } else {
        st["last_charging_voltage"] = static_cast<double>(input.status.charging_voltage.get());
        st["last_charging_current"] = static_cast<double>(input.status.charging_current.get());
        st["battery_soc"] = static_cast<double>(input.status.battery_soc.get());
    }

    // The series keeps only its newest points, so its length stops telling what is new once it
    // is full: the timestamp of the newest point sent does.
    std::vector<cp::general::PowerSample> const& series = input.status.charging_power_series;
    int64_t const lastSent = lastSentMs;
    bool const restarted =
        !series.empty() && (lastSent == 0 || series.front().timestamp > lastSent || series.back().timestamp < lastSent);
    if (fullSeries || restarted) {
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
    lastSentMs = series.empty() ? 0 : series.back().timestamp;

    auto const countdown = authCountdowns.find(connectorId);
    if (countdown != authCountdowns.end() && nowMs < countdown->second) {
        st["auth_timeout_deadline_ms"] = static_cast<uint64_t>(countdown->second);
        st["auth_timeout_remaining_sec"] = static_cast<uint64_t>((countdown->second - nowMs) / 1000);
    }
    entry["status"] = std::move(st);

    nlohmann::json config;
    config["price_per_kwh"] = static_cast<double>(input.pricePerKwh);
    config["fee"] = static_cast<double>(input.config.fee.get());
    config["occupancy_fee"] = static_cast<double>(input.config.occupancy_fee.get());
    config["occupancy_fee_threshold"] = input.config.occupancy_fee_threshold.get();
    config["link"] = text(input.config.link.get());
    config["tariff"] = input.tariff.is_object() ? input.tariff : nlohmann::json(nullptr);
    config["running_cost"] = input.runningCost.is_object() ? input.runningCost : nlohmann::json(nullptr);
    config["charging_mode"] = text(input.config.charging_mode.get());
    config["outlet_type"] = text(input.config.outlet_type.get());
    config["outlet_standard"] = text(input.config.outlet_standard.get());
    config["indicator_badge"] = text(input.config.indicator_badge.get());
    entry["config"] = std::move(config);

    return entry;
}

void ChargePointStatusBuilder::order(nlohmann::json& payload)
{
    if (payload.empty()) {
        return;
    }
    std::stable_sort(payload.begin(), payload.end(),
                     [](nlohmann::json const& a, nlohmann::json const& b) { return sortKey(a) < sortKey(b); });
}

} // namespace qelt::ws
