#pragma once
// The broadcast sync of a topological group: on request this station collects one data set
// through its provider and sends it, stamped with a per-type version, to every station of its
// topological group; a data set received from a peer goes to the type's applier unless the type is
// disabled or (for a set not marked full) its version is not newer than the one held.
//
// The manager owns no data: providers read a data set and appliers write one; both are registered
// by the components that own the stores. A set whose applier fails keeps the version held, so the
// same set is applied when it comes again.
//
// Lock order: the manager's lock, then the coordination service's (signing and sending happen
// with the manager's lock held). Providers, appliers and the sync-complete callback run with the
// manager's lock held and must not call back into the manager.

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/message_type.h"
#include "qelt/coordination/messages/topological_sync_messages.h"
#include "stl/function.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt::coordination {

class StationCoordinationService;

// The sync state of one data type.
struct SyncStatus {
    nlohmann::json serialize() const;

    SyncDataTypeE dataType = SyncDataTypeE::NONE;
    bool enabled = true;
    uint64_t lastSyncTimestamp = 0; // [UTC ms]
    uint64_t lastSyncVersion = 0;   // raised by a broadcast, replaced by an applied set
    stl::String lastSyncSourceStation;
    bool syncInProgress = false; // a request asked for it and no data came yet
    stl::String lastError;
};

class TopologicalGroupSyncManager {
public:
    using RFIDCardsProvider = stl::Function<std::vector<SyncRFIDCard>()>;
    using LEDConfigProvider = stl::Function<SyncLEDConfig()>;
    using TimersProvider = stl::Function<std::vector<SyncTimer>()>;
    using DeviceConfigProvider = stl::Function<SyncDeviceConfig()>;
    using DisplayContentProvider = stl::Function<SyncDisplayContent()>;
    // True when applied; `fullSync`: the list is the sender's whole set.
    using RFIDCardsApplier = stl::Function<bool(std::vector<SyncRFIDCard> const&, bool fullSync)>;
    using LEDConfigApplier = stl::Function<bool(SyncLEDConfig const&)>;
    using TimersApplier = stl::Function<bool(std::vector<SyncTimer> const&, bool fullSync)>;
    using DeviceConfigApplier = stl::Function<bool(SyncDeviceConfig const&)>;
    using DisplayContentApplier = stl::Function<bool(SyncDisplayContent const&)>;
    using SyncCompleteCallback = stl::Function<void(SyncDataTypeE, bool success, stl::String const& error)>;

    // A signed message text above this is not sent: peers refuse frames larger than their
    // websocket limit [bytes].
    static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

    static TopologicalGroupSyncManager& instance();

    // Status entries for types 1 to 5, all enabled.
    TopologicalGroupSyncManager();
    TopologicalGroupSyncManager(TopologicalGroupSyncManager const&) = delete;
    TopologicalGroupSyncManager& operator=(TopologicalGroupSyncManager const&) = delete;

    // Wiring; each takes the lock.
    void setCoordinationService(StationCoordinationService* service); // not owned
    void setStationId(stl::String const& id);
    void setTopologicalGroupId(uint64_t id);

    void registerRFIDCardsProvider(RFIDCardsProvider provider);
    void registerLEDConfigProvider(LEDConfigProvider provider);
    void registerTimersProvider(TimersProvider provider);
    void registerDeviceConfigProvider(DeviceConfigProvider provider);
    void registerDisplayContentProvider(DisplayContentProvider provider);
    void registerRFIDCardsApplier(RFIDCardsApplier applier);
    void registerLEDConfigApplier(LEDConfigApplier applier);
    void registerTimersApplier(TimersApplier applier);
    void registerDeviceConfigApplier(DeviceConfigApplier applier);
    void registerDisplayContentApplier(DisplayContentApplier applier);
    void setSyncCompleteCallback(SyncCompleteCallback callback);

    // True for a type without a status entry.
    bool isSyncEnabled(SyncDataTypeE type);
    // ALL switches types 1 to 5.
    void setSyncEnabled(SyncDataTypeE type, bool enabled);

    // Asks the group for the listed types.
    void requestSync(std::vector<SyncDataTypeE> const& types, bool fullSync);
    // Asks for types 1 to 5 in full.
    void requestFullSync();
    // Sends the own set of one type to the group under the next version.
    void broadcastData(SyncDataTypeE type);
    // Types 1 to 5 in this order.
    void broadcastAllData();

    // From the coordination service, for messages of the own topological group.
    void handleSyncRequest(TopologicalSyncRequestMessage const& request, stl::String const& sender);
    void handleSyncData(TopologicalSyncDataMessage const& data, stl::String const& sender);

    // {"topological_group_id", "station_id", "sync_status": [one entry per type, ascending]}.
    nlohmann::json getStatus();

private:
    // With the lock held.
    bool isSyncEnabledLocked(SyncDataTypeE type) const;
    SyncStatus& entryLocked(SyncDataTypeE type);
    TopologicalSyncDataMessage collectData(SyncDataTypeE type);
    bool applyData(TopologicalSyncDataMessage const& data);
    bool hasApplierLocked(SyncDataTypeE type) const;
    void broadcastDataLocked(SyncDataTypeE type);
    // Sender or envelope naming this station, or another topological group.
    bool foreignFilterLocked(CoordinationMessageBase const& message, stl::String const& sender) const;

    stl::Mutex m_mutex{stl::String("TopologicalGroupSyncManager")};
    StationCoordinationService* m_coordination = nullptr;
    stl::String m_stationId;
    uint64_t m_topologicalGroupId = 0;
    std::map<SyncDataTypeE, SyncStatus> m_status;

    RFIDCardsProvider m_rfidProvider;
    LEDConfigProvider m_ledProvider;
    TimersProvider m_timersProvider;
    DeviceConfigProvider m_deviceProvider;
    DisplayContentProvider m_displayProvider;
    RFIDCardsApplier m_rfidApplier;
    LEDConfigApplier m_ledApplier;
    TimersApplier m_timersApplier;
    DeviceConfigApplier m_deviceApplier;
    DisplayContentApplier m_displayApplier;
    SyncCompleteCallback m_onSyncComplete;
};

} // namespace qelt::coordination
