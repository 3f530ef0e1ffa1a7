#pragma once
// Shares one current budget among the stations of an energy group. The election picks a master;
// the master collects every station's demand, shares the current over the site's group meters
// (each meter's breaker headroom, opened step by step while its reading leaves room) or, without
// group meters, splits the group maximum over them, and sends each its grant; a slave reports its demand every 5 s, applies the grant it receives and falls back to
// 0 A when no grant has come for the slave time-out (a master that steps down, or a slave whose
// master fell silent, never keeps charging on a stale grant). A station that stops being heard keeps
// what it last held reserved until it is heard again or group limiting is disabled or enabled
// again, so the sides of a split network together never grant more than the budget. A master
// counts as its slaves only the stations whose status names it; one heard but following another
// master stays reserved at its last share. A slave that hears two masters claim (a cut between
// them only) names neither and takes no more than the smaller of their grants until one is left;
// each master that keeps it reserved grants it its last grant meanwhile, so it keeps charging.
//
// A slave's status carries the last allocation it applied, so a station that cannot hear that
// master (it joined or restarted while cut off from it) learns what the master handed out and
// keeps it reserved; while it hears of a master whose allocation it does not know, that master may
// be granting any current no known grant holds, so this one grants no more than it already does
// (its own grants are its own, never counted as held elsewhere). The same holds for the listening
// window after group limiting is enabled: until every live station of the group would have been
// heard, a master it has not heard of may be granting. The accounting itself is
// accountGroupBudget(). A status without "master_station_id" comes from a station that names no
// master at all: it is no slave of this one (it gets nothing) and no sign of another master. A
// master that steps down keeps at most the share it last had from another master.
//
// Off until enable() is called (the HTTP endpoint); a station that never enables it is untouched.
// All local intervals run on the monotonic clock the manager is given; messages go out through the
// sender it is given (the station's: signed and sent to the stations of the own energy group).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/budget/group_budget_accounting.h"
#include "qelt/coordination/budget/group_budget_allocation.h"
#include "qelt/coordination/election/master_election_state_machine.h"
#include "qelt/coordination/group_limit/group_meter_view.h"
#include "qelt/coordination/messages/group_limit_messages.h"
#include "stl/function.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/wakeup.h"

namespace qelt {
class CurrentLimitManager;
}

namespace qelt::coordination {

class StationCoordinationService;

// One station as the master sees it.
struct SlaveStationStatus {
    stl::String station_id;
    uint32_t priority = 100;
    float min_required_amps = 6.0f;
    float requested_amps = 0.0f;
    float consumption_amps = 0.0f;
    float allocated_amps = 0.0f;
    uint32_t active_consumers = 0;
    bool is_charging = false;
    bool pause_charging = false;
    uint64_t upstream_meter_id = 0;
    uint64_t binding_meter_id = 0;
    std::vector<GroupChargingPointStatus> charging_points;
    int64_t last_seen = 0; // monotonic [ms]

    void updateLastSeen(int64_t nowMs) { last_seen = nowMs; }
};

// What another station of the group was last entitled to, as the latest allocations that listed it
// showed it: its grant plus its equal part of the current those allocations left unallocated. While
// the station is not heard the highest of these stays reserved for it: it may still be drawing its
// grant, or its side of a split network may be handing its share out again. Several allocations
// count because a slave may have missed the last ones before it was cut off. The master that sent
// an allocation applied it itself: for it only that latest one counts (an earlier allocation, made
// before its slaves reported, may have left it the whole budget).
struct KnownGrant {
    static constexpr std::size_t kRemembered = 4;
    std::array<float, kRemembered> entitlementsA{}; // [A], newest first
    std::size_t count = 0;
    float grantA = 0.0f; // [A] the latest grant; 0 when told to pause
    uint64_t upstreamMeterId = 0;
    int64_t learntAt = 0; // [ms] the latest list that named the station

    // `sentIt`: the station sent the allocation this entitlement comes from.
    void remember(float entitlementA, bool sentIt = false);
    float reservedA() const;
};

// What the own station asks for and draws.
struct LocalStationStatus {
    float consumptionA = 0.0f; // [A]
    float requestedA = 0.0f;   // [A]
    uint32_t activeConsumers = 0;
    bool charging = false;
    uint64_t upstreamMeterId = 0; // group meter the station hangs under; 0 = none
};

// The group settings the manager copies when it is enabled.
struct GroupLimitSettings {
    bool groupMaxEnabled = false;
    float groupMaxA = 0.0f; // [A]
    stl::String reserveUnit{"percent"};
    float reserveValue = 7.0f;
    uint64_t energyGroupId = 0;
    uint64_t topologicalGroupId = 0;
};

class GroupCurrentLimitManager {
public:
    using Clock = stl::Function<int64_t()>; // monotonic [ms]
    // Signs the message and sends it to the stations of the own energy group.
    using Sender = stl::Function<void(CoordinationMessageBase const&)>;

    static constexpr uint32_t kDefaultPriority = 100;
    static constexpr int64_t kUpdateIntervalMs = 10000;
    static constexpr int64_t kFailoverTimeoutMs = 30000;
    static constexpr int64_t kSlaveTimeoutMs = 10000;
    // A slave falls back to 0 A when no grant came for this long: the slave time-out plus a margin,
    // so a check just before the tenth second's allocation does not pause charging every period.
    static constexpr int64_t kSlaveTimeoutCheckMs = 12000;
    static constexpr int64_t kCycleMs = 500;
    // A meter's charging allowance grows by at most 1 A per this period.
    static constexpr int64_t kRaisePeriodMs = 30000;
    // After group limiting is enabled a master shares no more than it already grants (nothing at
    // first) until it has listened this long [ms]: the time in which every live station of
    // the group is discovered, connected and heard, each step at its worst on a working link. The
    // peer's next discovery packet (every 5 s; a fresh process sends its first one 5 s after its
    // start), the coordination worker's next dial of the stations discovered (every 5 s), the
    // websocket opening handshake (at most 5 s, then it fails), the announce over that connection
    // that lets the dialling side send over it (every 5 s), the peer's next status
    // (kUpdateIntervalMs / 2), and one pass to act on it: 25.5 s. Before that, a station cut off from
    // a master it has not heard of yet (a late join, a master restarted while cut) cannot tell it
    // from a station alone; once it has passed, a station that really is alone takes its grant.
    static constexpr int64_t kListenWindowMs = 4 * 5000 + kUpdateIntervalMs / 2 + kCycleMs;
    // The most stations whose grants are known at once, and so the most an allocation may list to
    // be learnt from a status: far more than a group holds. A list that does not fit is not learnt
    // and its master counts as one whose grants are unknown.
    static constexpr std::size_t kMaxKnownStations = 256;

    static GroupCurrentLimitManager& instance();

    // The process's monotonic clock, random selection numbers, sending through the coordination
    // service given to initialize().
    GroupCurrentLimitManager();
    // `ownThread` false: start() starts no thread and the owner calls runPass() every 500 ms.
    GroupCurrentLimitManager(Clock clock, MasterElectionStateMachine::NumberSource numbers, Sender sender,
                             bool ownThread = true);
    ~GroupCurrentLimitManager();
    GroupCurrentLimitManager(GroupCurrentLimitManager const&) = delete;
    GroupCurrentLimitManager& operator=(GroupCurrentLimitManager const&) = delete;

    void initialize(stl::String const& stationId, StationCoordinationService* coordination,
                    CurrentLimitManager* currentLimits);
    // (amps, pause): the grant for the own station.
    void setLimitCallback(stl::Function<void(float, bool)> callback);
    // true: group mode on (Cooperation strategy); false: off.
    void setGroupModeCallback(stl::Function<void(bool)> callback);
    void setChargingPointStatusProvider(stl::Function<std::vector<GroupChargingPointStatus>()> provider);
    // Replaces the reading of the current limit manager for the own demand (tests, other hosts).
    void setLocalStatusProvider(stl::Function<LocalStationStatus()> provider);
    // Lists the site's group meters with their readings (the station's: groupMeterViews of the
    // energy meter manager). Without it there is no meter tree and the split is flat.
    void setMeterSource(stl::Function<std::vector<GroupMeterView>()> source);

    bool start();
    void stop();
    bool isRunning() const;

    // Reads the group settings and the coordination service's groups, then enableWith().
    bool enable(uint32_t priority);
    // Switches group limiting on with the given settings; false (nothing changes) without a way to
    // send. Starts the election and the worker.
    bool enableWith(uint32_t priority, GroupLimitSettings const& settings);
    void disable();
    bool isEnabled() const;
    // The transient reserve kept free below each group meter (the group settings were saved).
    void setTransientReserve(stl::String const& unit, float value);

    // One worker pass (the worker calls it every 500 ms).
    void runPass();

    void handleElectionBroadcast(ElectionBroadcastMessage const& message);
    void handleElectionConflict(ElectionConflictMessage const& message);
    void handleSlaveStatus(GroupSlaveStatusMessage const& message);
    void handlePowerAllocation(GroupPowerAllocationMessage const& message);
    void handleConfigSync(GroupConfigSyncMessage const& message);

    // The status document and the group telemetry, both with the nodes status array (one entry per
    // group meter; empty without group meters).
    nlohmann::json getStatus() const;
    nlohmann::json getGroupTelemetry() const;
    nlohmann::json getElectionStatus() const;
    float getTotalAvailableCurrent() const;

    // What the own station was last told [A], and whether to pause.
    float currentAllocation() const;
    bool paused() const;
    ElectionStateE electionState() const;
    // How many stations' grants are known (the own allocations', the master's, other masters').
    std::size_t knownGrantCount() const;

private:
    int64_t now() const;
    void onElectionComplete(bool becameMaster);
    // The election's staged messages, sent like every other group message.
    void broadcastElectionMessage(ElectionBroadcastMessage const& message);
    void broadcastConflictMessage(ElectionConflictMessage const& message);
    // Signs the message (energy group id set) and sends it to the stations of the own energy group.
    void sendToEnergyGroup(CoordinationMessageBase& message);
    LocalStationStatus getLocalStationStatus(std::vector<GroupChargingPointStatus> const& points);
    void distributePowerLocked(int64_t nowMs, LocalStationStatus const& local);
    std::unique_ptr<GroupPowerAllocationMessage> buildPowerAllocationMessageLocked(int64_t nowMs);
    std::unique_ptr<GroupSlaveStatusMessage> buildSlaveStatusMessageLocked(LocalStationStatus const& local);
    void checkMasterTimeoutLocked(int64_t nowMs);
    void applyAllocationLocked(float amps, bool pause);
    void switchGroupModeOnLocked();
    float totalAvailableLocked() const;
    // What the budget accounting needs to know: the group maximum, the meter tree, who is granted
    // what here, what is reserved for whom, and whether an unknown master may be granting.
    BudgetAccountInput budgetAccountInputLocked(int64_t nowMs, std::vector<AllocNode> nodes) const;
    // A master this station hears of (a slave's status names it, or reports hearing two) whose
    // allocation it does not know.
    bool unaccountedMasterLocked(int64_t nowMs) const;
    // The group may hold a master whose grants are not known here: one is unaccounted, or this
    // station has not listened for the whole window since it was enabled.
    bool unknownMasterPossibleLocked(int64_t nowMs) const;
    // A status's applied allocation of a master that is not the one this station follows (or is).
    void learnAppliedAllocationLocked(GroupSlaveStatusMessage const& message, int64_t nowMs);
    float reservedSumLocked() const;
    // The master heard the station's status within two status periods (its own entry always).
    bool heardLocked(SlaveStationStatus const& slave, int64_t nowMs) const;
    void learnGrantsLocked(std::vector<StationPowerAllocation> const& allocations, float totalA, bool flat,
                           stl::String const& senderId, int64_t nowMs);
    // Known grants that no list named for the failover time-out are dropped; what such a station
    // held stays reserved.
    void expireKnownGrantsLocked(int64_t nowMs);
    // A status of a station that follows another master (or none): it is no slave of this one.
    void handleOtherMastersSlaveLocked(GroupSlaveStatusMessage const& message, int64_t nowMs);
    // Slave: follows the election's master conflict; while it lasts applies the smaller grant.
    // Returns the master claims it acted on (empty: no conflict).
    std::vector<stl::String> checkAndHandleConflictsLocked(int64_t nowMs);
    void applyConflictGrantLocked(int64_t nowMs, std::vector<stl::String> const& claims);
    void forgetMastersLocked();
    void takeReservationLocked(stl::String const& stationId, KnownGrant const& known);
    void releaseReservationLocked(stl::String const& stationId, char const* why);
    void forgetGrantsLocked(char const* why);
    nlohmann::json reservationsJsonLocked() const;
    struct MeterReading {
        bool valid = false;
        float worstPhaseA = 0.0f; // [A]
        bool readHere = false;    // this station reads the meter itself
    };
    MeterReading meterReadingLocked(GroupMeterView const& meter, int64_t nowMs) const;
    std::map<uint64_t, float> computeNodeChargingLoadALocked() const;
    std::vector<AllocNode> buildAllocNodesLocked(int64_t nowMs);
    float updateNodeFeedbackLocked(uint64_t meterId, float headroomA, float expectedTotalA, int64_t nowMs);
    std::vector<NodeReading> buildHostPublishedReadingsLocked() const;
    nlohmann::json buildNodesStatusJsonLocked() const;
    void workerLoop();
    void resetWorkerTimes();

    Clock m_clock;
    Sender m_sender;
    MasterElectionStateMachine m_election;

    mutable stl::Mutex m_mutex;
    bool m_enabled = false;
    int64_t m_enabledAt = 0;       // [ms]
    bool m_listening = false;      // the listening window after enabling is still open
    uint32_t m_priority = kDefaultPriority;
    GroupLimitSettings m_settings;
    std::atomic<uint64_t> m_energyGroupId{0};
    stl::String m_stationId;
    std::map<stl::String, SlaveStationStatus> m_slaves; // by station id
    uint64_t m_allocationSequence = 0;
    int64_t m_lastAllocationBuiltAt = 0; // [ms]
    float m_currentAllocation = 0.0f;    // [A]
    bool m_paused = false;
    // The group mode (Cooperation strategy) was switched on: the current limiter honours the grants.
    bool m_groupModeOn = false;
    // The last grant applied (master's own or received); the fallback to 0 A counts from it.
    bool m_hasGrant = false;
    int64_t m_lastGrantAt = 0;      // [ms]
    bool m_timeoutApplied = false;  // the fallback fired for this silence
    // Other stations of the group: their last known grant, and the ones reserved while not heard.
    std::map<stl::String, KnownGrant> m_knownGrants;
    std::map<stl::String, KnownGrant> m_reservations;
    // Master: what the stations heard following no master are listed at in the allocation built
    // next (the accounting of the split before it).
    std::vector<ListedGrant> m_listedGrants;
    // Slave: the own grant in the latest allocation of each master heard, for a master conflict.
    struct MasterGrant {
        float amps = 0.0f; // [A]
        bool pause = true;
    };
    std::map<stl::String, MasterGrant> m_masterGrants;
    stl::String m_grantFrom;      // the master whose allocation was applied last
    bool m_masterConflict = false; // the conflict is being handled
    // Master: stations heard whose status names another master (or none), with that master.
    struct OtherMastersSlave {
        stl::String master; // empty: follows none (hears two masters)
        float requestedA = 0.0f; // [A]
        int64_t lastSeen = 0;    // [ms]
    };
    std::map<stl::String, OtherMastersSlave> m_otherMastersSlaves;
    // Masters named by a status without their allocation, by id ("" and the sender's id for a
    // status that follows none and carries nothing), with the time last named [ms].
    std::map<stl::String, int64_t> m_unaccountedMasters;
    // The stations listed in an allocation this process built: a status carrying an allocation under
    // the own id from any other station comes from the station's process before a restart.
    std::set<stl::String> m_listedHere;
    // The own grant in the latest allocation of another master that named this station: the share
    // the group knows it holds (0 when none) [A].
    float m_ownKnownShareA = 0.0f;
    std::vector<StationPowerAllocation> m_receivedAllocations;
    uint64_t m_receivedSequence = 0;
    int64_t m_receivedAt = 0; // [ms]
    nlohmann::json m_receivedNodes = nlohmann::json::array();
    float m_receivedTotal = 0.0f;
    std::vector<GroupChargingPointStatus> m_localPoints;
    std::vector<GroupMeterView> m_meters; // the latest list of the meter source
    struct NodeFeedbackState {
        float allowanceA = 0.0f;
        bool raiseTimerStarted = false;
        int64_t raiseTimerStartedAt = 0; // [ms]
    };
    std::map<uint64_t, NodeFeedbackState> m_feedback; // by group meter id
    struct HostPublishedReading {
        NodeReading reading;
        int64_t receivedAt = 0; // [ms]
    };
    std::map<uint64_t, HostPublishedReading> m_hostReadings; // master: readings other stations publish
    int64_t m_lastAllocationSentAt = 0; // [ms]
    int64_t m_lastStatusSentAt = 0;     // [ms]
    StationCoordinationService* m_coordination = nullptr;
    CurrentLimitManager* m_currentLimits = nullptr;
    stl::Function<void(float, bool)> m_limitCallback;
    stl::Function<void(bool)> m_groupModeCallback;
    stl::Function<std::vector<GroupChargingPointStatus>()> m_pointProvider;
    stl::Function<LocalStationStatus()> m_localStatusProvider;
    stl::Function<std::vector<GroupMeterView>()> m_meterSource;

    bool m_ownThread = true;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_quiet{false};
    std::atomic<bool> m_running{false};
    // Ends the worker's wait: a stop, or group limiting enabled.
    stl::Wakeup m_wakeup;
    std::unique_ptr<stl::Thread> m_worker;
};

} // namespace qelt::coordination
