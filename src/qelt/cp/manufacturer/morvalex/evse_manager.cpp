#include "qelt/cp/manufacturer/morvalex/evse_manager.h"

#include <string>
#include <utility>

#include "drivers/board/rs485.h"
#include "drivers/board/rs485_manager.h"
#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/board_settings_json.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/cp/power_model.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/led/led_zone_index.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_rs485_service.h"
#include "stl/singleton.h"

namespace qelt {

namespace {

using hardware::evse::EVSEChargingModeE;

char const* outletTypeName(uint32_t code)
{
    switch (code) {
    case 1: return "socket";
    case 2: return "cable";
    case 3: return "socket_with_lock";
    case 4: return "cable_t2";
    default: return "unknown";
    }
}

std::string text(stl::String const& s)
{
    return std::string(s.c_str(), s.length());
}

} // namespace

EVSEManager::EVSEManager() : RFIDObserver(stl::String("EVSEManager"))
{
    // The boards' devices use these until they are destroyed with this manager at exit; made
    // first, they are destroyed after it.
    (void)CurrentLimitManager::instance();
    (void)stl::driver::board::RS485Manager::instance();
}

EVSEManager::~EVSEManager() = default;

EVSEManager& EVSEManager::instance()
{
    static EVSEManager manager;
    return manager;
}

EVSE* EVSEManager::_find(cp::InternalId id)
{
    // The handle's copy of the id: the core asks this manager with its main lock held at start-up,
    // and a board's device lock must not be taken under it.
    for (EVSE& evse : m_evses) {
        if (evse.config.internalId.get() == id) {
            return &evse;
        }
    }
    return nullptr;
}

std::size_t EVSEManager::count()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_evses.size();
}

bool EVSEManager::exists(cp::InternalId id)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _find(id) != nullptr;
}

stl::Optional<uint64_t> EVSEManager::lastOverallEnergyWh(uint32_t channelId, uint32_t evseId)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (EVSE& evse : m_evses) {
        if (evse.config.evseId.get() == evseId && evse.config.rs485ChannelId.get() == channelId) {
            return evse.evseGet().measurement.get().overallEnergy;
        }
    }
    return {};
}

CurrentConsumerBase* EVSEManager::getConsumer(cp::InternalId id)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSE* evse = _find(id);
    return evse != nullptr ? evse->device.get() : nullptr;
}

CurrentConsumerBase* EVSEManager::getConsumerByIndex(std::size_t index)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return index < m_evses.size() ? m_evses[index].device.get() : nullptr;
}

uint32_t EVSEManager::getSupportedPhases(cp::InternalId id)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSE* evse = _find(id);
    return evse != nullptr ? evse->evseGet().info.phases.get() : 0;
}

stl::String EVSEManager::getEvseInfoJson(cp::InternalId id)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSE* evse = _find(id);
    return evse != nullptr ? evse->evseGet().info.infoJson.get() : stl::String("");
}

stl::ErrorE EVSEManager::tryAuthorize(cp::InternalId id, stl::String const& token,
                                      hardware::evse::EVSEAuthorizedByE source)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSE* evse = _find(id);
    if (evse == nullptr) {
        LOG_ERROR("[EVSE] EVSE not found by internal_id");
        return stl::ErrorE::NotFound;
    }
    if (!evse->readyToCharge()) {
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    LOG_DEBUG("[EVSE] EVSE found by internal_id, ready to charge");
    return evse->authorize(token, source);
}

stl::ErrorE EVSEManager::deauthorize(cp::InternalId id, stl::String const& token)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSE* evse = _find(id);
    if (evse == nullptr) {
        LOG_ERROR("[EVSE] EVSE not found by internal_id");
        return stl::ErrorE::NotFound;
    }
    return token.empty() ? evse->deauthorize() : evse->deauthorize(token);
}

stl::ErrorE EVSEManager::deauthorize(stl::String const& token)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (EVSE& evse : m_evses) {
        if (evse.deauthorize(token) == stl::ErrorE::Ok) {
            return stl::ErrorE::Ok;
        }
    }
    return stl::ErrorE::DeviceNotReadyForOperation;
}

stl::ErrorE EVSEManager::pauseCharging(stl::String const& token)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (EVSE& evse : m_evses) {
        if (evse.pause(token) == stl::ErrorE::Ok) {
            return stl::ErrorE::Ok;
        }
    }
    return stl::ErrorE::DeviceNotReadyForOperation;
}

stl::ErrorE EVSEManager::resumeCharging(stl::String const& token)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (EVSE& evse : m_evses) {
        if (evse.resume(token) == stl::ErrorE::Ok) {
            return stl::ErrorE::Ok;
        }
    }
    return stl::ErrorE::DeviceNotReadyForOperation;
}

bool EVSEManager::_ensureBusInitialized()
{
    if (m_bus != nullptr) {
        return true;
    }
    RS485Service& service = stl::Singleton<RS485Service>::instance();
    stl::driver::board::RS485Manager& channels = stl::driver::board::RS485Manager::instance();
    if (service.started() && channels.isChannelAvailable(1)) {
        m_bus = channels.getChannel(1);
        if (m_bus != nullptr) {
            LOG_INFO("[EVSE] RS485 bus auto-initialized from RS485Service (default channel)");
            return true;
        }
    }
    if (service.started()) {
        m_bus = channels.getChannel(0);
        if (m_bus != nullptr) {
            LOG_INFO("[EVSE] RS485 bus auto-initialized from RS485Service (dummy channel - development mode)");
            return true;
        }
    }
    LOG_ERROR("[EVSE] RS485 service not available - no channels (default or dummy)");
    return false;
}

stl::ErrorE EVSEManager::addEvse(EVSEInternalSet const& set, bool skipSave)
{
    LOG_INFO("[EVSE] Adding single EVSE dynamically ..");
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_evses.size() >= kMaxCount) {
        LOG_ERROR("[EVSE] Cannot add EVSE - maximum count reached ({})", kMaxCount);
        return stl::ErrorE::MaximumItemCountReached;
    }
    if (!_ensureBusInitialized()) {
        LOG_ERROR("[EVSE] Cannot add EVSE - RS485 bus not available");
        return stl::ErrorE::NotInitialized;
    }
    EVSEInternalConfig config = set;
    if (!config.internalId.get().isValid()) {
        config.internalId.set(cp::InternalId::generate());
    }
    if (config.pulsesPerKwh.get() != 0) {
        config.pulsesPerKwh.set(0);
    }
    m_evses.emplace_back();
    EVSE& evse = m_evses.back();
    evse.config = config;
    evse.setBus(*m_bus);
    stl::ErrorE const result = evse.evseInternalSet(config);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] Failed to configure new EVSE: {}", result);
        evse.detach();
        m_evses.pop_back();
        return result;
    }
    LOG_INFO("[EVSE] EVSE added with internal_id: {}", config.internalId.get().value());
    return skipSave ? stl::ErrorE::Ok : _configSave();
}

stl::ErrorE EVSEManager::applyChanges(EVSEInternalConfig& config, nlohmann::json const& changes,
                                      cp::PrivilegesE privilege, stl::String& error)
{
    using cp::board_settings::numberOr;
    if (!changes.is_object()) {
        error = stl::String("Settings changes must be a JSON object");
        return stl::ErrorE::InvalidArgument;
    }
    // As for the charging point's own settings: every level may change "priority" and "enable";
    // what the board may draw and on how many phases, and its LED zone, need the service level.
    bool const elevated = privilege == cp::PrivilegesE::Developer || privilege == cp::PrivilegesE::Service;
    static char const* const kUserNumbers[] = {"priority"};
    static char const* const kServiceNumbers[] = {"priority", "phase_count", "charging_power_default",
                                                  "charging_current_default", "charging_power_max",
                                                  "charging_current_max_custom"};
    char const* refused = elevated ? cp::board_settings::firstRefusedNumber(changes, kServiceNumbers)
                                   : cp::board_settings::firstRefusedNumber(changes, kUserNumbers);
    if (refused != nullptr) {
        error = stl::String(cp::board_settings::refusedText(changes, refused).c_str());
        return stl::ErrorE::InvalidArgument;
    }
    auto enable = changes.find("enable");
    if (enable != changes.end() && !enable->is_boolean()) {
        error = stl::String("Invalid value for \"enable\": true or false is expected");
        return stl::ErrorE::InvalidArgument;
    }

    if (elevated) {
        uint32_t const phases = numberOr(changes, "phase_count", 3);
        if (changes.contains("charging_power_default")) {
            config.chargingCurrentDefault.set(
                cp::powerToCurrentAC(numberOr(changes, "charging_power_default", 0), phases));
        } else if (changes.contains("charging_current_default")) {
            config.chargingCurrentDefault.set(numberOr(changes, "charging_current_default", 0));
        }
        if (changes.contains("charging_power_max")) {
            config.chargingCurrentMaxCustom.set(cp::powerToCurrentAC(numberOr(changes, "charging_power_max", 0), phases));
        } else if (changes.contains("charging_current_max_custom")) {
            config.chargingCurrentMaxCustom.set(numberOr(changes, "charging_current_max_custom", 0));
        }
        auto mode = changes.find("charging_mode");
        if (mode != changes.end() && mode->is_string()) {
            EVSEChargingModeE parsed = hardware::evse::evseChargingModeFromString(mode->get<std::string>().c_str());
            config.chargingMode.set(parsed == EVSEChargingModeE::Unknown ? EVSEChargingModeE::OnePhase : parsed);
        }
        auto zone = changes.find("led_zone_index");
        if (zone != changes.end()) {
            config.ledZoneIndex.set(parseLedZoneIndex(*zone));
        }
    }
    if (changes.contains("priority")) {
        config.priority.set(numberOr(changes, "priority", 0));
    }
    if (enable != changes.end()) {
        config.enable.set(enable->get<bool>());
    }
    return stl::ErrorE::Ok;
}

EVSE* EVSEManager::_changedConfig(cp::InternalId id, nlohmann::json const& changes, cp::PrivilegesE privilege,
                                  EVSEInternalConfig& config, stl::ErrorE& result)
{
    EVSE* evse = _find(id);
    if (evse == nullptr) {
        LOG_ERROR("[EVSE] EVSE with internal_id not found: {}", id.value());
        result = stl::ErrorE::NotFound;
        return nullptr;
    }
    // Worked out on a copy: a refused change leaves the board as it was.
    config = evse->evseInternalGet().config;
    stl::String error;
    result = applyChanges(config, changes, privilege, error);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("[EVSE] EVSE {} update refused: {}", id.value(), error.c_str());
        return nullptr;
    }
    return evse;
}

stl::ErrorE EVSEManager::checkUpdate(cp::InternalId id, nlohmann::json const& changes, cp::PrivilegesE privilege)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSEInternalConfig config;
    stl::ErrorE result = stl::ErrorE::Ok;
    _changedConfig(id, changes, privilege, config, result);
    return result;
}

stl::ErrorE EVSEManager::updateEvse(cp::InternalId id, nlohmann::json const& changes, cp::PrivilegesE privilege)
{
    LOG_INFO("[EVSE] Updating EVSE with internal_id: {}", id.value());
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSEInternalConfig config;
    stl::ErrorE changed = stl::ErrorE::Ok;
    EVSE* evse = _changedConfig(id, changes, privilege, config, changed);
    if (evse == nullptr) {
        return changed;
    }
    stl::ErrorE const result = evse->evseInternalSet(config);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] Failed to apply config update: {}", result);
        return result;
    }
    evse->config = config;
    LOG_INFO("[EVSE] EVSE {} updated", id.value());
    return _configSave();
}

stl::ErrorE EVSEManager::removeEvse(cp::InternalId id)
{
    LOG_INFO("[EVSE] Removing EVSE with internal_id: {}", id.value());
    EVSE removed;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        auto it = m_evses.begin();
        for (; it != m_evses.end(); ++it) {
            if (it->config.internalId.get() == id) {
                break;
            }
        }
        if (it == m_evses.end()) {
            LOG_ERROR("[EVSE] EVSE with internal_id not found: {}", id.value());
            return stl::ErrorE::NotFound;
        }
        if (it->evseGet().status.chargingState.get() != 1) {
            LOG_ERROR("[EVSE] Cannot remove EVSE {} - currently charging", id.value());
            return stl::ErrorE::DeviceNotReadyForOperation;
        }
        removed = std::move(*it);
        m_evses.erase(it);
    }
    // Out of the list first, then detached without this manager's lock: the bus worker may be
    // waiting for that lock inside the board's own poll (an authorize the core owed the board), and
    // it can finish the detach only once that poll has returned.
    removed.detach();
    addEvseTombstone(id);
    cp::GeneralCPManager::instance().unregisterCP(id);
    removed.device.reset();
    LOG_INFO("[EVSE] EVSE {} removed", id.value());
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _configSave();
}

nlohmann::json EVSEManager::entryJson(cp::InternalId id)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    EVSE* evse = _find(id);
    return evse != nullptr ? configJson(evse->evseInternalGet().config) : nlohmann::json();
}

nlohmann::json EVSEManager::configJson(EVSEInternalConfig const& config)
{
    uint32_t const phases = config.chargingMode.get() == EVSEChargingModeE::OnePhase ? 1 : 3;
    return nlohmann::json{
        {"manufacturer", "morvalex"},
        {"current_flow", "ac"},
        {"id", config.evseId.get()},
        {"internal_id", text(config.internalId.get().toString())},
        {"rs485_channel_id", config.rs485ChannelId.get()},
        {"priority", config.priority.get()},
        {"phase_count", phases},
        {"charging_mode", text(hardware::evse::toString(config.chargingMode.get()))},
        {"charging_mode_default", text(hardware::evse::toString(config.chargingModeDefault.get()))},
        {"charging_power_default", cp::currentToPowerAC(config.chargingCurrentDefault.get(), phases)},
        {"charging_power_max", cp::currentToPowerAC(config.chargingCurrentMaxCustom.get(), phases)},
        {"outlet_type", outletTypeName(config.outletType.get())},
        {"led_zone_index", encodeLedZoneIndex(config.ledZoneIndex.get())},
        {"last_session_start", config.lastSessionStart.get()},
        {"last_session_end", config.lastSessionEnd.get()},
    };
}

stl::ErrorE EVSEManager::_configSave()
{
    std::vector<std::pair<cp::InternalId, nlohmann::json>> entries;
    for (EVSE& evse : m_evses) {
        EVSEInternalConfig const config = evse.evseInternalGet().config;
        entries.emplace_back(config.internalId.get(), configJson(config));
    }
    return cp::GeneralCPManager::instance().updateVendorConfigsAndSave(entries);
}

void EVSEManager::handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet /*reader*/, rfid::RFIDCardData* card)
{
    // Reached by no reader today: card taps go through the core and the vendor manager.
    stl::LockGuard<stl::Mutex> lock(m_lock);
    switch (event) {
    case RFIDReaderEventE::CardRead: {
        std::vector<EVSE*> ready;
        for (EVSE& evse : m_evses) {
            if (evse.readyToCharge()) {
                ready.push_back(&evse);
            }
        }
        if (ready.empty()) {
            LOG_WARN("[EVSE] Cannot authorize via RFID, no EVSE ready");
        } else if (ready.size() == 1) {
            uint32_t const id = ready.front()->evseInternalGet().config.evseId.get();
            LOG_INFO("[EVSE] Authorizing EVSE {} via RFID", id);
            ready.front()->authorize(card);
            LOG_INFO("[EVSE] EVSE {} authorized via RFID", id);
        } else {
            LOG_WARN("[EVSE] Cannot authorize via RFID, multiple EVSEs ready");
        }
        break;
    }
    case RFIDReaderEventE::CardRemoved:
        for (EVSE& evse : m_evses) {
            evse.deauthorize(card);
        }
        break;
    case RFIDReaderEventE::ReadersEnabled:
        LOG_INFO("[EVSE] RFID readers enabled");
        break;
    case RFIDReaderEventE::ReadersDisabled:
        LOG_INFO("[EVSE] RFID readers disabled");
        break;
    default:
        break;
    }
}

} // namespace qelt
