// Persistence of the charging points' settings in the "charging_points" section: the creation of the
// configured charging points at start-up, the settings changes by privilege level, and the save.
//
// Each entry of the section is the charging point's back-end record ("vendorConfig") with the
// persisted settings keys mirrored into it, so the back-end finds its own keys again at the next
// start. An entry that could not be created at start-up is kept as it was and written back by every
// save: a back-end missing for one start must not cost the charging point its configuration.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/led/led_zone_index.h"
#include "qelt/qelt_device.h"

namespace qelt {
namespace cp {

namespace {

char const* const kSection = "charging_points";

// Settings keys mirrored into the back-end record, in this order.
char const* const kPersistedKeys[] = {
    "name", "priority", "enable", "disabled_reason", "connector_id", "outlet_type", "outlet_standard",
    "indicator_badge", "link", "paired_energymeter_internal_id", "led_zone_index", "charging_power_limit",
    "charging_power_max", "charging_power_default", "charging_mode", "charging_mode_default", "price_per_kwh", "fee",
    "fee_currency", "occupancy_fee", "occupancy_fee_threshold", "occupancy_fee_session_start",
    "occupancy_fee_session_start_sec", "stop_active_on_disable", "phase_count", "serial_number", "bus_address",
    "test_mode", "sync_version",
};

bool isUnsignedNumber(nlohmann::json const& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// A setting of 32 bits from a JSON value. An integer or a float in range converts (a float losing its
// fraction) as before; a number out of range, negative or NaN throws std::out_of_range, so it is
// refused like a value of the wrong type (which throws nlohmann's type_error).
uint32_t toUint32(nlohmann::json const& value)
{
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    if (value.is_number_unsigned()) {
        uint64_t const number = value.get<uint64_t>();
        if (number <= kMax) {
            return static_cast<uint32_t>(number);
        }
    } else if (value.is_number_integer()) {
        int64_t const number = value.get<int64_t>();
        if (number >= 0 && static_cast<uint64_t>(number) <= kMax) {
            return static_cast<uint32_t>(number);
        }
    } else if (value.is_number_float()) {
        double const number = value.get<double>();
        // NaN fails both comparisons.
        if (number > -1.0 && number < 4294967296.0) {
            return static_cast<uint32_t>(number);
        }
    } else {
        return value.get<uint32_t>();
    }
    throw std::out_of_range("number out of range: " + value.dump());
}

// An identifier: a non-negative integer of 32 bits.
bool isId(nlohmann::json const& value)
{
    return isUnsignedNumber(value) && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
}

stl::String toText(nlohmann::json const& value)
{
    std::string const& text = value.get_ref<std::string const&>();
    return stl::String(text.c_str(), text.size());
}

// The identifier of an entry, when it has a valid one.
stl::Optional<uint32_t> entryId(nlohmann::json const& entry)
{
    if (!entry.is_object()) {
        return stl::Optional<uint32_t>();
    }
    auto const it = entry.find("internal_id");
    if (it == entry.end() || !isId(*it)) {
        return stl::Optional<uint32_t>();
    }
    return static_cast<uint32_t>(it->get<uint64_t>());
}

bool isChargingState(stl::String const& state)
{
    return state == "charging_1f" || state == "charging_3f" || state == "charging_dc";
}

} // namespace

nlohmann::json GeneralCPManager::_configEntry(RegisteredCP const& record)
{
    nlohmann::json entry = record.vendorConfig.is_object() && !record.vendorConfig.empty() ? record.vendorConfig
                                                                                          : record.config.serialize();
    entry["internal_id"] = record.id.value();
    stl::String const& flow = common::currentFlowToString(record.currentFlow);
    entry["current_flow"] = std::string(flow.c_str(), flow.length());
    return entry;
}

stl::ErrorE GeneralCPManager::configSave()
{
    nlohmann::json array = nlohmann::json::array();
    // Kept entries go in by identifier among the registered ones; those without one at the end.
    std::vector<std::pair<uint32_t, nlohmann::json const*>> kept;
    std::vector<nlohmann::json const*> keptWithoutId;
    for (nlohmann::json const& entry : unbootstrappedEntries) {
        stl::Optional<uint32_t> const id = entryId(entry);
        if (!id.hasValue()) {
            keptWithoutId.push_back(&entry);
        } else if (cps.count(InternalId(*id)) == 0) {
            kept.emplace_back(*id, &entry);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](auto const& left, auto const& right) { return left.first < right.first; });
    auto keptIt = kept.begin();
    for (auto const& item : cps) {
        while (keptIt != kept.end() && keptIt->first < item.first.value()) {
            array.push_back(*keptIt->second);
            ++keptIt;
        }
        array.push_back(_configEntry(item.second));
    }
    for (; keptIt != kept.end(); ++keptIt) {
        array.push_back(*keptIt->second);
    }
    for (nlohmann::json const* entry : keptWithoutId) {
        array.push_back(*entry);
    }

    ConfigManager& config = ConfigManager::instance();
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        auto section = config.editArray(kSection);
        *section = std::move(array);
        config.markDirty();
        result = section.saveIfDirty();
    }
    if (result == stl::ErrorE::Ok) {
        LOG_DEBUG("[GeneralCPManager] CP config saved successfully");
    } else {
        LOG_ERROR("[GeneralCPManager] Failed to save CP config");
    }
    return result;
}

void GeneralCPManager::keepUncreatedEntry(nlohmann::json const& entry)
{
    MainLock lock(*this);
    unbootstrappedEntries.push_back(entry);
}

void GeneralCPManager::dropUncreatedEntry(InternalId id)
{
    MainLock lock(*this);
    unbootstrappedEntries.erase(std::remove_if(unbootstrappedEntries.begin(), unbootstrappedEntries.end(),
                                               [id](nlohmann::json const& entry) {
                                                   stl::Optional<uint32_t> const held = entryId(entry);
                                                   return held.hasValue() && *held == id.value();
                                               }),
                                unbootstrappedEntries.end());
}

void GeneralCPManager::syncDeveloperFieldsToVendorJson(RegisteredCP& record)
{
    if (!record.vendorConfig.is_object()) {
        return;
    }
    nlohmann::json const settings = record.config.serialize();
    for (char const* key : kPersistedKeys) {
        auto const it = settings.find(key);
        if (it != settings.end()) {
            record.vendorConfig[key] = *it;
        }
    }
}

stl::ErrorE GeneralCPManager::configLoad()
{
    nlohmann::json section;
    {
        auto view = ConfigManager::instance().view(kSection);
        section = *view;
    }
    if (!section.is_array() || section.empty()) {
        LOG_INFO("[GeneralCPManager] CP config section empty, using defaults");
        return stl::ErrorE::NotFound;
    }
    try {
        for (nlohmann::json const& entry : section) {
            stl::Optional<uint32_t> const id = entryId(entry);
            if (!id.hasValue()) {
                continue;
            }
            RegisteredCP* record = _find(InternalId(*id));
            if (record != nullptr) {
                record->config.deserialize(entry);
            }
        }
    } catch (std::exception const& error) {
        LOG_ERROR("[GeneralCPManager] Failed to parse CP config: {}", error.what());
        return stl::ErrorE::ParserError;
    }
    LOG_INFO("[GeneralCPManager] CP config loaded successfully");
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::bootstrapFromConfig()
{
    LOG_INFO("[GeneralCPManager] Bootstrapping charging points from config...");
    CPFactoryRegistry& registry = CPFactoryRegistry::instance();
    if (registry.factoryCount() == 0) {
        LOG_WARN("[GeneralCPManager] No CP factories registered yet - skipping bootstrap");
        return stl::ErrorE::NotFound;
    }
    nlohmann::json section;
    {
        auto view = ConfigManager::instance().view(kSection);
        section = *view;
    }
    if (!section.is_array() || section.empty()) {
        LOG_INFO("[GeneralCPManager] No charging points in config to bootstrap");
        return stl::ErrorE::NotFound;
    }

    // The factories run without the main lock: a back-end takes its own locks in them, and those
    // come before the main lock. The first creation may start a back-end's thread, which then
    // reaches the registry while later entries are still being created, so each registration and
    // the filling of its record is one hold of the main lock. Until its charging point is
    // registered an entry is kept as it was, so a save made meanwhile writes the whole section.
    {
        MainLock lock(*this);
        unbootstrappedEntries.assign(section.begin(), section.end());
    }
    std::size_t keptBefore = 0; // entries ahead of the current one that stay kept
    uint32_t succeeded = 0;
    uint32_t failed = 0;
    for (nlohmann::json const& entry : section) {
        auto fail = [&]() {
            ++failed;
            ++keptBefore;
        };
        // The current entry leaves the kept ones; the caller holds the main lock.
        auto settle = [&]() {
            unbootstrappedEntries.erase(unbootstrappedEntries.begin() + static_cast<std::ptrdiff_t>(keptBefore));
        };
        if (!entry.is_object()) {
            LOG_WARN("[GeneralCPManager] Skipping non-object CP config entry");
            fail();
            continue;
        }
        auto const idIt = entry.find("internal_id");
        if (idIt == entry.end()) {
            LOG_WARN("[GeneralCPManager] Skipping CP config without internal_id");
            fail();
            continue;
        }
        // A document built in code holds non-negative numbers as signed integers.
        if (!isId(*idIt)) {
            LOG_WARN("[GeneralCPManager] Skipping CP config with invalid internal_id");
            fail();
            continue;
        }
        InternalId const id(static_cast<uint32_t>(idIt->get<uint64_t>()));
        InternalId::reserve(id);
        // One entry's fault (a key of the wrong type, a throwing factory) ends that entry only.
        try {
            ICPFactory* factory = registry.findFactory(entry);
            if (factory == nullptr) {
                LOG_WARN("[GeneralCPManager] No factory found for CP {} config", id.toString());
                fail();
                continue;
            }
            if (factory->exists(id)) {
                LOG_DEBUG("[GeneralCPManager] CP {} already exists, skipping", id.toString());
                MainLock lock(*this);
                settle();
                continue;
            }
            common::CurrentFlowE flow = common::CurrentFlowE::AC;
            auto const flowIt = entry.find("current_flow");
            if (flowIt != entry.end() && toText(*flowIt).ciCompare("dc") == 0) {
                flow = common::CurrentFlowE::DC;
            }
            uint32_t channel = 1;
            auto const channelIt = entry.find("rs485_channel_id");
            if (channelIt != entry.end()) {
                channel = toUint32(*channelIt);
            }
            // Settings that do not read must fail here, before the factory builds anything.
            general::DeveloperConfig settings;
            settings.deserialize(entry);

            LOG_INFO("[GeneralCPManager] Bootstrapping CP {} (vendor: {}, flow: {})", id.toString(),
                     factory->vendorName(), common::currentFlowToString(flow));
            CPCreationContext context;
            context.id = id;
            context.currentFlow = flow;
            context.config = entry;
            context.defaultRs485ChannelId = channel;
            context.privilege = PrivilegesE::Developer;
            context.restoring = true;
            CPCreationResult const result = registry.createCP(context);
            if (result.code != stl::ErrorE::Ok) {
                LOG_WARN("[GeneralCPManager] Failed to bootstrap CP {}: {}", id.toString(), result.message);
                fail();
                continue;
            }
            MainLock lock(*this);
            stl::ErrorE const registered = registerCPNoLock(result.id, flow, result.consumer);
            RegisteredCP* record = _find(result.id);
            if (registered != stl::ErrorE::Ok || record == nullptr) {
                LOG_WARN("[GeneralCPManager] Failed to bootstrap CP {}: registration refused", id.toString());
                fail();
                continue;
            }
            record->config.deserialize(entry);
            // The capability summary answers the technician's maximum and phase count (the service
            // level writes them into it), so they come back with the settings.
            if (entry.contains("charging_power_max")) {
                record->info.charging_power_max.set(record->config.charging_power_max.get());
            }
            if (entry.contains("phase_count") || entry.contains("charging_mode")) {
                record->info.phase_count.set(record->config.phase_count.get());
            }
            // registerCPNoLock queued Init for the default zone; the point's own settings, read
            // just now, say which zone is its own, or that it has none.
            if (!pendingEffects.empty()) {
                pendingEffects.back().zone = record->config.led_zone_index.get();
            }
            propagatePowerLimitToConsumer(*record);
            record->vendorConfig = entry;
            record->status.charging_state.set(stl::String("not_charging"));
            record->status.internal_id.set(result.id);
            record->status.current_flow.set(flow);
            LOG_INFO("[GeneralCPManager] Bootstrapped CP {} successfully", id.toString());
            // Last: nothing after it may throw, so each entry is either settled or failed.
            settle();
            ++succeeded;
        } catch (std::exception const& error) {
            LOG_WARN("[GeneralCPManager] Failed to bootstrap CP {}: {}", id.toString(), error.what());
            fail();
        }
    }
    LOG_INFO("[GeneralCPManager] CP bootstrap complete: {} succeeded, {} failed", succeeded, failed);
    return succeeded > 0 ? stl::ErrorE::Ok : stl::ErrorE::NotFound;
}

stl::ErrorE GeneralCPManager::updateCP(InternalId id, nlohmann::json const& patch, PrivilegesE privilege)
{
    bool deauthorizeAfter = false;
    {
        MainLock lock(*this);
        RegisteredCP* record = _find(id);
        if (record == nullptr) {
            LOG_WARN("[GeneralCPManager] CP {} not found for update", id.toString());
            return stl::ErrorE::NotFound;
        }
        LOG_INFO("[GeneralCPManager] Updating CP {} with privilege level {}", id.toString(),
                 static_cast<uint32_t>(privilege));
        // Applied to a copy and taken over only when every key read: a refused change leaves the
        // charging point as it was.
        general::DeveloperConfig config = record->config;
        bool const wasEnabled = config.enable.get();
        bool const elevated = privilege == PrivilegesE::Developer || privilege == PrivilegesE::Service;
        stl::Optional<uint32_t> newPriority;
        stl::Optional<uint32_t> newMaximum;
        try {
            if (patch.contains("name")) {
                config.name.set(toText(patch.at("name")));
            }
            if (patch.contains("enable")) {
                bool const enable = patch.at("enable").get<bool>();
                config.enable.set(enable);
                if (wasEnabled && !enable) {
                    general::GeneralStatus const& status = record->status;
                    bool const busy = record->sessionActive || status.charging.get() ||
                                      isChargingState(status.charging_state.get());
                    deauthorizeAfter = !busy || config.stop_active_on_disable.get();
                }
            }
            if (patch.contains("disabled_reason") && patch.at("disabled_reason").is_string()) {
                config.disabled_reason.set(toText(patch.at("disabled_reason")));
            }
            if (patch.contains("priority")) {
                newPriority = toUint32(patch.at("priority"));
                config.priority.set(*newPriority);
            }
            if (patch.contains("connector_id") && isUnsignedNumber(patch.at("connector_id"))) {
                config.connector_id.set(toUint32(patch.at("connector_id")));
            }
            if (elevated) {
                if (patch.contains("charging_power_max")) {
                    newMaximum = toUint32(patch.at("charging_power_max"));
                    config.charging_power_max.set(*newMaximum);
                }
                if (patch.contains("led_zone_index")) {
                    stl::Optional<uint32_t> const zone = parseLedZoneIndex(patch.at("led_zone_index"));
                    config.led_zone_index.set(zone);
                }
            }
            // After the maximum of the same change, which caps it.
            if (patch.contains("charging_power_limit")) {
                uint32_t const limit = toUint32(patch.at("charging_power_limit"));
                config.charging_power_limit.set(std::min(limit, config.charging_power_max.get()));
            }
            if (privilege == PrivilegesE::Developer) {
                if (patch.contains("manufacturer")) {
                    config.manufacturer.set(toText(patch.at("manufacturer")));
                }
                if (patch.contains("bus_address")) {
                    config.bus_address.set(toUint32(patch.at("bus_address")));
                }
            }
        } catch (std::exception const& error) {
            // Nothing is applied or saved and no deauthorization follows.
            LOG_WARN("[GeneralCPManager] CP {} update refused: {}", id.toString(), error.what());
            return stl::ErrorE::ParserError;
        }
        record->config = config;
        if (newMaximum.hasValue()) {
            record->info.charging_power_max.set(*newMaximum);
        }
        if (newPriority.hasValue() && record->consumer != nullptr) {
            record->consumer->setPriority(*newPriority);
        }
        record->config.sync_version.set(qelt::nextSyncVersion());
        propagatePowerLimitToConsumer(*record);
        syncDeveloperFieldsToVendorJson(*record);
        configSave();
    }
    if (deauthorizeAfter) {
        deauthorize(id, common::AuthorizedByE::Remote, common::AuthorizedByE::Unknown);
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::userSetConfig(InternalId id, general::UserConfig const& settings)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    general::DeveloperConfig& config = record->config;
    config.name.set(settings.name.get());
    config.enable.set(settings.enable.get());
    if (settings.enable.isChanged()) {
        config.enable.markChanged();
    }
    config.disabled_reason.set(settings.disabled_reason.get());
    config.priority.set(settings.priority.get());
    config.price_per_kwh.set(settings.price_per_kwh.get());
    if (settings.price_per_kwh.isChanged()) {
        config.price_per_kwh.markChanged();
    }
    config.fee.set(settings.fee.get());
    if (settings.fee.isChanged()) {
        config.fee.markChanged();
    }
    config.link.set(settings.link.get());
    config.charging_power_limit.set(std::min(settings.charging_power_limit.get(), config.charging_power_max.get()));
    if (record->consumer != nullptr) {
        record->consumer->setPriority(config.priority.get());
    }
    propagatePowerLimitToConsumer(*record);
    syncDeveloperFieldsToVendorJson(*record);
    configSave();
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::developerSetConfig(InternalId id, general::DeveloperConfig const& settings,
                                                 nlohmann::json const* extra)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    record->config = settings;
    record->config.sync_version.set(qelt::nextSyncVersion());
    if (record->vendorConfig.is_object()) {
        syncDeveloperFieldsToVendorJson(*record);
        if (extra != nullptr && extra->is_object()) {
            auto evse = extra->find("evse_id");
            if (evse == extra->end()) {
                evse = extra->find("id");
            }
            if (evse != extra->end() && isUnsignedNumber(*evse)) {
                record->vendorConfig["id"] = *evse;
                record->vendorConfig["evse_id"] = *evse;
            }
            auto const channel = extra->find("rs485_channel_id");
            if (channel != extra->end() && isUnsignedNumber(*channel)) {
                record->vendorConfig["rs485_channel_id"] = *channel;
            }
        }
    }
    propagatePowerLimitToConsumer(*record);
    if (record->consumer != nullptr) {
        record->consumer->setEnabled(record->config.enable.get());
    }
    configSave();
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::userGetConfig(InternalId id, general::UserConfig& out)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    general::DeveloperConfig const& config = record->config;
    out.name.set(config.name.get());
    out.enable.set(config.enable.get());
    if (config.enable.isChanged()) {
        out.enable.markChanged();
    }
    out.disabled_reason.set(config.disabled_reason.get());
    out.charging_power_limit.set(config.charging_power_limit.get());
    out.priority.set(config.priority.get());
    out.price_per_kwh.set(config.price_per_kwh.get());
    out.fee.set(config.fee.get());
    out.link.set(config.link.get());
    out.manufacturer.set(config.manufacturer.get());
    out.model.set(config.model.get());
    out.outlet_type.set(config.outlet_type.get());
    out.outlet_standard.set(config.outlet_standard.get());
    out.current_flow.set(common::currentFlowToString(record->info.current_flow.get()));
    if (record->info.current_flow.get() == common::CurrentFlowE::AC) {
        out.charging_mode.set(stl::String(config.phase_count.get() == 1 ? "1-phase" : "3-phase"));
    } else {
        out.charging_mode.set(stl::String("dc"));
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::developerGetConfig(InternalId id, general::DeveloperConfig& out)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    out = record->config;
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::userGetInfo(InternalId id, general::GeneralInfo& out)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    out = record->info;
    return stl::ErrorE::Ok;
}

nlohmann::json GeneralCPManager::vendorConfigJsonGet(InternalId id)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    return record == nullptr ? nlohmann::json::object() : record->vendorConfig;
}

stl::ErrorE GeneralCPManager::storeEntryKeys(InternalId id, nlohmann::json const& keys)
{
    MainLock lock(*this);
    nlohmann::json* target = nullptr;
    if (RegisteredCP* record = _find(id)) {
        if (!record->vendorConfig.is_object() || record->vendorConfig.empty()) {
            // Until now its entry was its settings: they stay in it.
            record->vendorConfig = _configEntry(*record);
        }
        target = &record->vendorConfig;
    } else {
        for (nlohmann::json& entry : unbootstrappedEntries) {
            stl::Optional<uint32_t> const held = entryId(entry);
            if (held.hasValue() && *held == id.value()) {
                target = &entry;
                break;
            }
        }
    }
    if (target == nullptr) {
        return stl::ErrorE::NotFound;
    }
    if (keys.is_object()) {
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            (*target)[it.key()] = it.value();
        }
    }
    return configSave();
}

stl::ErrorE GeneralCPManager::updateVendorConfigsAndSave(std::vector<std::pair<InternalId, nlohmann::json>> const& configs)
{
    MainLock lock(*this);
    for (auto const& item : configs) {
        RegisteredCP* record = _find(item.first);
        if (record == nullptr) {
            continue;
        }
        if (!record->vendorConfig.is_object()) {
            record->vendorConfig = nlohmann::json::object();
        }
        if (item.second.is_object()) {
            for (auto it = item.second.begin(); it != item.second.end(); ++it) {
                record->vendorConfig[it.key()] = it.value();
            }
        }
    }
    return configSave();
}

} // namespace cp
} // namespace qelt
