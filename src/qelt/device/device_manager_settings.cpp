// Station settings: load, save, snapshots and changes, and what a change hands to current limiting.
#include <algorithm>
#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/ws/qelt_websocket_service.h"

namespace qelt {

namespace {

// Other spellings of the flat form's breaker keys that the reader prefers to them.
constexpr char const* kBreakerAliasKeys[] = {"main_circuit_breaker_current_max_a", "charger_circuit_breaker_current_max_a"};

bool emptySection(nlohmann::json const& section)
{
    return section.is_null() || (section.is_object() && section.empty());
}

bool sameMeter(stl::Optional<cp::InternalId> const& a, stl::Optional<cp::InternalId> const& b)
{
    if (a.hasValue() != b.hasValue()) {
        return false;
    }
    return !a.hasValue() || a->value() == b->value();
}

template <typename T>
void lower(stl::Parameter<T>& field)
{
    field.clearChanged();
}

} // namespace

stl::ErrorE DeviceManager::configLoad()
{
    return loadFromConfigManager();
}

void DeviceManager::_loadGroupSection()
{
    nlohmann::json const group = ConfigManager::instance().getSection("group");
    if (emptySection(group)) {
        return;
    }
    DeviceGroupConfig copy = groupConfig();
    (void)copy.deserialize(group);
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_groupConfig = copy;
}

stl::ErrorE DeviceManager::loadFromConfigManager()
{
    ConfigManager& configManager = ConfigManager::instance();
    nlohmann::json const section = configManager.getSection("device");
    if (emptySection(section)) {
        LOG_WARN("[DeviceManager] Device config section empty, saving defaults");
        // The save below writes the group settings too: what the file holds of them goes first.
        _loadGroupSection();
        // The defaults are settings like any others: current limiting gets their breakers too,
        // or a fresh station would grant 0 A until its second start.
        DeviceSet defaults;
        defaults.config = deviceGet().config;
        return deviceSet(defaults, false);
    }
    try {
        DeviceConfig config;
        if (section.is_object() && section.contains("device_model")) {
            std::string const name = section.at("device_model").get<std::string>();
            device::DeviceModelE const model = device::stringToDeviceModel(stl::String(name.c_str()));
            {
                stl::LockGuard<stl::Mutex> lock(m_lock);
                m_deviceInfo.model.set(model);
            }
            LOG_DEBUG("[DeviceManager] Setting device model: {}", device::deviceModelToString(model).c_str());
        }
        stl::ErrorE const parsed = config.deserialize(section, true);
        if (parsed != stl::ErrorE::Ok) {
            LOG_ERROR("[DeviceManager] Failed to parse device config from ConfigManager");
            return parsed;
        }
        if (section.is_object() && section.contains("log_level_max")) {
            nlohmann::json const& value = section.at("log_level_max");
            logging::LvlE const level = value.is_string()
                                            ? logging::strToLvl(value.get<std::string>())
                                            : static_cast<logging::LvlE>(value.get<uint32_t>());
            LOG_DEBUG("[DeviceManager] Setting log level max: {}", device::logLevelToStr(level));
            logging::log.store(level);
            logging::setLevel(level);
        }
        if (section.is_object() && section.contains("sync_version") && section.at("sync_version").is_number_unsigned()) {
            uint64_t const stored = section.at("sync_version").get<uint64_t>();
            {
                stl::LockGuard<stl::Mutex> lock(m_lock);
                // the stored value is the reserved mark: every value handed out lies at or below it
                m_syncVersion = std::max(m_syncVersion, stored);
                m_syncReserved = std::max(m_syncReserved, stored);
            }
            LOG_DEBUG("[DeviceManager] Restored sync_version: {}", stored);
        }
        _loadGroupSection();
        DeviceSet change;
        change.config = config;
        return deviceSet(change, false);
    } catch (std::exception const& e) {
        LOG_ERROR("[DeviceManager] Device config is not valid, exception: {}", e.what());
        return stl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_ERROR("[DeviceManager] Device config is not valid");
        return stl::ErrorE::InvalidConfig;
    }
}

stl::ErrorE DeviceManager::configSave() const
{
    return saveToConfigManager();
}

stl::ErrorE DeviceManager::saveToConfigManager() const
{
    DeviceGet const snapshot = deviceGet();
    uint64_t syncVersion = 0;
    DeviceGroupConfig group;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        // the reserved mark, never below a value handed out (see _persistSyncReserveLocked)
        syncVersion = std::max(m_syncVersion, m_syncReserved);
        group = m_groupConfig;
    }
    nlohmann::json const flat = snapshot.config.serialize();
    ConfigManager& configManager = ConfigManager::instance();
    {
        ConfigManager::SectionEdit device = configManager.edit("device");
        if (!device->is_object()) {
            *device = nlohmann::json::object();
        }
        // Merged, not replaced: keys the flat form does not hold ("device_model", "vendor", ...)
        // are the machine's own and stay.
        for (auto const& item : flat.items()) {
            (*device)[item.key()] = item.value();
        }
        // Except the breaker keys with the unit in their name: the reader takes them over the
        // plain keys written above, so a stale one would undo every breaker change at the next load.
        for (char const* alias : kBreakerAliasKeys) {
            device->erase(alias);
        }
        (*device)["log_level_max"] = device::logLevelToStr(logging::log.load());
        (*device)["rpi_serial"] = snapshot.info.rpi_serial.get().c_str();
        // A draw may have written a newer mark since the copy above: the mark never goes back.
        nlohmann::json const& stored = device->contains("sync_version") ? device->at("sync_version") : nlohmann::json();
        if (stored.is_number_unsigned()) {
            syncVersion = std::max(syncVersion, stored.get<uint64_t>());
        }
        (*device)["sync_version"] = syncVersion;
    }
    ConfigManager::SectionEdit groupSection = configManager.edit("group");
    // The media quota of received sync files is a key of this section that the group settings
    // record does not carry: it survives the rewrite.
    nlohmann::json next = group.serialize(true);
    if (groupSection->is_object() && groupSection->contains("media_quota_bytes")) {
        next["media_quota_bytes"] = groupSection->at("media_quota_bytes");
    }
    *groupSection = std::move(next);
    return groupSection.saveIfDirty();
}

DeviceGet DeviceManager::deviceGet() const
{
    DeviceGet snapshot;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        snapshot.config = m_deviceConfig;
        snapshot.status = m_deviceStatus;
        snapshot.info = m_deviceInfo;
    }
    snapshot.status.runtime.set(uptime());
    return snapshot;
}

DeviceGet DeviceManager::deviceGetUpdate() const
{
    DeviceGet snapshot;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        snapshot.config = m_deviceConfig;
        snapshot.status = m_deviceStatus;
        snapshot.info = m_deviceInfo;
        // The flags travel in this snapshot; lowered in the same hold so no change is lost.
        DeviceManager& self = const_cast<DeviceManager&>(*this);
        DeviceConfig& c = self.m_deviceConfig;
        lower(c.custom_name);
        lower(c.deactivate);
        lower(c.reactivation_timestamp);
        lower(c.auto_authorize);
        lower(c.metrics_dense_sampling);
        lower(c.charging_strategy);
        lower(c.charging_restoration);
        lower(c.charging_restoration_max_downtime_sec);
        lower(c.charging_power_user_max_w);
        lower(c.main_circuit_breaker_current_max);
        lower(c.charger_circuit_breaker_current_max);
        lower(c.input_phase_count);
        lower(c.restrict_charging_on_energymeter_connection_loss);
        lower(c.restrict_charging_on_electrical_network_anomaly_detection);
        lower(c.restrict_charging_on_ocpp_connection_loss);
        lower(c.ocpp_connection_loss_deauth_delay_sec);
        lower(c.ocpp_connection_loss_action);
        lower(c.nominal_voltage);
        lower(c.location.timezone_gmt);
        lower(c.location.address);
        lower(c.location.city);
        lower(c.location.postal_code);
        lower(c.location.country);
        lower(c.location.latitude);
        lower(c.location.longitude);
        lower(c.station_operator.company_name);
        lower(c.station_operator.address);
        lower(c.station_operator.phone);
        lower(c.station_operator.email);
        lower(c.station_operator.website);
        lower(c.station_operator.registration_id);
        lower(c.station_operator.vat_id);
        lower(c.service_provider.company_name);
        lower(c.service_provider.address);
        lower(c.service_provider.phone);
        lower(c.service_provider.email);
        lower(c.service_provider.website);
        lower(self.m_deviceStatus.status);
        DeviceInfo& i = self.m_deviceInfo;
        lower(i.fw_version);
        lower(i.model);
        lower(i.serial_number);
        lower(i.hw_config);
        lower(i.rpi_serial);
        lower(i.platform);
        lower(i.update_channel);
        lower(i.timer_max_count);
    }
    snapshot.status.runtime.set(uptime());
    return snapshot;
}

stl::ErrorE DeviceManager::deviceSet(DeviceSet const& change, bool stamp)
{
    stl::LockGuard<stl::Mutex> serial(m_changeLock);
    DeviceConfig previous;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        previous = m_deviceConfig;
        m_deviceConfig = change.config;
    }
    return _applySettings(previous, change.config, stamp);
}

stl::ErrorE DeviceManager::deviceUpdate(stl::Function<void(DeviceConfig&)> const& edit, bool stamp)
{
    stl::LockGuard<stl::Mutex> serial(m_changeLock);
    DeviceConfig previous;
    DeviceConfig current;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        previous = m_deviceConfig;
        if (edit) {
            edit(m_deviceConfig);
        }
        current = m_deviceConfig;
    }
    return _applySettings(previous, current, stamp);
}

stl::ErrorE DeviceManager::_applySettings(DeviceConfig const& previous, DeviceConfig const& current, bool stamp)
{
    if (stamp) {
        (void)nextSyncVersion();
    }
    DeviceConfig settings = current;
    _feedCurrentLimiting(settings, stamp);

    bool const wasDeactivated = previous.deactivate.get();
    bool const deactivated = settings.deactivate.get();
    auto announceState = [this](bool maintenance) {
        _setState(maintenance ? device::StateE::Maintenance : device::StateE::Operational);
        _publishStatus();
        ws::QELTWebsocketService::instance().m_dirty.store(true);
    };
    if (wasDeactivated != deactivated) {
        if (deactivated) {
            LOG_WARN("[DeviceManager] Device entering maintenance mode");
        } else {
            LOG_INFO("[DeviceManager] Device exiting maintenance mode");
        }
        announceState(deactivated);
    }

    stl::ErrorE const saved = configSave();
    if (saved != stl::ErrorE::Ok) {
        // Memory follows the file: the change is taken back everywhere it went.
        LOG_ERROR("[DeviceManager] Settings could not be saved ({}), change rolled back", stlErrorToString(saved));
        {
            stl::LockGuard<stl::Mutex> lock(m_lock);
            m_deviceConfig = previous;
        }
        DeviceConfig restored = previous;
        _feedCurrentLimiting(restored, false);
        if (wasDeactivated != deactivated) {
            announceState(wasDeactivated);
        }
        return saved;
    }

    if (!sameMeter(previous.main_energymeter_internal_id.get(), settings.main_energymeter_internal_id.get()) &&
        !m_startBuildsMeters.load()) {
        LOG_INFO("[DeviceManager] Main energymeter changed, reloading energymeter config");
        device::StationHooks const hooks = _hooks();
        if (hooks.energymeterConfigLoad) {
            (void)hooks.energymeterConfigLoad();
        }
    }
    return saved;
}

void DeviceManager::_feedCurrentLimiting(DeviceConfig& settings, bool clamp)
{
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    limits.setChargerBreakerCurrent(static_cast<float>(settings.charger_circuit_breaker_current_max.get()));
    device::GridMeterLimits grid;
    device::StationHooks const hooks = _hooks();
    if (hooks.energymeterGridMeter) {
        grid = hooks.energymeterGridMeter();
    }
    // A grid-connection meter knows the installation better than the station's own settings.
    uint32_t const mainBreakerA =
        grid.circuitBreakerCurrentA != 0 ? grid.circuitBreakerCurrentA : settings.main_circuit_breaker_current_max.get();
    uint32_t const phases = grid.phaseCount != 0 ? grid.phaseCount : settings.input_phase_count.get();
    limits.setMainBreakerCurrent(static_cast<float>(mainBreakerA));
    limits.setPhaseCount(phases);
    limits.setNominalVoltage(settings.nominal_voltage.get());
    limits.setStrategy(settings.charging_strategy.get());
    if (clamp) {
        clampUserPowerCapToRange();
        stl::LockGuard<stl::Mutex> lock(m_lock);
        settings.charging_power_user_max_w.set(m_deviceConfig.charging_power_user_max_w.get());
    }
    // A cap of 0 W means "no cap" for both limits; as an external limit it would stop charging.
    float const capW = static_cast<float>(settings.charging_power_user_max_w.get());
    limits.setUserPowerLimit(capW);
    // Apart from a Modbus master's external limit, which this must not replace.
    limits.setStationExternalPowerLimit(capW, capW > 0.0f);
    limits.setConnectorMaxPowerW(cp::GeneralCPManager::instance().getMaxChargingPowerW());
}

void DeviceManager::clampUserPowerCapToRange()
{
    uint32_t const maxW = static_cast<uint32_t>(
        CurrentLimitManager::instance().getMaxChargingPowerLimit(cp::GeneralCPManager::instance().getMaxChargingPowerW()));
    uint32_t const minW = cp::GeneralCPManager::instance().getMinChargingPowerW();
    uint32_t cap = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        cap = m_deviceConfig.charging_power_user_max_w.get();
    }
    if (maxW == 0) {
        return;
    }
    uint32_t clamped = std::min(cap, maxW);
    if (minW != 0 && minW <= maxW && clamped < minW) {
        clamped = minW;
    }
    if (clamped == cap) {
        return;
    }
    LOG_INFO("[DeviceManager] Electrical reconfig clamped user power cap {} -> {} W (range [{}, {}])", cap, clamped,
             minW, maxW);
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_deviceConfig.charging_power_user_max_w.set(clamped);
}

void DeviceManager::relinkMainEnergymeter(stl::Optional<cp::InternalId> const& id)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (sameMeter(id, m_deviceConfig.main_energymeter_internal_id.get())) {
            return;
        }
        m_deviceConfig.main_energymeter_internal_id.set(id);
        m_deviceConfig.main_energymeter_internal_id.markChanged();
    }
    (void)configSave();
    if (id.hasValue()) {
        LOG_INFO("[DeviceManager] Re-linked main energymeter id -> {}", id->value());
    } else {
        LOG_INFO("[DeviceManager] Re-linked main energymeter id -> {}", "none");
    }
}

void DeviceManager::_setState(device::StateE state)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_deviceStatus.status.set(state);
}

void DeviceManager::_publishStatus()
{
    DeviceStatus status;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        status = m_deviceStatus;
    }
    status.runtime.set(uptime());
    ws::QELTWebsocketService::instance().emit(stl::makeUnique<DeviceStatusEvent>(status));
}

} // namespace qelt
