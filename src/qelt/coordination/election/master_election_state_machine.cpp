#include "qelt/coordination/election/master_election_state_machine.h"

#include <exception>
#include <limits>
#include <random>
#include <string>

#include "log/logger.h"

namespace qelt::coordination {

namespace {

std::string text(stl::String const& s)
{
    return std::string(s.c_str(), s.length());
}

// Wall-clock stamp of an outbound message [ms since the epoch]; receivers judge its age by it.
uint64_t messageTimestampMs()
{
    int64_t const ms = stl::time::getUTCTimestamp().value();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

} // namespace

char const* electionStateToString(ElectionStateE state)
{
    switch (state) {
    case ElectionStateE::DISABLED: return "DISABLED";
    case ElectionStateE::INITIALIZING: return "INITIALIZING";
    case ElectionStateE::BROADCASTING: return "BROADCASTING";
    case ElectionStateE::WAITING_FOR_CONSENSUS: return "WAITING_FOR_CONSENSUS";
    case ElectionStateE::MASTER: return "MASTER";
    case ElectionStateE::SLAVE: return "SLAVE";
    case ElectionStateE::FAILOVER: return "FAILOVER";
    }
    return "UNKNOWN";
}

MasterElectionStateMachine::MasterElectionStateMachine()
    : MasterElectionStateMachine(Clock(), NumberSource())
{
}

MasterElectionStateMachine::MasterElectionStateMachine(Clock clock, NumberSource numbers)
    : m_clock(std::move(clock)), m_numbers(std::move(numbers))
{
}

uint64_t MasterElectionStateMachine::generateSelectionNumber()
{
    std::random_device device("default");
    std::mt19937_64 engine(device());
    std::uniform_int_distribution<uint64_t> range(1, std::numeric_limits<uint64_t>::max());
    return range(engine);
}

int64_t MasterElectionStateMachine::now() const
{
    return m_clock ? m_clock() : stl::time::getUpTime().value();
}

uint64_t MasterElectionStateMachine::drawNumber()
{
    uint64_t number = m_numbers ? m_numbers() : generateSelectionNumber();
    // 0 means "none announced yet" and must never be a station's number.
    return number == 0 ? 1 : number;
}

void MasterElectionStateMachine::initialize(stl::String const& stationId)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        m_stationId = stationId;
        m_state = ElectionStateE::DISABLED;
        m_selectionNumber = 0;
        m_regenerationIndex = 0;
        m_masterStationId = stl::String();
        m_participants.clear();
        m_claimingMasters.clear();
        m_pending = Pending();
    }
    LOG_INFO("[MasterElection] Initialized for station: {}", text(stationId));
}

void MasterElectionStateMachine::setBroadcastCallback(stl::Function<void(ElectionBroadcastMessage const&)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_broadcastCallback = std::move(callback);
}

void MasterElectionStateMachine::setConflictCallback(stl::Function<void(ElectionConflictMessage const&)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_conflictCallback = std::move(callback);
}

void MasterElectionStateMachine::setElectionCompleteCallback(stl::Function<void(bool)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_completeCallback = std::move(callback);
}

namespace {

// Hands the staged items out when the operation ends, also by an exception.
struct FlushOnExit {
    stl::Function<void()> flush;
    ~FlushOnExit() { flush(); }
};

} // namespace

void MasterElectionStateMachine::startElection()
{
    FlushOnExit flush{[this] { flushPendingOutbound(); }};
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_stationId.empty()) {
        LOG_ERROR("[MasterElection] Cannot start election: station ID not set");
        return;
    }
    int64_t const t = now();
    LOG_INFO("[MasterElection] Starting election for station: {}", text(m_stationId));
    m_participants.clear();
    m_claimingMasters.clear();
    m_regenerationIndex = 0;
    m_masterStationId = stl::String();
    m_selectionNumber = drawNumber();
    ElectionParticipant own;
    own.station_id = m_stationId;
    own.selection_number = m_selectionNumber;
    own.regeneration_index = m_regenerationIndex;
    own.updateLastSeen(t);
    m_participants[m_stationId] = own;
    LOG_INFO("[MasterElection] Generated selection number: {} for station: {}", m_selectionNumber, text(m_stationId));
    transitionToLocked(ElectionStateE::INITIALIZING, t);
}

void MasterElectionStateMachine::disable()
{
    LOG_INFO("[MasterElection] Disabling election state machine");
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_state = ElectionStateE::DISABLED;
    m_selectionNumber = 0;
    m_regenerationIndex = 0;
    m_masterStationId = stl::String();
    m_participants.clear();
    m_claimingMasters.clear();
    m_pending = Pending();
}

void MasterElectionStateMachine::updateOwnEntryLocked(int64_t nowMs)
{
    ElectionParticipant& own = m_participants[m_stationId];
    own.station_id = m_stationId;
    own.selection_number = m_selectionNumber;
    own.regeneration_index = m_regenerationIndex;
    own.updateLastSeen(nowMs);
}

void MasterElectionStateMachine::transitionToLocked(ElectionStateE next, int64_t nowMs)
{
    LOG_INFO("[MasterElection] State transition: {} -> {}", electionStateToString(m_state), electionStateToString(next));
    m_state = next;
    m_stateEnteredAt = nowMs;
    if (next != ElectionStateE::SLAVE) {
        m_claimingMasters.clear();
    }
    auto own = m_participants.find(m_stationId);
    if (own != m_participants.end()) {
        own->second.is_master = next == ElectionStateE::MASTER;
    }
    if (next == ElectionStateE::BROADCASTING || next == ElectionStateE::MASTER || next == ElectionStateE::SLAVE) {
        broadcastElectionLocked(nowMs);
    }
}

void MasterElectionStateMachine::broadcastElectionLocked(int64_t nowMs)
{
    ElectionBroadcastMessage message;
    message.station_id = m_stationId;
    message.timestamp = messageTimestampMs();
    message.selection_number = m_selectionNumber;
    message.regeneration_index = m_regenerationIndex;
    message.is_master = m_state == ElectionStateE::MASTER;
    m_lastBroadcastAt = nowMs;
    m_pending.broadcast = message;
    m_pending.hasBroadcast = true;
    LOG_DEBUG("[MasterElection] Broadcast: selNum={}, regIdx={}, isMaster={}", m_selectionNumber, m_regenerationIndex,
        message.is_master);
}

bool MasterElectionStateMachine::hasConsensusLocked(int64_t nowMs) const
{
    if (m_participants.size() <= 1) {
        return true;
    }
    for (auto const& [id, p] : m_participants) {
        bool const counts = id == m_stationId || !p.isExpired(nowMs, kParticipantExpiryMs);
        if (counts && p.regeneration_index != m_regenerationIndex) {
            return false;
        }
    }
    return true;
}

stl::String MasterElectionStateMachine::findLowestSelectionStationLocked(int64_t nowMs) const
{
    stl::String lowestId;
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    for (auto const& [id, p] : m_participants) {
        if (id != m_stationId && p.isExpired(nowMs, kParticipantExpiryMs)) {
            continue;
        }
        // Strictly lower: of equal numbers the smallest station id wins.
        if (p.selection_number < lowest || (lowestId.empty() && p.selection_number == lowest)) {
            lowest = p.selection_number;
            lowestId = id;
        }
    }
    return lowestId;
}

void MasterElectionStateMachine::checkAndHandleConflicts(int64_t nowMs)
{
    if (m_state == ElectionStateE::BROADCASTING || m_state == ElectionStateE::WAITING_FOR_CONSENSUS) {
        checkSelectionNumbersLocked(nowMs);
    } else if (m_state == ElectionStateE::SLAVE) {
        checkMasterClaimsLocked(nowMs);
    }
}

void MasterElectionStateMachine::checkMasterClaimsLocked(int64_t nowMs)
{
    // Two masters that do not hear each other (a cut between them only) both keep claiming; a
    // slave that hears both cannot tell whose grant the other one counts on.
    std::vector<stl::String> claims;
    for (auto const& [id, p] : m_participants) {
        if (id != m_stationId && p.is_master && !p.isExpired(nowMs, kParticipantExpiryMs)) {
            claims.push_back(id);
        }
    }
    if (claims.size() >= 2) {
        if (claims != m_claimingMasters) {
            std::string names;
            for (stl::String const& id : claims) {
                names += (names.empty() ? "" : ", ") + text(id);
            }
            LOG_WARN("[MasterElection] Master conflict: {} stations claim master ({}); following none of them until "
                     "one is left",
                claims.size(), names);
            m_claimingMasters = claims;
        }
        return;
    }
    if (m_claimingMasters.empty()) {
        return;
    }
    m_claimingMasters.clear();
    if (claims.size() == 1) {
        // The one left is the master now, also when the last claim heard was the other's.
        m_masterStationId = claims.front();
        m_lastMasterSeenAt = m_participants[claims.front()].last_seen;
        LOG_INFO("[MasterElection] Master conflict resolved: {} is the only master left", text(claims.front()));
    } else {
        LOG_INFO("[MasterElection] Master conflict ended: no station claims master any more");
    }
}

void MasterElectionStateMachine::checkSelectionNumbersLocked(int64_t nowMs)
{
    std::map<uint64_t, std::vector<stl::String>> byNumber; // station ids stay in station-id order
    for (auto const& [id, p] : m_participants) {
        byNumber[p.selection_number].push_back(id);
    }
    for (auto const& [number, ids] : byNumber) {
        if (ids.size() < 2) {
            continue;
        }
        LOG_WARN("[MasterElection] Conflict detected: {} stations have selection number {}", ids.size(), number);
        bool involved = false;
        for (stl::String const& id : ids) {
            involved = involved || id == m_stationId;
        }
        if (!involved) {
            continue;
        }
        ElectionConflictMessage conflict;
        conflict.station_id = m_stationId;
        conflict.timestamp = messageTimestampMs();
        conflict.conflicting_station_ids = ids;
        conflict.conflicting_number = number;
        conflict.new_regeneration_index = m_regenerationIndex + 1;
        m_pending.conflict = conflict;
        m_pending.hasConflict = true;
        m_regenerationIndex += 1;
        m_selectionNumber = drawNumber();
        updateOwnEntryLocked(nowMs);
        LOG_INFO("[MasterElection] Regenerated after conflict: new selNum={}, regIdx={}", m_selectionNumber, m_regenerationIndex);
    }
}

void MasterElectionStateMachine::joinAsLateSlaveLocked(stl::String const& masterId, int64_t nowMs)
{
    LOG_INFO("[MasterElection] Joining as late slave");
    uint64_t highest = 0;
    for (auto const& [id, p] : m_participants) {
        if (p.selection_number > highest) {
            highest = p.selection_number;
        }
    }
    // Above every known number, so this station wins no election among those it knows. At the top
    // of the range it stays there (a wrap to 0 would make it the lowest).
    m_selectionNumber = highest == std::numeric_limits<uint64_t>::max() ? highest : highest + 1;
    ElectionParticipant& own = m_participants[m_stationId];
    own.station_id = m_stationId;
    own.selection_number = m_selectionNumber;
    own.regeneration_index = m_regenerationIndex;
    own.is_master = false;
    own.updateLastSeen(nowMs);
    LOG_INFO("[MasterElection] Late join: assigned selection number {} (max was {})", m_selectionNumber, highest);
    if (!masterId.empty()) {
        m_masterStationId = masterId;
        m_lastMasterSeenAt = nowMs;
    }
    transitionToLocked(ElectionStateE::SLAVE, nowMs);
    notifyElectionCompleteLocked(false);
}

void MasterElectionStateMachine::notifyElectionCompleteLocked(bool becameMaster)
{
    m_pending.completion = becameMaster;
    m_pending.hasCompletion = true;
}

void MasterElectionStateMachine::tick()
{
    FlushOnExit flush{[this] { flushPendingOutbound(); }};
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_state == ElectionStateE::DISABLED) {
        return;
    }
    int64_t const t = now();

    for (auto it = m_participants.begin(); it != m_participants.end();) {
        if (it->first != m_stationId && it->second.isExpired(t, kParticipantExpiryMs)) {
            LOG_INFO("[MasterElection] Participant expired: {}", text(it->first));
            it = m_participants.erase(it);
        } else {
            ++it;
        }
    }

    switch (m_state) {
    case ElectionStateE::INITIALIZING:
        transitionToLocked(ElectionStateE::BROADCASTING, t);
        break;
    case ElectionStateE::BROADCASTING:
        if (t - m_lastBroadcastAt > 999) {
            broadcastElectionLocked(t);
        }
        if (t - m_stateEnteredAt < kBroadcastPhaseMs) {
            break;
        }
        if (!hasConsensusLocked(t)) {
            LOG_DEBUG("[MasterElection] Waiting for consensus, continuing to broadcast");
            break;
        }
        transitionToLocked(ElectionStateE::WAITING_FOR_CONSENSUS, t);
        break;
    case ElectionStateE::WAITING_FOR_CONSENSUS: {
        if (t - m_stateEnteredAt <= 999) {
            break;
        }
        stl::String const lowest = findLowestSelectionStationLocked(t);
        if (lowest == m_stationId) {
            LOG_INFO("[MasterElection] This station elected as MASTER");
            m_masterStationId = m_stationId;
            transitionToLocked(ElectionStateE::MASTER, t);
            notifyElectionCompleteLocked(true);
        } else {
            LOG_INFO("[MasterElection] This station elected as SLAVE, master is: {}", text(lowest));
            m_masterStationId = lowest;
            m_lastMasterSeenAt = t;
            transitionToLocked(ElectionStateE::SLAVE, t);
            notifyElectionCompleteLocked(false);
        }
        break;
    }
    case ElectionStateE::MASTER:
        if (t - m_lastBroadcastAt >= kMasterRebroadcastMs) {
            broadcastElectionLocked(t);
        }
        break;
    case ElectionStateE::SLAVE:
        // A claim that expired above may have ended a master conflict.
        checkAndHandleConflicts(t);
        if (t - m_lastMasterSeenAt >= kMasterTimeoutMs) {
            LOG_WARN("[MasterElection] Master timeout! Initiating failover election.");
            transitionToLocked(ElectionStateE::FAILOVER, t);
        }
        break;
    case ElectionStateE::FAILOVER:
        LOG_INFO("[MasterElection] Failover: restarting election");
        m_regenerationIndex += 1;
        m_selectionNumber = drawNumber();
        updateOwnEntryLocked(t);
        m_masterStationId = stl::String();
        transitionToLocked(ElectionStateE::BROADCASTING, t);
        break;
    case ElectionStateE::DISABLED:
        break;
    }
}

void MasterElectionStateMachine::handleElectionBroadcast(ElectionBroadcastMessage const& message)
{
    FlushOnExit flush{[this] { flushPendingOutbound(); }};
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    // A broadcast without a sender names no station that could be master.
    if (m_state == ElectionStateE::DISABLED || message.station_id == m_stationId || message.station_id.empty()) {
        return;
    }
    int64_t const t = now();
    LOG_DEBUG("[MasterElection] Received broadcast from {}: selNum={}, regIdx={}, isMaster={}", text(message.station_id),
        message.selection_number, message.regeneration_index, message.is_master);

    auto found = m_participants.find(message.station_id);
    if (found == m_participants.end()) {
        LOG_INFO("[MasterElection] New participant discovered: {}", text(message.station_id));
        found = m_participants.emplace(message.station_id, ElectionParticipant()).first;
        found->second.station_id = message.station_id;
    }
    found->second.selection_number = message.selection_number;
    found->second.regeneration_index = message.regeneration_index;
    found->second.is_master = message.is_master;
    found->second.updateLastSeen(t);

    bool const electing = m_state == ElectionStateE::INITIALIZING || m_state == ElectionStateE::BROADCASTING
        || m_state == ElectionStateE::WAITING_FOR_CONSENSUS;
    bool const announcing = m_state == ElectionStateE::BROADCASTING || m_state == ElectionStateE::WAITING_FOR_CONSENSUS;

    if (message.regeneration_index > m_regenerationIndex && electing) {
        LOG_INFO("[MasterElection] Adopting regeneration index {} from {}", message.regeneration_index, text(message.station_id));
        m_regenerationIndex = message.regeneration_index;
        updateOwnEntryLocked(t);
    }

    if (m_state == ElectionStateE::SLAVE && message.is_master) {
        m_masterStationId = message.station_id;
        m_lastMasterSeenAt = t;
    }
    if (m_state == ElectionStateE::SLAVE) {
        // A second master's claim starts a conflict; a master stepping down may end one.
        checkAndHandleConflicts(t);
    }

    if (!message.is_master) {
        if (announcing) {
            checkAndHandleConflicts(t);
        }
        return;
    }

    // A master that announces itself is alive (stale messages never get here): join it also when it
    // holds an older round, e.g. a station back from a short cut-off that had already started its
    // failover election; waiting for a consensus that master never joins would pause it for good.
    // Should a newer master exist, the two settle between themselves and the slaves follow.
    if (electing || m_state == ElectionStateE::FAILOVER) {
        LOG_INFO("[MasterElection] {} is already master (regIdx={}); joining as slave", text(message.station_id),
            message.regeneration_index);
        m_regenerationIndex = message.regeneration_index;
        joinAsLateSlaveLocked(message.station_id, t);
    } else if (m_state == ElectionStateE::MASTER) {
        bool const newer = message.regeneration_index > m_regenerationIndex
            || (message.regeneration_index == m_regenerationIndex && message.selection_number < m_selectionNumber);
        if (newer) {
            LOG_WARN("[MasterElection] {} holds a newer mandate (regIdx={} vs {}); stepping down to SLAVE",
                text(message.station_id), message.regeneration_index, m_regenerationIndex);
            m_regenerationIndex = message.regeneration_index;
            ElectionParticipant& own = m_participants[m_stationId];
            own.station_id = m_stationId;
            own.regeneration_index = m_regenerationIndex;
            own.is_master = false;
            m_masterStationId = message.station_id;
            m_lastMasterSeenAt = t;
            transitionToLocked(ElectionStateE::SLAVE, t);
            notifyElectionCompleteLocked(false);
        } else {
            LOG_WARN("[MasterElection] {} also claims master but our mandate is newer; keeping the role",
                text(message.station_id));
        }
    } else if (announcing) {
        checkAndHandleConflicts(t);
    }
}

void MasterElectionStateMachine::handleElectionConflict(ElectionConflictMessage const& message)
{
    FlushOnExit flush{[this] { flushPendingOutbound(); }};
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_state == ElectionStateE::DISABLED) {
        return;
    }
    int64_t const t = now();
    LOG_INFO("[MasterElection] Received conflict notification: {} stations involved, new regIdx={}",
        message.conflicting_station_ids.size(), message.new_regeneration_index);
    bool involved = false;
    for (stl::String const& id : message.conflicting_station_ids) {
        involved = involved || id == m_stationId;
    }
    if (involved) {
        LOG_INFO("[MasterElection] We are in conflict, regenerating selection number");
        m_regenerationIndex = message.new_regeneration_index;
        m_selectionNumber = drawNumber();
        updateOwnEntryLocked(t);
        transitionToLocked(ElectionStateE::BROADCASTING, t);
    } else if (message.new_regeneration_index > m_regenerationIndex) {
        m_regenerationIndex = message.new_regeneration_index;
        updateOwnEntryLocked(t);
    }
}

void MasterElectionStateMachine::flushPendingOutbound()
{
    Pending out;
    stl::Function<void(ElectionBroadcastMessage const&)> onBroadcast;
    stl::Function<void(ElectionConflictMessage const&)> onConflict;
    stl::Function<void(bool)> onComplete;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        out = m_pending;
        m_pending.hasBroadcast = false;
        m_pending.hasConflict = false;
        m_pending.hasCompletion = false;
        onBroadcast = m_broadcastCallback;
        onConflict = m_conflictCallback;
        onComplete = m_completeCallback;
    }
    // A failed send is not retried: the next periodic broadcast replaces it.
    try {
        if (out.hasBroadcast && onBroadcast) {
            onBroadcast(out.broadcast);
        }
        if (out.hasConflict && onConflict) {
            onConflict(out.conflict);
        }
        if (out.hasCompletion && onComplete) {
            onComplete(out.completion);
        }
    } catch (std::exception const& e) {
        LOG_ERROR("[MasterElection] Sending an election message failed: {}", e.what());
    } catch (...) {
        LOG_ERROR("[MasterElection] Sending an election message failed");
    }
}

bool MasterElectionStateMachine::isMaster() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_state == ElectionStateE::MASTER;
}

bool MasterElectionStateMachine::isSlave() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_state == ElectionStateE::SLAVE;
}

ElectionStateE MasterElectionStateMachine::state() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_state;
}

stl::String MasterElectionStateMachine::getMasterStationId() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_masterStationId;
}

bool MasterElectionStateMachine::hasMasterConflict() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return !m_claimingMasters.empty();
}

std::vector<stl::String> MasterElectionStateMachine::claimingMasters() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_claimingMasters;
}

nlohmann::json MasterElectionStateMachine::getStatus() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    nlohmann::json participants = nlohmann::json::array();
    for (auto const& [id, p] : m_participants) {
        participants.push_back({{"station_id", text(id)}, {"selection_number", p.selection_number},
            {"regeneration_index", p.regeneration_index}, {"is_master", p.is_master}});
    }
    nlohmann::json claiming = nlohmann::json::array();
    for (stl::String const& id : m_claimingMasters) {
        claiming.push_back(text(id));
    }
    return {{"state", electionStateToString(m_state)}, {"station_id", text(m_stationId)},
        {"selection_number", m_selectionNumber}, {"regeneration_index", m_regenerationIndex},
        {"master_station_id", text(m_masterStationId)}, {"is_master", m_state == ElectionStateE::MASTER},
        {"is_elected", m_state == ElectionStateE::MASTER || m_state == ElectionStateE::SLAVE},
        {"participants", participants}, {"master_conflict", !m_claimingMasters.empty()},
        {"claiming_masters", claiming}};
}

} // namespace qelt::coordination
