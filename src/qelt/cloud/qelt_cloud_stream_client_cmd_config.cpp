// Settings commands of the cloud: the common LED settings, one energy meter, one charging point's
// user-level settings and the prices of several charging points. Each reads the owner's present
// settings, changes what the request names and hands the whole record back to the owner, which
// applies, stamps and saves it.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/http_request.h"
#include "qelt/http/meter_list_lock.h"
#include "qelt/led/led_strip_config.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/mutex.h"
#include "stl/hex.h"

#include "../http/qelt_http_front_panel_common.h"

namespace qelt {

namespace {

using nlohmann::json;
using cp::GeneralCPManager;
using cp::InternalId;
namespace em = stl::driver::energymeter;

stl::String text(json const& value)
{
    std::string const& s = value.get_ref<std::string const&>();
    return stl::String(s.c_str(), s.size());
}

json const* find(json const& object, char const* key)
{
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON integer from 0 to 2^32 - 1; anything else is skipped like a key of another type, so a
// number is never cut to its low bits.
bool readU32(json const& object, char const* key, uint32_t& out)
{
    json const* const value = find(object, key);
    if (value == nullptr || !value->is_number_unsigned() || value->get<uint64_t>() > UINT32_MAX) {
        return false;
    }
    out = static_cast<uint32_t>(value->get<uint64_t>());
    return true;
}

bool readU64(json const& object, char const* key, uint64_t& out)
{
    json const* const value = find(object, key);
    if (value == nullptr || !value->is_number_unsigned()) {
        return false;
    }
    out = value->get<uint64_t>();
    return true;
}

bool readText(json const& object, char const* key, stl::String& out)
{
    json const* const value = find(object, key);
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    out = text(*value);
    return true;
}

bool readBool(json const& object, char const* key, bool& out)
{
    json const* const value = find(object, key);
    if (value == nullptr || !value->is_boolean()) {
        return false;
    }
    out = value->get<bool>();
    return true;
}

// A price or fee: any JSON number a float holds (a larger one would become infinite).
bool readPrice(json const& object, char const* key, float& out)
{
    json const* const value = find(object, key);
    if (value == nullptr || !value->is_number()) {
        return false;
    }
    double const number = value->get<double>();
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        return false;
    }
    out = static_cast<float>(number);
    return true;
}

// ---- LED ------------------------------------------------------------------------------------

struct LedColorKey {
    char const* key;
    char const* alternative; // null: none
    LEDColorE color;
};

LedColorKey const kLedColorKeys[] = {
    {"color_init", nullptr, LEDColorE::Init},
    {"color_auth_not_required", "color_idle_no_auth", LEDColorE::AuthNotRequired},
    {"color_auth_required", "color_idle_auth_required", LEDColorE::AuthRequired},
    {"color_timer_idle", "color_idle_timer_active", LEDColorE::TimerIdle},
    {"color_charging", nullptr, LEDColorE::Charging},
    {"color_charging_done", nullptr, LEDColorE::ChargingDone},
    {"color_general_error", "color_error", LEDColorE::GeneralError},
    {"color_insufficient_power", nullptr, LEDColorE::InsufficientCurrent},
    {"color_ev_connected", nullptr, LEDColorE::EVConnected},
    {"color_cannot_authorize_error", nullptr, LEDColorE::CannotAuthorizeError},
    {"color_rfid_rejected", nullptr, LEDColorE::RFIDRejected},
    {"color_rfid_accepted", nullptr, LEDColorE::RFIDAccepted},
    {"color_energymeter_offline", nullptr, LEDColorE::EnergymeterOffline},
    {"color_rfid_reader_offline", nullptr, LEDColorE::RFIDReaderOffline},
};

// "RRGGBB" in either letter case; false for anything else.
bool parseColor(std::string const& textValue, stl::color::RGB& rgb)
{
    if (textValue.size() != 6) {
        return false;
    }
    uint8_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        int const high = stl::string::hexToNibble(textValue[2 * i]);
        int const low = stl::string::hexToNibble(textValue[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        parts[i] = static_cast<uint8_t>(high * 16 + low);
    }
    rgb.red = parts[0];
    rgb.green = parts[1];
    rgb.blue = parts[2];
    return true;
}

// The night-mode keys present with their type, as the "led" section stores them.
json nightModeChanges(json const& given)
{
    json changes = json::object();
    bool flag = false;
    uint32_t number = 0;
    if (readBool(given, "enabled", flag)) {
        changes["enabled"] = flag;
    }
    if (readU32(given, "brightness", number)) {
        changes["brightness"] = number;
    }
    if (readU32(given, "start_min", number)) {
        changes["start_hour"] = number / 60;
        changes["start_minute"] = number % 60;
    }
    if (readU32(given, "end_min", number)) {
        changes["end_hour"] = number / 60;
        changes["end_minute"] = number % 60;
    }
    if (readBool(given, "auto_sunset", flag)) {
        changes["auto_sunset"] = flag;
    }
    return changes;
}

// ---- energy meters --------------------------------------------------------------------------

void applyMeterChanges(json const& config, EnergymeterConfig& meter)
{
    bool flag = false;
    if (config.contains("enable") ? readBool(config, "enable", flag) : readBool(config, "enabled", flag)) {
        meter.enable.set(flag);
    }
    uint32_t number = 0;
    if (readU32(config, "pulses_per_kwh", number)) {
        meter.pulses_per_kwh.set(number);
    }
    json const* link = find(config, "charging_point_internal_id");
    if (link == nullptr) {
        link = find(config, "evse_id");
    }
    if (link != nullptr) {
        uint32_t id = 0;
        if (link->is_null()) {
            meter.charging_point_internal_id.set(stl::Optional<InternalId>());
        } else if (cloud_command::parseInternalId(*link, id) && id != 0) {
            meter.charging_point_internal_id.set(stl::Optional<InternalId>(InternalId(id)));
        }
    }
    uint64_t wide = 0;
    if (readU64(config, "group_meter_id", wide)) {
        meter.group_meter_id.set(wide);
    }
    if (readU64(config, "parent_group_meter_id", wide)) {
        meter.parent_group_meter_id.set(wide);
    }
    if (readU32(config, "circuit_breaker_current_max_a", number)) {
        meter.circuit_breaker_current_max_a.set(number);
    }
    if (readU32(config, "phase_count", number)) {
        meter.phase_count.set(number);
    }
    stl::String words;
    if (readText(config, "access_mode", words)) {
        meter.access_mode.set(em::stringToMeterAccessMode(words));
    }
    if (readText(config, "host_station_serial", words)) {
        meter.host_station_serial.set(words);
    }
}

// ---- charging points ------------------------------------------------------------------------

// One one-time flag per warning and command.
struct PriceAliasWarnings {
    std::atomic<bool> both{false};
    std::atomic<bool> alias{false};
};

PriceAliasWarnings g_configEditWarnings;
PriceAliasWarnings g_priceUpdateWarnings;

// The price keys both commands accept, applied to the settings record.
void applyPrices(json const& object, cp::general::DeveloperConfig& settings, PriceAliasWarnings& warnings)
{
    float price = 0.0f;
    if (readPrice(object, "price_per_kwh", price)) {
        settings.price_per_kwh.set(price);
        if (object.contains("fee_per_kwh") && !warnings.both.exchange(true)) {
            LOG_WARN("[Pricing] Both 'price_per_kwh' and 'fee_per_kwh' present; ignoring deprecated 'fee_per_kwh' "
                     "(one-time WARN)");
        }
    } else if (readPrice(object, "fee_per_kwh", price)) {
        settings.price_per_kwh.set(price);
        if (!warnings.alias.exchange(true)) {
            LOG_WARN("[Pricing] 'fee_per_kwh' is deprecated; use 'price_per_kwh' (one-time WARN, accepted as alias "
                     "through 3.1.66)");
        }
    }
    if (readPrice(object, "fee_per_session", price)) {
        settings.fee.set(price);
    }
    stl::String currency;
    if (readText(object, "fee_currency", currency)) {
        settings.fee_currency.set(currency);
    }
    if (readPrice(object, "fee_occupancy_after_charging_done", price)) {
        settings.occupancy_fee.set(price);
    }
    uint32_t seconds = 0;
    if (readU32(object, "fee_occupancy_after_charging_done_sec", seconds)) {
        settings.occupancy_fee_threshold.set(seconds);
    }
    if (readPrice(object, "fee_occupancy_after_session_start", price)) {
        settings.occupancy_fee_session_start.set(price);
    }
    if (readU32(object, "fee_occupancy_after_session_start_sec", seconds)) {
        settings.occupancy_fee_session_start_sec.set(seconds);
    }
}

// The refusal of a value the settings cannot hold as sent, or empty when every key reads.
std::string refusedSetting(json const& config, cp::general::DeveloperConfig const& settings)
{
    if (json const* limit = find(config, "charging_power_limit_w"); limit != nullptr && limit->is_number()) {
        double const watts = limit->get<double>();
        uint32_t const maximum = settings.charging_power_max.get();
        if (!(watts >= 0.0 && watts <= static_cast<double>(maximum))) {
            return "charging_power_limit_w must be from 0 to " + std::to_string(maximum);
        }
    }
    if (json const* priority = find(config, "priority"); priority != nullptr && priority->is_number_integer()) {
        if (!priority->is_number_unsigned() || priority->get<uint64_t>() > UINT32_MAX) {
            return "priority must be from 0 to 4294967295";
        }
    }
    if (json const* connector = find(config, "connector_id");
        connector != nullptr && connector->is_number_unsigned() && connector->get<uint64_t>() > UINT32_MAX) {
        return "connector_id must be from 0 to 4294967295";
    }
    return {};
}

void applyUserSettings(json const& config, cp::general::DeveloperConfig& settings)
{
    stl::String words;
    bool flag = false;
    uint32_t number = 0;
    if (readText(config, "name", words)) {
        settings.name.set(words);
    }
    if (config.contains("enable") ? readBool(config, "enable", flag) : readBool(config, "enabled", flag)) {
        settings.enable.set(flag);
    }
    if (readU32(config, "priority", number)) {
        settings.priority.set(number);
    }
    if (readText(config, "charging_mode", words)) {
        settings.charging_mode.set(words);
    }
    if (json const* limit = find(config, "charging_power_limit_w"); limit != nullptr && limit->is_number()) {
        // Checked against the maximum before: a fraction of a watt is cut off.
        settings.charging_power_limit.set(static_cast<uint32_t>(limit->get<double>()));
    }
    if (readText(config, "link", words)) {
        settings.link.set(words);
    }
    if (readU32(config, "connector_id", number)) {
        settings.connector_id.set(number);
    }
    if (readText(config, "indicator_badge", words)) {
        settings.indicator_badge.set(words);
    }
}

// A connector number another charging point holds, refused as the HTTP API's settings write
// refuses it; false when the change names none.
bool connectorTaken(CloudStreamComAdapter& reply, uint32_t id, json const& config)
{
    uint32_t connector = 0;
    if (!readU32(config, "connector_id", connector) || connector == 0) {
        return false;
    }
    GeneralCPManager& core = GeneralCPManager::instance();
    stl::Optional<InternalId> const holder = core.findByConnectorId(connector);
    if (!holder.hasValue() || holder->value() == id) {
        return false;
    }
    std::string const message = "connector_id " + std::to_string(connector) + " is already used by CP " +
                                std::string(holder->toString().c_str());
    LOG_WARN("charging_point_config_edit rejected: {}", message);
    reply._sendResponse(json{{"error", message},
                             {"status", "invalid_arguments"},
                             {"proposed_connector_id", core.firstFreeConnectorId()}},
                        stl::ErrorE::InvalidArgument);
    return true;
}

// A simulated charging point runs with its own copy of the prices and outlet: it takes the stored
// settings over, as after a settings write over HTTP.
void syncSimulated(InternalId id)
{
    cp::simulator::SimulatorManager& simulator = cp::simulator::SimulatorManager::instance();
    if (simulator.exists(id)) {
        simulator.syncConfig(id);
    }
}

void chargingPointNotFound(CloudStreamComAdapter& reply)
{
    reply._sendResponse(json{{"error", "Charging point not found"}, {"status", "resource_not_found"}},
                        stl::ErrorE::NotFound);
}

} // namespace

void CloudStreamClient::processLedConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing led_config_edit:\n{}", cloud_command::maskedDump(request));
    json const* const args = cloud_command::args(reply, request, "led_config_edit");
    if (args == nullptr) {
        return;
    }
    json const* const config = cloud_command::optional(*args, "config");
    if (config == nullptr || !config->is_object()) {
        reply._sendErrorResponse("Missing parameter led_config_edit/args.config", stl::ErrorE::MissingArgument);
        return;
    }
    LEDStripManager& leds = LEDStripManager::instance();
    // The change hands back a whole copy of the configuration: held from the read to the write, as
    // every other writer of strips, zones and LED settings holds it, so neither side loses the
    // other's change.
    stl::LockGuard<stl::Mutex> serial(http::front_panel::changeLock());
    LEDStripConfigGet const now = leds.get();
    LEDStripConfigSet change;
    change.strips = now.strips;
    change.common = now.common;
    for (LedColorKey const& row : kLedColorKeys) {
        json const* value = find(*config, row.key);
        if ((value == nullptr || !value->is_string()) && row.alternative != nullptr) {
            value = find(*config, row.alternative);
        }
        stl::color::RGB rgb;
        if (value != nullptr && value->is_string() && parseColor(value->get_ref<std::string const&>(), rgb)) {
            change.common.pair(row.color).color.set(rgb);
        }
    }
    if (json const* brightness = find(*config, "brightness_max"); brightness != nullptr && brightness->is_number()) {
        // The manager caps the maximum at 100 %; a negative one is no brightness at all and is skipped.
        double const percent = brightness->get<double>();
        if (percent >= 0.0) {
            change.common.brightnessMax.set(
                percent >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(percent));
        }
    }
    json nightMode = json::object();
    if (json const* night = find(*config, "night_mode"); night != nullptr && night->is_object()) {
        nightMode = nightModeChanges(*night);
    }
    // The night mode goes into the "led" section by the LED manager's own save: the colours,
    // the brightness and the night mode are in force and saved together, or the command is refused
    // with nothing changed.
    stl::ErrorE drivers = stl::ErrorE::Ok;
    stl::ErrorE const result = leds.set(change, drivers, {{"night_mode", nightMode}});
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("led_config_edit: the LED manager could not take the change: {}", stlErrorToString(result));
        reply._sendResponse(json{{"error", "Failed to apply LED config"}, {"status", errorToStatusString(result)}},
                            result);
        return;
    }
    // In force and saved; a strip whose driver did not start (no GPIO chip on this machine, say)
    // was logged where it happened and is named beside the success.
    std::string const warning = LEDStripManager::driverWarning(drivers);
    reply._sendResponse(warning.empty() ? json(nullptr) : json{{"warning", warning}}, stl::ErrorE::Ok);
}

void CloudStreamClient::processEnergymeterConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing energymeter_config_edit:\n{}", cloud_command::maskedDump(request));
    char const* const command = "energymeter_config_edit";
    json const* const args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        return;
    }
    json const* const idValue = cloud_command::required(reply, *args, command, "internal_id");
    if (idValue == nullptr) {
        return;
    }
    json const* const config = cloud_command::optional(*args, "config");
    if (config == nullptr || !config->is_object()) {
        reply._sendErrorResponse("Missing parameter energymeter_config_edit/args.config", stl::ErrorE::MissingArgument);
        return;
    }
    uint32_t id = 0;
    if (!cloud_command::internalId(reply, *idValue, id)) {
        return;
    }

    EnergymeterManager& meters = EnergymeterManager::instance();
    // The same serialisation as the HTTP API's meter changes: two read-change-store passes never
    // lose one another.
    stl::LockGuard<stl::Mutex> serial(http::meterListLock());
    std::vector<EnergymeterSet> list;
    bool found = false;
    for (EnergymeterGet const& meter : meters.get()) {
        EnergymeterSet entry;
        static_cast<EnergymeterConfig&>(entry) = meter;
        if (entry.internal_id.get() == InternalId(id)) {
            applyMeterChanges(*config, entry);
            found = true;
        }
        list.push_back(entry);
    }
    if (!found) {
        reply._sendResponse(json{{"error", "Energymeter not found"}, {"status", "resource_not_found"}},
                            stl::ErrorE::NotFound);
        return;
    }
    stl::ErrorE const result = meters.set(list);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("energymeter_config_edit: the meter manager refused the change: {}", stlErrorToString(result));
        reply._sendResponse(
            json{{"error", "Failed to apply energymeter config"}, {"status", errorToStatusString(result)}}, result);
        return;
    }
    meters.configSave();
    reply._sendResponse(json(nullptr), stl::ErrorE::Ok);
}

void CloudStreamClient::processChargingPointConfigEditCommand(CloudStreamComAdapter& reply,
                                                              nlohmann::json const& request)
{
    LOG_DEBUG("Processing charging_point_config_edit:\n{}", cloud_command::maskedDump(request));
    char const* const command = "charging_point_config_edit";
    json const* const args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        return;
    }
    json const* const idValue = cloud_command::required(reply, *args, command, "internal_id");
    uint32_t id = 0;
    if (idValue == nullptr || !cloud_command::internalId(reply, *idValue, id)) {
        return;
    }
    json const* const config = cloud_command::optional(*args, "config");
    if (config == nullptr || !config->is_object()) {
        reply._sendErrorResponse("Missing parameter charging_point_config_edit/args.config",
                                 stl::ErrorE::MissingArgument);
        return;
    }

    GeneralCPManager& core = GeneralCPManager::instance();
    // One step among the station's charging-point changes, as the HTTP settings writes are.
    auto const changes = http::lockChargingPointChanges();
    cp::general::DeveloperConfig settings;
    if (core.developerGetConfig(InternalId(id), settings) != stl::ErrorE::Ok) {
        chargingPointNotFound(reply);
        return;
    }
    std::string const refused = refusedSetting(*config, settings);
    if (!refused.empty()) {
        LOG_WARN("charging_point_config_edit rejected: {}", refused);
        reply._sendResponse(json{{"error", refused}, {"status", "invalid_arguments"}}, stl::ErrorE::InvalidArgument);
        return;
    }
    if (connectorTaken(reply, id, *config)) {
        return;
    }
    applyUserSettings(*config, settings);
    applyPrices(*config, settings, g_configEditWarnings);
    if (core.developerSetConfig(InternalId(id), settings, nullptr) != stl::ErrorE::Ok) {
        chargingPointNotFound(reply);
        return;
    }
    syncSimulated(InternalId(id));
    reply._sendResponse(json(nullptr), stl::ErrorE::Ok);
}

void CloudStreamClient::processUpdatePriceValuesCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing update_price_values:\n{}", cloud_command::maskedDump(request));
    json const* const args = cloud_command::args(reply, request, "update_price_values");
    if (args == nullptr) {
        return;
    }
    json const* const connectors = cloud_command::optional(*args, "connectors");
    if (connectors == nullptr || !connectors->is_array()) {
        reply._sendErrorResponse("Missing parameter update_price_values/args.connectors (array)",
                                 stl::ErrorE::MissingArgument);
        return;
    }
    GeneralCPManager& core = GeneralCPManager::instance();
    auto const changes = http::lockChargingPointChanges();
    uint32_t applied = 0;
    json failures = json::array();
    for (json const& element : *connectors) {
        json const* const idValue = element.is_object() ? find(element, "internal_id") : nullptr;
        if (idValue == nullptr) {
            failures.push_back({{"error", "Missing internal_id"}});
            continue;
        }
        uint32_t id = 0;
        if (!cloud_command::parseInternalId(*idValue, id)) {
            failures.push_back({{"error", "Invalid internal_id format"}, {"internal_id", *idValue}});
            continue;
        }
        std::string const idText(InternalId(id).toString().c_str());
        cp::general::DeveloperConfig settings;
        if (core.developerGetConfig(InternalId(id), settings) != stl::ErrorE::Ok) {
            failures.push_back(
                {{"internal_id", idText}, {"error", "Charging point not found"}, {"status", "resource_not_found"}});
            continue;
        }
        applyPrices(element, settings, g_priceUpdateWarnings);
        if (core.developerSetConfig(InternalId(id), settings, nullptr) != stl::ErrorE::Ok) {
            failures.push_back(
                {{"internal_id", idText}, {"error", "Failed to apply pricing"}, {"status", "resource_not_found"}});
            continue;
        }
        syncSimulated(InternalId(id));
        ++applied;
    }
    json data = {{"applied", applied}, {"failed", failures.size()}};
    if (!failures.empty()) {
        data["failures"] = std::move(failures);
    }
    reply._sendResponse(json{{"data", std::move(data)}}, stl::ErrorE::Ok);
}

} // namespace qelt
