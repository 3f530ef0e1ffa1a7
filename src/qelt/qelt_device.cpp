#include "qelt/qelt_device.h"

#include <algorithm>

#include "log/logger.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "stl/time.h"

namespace qelt {

namespace {

// The counter wraps to 1 after the largest 32-bit value: the cloud stores it in 32 bits.
constexpr uint64_t kSyncVersionWrap = 4294967295u;

} // namespace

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

bool DeviceManager::autoAuthorize() const
{
    if (!m_autoAuthorizeSetting.load()) {
        return false;
    }
    cp::InternalId timerId;
    stl::LockGuard<stl::Mutex> lock(AuthTimerManager::m_lock);
    return !AuthTimerManager::_mayAuthorize(timerId);
}

void DeviceManager::setAutoAuthorizeSetting(bool on)
{
    m_autoAuthorizeSetting.store(on);
}

DeviceManager& DeviceManager::instance()
{
    static DeviceManager manager;
    return manager;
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
    } else {
        ++m_syncVersion;
    }
    // Writing the counter into the "device" section comes with the station settings store.
    m_localChangePending.store(true);
    return m_syncVersion;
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
