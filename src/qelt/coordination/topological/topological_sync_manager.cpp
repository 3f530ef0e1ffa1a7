#include "qelt/coordination/topological/topological_sync_manager.h"

#include <utility>

#include "log/logger.h"
#include "qelt/coordination/station_coordination_service.h"
#include "stl/time.h"

namespace qelt::coordination {

using nlohmann::json;

namespace {

constexpr SyncDataTypeE kSharedTypes[] = {SyncDataTypeE::RFID_CARDS, SyncDataTypeE::LED_COLORS, SyncDataTypeE::TIMERS,
                                          SyncDataTypeE::DEVICE_CONFIG, SyncDataTypeE::DISPLAY_CONTENT};

uint64_t utcMs()
{
    int64_t const now = stl::time::getUTCTimestamp().value();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

bool isSharedType(SyncDataTypeE type)
{
    for (SyncDataTypeE shared : kSharedTypes) {
        if (shared == type) {
            return true;
        }
    }
    return false;
}

} // namespace

json SyncStatus::serialize() const
{
    return json{{"data_type", syncDataTypeToString(dataType)},
                {"enabled", enabled},
                {"last_sync_timestamp", lastSyncTimestamp},
                {"last_sync_version", lastSyncVersion},
                {"last_sync_source_station", lastSyncSourceStation.c_str()},
                {"sync_in_progress", syncInProgress},
                {"last_error", lastError.c_str()}};
}

TopologicalGroupSyncManager& TopologicalGroupSyncManager::instance()
{
    static TopologicalGroupSyncManager manager;
    return manager;
}

TopologicalGroupSyncManager::TopologicalGroupSyncManager()
{
    for (SyncDataTypeE type : kSharedTypes) {
        SyncStatus status;
        status.dataType = type;
        m_status.emplace(type, status);
    }
}

void TopologicalGroupSyncManager::setCoordinationService(StationCoordinationService* service)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_coordination = service;
}

void TopologicalGroupSyncManager::setStationId(stl::String const& id)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_stationId = id;
}

void TopologicalGroupSyncManager::setTopologicalGroupId(uint64_t id)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_topologicalGroupId = id;
}

#define QELT_TOPO_REGISTER(name, member, Type)                                                                         \
    void TopologicalGroupSyncManager::name(Type value)                                                               \
    {                                                                                                                  \
        stl::LockGuard<stl::Mutex> lock(m_mutex);                                                                      \
        member = std::move(value);                                                                                     \
    }

QELT_TOPO_REGISTER(registerRFIDCardsProvider, m_rfidProvider, RFIDCardsProvider)
QELT_TOPO_REGISTER(registerLEDConfigProvider, m_ledProvider, LEDConfigProvider)
QELT_TOPO_REGISTER(registerTimersProvider, m_timersProvider, TimersProvider)
QELT_TOPO_REGISTER(registerDeviceConfigProvider, m_deviceProvider, DeviceConfigProvider)
QELT_TOPO_REGISTER(registerDisplayContentProvider, m_displayProvider, DisplayContentProvider)
QELT_TOPO_REGISTER(registerRFIDCardsApplier, m_rfidApplier, RFIDCardsApplier)
QELT_TOPO_REGISTER(registerLEDConfigApplier, m_ledApplier, LEDConfigApplier)
QELT_TOPO_REGISTER(registerTimersApplier, m_timersApplier, TimersApplier)
QELT_TOPO_REGISTER(registerDeviceConfigApplier, m_deviceApplier, DeviceConfigApplier)
QELT_TOPO_REGISTER(registerDisplayContentApplier, m_displayApplier, DisplayContentApplier)
QELT_TOPO_REGISTER(setSyncCompleteCallback, m_onSyncComplete, SyncCompleteCallback)

#undef QELT_TOPO_REGISTER

bool TopologicalGroupSyncManager::isSyncEnabledLocked(SyncDataTypeE type) const
{
    auto const found = m_status.find(type);
    return found == m_status.end() || found->second.enabled;
}

SyncStatus& TopologicalGroupSyncManager::entryLocked(SyncDataTypeE type)
{
    SyncStatus& status = m_status[type];
    status.dataType = type;
    return status;
}

bool TopologicalGroupSyncManager::isSyncEnabled(SyncDataTypeE type)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return isSyncEnabledLocked(type);
}

void TopologicalGroupSyncManager::setSyncEnabled(SyncDataTypeE type, bool enabled)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (type == SyncDataTypeE::ALL) {
        // "all" switches every shared type; an entry of its own would switch nothing.
        for (SyncDataTypeE shared : kSharedTypes) {
            entryLocked(shared).enabled = enabled;
        }
    } else {
        entryLocked(type).enabled = enabled;
    }
    LOG_INFO("TopologicalGroupSyncManager: {} sync for {}", enabled ? "Enabled" : "Disabled",
             syncDataTypeToString(type));
}

void TopologicalGroupSyncManager::requestSync(std::vector<SyncDataTypeE> const& types, bool fullSync)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_coordination == nullptr) {
        LOG_WARN("TopologicalGroupSyncManager: No coordination service available");
        return;
    }
    TopologicalSyncRequestMessage request;
    request.station_id = m_stationId;
    request.topological_group_id = m_topologicalGroupId;
    request.timestamp = utcMs();
    request.requested_types = types;
    request.request_full_sync = fullSync;
    LOG_INFO("TopologicalGroupSyncManager: Requesting sync for {} data types", types.size());
    for (SyncDataTypeE type : types) {
        if (type == SyncDataTypeE::ALL) {
            // Data comes per type: an entry of "all" would stay in progress for good.
            for (SyncDataTypeE shared : kSharedTypes) {
                entryLocked(shared).syncInProgress = true;
            }
        } else if (isSharedType(type)) {
            entryLocked(type).syncInProgress = true;
        }
    }
    m_coordination->broadcastToTopologicalGroup(m_coordination->signAndSerializeMessage(request));
}

void TopologicalGroupSyncManager::requestFullSync()
{
    requestSync(std::vector<SyncDataTypeE>(std::begin(kSharedTypes), std::end(kSharedTypes)), true);
}

TopologicalSyncDataMessage TopologicalGroupSyncManager::collectData(SyncDataTypeE type)
{
    TopologicalSyncDataMessage data;
    data.data_type = type;
    switch (type) {
    case SyncDataTypeE::RFID_CARDS:
        if (!m_rfidProvider) {
            LOG_WARN("TopologicalGroupSyncManager: No RFID cards provider registered");
            break;
        }
        data.rfid_cards = m_rfidProvider();
        LOG_DEBUG("TopologicalGroupSyncManager: Collected {} RFID cards", data.rfid_cards.size());
        return data;
    case SyncDataTypeE::LED_COLORS:
        if (!m_ledProvider) {
            LOG_WARN("TopologicalGroupSyncManager: No LED config provider registered");
            break;
        }
        data.led_config = m_ledProvider();
        LOG_DEBUG("TopologicalGroupSyncManager: Collected LED config with {} colors", data.led_config.colors.size());
        return data;
    case SyncDataTypeE::TIMERS:
        if (!m_timersProvider) {
            LOG_WARN("TopologicalGroupSyncManager: No timers provider registered");
            break;
        }
        data.timers = m_timersProvider();
        LOG_DEBUG("TopologicalGroupSyncManager: Collected {} timers", data.timers.size());
        return data;
    case SyncDataTypeE::DEVICE_CONFIG:
        if (!m_deviceProvider) {
            LOG_WARN("TopologicalGroupSyncManager: No device config provider registered");
            break;
        }
        data.device_config = m_deviceProvider();
        LOG_DEBUG("TopologicalGroupSyncManager: Collected device config");
        return data;
    case SyncDataTypeE::DISPLAY_CONTENT:
        if (!m_displayProvider) {
            LOG_WARN("TopologicalGroupSyncManager: No display content provider registered");
            break;
        }
        data.display_content = m_displayProvider();
        LOG_DEBUG("TopologicalGroupSyncManager: Collected {} display content items", data.display_content.items.size());
        return data;
    default:
        break;
    }
    data.data_type = SyncDataTypeE::NONE;
    return data;
}

void TopologicalGroupSyncManager::broadcastData(SyncDataTypeE type)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    broadcastDataLocked(type);
}

void TopologicalGroupSyncManager::broadcastAllData()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    for (SyncDataTypeE type : kSharedTypes) {
        broadcastDataLocked(type);
    }
}

void TopologicalGroupSyncManager::broadcastDataLocked(SyncDataTypeE type)
{
    if (m_coordination == nullptr) {
        LOG_WARN("TopologicalGroupSyncManager: No coordination service available");
        return;
    }
    if (!isSyncEnabledLocked(type)) {
        LOG_DEBUG("TopologicalGroupSyncManager: Sync disabled for {}", syncDataTypeToString(type));
        return;
    }
    TopologicalSyncDataMessage data = collectData(type);
    if (data.data_type == SyncDataTypeE::NONE) {
        LOG_WARN("TopologicalGroupSyncManager: No data collected for {}", syncDataTypeToString(type));
        return;
    }
    SyncStatus& status = entryLocked(type);
    data.station_id = m_stationId;
    data.topological_group_id = m_topologicalGroupId;
    data.timestamp = utcMs();
    data.sync_version = status.lastSyncVersion + 1;
    data.is_full_sync = true;

    json const signedMessage = m_coordination->signAndSerializeMessage(data);
    // A frame past the peers' limit would make them close the connection, so it is not sent and
    // does not use up a version.
    std::size_t const bytes = signedMessage.dump().size();
    if (bytes > kMaxMessageBytes) {
        LOG_WARN("TopologicalGroupSyncManager: {} data is {} bytes, more than a station accepts in one message ({}) "
                 "- not sent",
                 syncDataTypeToString(type), bytes, kMaxMessageBytes);
        status.lastError = "Data set too large to send";
        return;
    }
    status.lastSyncVersion = data.sync_version;
    LOG_INFO("TopologicalGroupSyncManager: Broadcasting {} data (version {})", syncDataTypeToString(type),
             data.sync_version);
    status.lastSyncTimestamp = data.timestamp;
    status.lastSyncSourceStation = m_stationId;
    m_coordination->broadcastToTopologicalGroup(signedMessage);
}

bool TopologicalGroupSyncManager::foreignFilterLocked(CoordinationMessageBase const& message,
                                                      stl::String const& sender) const
{
    return sender == m_stationId || message.station_id == m_stationId ||
           message.topological_group_id != m_topologicalGroupId;
}

void TopologicalGroupSyncManager::handleSyncRequest(TopologicalSyncRequestMessage const& request,
                                                    stl::String const& sender)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (foreignFilterLocked(request, sender)) {
        return;
    }
    LOG_INFO("TopologicalGroupSyncManager: Received sync request from {} for {} types", sender.c_str(),
             request.requested_types.size());
    for (SyncDataTypeE type : request.requested_types) {
        if (type == SyncDataTypeE::ALL) {
            for (SyncDataTypeE shared : kSharedTypes) {
                broadcastDataLocked(shared);
            }
            return;
        }
        broadcastDataLocked(type);
    }
}

bool TopologicalGroupSyncManager::hasApplierLocked(SyncDataTypeE type) const
{
    switch (type) {
    case SyncDataTypeE::RFID_CARDS:
        return static_cast<bool>(m_rfidApplier);
    case SyncDataTypeE::LED_COLORS:
        return static_cast<bool>(m_ledApplier);
    case SyncDataTypeE::TIMERS:
        return static_cast<bool>(m_timersApplier);
    case SyncDataTypeE::DEVICE_CONFIG:
        return static_cast<bool>(m_deviceApplier);
    case SyncDataTypeE::DISPLAY_CONTENT:
        return static_cast<bool>(m_displayApplier);
    default:
        return false;
    }
}

bool TopologicalGroupSyncManager::applyData(TopologicalSyncDataMessage const& data)
{
    switch (data.data_type) {
    case SyncDataTypeE::RFID_CARDS:
        if (m_rfidApplier) {
            return m_rfidApplier(data.rfid_cards, data.is_full_sync);
        }
        break;
    case SyncDataTypeE::LED_COLORS:
        if (m_ledApplier) {
            return m_ledApplier(data.led_config);
        }
        break;
    case SyncDataTypeE::TIMERS:
        if (m_timersApplier) {
            return m_timersApplier(data.timers, data.is_full_sync);
        }
        break;
    case SyncDataTypeE::DEVICE_CONFIG:
        if (m_deviceApplier) {
            return m_deviceApplier(data.device_config);
        }
        break;
    case SyncDataTypeE::DISPLAY_CONTENT:
        if (m_displayApplier) {
            return m_displayApplier(data.display_content);
        }
        break;
    default:
        break;
    }
    LOG_WARN("TopologicalGroupSyncManager: No applier registered for {}", syncDataTypeToString(data.data_type));
    return false;
}

void TopologicalGroupSyncManager::handleSyncData(TopologicalSyncDataMessage const& data, stl::String const& sender)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (foreignFilterLocked(data, sender)) {
        return;
    }
    char const* const name = syncDataTypeToString(data.data_type);
    if (!isSyncEnabledLocked(data.data_type)) {
        LOG_DEBUG("TopologicalGroupSyncManager: Ignoring {} data - sync disabled", name);
        return;
    }
    if (!isSharedType(data.data_type)) {
        // "none" or "all" carry no data set: nothing to apply and no status entry to keep.
        LOG_WARN("TopologicalGroupSyncManager: No applier registered for {}", name);
        return;
    }
    SyncStatus& status = entryLocked(data.data_type);
    if (!data.is_full_sync && data.sync_version <= status.lastSyncVersion) {
        LOG_DEBUG("TopologicalGroupSyncManager: Ignoring older {} data (version {} <= {})", name, data.sync_version,
                  status.lastSyncVersion);
        return;
    }
    LOG_INFO("TopologicalGroupSyncManager: Applying {} data from {} (version {})", name, sender.c_str(),
             data.sync_version);
    bool const hasApplier = hasApplierLocked(data.data_type);
    bool const applied = applyData(data);

    status.lastSyncTimestamp = utcMs();
    status.lastSyncSourceStation = sender;
    status.syncInProgress = false;
    stl::String error;
    if (applied) {
        // Only an applied set moves the version: a set that failed is taken again when it comes
        // again, under the same version.
        status.lastSyncVersion = data.sync_version;
        status.lastError = stl::String();
        LOG_INFO("TopologicalGroupSyncManager: Successfully applied {} data", name);
    } else {
        error = stl::String("Failed to apply sync data");
        status.lastError = error;
        if (hasApplier) {
            LOG_ERROR("TopologicalGroupSyncManager: Failed to apply {} data", name);
        } else {
            // This station does not take this data set from peers (warned above): not a fault.
            LOG_INFO("TopologicalGroupSyncManager: {} data not applied", name);
        }
    }
    if (m_onSyncComplete) {
        m_onSyncComplete(data.data_type, applied, error);
    }
}

json TopologicalGroupSyncManager::getStatus()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    json entries = json::array();
    for (auto const& [type, status] : m_status) {
        (void)type;
        entries.push_back(status.serialize());
    }
    return json{{"topological_group_id", m_topologicalGroupId},
                {"station_id", m_stationId.c_str()},
                {"sync_status", entries}};
}

} // namespace qelt::coordination
