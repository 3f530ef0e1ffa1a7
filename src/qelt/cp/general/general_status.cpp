#include "qelt/cp/general/general_status.h"

#include <string>

#include "qelt/device/device_json_helpers.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "stl/time.h"

namespace qelt {
namespace cp {
namespace general {

namespace {

nlohmann::json text(stl::String const& value)
{
    return nlohmann::json(std::string(value.c_str(), value.length()));
}

nlohmann::json number(stl::Parameter<float> const& field)
{
    return nlohmann::json(static_cast<double>(field.get()));
}

nlohmann::json textList(std::vector<stl::String> const& list)
{
    nlohmann::json out = nlohmann::json::array();
    for (stl::String const& entry : list) {
        out.push_back(text(entry));
    }
    return out;
}

char const* measurementSourceName(uint8_t source)
{
    switch (static_cast<MeasurementSourceE>(source)) {
    case MeasurementSourceE::EvseInternal:
        return "evse_internal";
    case MeasurementSourceE::Energymeter:
        return "energymeter";
    }
    return "unknown";
}

// Charging time of the last session [s]; while the first session since the vehicle came is still
// running, the time of that one.
uint32_t lastSessionChargingTime(GeneralStatus const& status)
{
    int64_t seconds = status.last_session_duration.get();
    if (seconds == 0 && status.charging.get() && status.session_duration.get() > 0) {
        seconds = status.session_duration.get();
    }
    return static_cast<uint32_t>(seconds);
}

// How long the vehicle of the last session was (or, still there, has been) connected [s].
uint32_t lastSessionConnectedTime(GeneralStatus const& status, int64_t nowMs)
{
    int64_t start = status.last_session_start.get();
    if (start == 0) {
        start = status.session_start.get();
    }
    if (start <= 0) {
        return 0;
    }
    int64_t const end = status.last_session_end.get();
    if (start < end) {
        return static_cast<uint32_t>((end - start) / 1000);
    }
    if (status.vehicle_state.get() == common::VehicleStateE::Connected && start < nowMs) {
        return static_cast<uint32_t>((nowMs - start) / 1000);
    }
    return 0;
}

} // namespace

nlohmann::json PowerSample::serialize() const
{
    return nlohmann::json{{"timestamp", timestamp}, {"charging_power", static_cast<uint64_t>(charging_power)}};
}

void GeneralStatus::appendPowerSample(PowerSample const& sample)
{
    if (charging_power_series.size() >= kPowerSeriesMaxSamples) {
        std::size_t const excess = charging_power_series.size() - kPowerSeriesMaxSamples + 1;
        charging_power_series.erase(charging_power_series.begin(),
                                    charging_power_series.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    charging_power_series.push_back(sample);
}

nlohmann::json GeneralStatus::serialize() const
{
    bool const isCharging = charging.get();
    nlohmann::json out = nlohmann::json::object();

    out["current_flow"] = text(common::currentFlowToString(current_flow.get()));
    out["connection_state"] = text(common::connectionStateToString(connection_state.get()));
    out["vehicle_state"] = text(common::vehicleStateToString(vehicle_state.get()));
    out["authorized_by"] = text(common::authorizedByToString(authorized_by.get()));
    out["charging_state"] = text(charging_state.get());
    out["token"] = text(token.get());
    out["fault_reason"] = text(fault_reason.get());

    out["charging"] = isCharging;
    out["authorized"] = authorized.get();
    out["auth_pending"] = auth_pending.get();
    out["out_of_service"] = out_of_service.get();

    out["session_start"] = session_start.get();
    out["session_duration"] = session_duration.get();
    out["last_session_start"] = last_session_start.get();
    out["last_session_end"] = last_session_end.get();
    out["last_session_duration"] = last_session_duration.get();

    out["session_energy"] = number(session_energy);
    out["last_session_energy"] = number(last_session_energy);
    out["active_power"] = number(active_power);
    out["voltage_l1"] = number(voltage_l1);
    out["voltage_l2"] = number(voltage_l2);
    out["voltage_l3"] = number(voltage_l3);
    out["current_l1"] = number(current_l1);
    out["current_l2"] = number(current_l2);
    out["current_l3"] = number(current_l3);
    out["battery_soc"] = number(battery_soc);
    out["overall_energy"] = number(overall_energy);
    out["requested_power"] = number(requested_power);
    out["available_power"] = number(available_power);
    out["price_per_kwh"] = number(price_per_kwh);
    out["fee"] = number(fee);
    out["occupancy_fee"] = number(occupancy_fee);

    // The summary measurements describe energy flowing; an idle charging point shows none.
    out["charging_current"] = isCharging ? static_cast<double>(charging_current.get()) : 0.0;
    out["charging_voltage"] = isCharging ? static_cast<double>(charging_voltage.get()) : 0.0;
    out["charging_power"] = isCharging ? static_cast<double>(charging_power.get()) : 0.0;

    if (session_max_energy_wh.get() == kNoEnergyCapWh) {
        out["session_max_energy_wh"] = nullptr;
    } else {
        out["session_max_energy_wh"] = session_max_energy_wh.get();
    }

    out["measurement_source"] = measurementSourceName(measurement_source.get());
    out["measurement_source_energymeter_id"] = encodeInternalIdOptional(measurement_source_energymeter_id.get());

    out["warnings"] = textList(warnings);
    out["errors"] = textList(errors);

    out["occupancy_fee_threshold"] = static_cast<uint64_t>(occupancy_fee_threshold.get());
    out["internal_id"] = static_cast<uint64_t>(internal_id.get().value());
    out["connector_id"] = static_cast<uint64_t>(connector_id.get());

    out["last_session_charging_time"] = static_cast<uint64_t>(lastSessionChargingTime(*this));
    out["last_session_connected_time"] =
        static_cast<uint64_t>(lastSessionConnectedTime(*this, stl::time::getUTCTimestamp().value()));

    pricing::OcppTariffStore& store = pricing::OcppTariffStore::instance();
    uint32_t const connector = connector_id.get();
    pricing::OcppTariff tariff;
    if (store.tariffActive(connector) && store.tariffFor(connector, tariff)) {
        out["tariff"] = tariff.serialize();
    } else {
        out["tariff"] = nullptr;
    }
    pricing::OcppRunningCost runningCost;
    if (store.runningCostFor(connector, runningCost)) {
        out["running_cost"] = runningCost.serialize();
    } else {
        out["running_cost"] = nullptr;
    }
    return out;
}

} // namespace general
} // namespace cp
} // namespace qelt
