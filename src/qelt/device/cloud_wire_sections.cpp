#include "cloud_wire_sections.h"

#include <strings.h>

#include <cstdio>

#include "qelt/config_manager.h"
#include "qelt/cp/cp_enums.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/qelt_device_helpers.h"
#include "record_json.h"

namespace qelt::device::cloud_wire {

namespace {

using nlohmann::json;
using record_json::text;

json f(float value) { return static_cast<double>(value); }

json triple(float a, float b, float c) { return json::array({f(a), f(b), f(c)}); }

json triple(std::array<float, 3> const& v) { return triple(v[0], v[1], v[2]); }

// Null for a time that is not set (0 or less).
json utcOrNull(int64_t utcMs) { return utcMs > 0 ? json(utcSeconds(utcMs)) : json(nullptr); }

json supportItem(char const* strategy, ChargingStrategySupportE support)
{
    bool const missingMeter =
        support == ChargingStrategySupportE::NoEnergyMeter || support == ChargingStrategySupportE::NotSupported;
    return {{"strategy", strategy},
            {"support", text(chargingStrategySupportToString(support))},
            {"reason", missingMeter ? json("main_energymeter_not_available") : json(nullptr)}};
}

// A number of the section "led", else the default.
int64_t ledNumber(json const& object, char const* key, int64_t fallback)
{
    json const* value = record_json::find(object, key);
    if (value == nullptr || !value->is_number()) {
        return fallback;
    }
    if (value->is_number_float()) {
        double const d = value->get<double>();
        return d > -2147483648.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : fallback;
    }
    return static_cast<int32_t>(value->is_number_unsigned() ? static_cast<int64_t>(value->get<uint64_t>())
                                                            : value->get<int64_t>());
}

bool ledBool(json const& object, char const* key)
{
    json const* value = record_json::find(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A stored colour [r, g, b] as "rrggbb"; black when the entry is missing or malformed.
std::string colourText(json const& section, char const* key)
{
    unsigned rgb[3] = {0, 0, 0};
    json const* value = record_json::find(section, key);
    if (value != nullptr && value->is_array() && value->size() == 3) {
        for (size_t i = 0; i < 3; ++i) {
            json const& c = (*value)[i];
            if (c.is_number_unsigned()) {
                rgb[i] = static_cast<unsigned>(std::min<uint64_t>(c.get<uint64_t>(), 255));
            }
        }
    }
    char out[8];
    std::snprintf(out, sizeof(out), "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return out;
}

} // namespace

int64_t utcSeconds(int64_t utcMs) { return utcMs / 1000; }

nlohmann::json strategySupport(DeviceGet const& snapshot)
{
    ChargingStrategySupportE const meterBased = snapshot.config.main_energymeter_internal_id.get().hasValue()
                                                    ? ChargingStrategySupportE::Supported
                                                    : ChargingStrategySupportE::NoEnergyMeter;
    return json::array({supportItem("normal", meterBased), supportItem("eco", meterBased),
                        supportItem("boost", snapshot.info.charging_strategy_support.boost.get())});
}

nlohmann::json evseStatus(stl::String const& currentFlow, cp::general::GeneralStatus const& s)
{
    json out = {
        {"current_flow", text(currentFlow)},
        {"charging_state", clampChargingState(s.charging_state.get())},
        {"connection_state", text(cp::common::connectionStateToString(s.connection_state.get()))},
        {"vehicle_state", text(cp::common::vehicleStateToString(s.vehicle_state.get()))},
        {"authorized_by", text(cp::common::authorizedByToString(s.authorized_by.get()))},
        {"current_history_record_internal_id", encodeInternalIdOptional(s.current_history_record_internal_id.get())},
        {"previous_history_record_internal_id", encodeInternalIdOptional(s.previous_history_record_internal_id.get())},
        {"input_voltage_v", triple(s.voltage_l1.get(), s.voltage_l2.get(), s.voltage_l3.get())},
        {"input_current_a", triple(s.current_l1.get(), s.current_l2.get(), s.current_l3.get())},
        {"input_frequency_hz", triple(s.input_frequency_hz.get())},
        {"charged_energy_total_wh", f(s.overall_energy.get())},
    };
    if (currentFlow == stl::String("dc")) {
        out["charging_current_a"] = f(s.charging_current.get());
        out["charging_voltage_v"] = f(s.charging_voltage.get());
        out["battery_soc"] = f(s.battery_soc.get());
    } else {
        out["charging_current_a"] = out["input_current_a"];
        out["charging_voltage_v"] = out["input_voltage_v"];
        out["charging_frequency_hz"] = triple(s.charging_frequency_hz.get());
    }
    return out;
}

nlohmann::json evseConfig(cp::general::DeveloperConfig const& c, cp::general::GeneralStatus const& status,
                          nlohmann::json const& vendor)
{
    char const* mode = c.charging_mode.get().c_str();
    bool const noMode = ::strcasecmp(mode, "unknown") == 0 || ::strcasecmp(mode, "off") == 0;
    json out = {
        {"current_flow", text(c.current_flow)},
        {"custom_name", text(c.name)},
        {"charging_power_limit_w", c.charging_power_limit.get()},
        {"charging_mode", noMode ? json("none") : text(c.charging_mode)},
        {"priority", c.priority.get()},
        {"enable", c.enable.get()},
        {"fee",
         {{"price_per_kwh", f(c.price_per_kwh.get())},
          {"per_session", f(c.fee.get())},
          {"currency", text(c.fee_currency)},
          {"occupancy_after_charging_done", f(c.occupancy_fee.get())},
          {"occupancy_after_charging_done_sec", c.occupancy_fee_threshold.get()},
          {"occupancy_after_session_start", f(c.occupancy_fee_session_start.get())},
          {"occupancy_after_session_start_sec", c.occupancy_fee_session_start_sec.get()}}},
        {"link", c.link.get().size() == 0 ? json(nullptr) : text(c.link)},
        {"connector_id", status.connector_id.get()},
    };
    json const* id = vendor.is_object() ? record_json::find(vendor, "id") : nullptr;
    if (id != nullptr && id->is_number()) {
        uint32_t value = 0;
        if (id->is_number_unsigned()) {
            value = static_cast<uint32_t>(id->get<uint64_t>());
        } else if (id->is_number_integer()) {
            value = static_cast<uint32_t>(id->get<int64_t>());
        } else {
            uint64_t truncated = 0;
            if (record_json::truncatedInRange(id->get<double>(), 4294967296.0, truncated)) {
                value = static_cast<uint32_t>(truncated);
            }
        }
        out["evse_id"] = value;
    }
    return out;
}

nlohmann::json evseInfo(stl::String const& currentFlow, cp::general::GeneralInfo const& info)
{
    return {{"current_flow", text(currentFlow)},
            {"charging_power_max", info.charging_power_max.get()},
            {"charging_power_min", info.charging_power_min.get()},
            {"input_phase_count", text(phaseCountToString(info.phase_count.get()))}};
}

nlohmann::json timerConfig(AuthTimer const& t)
{
    json days = json::array();
    for (uint32_t day : t.day_of_week) {
        days.push_back(day);
    }
    return {{"name", text(t.name)},
            {"start_time_min", stl::time::Mins(t.start_time).value()},
            {"stop_time_min", stl::time::Mins(t.stop_time).value()},
            {"day_of_week", days},
            {"enable", t.enable.get()}};
}

nlohmann::json cardFull(rfid::RFIDCardData const& c)
{
    return {
        {"internal_id", c.internal_id.get().value()},
        {"card_technology", text(c.card_technology)},
        {"desfire_version", text(c.desfire_version)},
        {"info",
         {{"uid", text(c.uid)},
          {"added_at_utc", utcSeconds(c.added_at.get())},
          {"revoked_at_utc", utcOrNull(c.revoked_at_utc.get())},
          {"revoke_reason", c.revoke_reason.get().size() == 0 ? json(nullptr) : text(c.revoke_reason)},
          {"last_use_at_utc", utcSeconds(c.last_use_at.get())}}},
        // the card record keeps no history-record links: both are always null
        {"status",
         {{"total_energy_wh", static_cast<double>(c.overall_energy.get())},
          {"history_record_internal_id_current", nullptr},
          {"history_record_internal_id_previous", nullptr}}},
        {"config",
         {{"custom_name", text(c.name)},
          {"expires", c.expires.get()},
          {"expire_at_utc", utcOrNull(c.expire_at.get())},
          {"revokes", c.revokes.get()},
          {"revoke_at_utc", utcOrNull(c.revoke_at_utc.get())},
          {"credit", c.credit_enabled.get() ? f(c.credit.get()) : json(nullptr)}}},
    };
}

nlohmann::json meterConfig(EnergymeterConfig const& m)
{
    using namespace stl::driver::energymeter;
    return {{"pulses_per_kwh", m.pulses_per_kwh.get()},
            {"pulse_mode", text(emPulseModeToString(m.pulse_mode.get()))},
            {"enable", m.enable.get()},
            {"communication", text(emConnectionTypeToString(m.communication.get()))},
            {"charging_point_internal_id", encodeInternalIdOptional(m.charging_point_internal_id.get())},
            {"modbus_id", text(m.modbus_id)},
            {"group_meter_id", m.group_meter_id.get()},
            {"parent_group_meter_id", m.parent_group_meter_id.get()},
            {"circuit_breaker_current_max_a", m.circuit_breaker_current_max_a.get()},
            {"phase_count", m.phase_count.get()},
            {"access_mode", text(meterAccessModeToString(m.access_mode.get()))},
            {"host_station_serial", text(m.host_station_serial)}};
}

nlohmann::json meterMeasurement(stl::driver::energymeter::Measurement const& m)
{
    auto line = [&m](float stl::driver::energymeter::LineMeasurement::*field) {
        return triple(m.lines[0].*field, m.lines[1].*field, m.lines[2].*field);
    };
    using L = stl::driver::energymeter::LineMeasurement;
    return {{"total_energy_wh", f(m.totalEnergy)},
            {"voltage_v", line(&L::voltage)},
            {"current_a", line(&L::current)},
            {"line_frequency_hz", line(&L::frequency)},
            {"power_factor", line(&L::powerFactor)},
            {"active_power_w", f(m.totalPower)}};
}

char const* meterConnection(stl::driver::energymeter::ConnectionStateE state)
{
    return state == stl::driver::energymeter::ConnectionStateE::Online ? "online" : "offline";
}

nlohmann::json led(uint64_t syncVersion)
{
    json const section = ConfigManager::instance().getSection("led");
    json const empty = json::object();
    json const* night = section.is_object() ? record_json::find(section, "night_mode") : nullptr;
    json const& n = night != nullptr && night->is_object() ? *night : empty;
    json config = {
        {"brightness_max", static_cast<uint32_t>(std::max<int64_t>(0, ledNumber(section.is_object() ? section : empty,
                                                                                 "brightness_max", 100)))},
        {"night_mode",
         {{"enabled", ledBool(n, "enabled")},
          {"brightness", static_cast<uint32_t>(ledNumber(n, "brightness", 20))},
          {"start_min", static_cast<uint32_t>(ledNumber(n, "start_hour", 22) * 60 + ledNumber(n, "start_minute", 0))},
          {"end_min", static_cast<uint32_t>(ledNumber(n, "end_hour", 6) * 60 + ledNumber(n, "end_minute", 0))},
          {"auto_sunset", ledBool(n, "auto_sunset")}}},
    };
    // document key, stored key of the common state colour
    static char const* const colours[][2] = {
        {"color_init", "led_color_init"},
        {"color_auth_required", "led_color_auth_required"},
        {"color_auth_not_required", "led_color_auth_not_required"},
        {"color_charging", "led_color_charging"},
        {"color_charging_done", "led_color_charging_done"},
        {"color_ev_connected", "led_color_ev_connected"},
        {"color_cannot_authorize_error", "led_color_cannot_authorize_error"},
        {"color_rfid_rejected", "led_color_rfid_rejected"},
        {"color_rfid_accepted", "led_color_rfid_accepted"},
        {"color_general_error", "led_color_general_error"},
        {"color_energymeter_offline", "led_color_energymeter_offline"},
        {"color_rfid_reader_offline", "led_color_rfid_reader_offline"},
        {"color_timer_idle", "led_color_timer_idle"},
        {"color_insufficient_power", "led_color_insufficient_current"},
    };
    for (auto const& c : colours) {
        config[c[0]] = colourText(section.is_object() ? section : empty, c[1]);
    }
    return {{"sync_version", syncVersion}, {"config", config}};
}

namespace {

void mergeObjects(json& older, json const& newer)
{
    for (auto it = newer.begin(); it != newer.end(); ++it) {
        auto const found = older.find(it.key());
        if (found != older.end() && found->is_object() && it->is_object()) {
            mergeObjects(*found, *it);
        } else {
            older[it.key()] = *it;
        }
    }
}

void mergeEntries(json& older, json const& newer)
{
    if (!older.is_array()) {
        older = newer;
        return;
    }
    for (json const& entry : newer) {
        bool merged = false;
        for (json& existing : older) {
            if (existing.is_object() && entry.is_object() && existing.value("internal_id", json()) == entry.value("internal_id", json())) {
                mergeObjects(existing, entry);
                merged = true;
                break;
            }
        }
        if (!merged) {
            older.push_back(entry);
        }
    }
}

} // namespace

void mergeDelta(nlohmann::json& older, nlohmann::json const& newer)
{
    for (auto it = newer.begin(); it != newer.end(); ++it) {
        std::string const& key = it.key();
        if (key == "timers" || key == "rfid_cards" || key == "energymeters") {
            mergeEntries(older[key], *it);
        } else if ((key == "info" || key == "status") && older.contains(key) && older[key].is_object()) {
            mergeObjects(older[key], *it);
        } else {
            older[key] = *it;
        }
    }
    // whole-list sections are the present state: what the newer one lacks is gone (records sent,
    // markers acknowledged, no charging point readable)
    for (char const* key : {"evse", "charging_history", "evse_tombstones", "timer_tombstones", "rfid_card_tombstones",
                            "energymeter_tombstones", "rfid_card_reader_tombstones"}) {
        if (!newer.contains(key)) {
            older.erase(key);
        }
    }
}

} // namespace qelt::device::cloud_wire
