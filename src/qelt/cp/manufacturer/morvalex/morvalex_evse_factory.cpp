#include "qelt/cp/manufacturer/morvalex/morvalex_evse_factory.h"

#include <string>

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/board_settings_json.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/cp/manufacturer/morvalex/evse_manager.h"
#include "qelt/cp/power_model.h"
#include "qelt/led/led_zone_index.h"
#include "qelt/qelt_led_strip_manager.h"

namespace qelt::cp {

namespace {

using hardware::evse::EVSEChargingModeE;
using board_settings::numberOr;

// Every number an entry may hold.
char const* const kNumberKeys[] = {
    "evse_id", "id", "rs485_channel_id", "priority", "phase_count", "charging_current_max_default",
    "charging_power_default", "charging_current_default", "charging_power_max", "charging_current_max_custom",
    "charging_current_max",
};

// The core writes these keys of its settings into the board's entry whenever it saves them, so it
// must hold the board's values, which the next start reads back from the entry. Under the core's
// main lock.
void takeBoardKeys(RegisteredCP& record, nlohmann::json const& entry)
{
    static char const* const kKeys[] = {"phase_count", "charging_mode", "charging_power_max",
                                        "charging_power_default", "led_zone_index"};
    if (!entry.is_object()) {
        return;
    }
    nlohmann::json keys = nlohmann::json::object();
    for (char const* key : kKeys) {
        if (entry.contains(key)) {
            keys[key] = entry[key];
        }
    }
    record.config.deserialize(keys);
}

bool textOf(nlohmann::json const& config, char const* key, std::string& out)
{
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool ciEquals(std::string const& a, char const* b)
{
    return stl::String(a.c_str()).ciCompare(b) == 0;
}

EVSEChargingModeE modeOf(nlohmann::json const& config, char const* key)
{
    std::string name;
    if (!textOf(config, key, name)) {
        return EVSEChargingModeE::OnePhase;
    }
    EVSEChargingModeE const mode = hardware::evse::evseChargingModeFromString(name.c_str());
    return mode == EVSEChargingModeE::Unknown ? EVSEChargingModeE::OnePhase : mode;
}

} // namespace

bool MorvalexEVSEFactory::canCreate(nlohmann::json const& config) const
{
    if (!config.is_object()) {
        return false;
    }
    std::string text;
    if (textOf(config, "manufacturer", text) && !text.empty()) {
        return ciEquals(text, "morvalex");
    }
    if (textOf(config, "current_flow", text) && ciEquals(text, "dc")) {
        return false;
    }
    return true;
}

stl::ErrorE MorvalexEVSEFactory::settingsFromConfig(nlohmann::json const& config, uint32_t defaultChannelId,
                                                   EVSEInternalSet& set, stl::String& error)
{
    nlohmann::json const entry = config.is_object() ? config : nlohmann::json::object();
    if (char const* refused = board_settings::firstRefusedNumber(entry, kNumberKeys)) {
        error = stl::String(board_settings::refusedText(entry, refused).c_str());
        return stl::ErrorE::InvalidArgument;
    }
    set.evseId.set(numberOr(entry, "evse_id", numberOr(entry, "id", 0)));
    set.rs485ChannelId.set(numberOr(entry, "rs485_channel_id", defaultChannelId));
    set.priority.set(numberOr(entry, "priority", 0));
    uint32_t const phases = numberOr(entry, "phase_count", 3);

    uint32_t currentDefault = numberOr(entry, "charging_current_max_default", 16);
    if (entry.contains("charging_power_default")) {
        currentDefault = powerToCurrentAC(numberOr(entry, "charging_power_default", 0), phases);
    } else {
        currentDefault = numberOr(entry, "charging_current_default", currentDefault);
    }
    set.chargingCurrentDefault.set(currentDefault);

    uint32_t currentMax = 0;
    if (entry.contains("charging_power_max")) {
        currentMax = powerToCurrentAC(numberOr(entry, "charging_power_max", 0), phases);
    } else if (entry.contains("charging_current_max_custom") || entry.contains("charging_current_max")) {
        currentMax = numberOr(entry, "charging_current_max_custom", numberOr(entry, "charging_current_max", 64));
    } else {
        currentMax = powerToCurrentAC(22000, phases);
    }
    set.chargingCurrentMaxCustom.set(currentMax);

    set.chargingMode.set(modeOf(entry, "charging_mode"));
    set.chargingModeDefault.set(modeOf(entry, "charging_mode_default"));
    std::string outlet;
    uint32_t outletCode = static_cast<uint32_t>(hardware::evse::EVSEOutletTypeE::Socket);
    if (textOf(entry, "outlet_type", outlet) && !outlet.empty()) {
        outletCode = static_cast<uint32_t>(hardware::evse::evseOutletTypeFromString(outlet.c_str()));
    }
    set.outletType.set(outletCode);
    auto zone = entry.find("led_zone_index");
    if (zone != entry.end()) {
        set.ledZoneIndex.set(parseLedZoneIndex(*zone));
    }
    auto enable = entry.find("enable");
    set.enable.set(enable != entry.end() && enable->is_boolean() ? enable->get<bool>() : true);
    return stl::ErrorE::Ok;
}

CPCreationResult MorvalexEVSEFactory::create(CPCreationContext const& context)
{
    LOG_INFO("MorvalexEVSEFactory::create - Creating EVSE with internal_id context");
    CPCreationResult result;
    EVSEManager& manager = EVSEManager::instance();
    if (manager.count() >= manager.maxCount()) {
        result.code = stl::ErrorE::MaximumItemCountReached;
        result.message = "Maximum EVSE count reached";
        LOG_ERROR("Cannot create EVSE - maximum count reached ({})", manager.maxCount());
        return result;
    }
    EVSEInternalSet set;
    stl::String refusal;
    stl::ErrorE const read = settingsFromConfig(context.config, context.defaultRs485ChannelId, set, refusal);
    if (read != stl::ErrorE::Ok) {
        result.code = read;
        result.message = refusal;
        LOG_WARN("MorvalexEVSEFactory::create - {}", refusal.c_str());
        return result;
    }
    InternalId id = context.id;
    if (id.isValid()) {
        InternalId::reserve(id);
    } else {
        id = InternalId::generate();
    }
    set.internalId.set(id);

    GeneralCPManager& core = GeneralCPManager::instance();
    if (!context.restoring) {
        core.registerCP(id, common::CurrentFlowE::AC, nullptr);
    }
    stl::ErrorE const added = manager.addEvse(set, context.restoring);
    if (added != stl::ErrorE::Ok) {
        if (!context.restoring) {
            core.unregisterCP(id);
        }
        result.code = added;
        result.message = "Failed to add EVSE to manager";
        LOG_ERROR("Failed to add EVSE: error code {}", static_cast<uint32_t>(added));
        return result;
    }
    result.id = id;
    result.consumer = manager.getConsumer(id);
    if (!context.restoring && result.consumer != nullptr) {
        nlohmann::json const entry = manager.entryJson(id);
        GeneralCPManager::MainLock lock(core);
        if (RegisteredCP* record = core.findCPNoLock(id)) {
            record->consumer = result.consumer;
            result.consumer->setEnabled(record->config.enable.get());
            takeBoardKeys(*record, entry);
        }
    }
    LEDStripManager::instance().setPersistentEffectIfZoned(set.ledZoneIndex.get(), PersistentEffectE::Init);
    LOG_INFO("MorvalexEVSEFactory: Created EVSE with internal_id {}", id.value());
    return result;
}

stl::ErrorE MorvalexEVSEFactory::remove(InternalId id, bool /*force*/)
{
    LOG_INFO("MorvalexEVSEFactory::remove - Removing EVSE {}", id.value());
    return EVSEManager::instance().removeEvse(id);
}

stl::ErrorE MorvalexEVSEFactory::update(InternalId id, nlohmann::json const& changes, PrivilegesE privilege)
{
    LOG_INFO("MorvalexEVSEFactory::update - Updating EVSE {}", id.value());
    EVSEManager& boards = EVSEManager::instance();
    GeneralCPManager& core = GeneralCPManager::instance();
    // A change is taken whole or not at all: the board's keys are checked first, then the core
    // takes (or refuses) its own, and only then does the board apply and save its keys, so that
    // its entry holds what the board runs with.
    stl::ErrorE result = boards.checkUpdate(id, changes, privilege);
    if (result == stl::ErrorE::Ok) {
        result = core.updateCP(id, changes, privilege);
    }
    if (result == stl::ErrorE::Ok) {
        result = boards.updateEvse(id, changes, privilege);
        nlohmann::json const entry = result == stl::ErrorE::Ok ? boards.entryJson(id) : nlohmann::json();
        GeneralCPManager::MainLock lock(core);
        if (RegisteredCP* record = core.findCPNoLock(id)) {
            takeBoardKeys(*record, entry);
            // The board's new settings set the consumer's requested power from its maximum; what
            // the charging point may ask for (the user's limit, pauses) is the core's, and stays so.
            core.propagatePowerLimitToConsumer(*record);
        }
    }
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("MorvalexEVSEFactory::update - updateEvse failed for {}: {}", id.value(), result);
    }
    return result;
}

CurrentConsumerBase* MorvalexEVSEFactory::getConsumer(InternalId id)
{
    return EVSEManager::instance().getConsumer(id);
}

bool MorvalexEVSEFactory::exists(InternalId id) const
{
    return EVSEManager::instance().getConsumer(id) != nullptr;
}

std::size_t MorvalexEVSEFactory::count() const
{
    return EVSEManager::instance().count();
}

std::size_t MorvalexEVSEFactory::maxCount() const
{
    return EVSEManager::instance().maxCount();
}

} // namespace qelt::cp
