#include "qelt/cp/manufacturer/morvalex/morvalex_evse_factory.h"

#include <string>

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/cp/manufacturer/morvalex/evse_manager.h"
#include "qelt/cp/power_model.h"
#include "qelt/led/led_zone_index.h"
#include "qelt/qelt_led_strip_manager.h"

namespace qelt::cp {

namespace {

using hardware::evse::EVSEChargingModeE;

bool textOf(nlohmann::json const& config, char const* key, std::string& out)
{
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool unsignedOf(nlohmann::json const& config, char const* key, uint32_t& out)
{
    auto it = config.find(key);
    if (it == config.end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
        return false;
    }
    out = static_cast<uint32_t>(it->get<uint64_t>());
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

EVSEInternalSet MorvalexEVSEFactory::settingsFromConfig(nlohmann::json const& config, uint32_t defaultChannelId)
{
    nlohmann::json const entry = config.is_object() ? config : nlohmann::json::object();
    EVSEInternalSet set;
    uint32_t value = 0;
    uint32_t evseId = 0;
    if (!unsignedOf(entry, "evse_id", evseId)) {
        (void)unsignedOf(entry, "id", evseId);
    }
    set.evseId.set(evseId);
    uint32_t channel = defaultChannelId;
    (void)unsignedOf(entry, "rs485_channel_id", channel);
    set.rs485ChannelId.set(channel);
    uint32_t priority = 0;
    (void)unsignedOf(entry, "priority", priority);
    set.priority.set(priority);
    uint32_t phases = 3;
    (void)unsignedOf(entry, "phase_count", phases);

    uint32_t currentDefault = 16;
    (void)unsignedOf(entry, "charging_current_max_default", currentDefault);
    if (unsignedOf(entry, "charging_power_default", value)) {
        currentDefault = powerToCurrentAC(value, phases);
    } else {
        (void)unsignedOf(entry, "charging_current_default", currentDefault);
    }
    set.chargingCurrentDefault.set(currentDefault);

    uint32_t currentMax = 0;
    if (unsignedOf(entry, "charging_power_max", value)) {
        currentMax = powerToCurrentAC(value, phases);
    } else if (entry.contains("charging_current_max_custom") || entry.contains("charging_current_max")) {
        currentMax = 64;
        (void)unsignedOf(entry, "charging_current_max", currentMax);
        (void)unsignedOf(entry, "charging_current_max_custom", currentMax);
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
    return set;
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
    InternalId id = context.id;
    if (id.isValid()) {
        InternalId::reserve(id);
    } else {
        id = InternalId::generate();
    }
    EVSEInternalSet set = settingsFromConfig(context.config, context.defaultRs485ChannelId);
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
        GeneralCPManager::MainLock lock(core);
        if (RegisteredCP* record = core.findCPNoLock(id)) {
            record->consumer = result.consumer;
            result.consumer->setEnabled(record->config.enable.get());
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
    stl::ErrorE const result = EVSEManager::instance().updateEvse(id, changes);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("MorvalexEVSEFactory::update - updateEvse failed for {}: {}", id.value(), result);
        return result;
    }
    return GeneralCPManager::instance().updateCP(id, changes, privilege);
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
