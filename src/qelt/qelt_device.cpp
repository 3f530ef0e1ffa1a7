#include "qelt/qelt_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/device/local_change_hook.h"
#include "qelt/qelt_database.h"
#include "stl/time.h"

namespace qelt {

namespace {

// The counter wraps to 1 after the largest 32-bit value: the cloud stores it in 32 bits.
constexpr uint64_t kSyncVersionWrap = 4294967295u;

// Innermost lock: only the hook's wake-up runs under it.
std::mutex g_localChangeHookMutex;
stl::Function<void()> g_localChangeHook;

void callLocalChangeHook()
{
    std::lock_guard<std::mutex> lock(g_localChangeHookMutex);
    if (g_localChangeHook) {
        g_localChangeHook();
    }
}

} // namespace

void device::setLocalChangeHook(stl::Function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_localChangeHookMutex);
    g_localChangeHook = std::move(hook);
}

void TombstoneList::add(cp::InternalId const& id, int64_t deletedAtUtc, uint64_t syncVersion)
{
    list.push_back(TombstoneRecord{id, deletedAtUtc, syncVersion});
}

void TombstoneList::purgeUpTo(uint64_t syncVersion)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [syncVersion](TombstoneRecord const& record) { return record.sync_version <= syncVersion; }),
               list.end());
}

nlohmann::json TombstoneList::serialize(char const* idKey) const
{
    nlohmann::json records = nlohmann::json::array();
    for (TombstoneRecord const& record : list) {
        records.push_back(nlohmann::json{{idKey, record.internal_id.value()},
                                         {"deleted_at_utc", static_cast<int64_t>(record.deleted_at_utc / 1000)}});
    }
    return nlohmann::json{{"sync_version", sync_version}, {"list", records}};
}


DeviceManager& DeviceManager::instance()
{
    static DeviceManager manager;
    return manager;
}

DeviceManager::DeviceManager() : m_startUpTime(stl::time::getUpTime()), m_hooks(device::stationHooks())
{
    m_deviceStatus.status.set(device::StateE::Operational);
}

void DeviceManager::setStationHooks(device::StationHooks hooks)
{
    stl::LockGuard<stl::Mutex> lock(m_hooksLock);
    m_hooks = std::move(hooks);
}

device::StationHooks DeviceManager::_hooks() const
{
    stl::LockGuard<stl::Mutex> lock(m_hooksLock);
    return m_hooks;
}

stl::time::Sec DeviceManager::uptime() const
{
    return stl::time::Sec(stl::time::getUpTime() - m_startUpTime);
}

uint64_t DeviceManager::syncVersion() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_syncVersion;
}

uint64_t DeviceManager::nextSyncVersion()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _nextSyncVersionLocked();
}

uint64_t DeviceManager::_nextSyncVersionLocked()
{
    if (m_syncVersion == kSyncVersionWrap) {
        LOG_WARN("[SyncVersion] Counter overflow, resetting to 1");
        m_syncVersion = 1;
        m_syncReserved = 0; // the stored mark lies above the new values: write a new one
    } else {
        ++m_syncVersion;
    }
    _persistSyncReserveLocked();
    m_localChangePending.store(true);
    callLocalChangeHook();
    return m_syncVersion;
}

void DeviceManager::_persistSyncReserveLocked()
{
    // Values up to the stored mark are handed out from memory; only reaching the mark writes the
    // file, so a restart (also after a crash) continues above every value handed out.
    if (m_syncVersion <= m_syncReserved) {
        return;
    }
    ConfigManager& config = ConfigManager::instance();
    if (!config.initialized()) {
        return; // early in start-up: memory only
    }
    uint64_t reserve = m_syncVersion + kSyncVersionReserve;
    if (m_syncVersion <= kSyncVersionWrap) {
        reserve = std::min(reserve, kSyncVersionWrap);
    }
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        ConfigManager::SectionEdit device = config.edit("device");
        (*device)["sync_version"] = reserve;
        result = device.saveIfDirty();
    }
    if (result == stl::ErrorE::Ok) {
        m_syncReserved = reserve;
    }
    // on failure the mark stays where the file has it, so the next value tries again
}

void DeviceManager::_addTombstoneAndPersist(TombstoneList& list, char const* entityType, cp::InternalId const& id)
{
    int64_t const now = stl::time::getUTCTimestamp().value();
    uint64_t version = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        version = _nextSyncVersionLocked();
        list.sync_version = version;
        list.add(id, now, version);
    }
    QELTDatabase::instance().addTombstone(stl::String(entityType), id, now, version);
}

TombstoneList DeviceManager::evseTombstones() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_evseTombstones;
}

TombstoneList DeviceManager::timerTombstones() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_timerTombstones;
}

TombstoneList DeviceManager::rfidCardTombstones() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_rfidCardTombstones;
}

TombstoneList DeviceManager::energymeterTombstones() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_energymeterTombstones;
}

TombstoneList DeviceManager::rfidCardReaderTombstones() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_rfidCardReaderTombstones;
}

uint64_t DeviceManager::tombstoneHighWaterMark() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    uint64_t highest = 0;
    for (TombstoneList const* list : {&m_evseTombstones, &m_timerTombstones, &m_rfidCardTombstones,
                                      &m_energymeterTombstones, &m_rfidCardReaderTombstones}) {
        for (TombstoneRecord const& record : list->list) {
            highest = std::max(highest, record.sync_version);
        }
    }
    return highest;
}

void DeviceManager::loadTombstonesFromDB()
{
    std::vector<PersistedTombstone> rows;
    stl::ErrorE const result = QELTDatabase::instance().getAllTombstones(rows);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("[SyncVersion] Could not load tombstones from DB ({})", static_cast<int>(result));
        return;
    }
    stl::LockGuard<stl::Mutex> lock(m_lock);
    struct Target {
        char const* type;
        TombstoneList* list;
    };
    Target const targets[] = {{"evse", &m_evseTombstones},
                              {"timer", &m_timerTombstones},
                              {"rfid_card", &m_rfidCardTombstones},
                              {"energymeter", &m_energymeterTombstones},
                              {"rfid_card_reader", &m_rfidCardReaderTombstones}};
    for (PersistedTombstone const& row : rows) {
        TombstoneList* list = nullptr;
        for (Target const& target : targets) {
            if (std::strcmp(row.entityType.c_str(), target.type) == 0) {
                list = target.list;
                break;
            }
        }
        if (list == nullptr) {
            LOG_WARN("[SyncVersion] Unknown tombstone entity_type \"{}\" — skipping", row.entityType.c_str());
            continue;
        }
        list->add(row.internalId, row.deletedAtUtc, row.syncVersion);
        list->sync_version = std::max(list->sync_version, row.syncVersion);
    }
    LOG_INFO("[SyncVersion] Restored {} tombstones from DB", rows.size());
}

void DeviceManager::purgeTombstones()
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        for (TombstoneList* list : {&m_evseTombstones, &m_timerTombstones, &m_rfidCardTombstones,
                                    &m_energymeterTombstones, &m_rfidCardReaderTombstones}) {
            list->list.clear();
        }
    }
    QELTDatabase::instance().clearAllTombstones();
    LOG_INFO("[SyncVersion] Tombstones purged after server acknowledgment");
}

void DeviceManager::purgeTombstonesUpTo(uint64_t syncVersion)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        for (TombstoneList* list : {&m_evseTombstones, &m_timerTombstones, &m_rfidCardTombstones,
                                    &m_energymeterTombstones, &m_rfidCardReaderTombstones}) {
            list->purgeUpTo(syncVersion);
        }
    }
    QELTDatabase::instance().clearTombstonesUpTo(syncVersion);
}

DeviceGroupConfig DeviceManager::groupConfig() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_groupConfig;
}

stl::ErrorE DeviceManager::groupConfigure(DeviceGroupConfig const& config)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        DeviceGroupConfig copy = config;
        if (copy.group_auth_key.get().empty() && !m_groupConfig.group_auth_key.get().empty()) {
            copy.group_auth_key = m_groupConfig.group_auth_key; // an empty key keeps the stored one
        }
        m_groupConfig = copy;
    }
    return configSave();
}

uint64_t nextSyncVersion()
{
    return DeviceManager::instance().nextSyncVersion();
}

void addEvseTombstone(cp::InternalId const& id)
{
    DeviceManager& manager = DeviceManager::instance();
    manager._addTombstoneAndPersist(manager.m_evseTombstones, "evse", id);
}

void addTimerTombstone(cp::InternalId const& id)
{
    DeviceManager& manager = DeviceManager::instance();
    manager._addTombstoneAndPersist(manager.m_timerTombstones, "timer", id);
}

void addRfidCardTombstone(cp::InternalId const& id)
{
    DeviceManager& manager = DeviceManager::instance();
    manager._addTombstoneAndPersist(manager.m_rfidCardTombstones, "rfid_card", id);
}

void addEnergymeterTombstone(cp::InternalId const& id)
{
    DeviceManager& manager = DeviceManager::instance();
    manager._addTombstoneAndPersist(manager.m_energymeterTombstones, "energymeter", id);
}

void addRfidCardReaderTombstone(cp::InternalId const& id)
{
    DeviceManager& manager = DeviceManager::instance();
    manager._addTombstoneAndPersist(manager.m_rfidCardReaderTombstones, "rfid_card_reader", id);
}

} // namespace qelt
