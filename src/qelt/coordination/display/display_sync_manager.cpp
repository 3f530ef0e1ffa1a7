#include "qelt/coordination/display/display_sync_manager.h"

#include "log/logger.h"
#include "stl/time.h"

namespace qelt::coordination {

using nlohmann::json;

namespace {

uint64_t utcMs()
{
    int64_t const now = stl::time::getUTCTimestamp().value();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

} // namespace

DisplaySyncManager& DisplaySyncManager::instance()
{
    static DisplaySyncManager manager;
    return manager;
}

void DisplaySyncManager::setStationId(stl::String const& id)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_stationId = id;
}

void DisplaySyncManager::setTopologicalGroupId(uint64_t id)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_topologicalGroupId = id;
}

bool DisplaySyncManager::isSyncEnabled()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_syncEnabled;
}

void DisplaySyncManager::setSyncEnabled(bool enabled)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_syncEnabled = enabled;
    LOG_INFO("DisplaySyncManager: Sync {}", enabled ? "enabled" : "disabled");
}

DisplaySyncManager::Snapshot DisplaySyncManager::snapshot()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    Snapshot copy;
    copy.stationId = m_stationId;
    copy.topologicalGroupId = m_topologicalGroupId;
    copy.localState = m_localState;
    return copy;
}

void DisplaySyncManager::markSynced(uint64_t nowMs)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_lastSyncTimestamp = nowMs;
}

void DisplaySyncManager::handleDisplayStateUpdate(DisplayStateUpdateMessage const& update)
{
    std::string const id(update.station_id.c_str(), update.station_id.length());
    uint64_t const now = utcMs();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const found = m_knownStations.find(id);
    if (found != m_knownStations.end()) {
        found->second = update;
        return;
    }
    if (m_knownStations.size() >= kMaxKnownStations) {
        auto stale = m_knownStations.begin();
        while (stale != m_knownStations.end() && isFresh(stale->second.timestamp, now)) {
            ++stale;
        }
        if (stale == m_knownStations.end()) {
            LOG_WARN("DisplaySyncManager: {} stations known, update of another one not kept", kMaxKnownStations);
            return;
        }
        m_knownStations.erase(stale);
    }
    m_knownStations.emplace(id, update);
}

bool DisplaySyncManager::isFresh(uint64_t timestamp, uint64_t nowMs)
{
    // Unsigned: a timestamp ahead of the clock wraps to a huge age.
    return nowMs - timestamp < kFreshnessMs;
}

json DisplaySyncManager::getStatus()
{
    uint64_t const now = utcMs();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    json known = json::array();
    for (auto const& [id, update] : m_knownStations) {
        (void)id;
        if (!isFresh(update.timestamp, now)) {
            continue;
        }
        known.push_back(json{{"station_id", update.station_id.c_str()},
                             {"last_update_timestamp", update.timestamp},
                             {"screen_id", update.display_state.screen_id.c_str()},
                             {"content_type", update.display_state.content_type.c_str()}});
    }
    return json{{"topological_group_id", m_topologicalGroupId},
                {"sync_enabled", m_syncEnabled},
                {"station_id", m_stationId.c_str()},
                {"last_sync_timestamp", m_lastSyncTimestamp},
                {"known_station_count", known.size()},
                {"local_display_state",
                 json{{"screen_id", m_localState.screen_id.c_str()},
                      {"content_type", m_localState.content_type.c_str()},
                      {"content_data", m_localState.content_data.c_str()},
                      {"duration_ms", m_localState.duration_ms}}},
                {"known_stations", known}};
}

} // namespace qelt::coordination
