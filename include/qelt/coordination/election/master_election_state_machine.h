#pragma once
// Choosing the one master of an energy group without fixed configuration: every station draws a
// random selection number, announces it, and once the stations it hears agree on the election
// round (the regeneration index), the lowest number becomes master and the others slaves. Equal
// numbers are resolved by a conflict notice and fresh numbers; a master silent for 30 s is replaced
// by a new election; a station that comes up under a living master joins as a slave; two masters
// (a healed network split) settle by regeneration index and number. A slave that hears two stations
// claim master at once (a network cut between them only) follows neither until one is left: the
// owner grants it nothing more than the smaller of their grants meanwhile.
//
// Passive: the owner ticks it every 500 ms and hands it the election messages of its own energy
// group. It sends nothing itself; what it has to say is staged and handed to the callbacks after
// its lock is released, so a callback may lock, send or ask isMaster() again. Its intervals run on
// the monotonic clock it is given (a step of the wall clock moves none of them).

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/group_limit_messages.h"
#include "stl/function.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"

namespace qelt::coordination {

enum class ElectionStateE : uint8_t {
    DISABLED = 0,
    INITIALIZING = 1,
    BROADCASTING = 2,
    WAITING_FOR_CONSENSUS = 3,
    MASTER = 4,
    SLAVE = 5,
    FAILOVER = 6,
};

// The state's name; "UNKNOWN" for any other value.
char const* electionStateToString(ElectionStateE state);

// One station as the election knows it (the own station included).
struct ElectionParticipant {
    stl::String station_id;
    uint64_t selection_number = 0; // last announced; 0 before any
    uint32_t regeneration_index = 0;
    bool is_master = false;        // last announced master claim
    int64_t last_seen = 0;         // monotonic [ms]

    void updateLastSeen(int64_t nowMs) { last_seen = nowMs; }
    bool isExpired(int64_t nowMs, int64_t ms) const { return nowMs - last_seen > ms; }
};

class MasterElectionStateMachine {
public:
    // Monotonic time [ms].
    using Clock = stl::Function<int64_t()>;
    // A selection number, uniform in 1 .. 2^64 - 1 and independent between stations.
    using NumberSource = stl::Function<uint64_t()>;

    static constexpr int64_t kParticipantExpiryMs = 30000;
    static constexpr int64_t kBroadcastPhaseMs = 5000;   // least time announcing before consensus counts
    static constexpr int64_t kMasterRebroadcastMs = 5000;
    static constexpr int64_t kMasterTimeoutMs = 30000;    // slave: master silent this long -> failover

    // Without arguments: the process's monotonic clock and a random number per draw.
    MasterElectionStateMachine();
    MasterElectionStateMachine(Clock clock, NumberSource numbers);
    MasterElectionStateMachine(MasterElectionStateMachine const&) = delete;
    MasterElectionStateMachine& operator=(MasterElectionStateMachine const&) = delete;

    void initialize(stl::String const& stationId);
    void setBroadcastCallback(stl::Function<void(ElectionBroadcastMessage const&)> callback);
    void setConflictCallback(stl::Function<void(ElectionConflictMessage const&)> callback);
    // true: this station became master; false: it became a slave.
    void setElectionCompleteCallback(stl::Function<void(bool)> callback);

    void startElection();
    void disable();
    void tick();
    void handleElectionBroadcast(ElectionBroadcastMessage const& message);
    void handleElectionConflict(ElectionConflictMessage const& message);

    bool isMaster() const;
    bool isSlave() const;
    ElectionStateE state() const;
    stl::String getMasterStationId() const;
    // A slave hears more than one station claim master (none of them expired).
    bool hasMasterConflict() const;
    // The stations whose master claims the slave hears, in station-id order (empty without a
    // conflict).
    std::vector<stl::String> claimingMasters() const;
    nlohmann::json getStatus() const;

    // A fresh random number in 1 .. 2^64 - 1.
    static uint64_t generateSelectionNumber();

private:
    struct Pending {
        bool hasBroadcast = false;
        ElectionBroadcastMessage broadcast;
        bool hasConflict = false;
        ElectionConflictMessage conflict;
        bool hasCompletion = false;
        bool completion = false;
    };

    int64_t now() const;
    uint64_t drawNumber();
    void updateOwnEntryLocked(int64_t nowMs);
    void transitionToLocked(ElectionStateE next, int64_t nowMs);
    void broadcastElectionLocked(int64_t nowMs);
    bool hasConsensusLocked(int64_t nowMs) const;
    stl::String findLowestSelectionStationLocked(int64_t nowMs) const;
    // Equal selection numbers while announcing; master claims of more than one station while a
    // slave.
    void checkAndHandleConflicts(int64_t nowMs);
    void checkSelectionNumbersLocked(int64_t nowMs);
    void checkMasterClaimsLocked(int64_t nowMs);
    void joinAsLateSlaveLocked(stl::String const& masterId, int64_t nowMs);
    void notifyElectionCompleteLocked(bool becameMaster);
    void flushPendingOutbound();

    Clock m_clock;
    NumberSource m_numbers;

    mutable stl::Mutex m_mutex;
    ElectionStateE m_state = ElectionStateE::DISABLED;
    stl::String m_stationId;
    uint64_t m_selectionNumber = 0;
    uint32_t m_regenerationIndex = 0; // the election round (the mandate)
    stl::String m_masterStationId;
    std::map<stl::String, ElectionParticipant> m_participants; // by station id, byte-wise
    int64_t m_stateEnteredAt = 0;   // [ms]
    int64_t m_lastBroadcastAt = 0;  // [ms]
    int64_t m_lastMasterSeenAt = 0; // [ms]
    std::vector<stl::String> m_claimingMasters; // a slave's master conflict: every claimer heard
    Pending m_pending;
    stl::Function<void(ElectionBroadcastMessage const&)> m_broadcastCallback;
    stl::Function<void(ElectionConflictMessage const&)> m_conflictCallback;
    stl::Function<void(bool)> m_completeCallback;
};

} // namespace qelt::coordination
