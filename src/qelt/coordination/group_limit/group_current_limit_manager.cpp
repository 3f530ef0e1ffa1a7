#include "qelt/coordination/group_limit/group_current_limit_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <string>
#include <thread>

#include "log/logger.h"
#include "qelt/coordination/budget/group_budget_accounting.h"
#include "qelt/coordination/budget/group_budget_allocation.h"
#include "qelt/coordination/budget/meter_allowance.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_device.h"
#include "stl/time.h"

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

// Below this a grant is the 6 A minimum all the same [A] (float rounding of the shares).
constexpr float kGrantEpsilonA = 0.0001f;

// What an allocation entry lets its station draw [A]: nothing when paused or not a usable current.
float grantedA(StationPowerAllocation const& a)
{
    bool const usable = std::isfinite(a.allocated_amps) && a.allocated_amps > 0.0f;
    return (usable && !a.pause_charging) ? a.allocated_amps : 0.0f;
}

} // namespace

void KnownGrant::remember(float entitlementA, bool sentIt)
{
    if (sentIt) {
        // It applied this allocation itself when it built it: none before it is still in force.
        count = 0;
    }
    for (std::size_t i = kRemembered - 1; i > 0; --i) {
        entitlementsA[i] = entitlementsA[i - 1];
    }
    entitlementsA[0] = entitlementA;
    count = std::min(count + 1, kRemembered);
}

float KnownGrant::reservedA() const
{
    float out = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        out = std::max(out, entitlementsA[i]);
    }
    return out;
}

GroupCurrentLimitManager& GroupCurrentLimitManager::instance()
{
    static GroupCurrentLimitManager manager;
    return manager;
}

GroupCurrentLimitManager::GroupCurrentLimitManager() : GroupCurrentLimitManager(Clock(), {}, Sender()) {}

GroupCurrentLimitManager::GroupCurrentLimitManager(Clock clock, MasterElectionStateMachine::NumberSource numbers,
                                                   Sender sender, bool ownThread)
    : m_clock(std::move(clock)), m_sender(std::move(sender)), m_election(m_clock, std::move(numbers)),
      m_ownThread(ownThread)
{
    m_election.setBroadcastCallback(
        [this](ElectionBroadcastMessage const& message) { broadcastElectionMessage(message); });
    m_election.setConflictCallback(
        [this](ElectionConflictMessage const& message) { broadcastConflictMessage(message); });
    m_election.setElectionCompleteCallback([this](bool becameMaster) { onElectionComplete(becameMaster); });
    int64_t const t = now();
    m_lastAllocationSentAt = t;
    m_lastStatusSentAt = t;
}

GroupCurrentLimitManager::~GroupCurrentLimitManager()
{
    // At process end the logger may be gone already: stop without a word.
    m_quiet = true;
    m_stop = true;
    m_wakeup.notify();
    if (m_worker) {
        m_worker->join();
        m_worker.reset();
    }
}

int64_t GroupCurrentLimitManager::now() const
{
    return m_clock ? m_clock() : stl::time::getUpTime().value();
}

void GroupCurrentLimitManager::initialize(stl::String const& stationId, StationCoordinationService* coordination,
                                          CurrentLimitManager* currentLimits)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        m_stationId = stationId;
        m_coordination = coordination;
        m_currentLimits = currentLimits;
    }
    m_election.initialize(stationId);
    LOG_INFO("[GroupCurrentLimit] Initialized for station: {}", text(stationId));
}

void GroupCurrentLimitManager::setLimitCallback(stl::Function<void(float, bool)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_limitCallback = std::move(callback);
}

void GroupCurrentLimitManager::setGroupModeCallback(stl::Function<void(bool)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_groupModeCallback = std::move(callback);
}

void GroupCurrentLimitManager::setChargingPointStatusProvider(
    stl::Function<std::vector<GroupChargingPointStatus>()> provider)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_pointProvider = std::move(provider);
}

void GroupCurrentLimitManager::setLocalStatusProvider(stl::Function<LocalStationStatus()> provider)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_localStatusProvider = std::move(provider);
}

void GroupCurrentLimitManager::setMeterSource(stl::Function<std::vector<GroupMeterView>()> source)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_meterSource = std::move(source);
}

bool GroupCurrentLimitManager::start()
{
    if (m_running.load()) {
        LOG_WARN("[GroupCurrentLimit] Already running");
        return false;
    }
    LOG_INFO("[GroupCurrentLimit] Starting worker thread");
    if (!m_ownThread) {
        resetWorkerTimes();
        m_running = true;
        return true;
    }
    try {
        m_stop = false;
        m_running = true;
        m_worker = std::make_unique<stl::Thread>([this] { workerLoop(); });
    } catch (std::exception const& e) {
        m_running = false;
        LOG_ERROR("[GroupCurrentLimit] Failed to start: {}", e.what());
        return false;
    }
    return true;
}

void GroupCurrentLimitManager::resetWorkerTimes()
{
    int64_t const t = now();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_lastAllocationSentAt = t;
    m_lastStatusSentAt = t;
}

void GroupCurrentLimitManager::stop()
{
    if (!m_worker) {
        m_running = false;
        return;
    }
    LOG_INFO("[GroupCurrentLimit] Stopping");
    m_stop = true;
    m_wakeup.notify();
    m_worker->join();
    m_worker.reset();
    m_running = false;
}

bool GroupCurrentLimitManager::isRunning() const
{
    return m_running.load();
}

void GroupCurrentLimitManager::workerLoop()
{
    LOG_INFO("[GroupCurrentLimit] Worker thread started");
    resetWorkerTimes();
    while (!m_stop.load()) {
        if (!isEnabled()) {
            // Nothing to do until group limiting is enabled (or the stop).
            m_wakeup.wait();
            continue;
        }
        // One pass every 500 ms; a stop ends the wait at once.
        m_wakeup.waitFor(kCycleMs);
        if (m_stop.load()) {
            break;
        }
        if (m_quiet.load()) {
            break;
        }
        try {
            runPass();
        } catch (std::exception const& e) {
            LOG_WARN("[GroupCurrentLimit] Worker pass failed: {}", e.what());
        }
    }
    if (!m_quiet.load()) {
        LOG_INFO("[GroupCurrentLimit] Worker thread stopped");
    }
}

bool GroupCurrentLimitManager::enable(uint32_t priority)
{
    DeviceGroupConfig const group = DeviceManager::instance().groupConfig();
    GroupLimitSettings settings;
    settings.groupMaxEnabled = group.group_max_current_enabled.get();
    settings.groupMaxA = static_cast<float>(group.group_max_current_amps.get());
    settings.reserveUnit = group.transient_reserve_unit.get();
    settings.reserveValue = static_cast<float>(group.transient_reserve_value.get());
    StationCoordinationService* coordination = nullptr;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        coordination = m_coordination;
    }
    if (coordination == nullptr) {
        LOG_ERROR("[GroupCurrentLimit] Cannot enable: coordination service not set");
        return false;
    }
    nlohmann::json const status = coordination->getStatus();
    if (status.contains("energy_group_id") && status["energy_group_id"].is_number_unsigned()) {
        settings.energyGroupId = status["energy_group_id"].get<uint64_t>();
    }
    if (status.contains("topological_group_id") && status["topological_group_id"].is_number_unsigned()) {
        settings.topologicalGroupId = status["topological_group_id"].get<uint64_t>();
    }
    return enableWith(priority, settings);
}

bool GroupCurrentLimitManager::enableWith(uint32_t priority, GroupLimitSettings const& settings)
{
    int64_t const t = now();
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (m_coordination == nullptr && !m_sender) {
            LOG_ERROR("[GroupCurrentLimit] Cannot enable: coordination service not set");
            return false;
        }
        // A fresh start: what was reserved under the previous configuration no longer holds.
        forgetGrantsLocked("group limit enabled again");
        m_enabled = true;
        m_enabledAt = t;
        m_listening = true;
        m_priority = priority;
        m_settings = settings;
        m_energyGroupId = settings.energyGroupId;
        LOG_INFO("[GroupCurrentLimit] Enabling with priority: {}, energyGroup: {}; listening {} ms for the group "
                 "before sharing beyond the grants known",
                 priority, settings.energyGroupId, kListenWindowMs);
    }
    m_wakeup.notify();
    m_election.startElection();
    if (!m_running.load()) {
        return start();
    }
    return true;
}

void GroupCurrentLimitManager::disable()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    LOG_INFO("[GroupCurrentLimit] Disabling");
    m_enabled = false;
    m_election.disable();
    m_currentAllocation = 0.0f;
    m_paused = false;
    m_hasGrant = false;
    m_timeoutApplied = false;
    if (m_limitCallback) {
        m_limitCallback(0.0f, false);
    }
    if (m_groupModeCallback) {
        m_groupModeCallback(false);
    }
    m_groupModeOn = false;
    m_slaves.clear();
    forgetMastersLocked();
    forgetGrantsLocked("group limit disabled");
}

void GroupCurrentLimitManager::setTransientReserve(stl::String const& unit, float value)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_settings.reserveUnit = unit;
    m_settings.reserveValue = value;
}

bool GroupCurrentLimitManager::isEnabled() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_enabled;
}

void GroupCurrentLimitManager::onElectionComplete(bool becameMaster)
{
    int64_t const t = now();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_enabled) {
        return;
    }
    forgetMastersLocked();
    if (becameMaster) {
        LOG_INFO("[GroupCurrentLimit] Elected as MASTER - will coordinate power distribution");
        switchGroupModeOnLocked();
        m_slaves.clear();
        m_allocationSequence = 0;
        // Nobody is heard yet: every station known to hold a grant keeps it reserved until its
        // status arrives (a station cut off may still be drawing it, or be granted by its own master).
        for (auto const& [id, known] : m_knownGrants) {
            takeReservationLocked(id, known);
        }
        m_lastAllocationBuiltAt = t;
    } else {
        LOG_INFO("[GroupCurrentLimit] Elected as SLAVE - will receive power allocations from master");
        switchGroupModeOnLocked();
        // Until the master's first grant the current limiter keeps no more than the share the group
        // knows this station holds: the smaller of its last limit and its last grant from another
        // master (a master stepping down may have handed itself more than any other station knows
        // of). It falls back to 0 A when no grant comes within the slave time-out.
        float const held = m_paused ? 0.0f : m_currentAllocation;
        float const keep = std::min(held, m_ownKnownShareA);
        bool const pause = !(keep >= kAllocMinimumA - kGrantEpsilonA);
        if (pause != m_paused || keep != held) {
            applyAllocationLocked(pause ? 0.0f : keep, pause);
        }
        m_hasGrant = true;
        m_lastGrantAt = t;
        m_timeoutApplied = false;
    }
}

void GroupCurrentLimitManager::broadcastElectionMessage(ElectionBroadcastMessage const& message)
{
    ElectionBroadcastMessage copy = message;
    sendToEnergyGroup(copy);
}

void GroupCurrentLimitManager::broadcastConflictMessage(ElectionConflictMessage const& message)
{
    ElectionConflictMessage copy = message;
    sendToEnergyGroup(copy);
}

void GroupCurrentLimitManager::sendToEnergyGroup(CoordinationMessageBase& message)
{
    message.energy_group_id = m_energyGroupId.load();
    message.topological_group_id = 0;
    if (m_sender) {
        m_sender(message);
        return;
    }
    StationCoordinationService* coordination = nullptr;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        coordination = m_coordination;
    }
    if (coordination == nullptr) {
        return;
    }
    nlohmann::json const signedMessage = coordination->signAndSerialize(message);
    coordination->broadcastToEnergyGroup(signedMessage);
}

LocalStationStatus GroupCurrentLimitManager::getLocalStationStatus(std::vector<GroupChargingPointStatus> const& points)
{
    LocalStationStatus status;
    bool wantsCurrent = false;
    for (GroupChargingPointStatus const& point : points) {
        if (point.charging) {
            ++status.activeConsumers;
        }
        wantsCurrent = wantsCurrent || point.wantsCurrent;
    }
    status.charging = status.activeConsumers > 0;
    if (m_currentLimits != nullptr) {
        CurrentLimitManager::StatusSnapshot const snapshot = m_currentLimits->statusSnapshot();
        status.consumptionA = std::max(0.0f, snapshot.limits.m_mainCBIMax - snapshot.availableCurrentA);
        status.requestedA = wantsCurrent ? snapshot.limits.m_userILimit : 0.0f;
    }
    status.upstreamMeterId = DeviceManager::instance().deviceGet().config.upstream_meter_id.get();
    return status;
}

void GroupCurrentLimitManager::runPass()
{
    m_election.tick();
    int64_t const t = now();

    stl::Function<std::vector<GroupChargingPointStatus>()> pointProvider;
    stl::Function<LocalStationStatus()> localProvider;
    stl::Function<std::vector<GroupMeterView>()> meterSource;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        pointProvider = m_pointProvider;
        localProvider = m_localStatusProvider;
        meterSource = m_meterSource;
    }
    std::vector<GroupMeterView> meters;
    if (meterSource) {
        meters = meterSource();
    }
    std::vector<GroupChargingPointStatus> points;
    if (pointProvider) {
        points = pointProvider();
    }
    LocalStationStatus local;
    if (localProvider) {
        local = localProvider();
    } else {
        local = getLocalStationStatus(points);
    }

    std::unique_ptr<GroupPowerAllocationMessage> allocation;
    std::unique_ptr<GroupSlaveStatusMessage> status;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        m_localPoints = points;
        m_meters = std::move(meters);
        for (auto it = m_unaccountedMasters.begin(); it != m_unaccountedMasters.end();) {
            it = t - it->second > kFailoverTimeoutMs ? m_unaccountedMasters.erase(it) : std::next(it);
        }
        expireKnownGrantsLocked(t);
        // The window has passed: a master shares at once what it held back meanwhile.
        bool const windowEnded = m_enabled && m_listening && t - m_enabledAt >= kListenWindowMs;
        if (windowEnded) {
            m_listening = false;
            LOG_INFO("[GroupCurrentLimit] Listened {} ms for the group: sharing all no known grant holds",
                     kListenWindowMs);
        }
        if (m_enabled) {
            ElectionStateE const state = m_election.state();
            if (state == ElectionStateE::MASTER) {
                // A slave that missed two status periods is not heard: what it last held stays
                // reserved and it leaves the allocations (its entry expires later, as before).
                for (auto& [id, slave] : m_slaves) {
                    if (!heardLocked(slave, t) && m_reservations.count(id) == 0) {
                        auto const known = m_knownGrants.find(id);
                        if (known != m_knownGrants.end()) {
                            takeReservationLocked(id, known->second);
                        }
                        slave.allocated_amps = 0.0f;
                        slave.pause_charging = true;
                        slave.binding_meter_id = 0;
                    }
                }
                if (t - m_lastAllocationSentAt >= kUpdateIntervalMs || windowEnded) {
                    distributePowerLocked(t, local);
                    allocation = buildPowerAllocationMessageLocked(t);
                    m_lastAllocationSentAt = t;
                }
                for (auto it = m_slaves.begin(); it != m_slaves.end();) {
                    if (it->first != m_stationId && t - it->second.last_seen > kFailoverTimeoutMs) {
                        // Its reservation was taken when it stopped being heard, passes ago.
                        LOG_INFO("[GroupCurrentLimit] Slave {} expired", text(it->first));
                        it = m_slaves.erase(it);
                    } else {
                        ++it;
                    }
                }
            } else {
                if (state == ElectionStateE::SLAVE) {
                    checkAndHandleConflictsLocked(t);
                }
                if (state == ElectionStateE::SLAVE && t - m_lastStatusSentAt >= kUpdateIntervalMs / 2) {
                    status = buildSlaveStatusMessageLocked(local);
                    m_lastStatusSentAt = t;
                }
                checkMasterTimeoutLocked(t);
            }
        }
    }
    if (allocation) {
        sendToEnergyGroup(*allocation);
    }
    if (status) {
        sendToEnergyGroup(*status);
    }
}

void GroupCurrentLimitManager::distributePowerLocked(int64_t nowMs, LocalStationStatus const& local)
{
    SlaveStationStatus& own = m_slaves[m_stationId];
    float const keptAllocation = own.allocated_amps;
    bool const keptPause = own.pause_charging;
    own = SlaveStationStatus();
    own.station_id = m_stationId;
    own.priority = m_priority;
    own.min_required_amps = kAllocMinimumA;
    own.requested_amps = local.requestedA;
    own.consumption_amps = local.consumptionA;
    own.active_consumers = local.activeConsumers;
    own.is_charging = local.charging;
    own.upstream_meter_id = local.upstreamMeterId;
    own.charging_points = m_localPoints;
    own.allocated_amps = keptAllocation;
    own.pause_charging = keptPause; // the grant in force until this split replaces it
    own.updateLastSeen(nowMs);

    BudgetAccount const account = accountGroupBudget(budgetAccountInputLocked(nowMs, buildAllocNodesLocked(nowMs)));
    m_listedGrants = account.listed;
    if (!account.nodes.empty()) {
        // Over the meter tree: the own station first, then the others in station-id order.
        std::vector<AllocStation> stations;
        stations.reserve(m_slaves.size());
        auto addStation = [&stations](SlaveStationStatus const& slave) {
            AllocStation station;
            station.stationId = slave.station_id;
            station.upstreamMeterId = slave.upstream_meter_id;
            station.priority = slave.priority;
            station.requested = slave.requested_amps;
            station.minimum = kAllocMinimumA;
            stations.push_back(station);
        };
        addStation(own);
        for (auto const& [id, slave] : m_slaves) {
            if (id != m_stationId && heardLocked(slave, nowMs)) {
                addStation(slave);
            }
        }
        for (AllocResult const& result : allocateTree(account.nodes, stations)) {
            SlaveStationStatus& slave = m_slaves[result.stationId];
            slave.allocated_amps = result.allocated;
            slave.pause_charging = result.pause;
            slave.binding_meter_id = result.bindingMeterId;
            LOG_DEBUG("[GroupCurrentLimit] Allocation for {}: {}A (pause={}, bindingMeterId={})",
                      text(result.stationId), result.allocated, result.pause, result.bindingMeterId);
        }
        SlaveStationStatus const& mine = m_slaves[m_stationId];
        applyAllocationLocked(mine.allocated_amps, mine.pause_charging);
        m_hasGrant = true;
        m_lastGrantAt = nowMs;
        m_timeoutApplied = false;
        return;
    }

    // Flat: the group maximum shared over every station the master knows (its own included).
    std::vector<FlatAllocEntry> entries;
    entries.reserve(m_slaves.size());
    for (auto const& [id, slave] : m_slaves) {
        if (!heardLocked(slave, nowMs)) {
            continue;
        }
        FlatAllocEntry entry;
        entry.stationId = id;
        entry.priority = slave.priority;
        entry.requested = slave.requested_amps;
        entries.push_back(entry);
    }
    distributePowerFlat(account.shareableA, entries);
    for (FlatAllocEntry const& entry : entries) {
        SlaveStationStatus& slave = m_slaves[entry.stationId];
        slave.allocated_amps = entry.allocated;
        slave.pause_charging = entry.pause;
        slave.binding_meter_id = 0;
        LOG_DEBUG("[GroupCurrentLimit] Allocation for {}: {}A (pause={})", text(entry.stationId), entry.allocated,
                  entry.pause);
    }
    SlaveStationStatus const& mine = m_slaves[m_stationId];
    applyAllocationLocked(mine.allocated_amps, mine.pause_charging);
    m_hasGrant = true;
    m_lastGrantAt = nowMs;
    m_timeoutApplied = false;
}

std::unique_ptr<GroupPowerAllocationMessage> GroupCurrentLimitManager::buildPowerAllocationMessageLocked(int64_t nowMs)
{
    auto message = std::make_unique<GroupPowerAllocationMessage>();
    message->station_id = m_stationId;
    message->timestamp = messageTimestampMs();
    message->total_available_amps = totalAvailableLocked();
    message->allocation_sequence = ++m_allocationSequence;
    for (auto const& [id, slave] : m_slaves) {
        if (!heardLocked(slave, nowMs)) {
            continue;
        }
        StationPowerAllocation a;
        a.station_id = id;
        a.allocated_amps = slave.allocated_amps;
        a.pause_charging = slave.pause_charging;
        a.requested_amps = slave.requested_amps;
        a.consumption_amps = slave.consumption_amps;
        a.priority = slave.priority;
        a.is_charging = slave.is_charging;
        a.binding_meter_id = slave.binding_meter_id;
        a.upstream_meter_id = slave.upstream_meter_id;
        a.charging_points = slave.charging_points;
        message->allocations.push_back(a);
        m_listedHere.insert(id);
    }
    message->nodes = buildNodesStatusJsonLocked();
    learnGrantsLocked(message->allocations, message->total_available_amps, message->nodes.empty(), m_stationId, nowMs);
    // A station that hears this master and another one follows neither: its last share stays
    // reserved here (and at the other master), so it may keep its last grant, up to its request and
    // to what the budget leaves.
    bool sorted = true;
    for (ListedGrant const& listed : m_listedGrants) {
        StationPowerAllocation a;
        a.station_id = listed.stationId;
        a.pause_charging = listed.pause;
        a.allocated_amps = listed.allocatedA;
        auto const other = m_otherMastersSlaves.find(listed.stationId);
        a.requested_amps = other != m_otherMastersSlaves.end() ? other->second.requestedA : 0.0f;
        a.upstream_meter_id = listed.upstreamMeterId;
        message->allocations.push_back(a);
        sorted = false;
    }
    if (!sorted) {
        std::sort(message->allocations.begin(), message->allocations.end(),
                  [](StationPowerAllocation const& x, StationPowerAllocation const& y) { return x.station_id < y.station_id; });
    }
    m_lastAllocationBuiltAt = nowMs;
    LOG_DEBUG("[GroupCurrentLimit] Built allocation seq={} for {} stations", message->allocation_sequence,
              message->allocations.size());
    return message;
}

std::unique_ptr<GroupSlaveStatusMessage> GroupCurrentLimitManager::buildSlaveStatusMessageLocked(LocalStationStatus const& local)
{
    auto message = std::make_unique<GroupSlaveStatusMessage>();
    message->station_id = m_stationId;
    message->timestamp = messageTimestampMs();
    message->station_priority = m_priority;
    message->min_required_amps = kAllocMinimumA;
    message->requested_amps = local.requestedA;
    message->current_consumption_amps = local.consumptionA;
    message->active_consumers = local.activeConsumers;
    message->is_charging = local.charging;
    message->upstream_meter_id = local.upstreamMeterId;
    message->host_published_readings = buildHostPublishedReadingsLocked();
    message->charging_points = m_localPoints;
    // Hearing two masters it follows neither: both keep its share reserved meanwhile.
    if (!m_election.hasMasterConflict()) {
        message->master_station_id = m_election.getMasterStationId();
    }
    message->follows_no_master = message->master_station_id.empty();
    // The allocation applied last (each station's grant): a station that cannot hear its master
    // learns from it what that master handed out.
    if (!m_grantFrom.empty()) {
        message->applied_master_id = m_grantFrom;
        message->applied_total_amps = m_receivedTotal;
        for (StationPowerAllocation const& received : m_receivedAllocations) {
            StationPowerAllocation a;
            a.station_id = received.station_id;
            a.allocated_amps = received.allocated_amps;
            a.pause_charging = received.pause_charging;
            a.upstream_meter_id = received.upstream_meter_id;
            message->applied_allocations.push_back(a);
        }
    }
    LOG_DEBUG("[GroupCurrentLimit] Built slave status: requested={}A, consumption={}A", local.requestedA,
              local.consumptionA);
    return message;
}

void GroupCurrentLimitManager::checkMasterTimeoutLocked(int64_t nowMs)
{
    if (m_timeoutApplied) {
        return;
    }
    if (!m_hasGrant) {
        // Enabled and never granted anything: hold the station at 0 A until a grant arrives.
        applyAllocationLocked(0.0f, true);
        m_timeoutApplied = true;
        return;
    }
    int64_t const elapsed = nowMs - m_lastGrantAt;
    if (elapsed >= kSlaveTimeoutCheckMs) {
        LOG_WARN("[GroupCurrentLimit] Master timeout ({}ms) - pausing charging for safety", elapsed);
        applyAllocationLocked(0.0f, true);
        m_timeoutApplied = true;
    }
}

void GroupCurrentLimitManager::switchGroupModeOnLocked()
{
    if (!m_groupModeOn && m_groupModeCallback) {
        m_groupModeCallback(true);
    }
    m_groupModeOn = true;
}

void GroupCurrentLimitManager::applyAllocationLocked(float amps, bool pause)
{
    // The current limiter honours the group's limit only under its Cooperation strategy: without
    // it the pause before the first grant (and every grant) would not hold the charging points.
    switchGroupModeOnLocked();
    m_currentAllocation = amps;
    m_paused = pause;
    if (m_limitCallback) {
        m_limitCallback(amps, pause);
    }
}

void GroupCurrentLimitManager::handleElectionBroadcast(ElectionBroadcastMessage const& message)
{
    m_election.handleElectionBroadcast(message);
}

void GroupCurrentLimitManager::handleElectionConflict(ElectionConflictMessage const& message)
{
    m_election.handleElectionConflict(message);
}

void GroupCurrentLimitManager::handleSlaveStatus(GroupSlaveStatusMessage const& message)
{
    int64_t const t = now();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_enabled || message.station_id == m_stationId || m_election.state() == ElectionStateE::DISABLED) {
        return;
    }
    // Every station learns from it what a master it may not hear handed out.
    learnAppliedAllocationLocked(message, t);
    if (m_election.state() != ElectionStateE::MASTER) {
        return;
    }
    if (message.master_station_id != m_stationId) {
        handleOtherMastersSlaveLocked(message, t);
        return;
    }
    if (m_otherMastersSlaves.erase(message.station_id) != 0) {
        LOG_INFO("[GroupCurrentLimit] Station {} follows this master again", text(message.station_id));
    }
    releaseReservationLocked(message.station_id, "heard again");
    auto found = m_slaves.find(message.station_id);
    if (found == m_slaves.end()) {
        LOG_INFO("[GroupCurrentLimit] New slave registered: {} (priority: {})", text(message.station_id),
                 message.station_priority);
        found = m_slaves.emplace(message.station_id, SlaveStationStatus()).first;
        found->second.station_id = message.station_id;
    }
    SlaveStationStatus& slave = found->second;
    slave.priority = message.station_priority;
    slave.min_required_amps = message.min_required_amps;
    slave.requested_amps = message.requested_amps;
    slave.consumption_amps = message.current_consumption_amps;
    slave.active_consumers = message.active_consumers;
    slave.is_charging = message.is_charging;
    slave.upstream_meter_id = message.upstream_meter_id;
    slave.charging_points = message.charging_points;
    slave.updateLastSeen(t);
    for (NodeReading const& reading : message.host_published_readings) {
        m_hostReadings[reading.meter_id] = HostPublishedReading{reading, t};
    }
    LOG_DEBUG("[GroupCurrentLimit] Slave {} status: requested={}A, consumption={}A, charging={}",
              text(message.station_id), message.requested_amps, message.current_consumption_amps, message.is_charging);
}

void GroupCurrentLimitManager::handlePowerAllocation(GroupPowerAllocationMessage const& message)
{
    int64_t const t = now();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_enabled || m_election.state() != ElectionStateE::SLAVE) {
        return;
    }
    MasterGrant own;
    bool listed = false;
    for (StationPowerAllocation const& a : message.allocations) {
        if (a.station_id == m_stationId) {
            // A grant that is no finite, non-negative current is no grant.
            bool const usable = std::isfinite(a.allocated_amps) && a.allocated_amps >= 0.0f;
            own.amps = usable ? a.allocated_amps : 0.0f;
            own.pause = a.pause_charging || !usable;
            listed = true;
            break;
        }
    }
    // The claims are read once: the election's worker may end the conflict meanwhile.
    std::vector<stl::String> const claims = checkAndHandleConflictsLocked(t);
    if (!claims.empty()) {
        // Neither master's list is taken as the group's while both claim.
        m_masterGrants[message.station_id] = own;
        applyConflictGrantLocked(t, claims);
        return;
    }
    stl::String const master = m_election.getMasterStationId();
    if (!master.empty() && message.station_id != master) {
        LOG_DEBUG("[GroupCurrentLimit] Ignoring allocation of {}: following {}", text(message.station_id), text(master));
        return;
    }
    m_masterGrants[message.station_id] = own;
    m_grantFrom = message.station_id;
    m_receivedAllocations = message.allocations;
    m_receivedSequence = message.allocation_sequence;
    m_receivedNodes = message.nodes;
    m_receivedTotal = message.total_available_amps;
    m_receivedAt = t;
    learnGrantsLocked(message.allocations, message.total_available_amps, message.nodes.empty(), message.station_id, t);
    m_hasGrant = true;
    m_lastGrantAt = t;
    m_timeoutApplied = false;
    m_ownKnownShareA = (listed && !own.pause) ? own.amps : 0.0f;
    if (listed) {
        LOG_DEBUG("[GroupCurrentLimit] Received allocation: {}A, pause={}", own.amps, own.pause);
        applyAllocationLocked(own.amps, own.pause);
        return;
    }
    LOG_WARN("[GroupCurrentLimit] Not in allocation list, pausing charging");
    applyAllocationLocked(0.0f, true);
}

void GroupCurrentLimitManager::handleConfigSync(GroupConfigSyncMessage const& message)
{
    if (m_election.state() != ElectionStateE::SLAVE) {
        return;
    }
    LOG_INFO("[GroupCurrentLimit] Received config sync from master: strategy={}, mainCB={}A", message.charging_strategy,
             message.main_cb_current_max);
}

GroupCurrentLimitManager::MeterReading GroupCurrentLimitManager::meterReadingLocked(GroupMeterView const& meter,
                                                                                   int64_t nowMs) const
{
    MeterReading out;
    out.readHere = !meter.hostPublished || meter.hostStationSerial == m_stationId;
    if (out.readHere) {
        out.valid = meter.online;
        out.worstPhaseA = meter.online ? meter.worstPhaseA : 0.0f;
        return out;
    }
    // Published by another station: only a recent, valid reading counts.
    auto const found = m_hostReadings.find(meter.groupMeterId);
    if (found != m_hostReadings.end() && found->second.reading.valid &&
        nowMs - found->second.receivedAt <= kSlaveTimeoutMs) {
        out.valid = true;
        out.worstPhaseA = found->second.reading.worst_phase_a;
    }
    return out;
}

std::map<uint64_t, float> GroupCurrentLimitManager::computeNodeChargingLoadALocked() const
{
    // What the group's stations were granted below each meter: every grant counts at the meter the
    // station hangs under and at every meter above it.
    std::map<uint64_t, uint64_t> parents;
    for (GroupMeterView const& meter : m_meters) {
        parents.emplace(meter.groupMeterId, meter.parentGroupMeterId);
    }
    std::map<uint64_t, float> load;
    for (auto const& [id, slave] : m_slaves) {
        if (!(slave.allocated_amps > 0.0f)) {
            continue;
        }
        uint64_t meterId = slave.upstream_meter_id;
        for (std::size_t step = 0; meterId != 0 && step < m_meters.size() + 1; ++step) {
            load[meterId] += slave.allocated_amps;
            auto const parent = parents.find(meterId);
            if (parent == parents.end()) {
                break;
            }
            meterId = parent->second;
        }
    }
    return load;
}

float GroupCurrentLimitManager::updateNodeFeedbackLocked(uint64_t meterId, float headroomA, float expectedTotalA,
                                                         int64_t nowMs)
{
    NodeFeedbackState& feedback = m_feedback[meterId];
    bool const raiseTimerRunning = feedback.raiseTimerStarted && nowMs - feedback.raiseTimerStartedAt < kRaisePeriodMs;
    float const reserve = transientReserveA(m_settings.reserveUnit, m_settings.reserveValue, headroomA);
    MeterAllowanceStep const step =
        stepMeterAllowance(feedback.allowanceA, headroomA, reserve, expectedTotalA, raiseTimerRunning);
    feedback.allowanceA = step.allowanceA;
    if (step.restartRaiseTimer) {
        feedback.raiseTimerStarted = true;
        feedback.raiseTimerStartedAt = nowMs;
    }
    return feedback.allowanceA;
}

std::vector<AllocNode> GroupCurrentLimitManager::buildAllocNodesLocked(int64_t nowMs)
{
    std::vector<AllocNode> nodes;
    if (m_meters.empty()) {
        return nodes;
    }
    std::map<uint64_t, float> const load = computeNodeChargingLoadALocked();
    for (GroupMeterView const& meter : m_meters) {
        if (meter.groupMeterId == 0) {
            continue;
        }
        float const headroom = static_cast<float>(meter.breakerA) - meter.bufferA;
        MeterReading const reading = meterReadingLocked(meter, nowMs);
        AllocNode node;
        node.meterId = meter.groupMeterId;
        node.parentId = meter.parentGroupMeterId;
        if (reading.valid) {
            auto const found = load.find(meter.groupMeterId);
            float const stations = found != load.end() ? found->second : 0.0f;
            node.limit = updateNodeFeedbackLocked(meter.groupMeterId, headroom, stations + reading.worstPhaseA, nowMs);
            node.live = true;
        } else {
            // Nothing is known of the load below it: never more than its known allowance.
            auto const feedback = m_feedback.find(meter.groupMeterId);
            bool const hasAllowance = feedback != m_feedback.end();
            node.limit = meterLimitWithoutReadingA(headroom, hasAllowance, hasAllowance ? feedback->second.allowanceA : 0.0f);
            node.live = false;
        }
        nodes.push_back(node);
    }
    return nodes;
}

std::vector<NodeReading> GroupCurrentLimitManager::buildHostPublishedReadingsLocked() const
{
    std::vector<NodeReading> out;
    for (GroupMeterView const& meter : m_meters) {
        if (meter.groupMeterId == 0 || !meter.hostPublished || meter.hostStationSerial != m_stationId) {
            continue;
        }
        NodeReading reading;
        reading.meter_id = meter.groupMeterId;
        reading.valid = meter.online;
        reading.worst_phase_a = meter.online ? meter.worstPhaseA : 0.0f;
        out.push_back(reading);
    }
    return out;
}

nlohmann::json GroupCurrentLimitManager::buildNodesStatusJsonLocked() const
{
    int64_t const t = now();
    std::map<uint64_t, float> const load = computeNodeChargingLoadALocked();
    nlohmann::json nodes = nlohmann::json::array();
    for (GroupMeterView const& meter : m_meters) {
        if (meter.groupMeterId == 0) {
            continue;
        }
        MeterReading const reading = meterReadingLocked(meter, t);
        auto const feedback = m_feedback.find(meter.groupMeterId);
        bool const known = reading.valid && feedback != m_feedback.end();
        auto const found = load.find(meter.groupMeterId);
        float const stations = found != load.end() ? found->second : 0.0f;
        float const headroom = static_cast<float>(meter.breakerA) - meter.bufferA;
        nlohmann::json node{
            {"meter_id", meter.groupMeterId},
            {"parent_meter_id", meter.parentGroupMeterId},
            {"name", text(meter.name)},
        };
        if (meter.hasChargingPoint) {
            node["charging_point_internal_id"] = meter.chargingPointId;
        }
        node["breaker_a"] = meter.breakerA;
        node["buffer_a"] = meter.bufferA;
        node["phase_count"] = meter.phases;
        node["headroom_a"] = known ? feedback->second.allowanceA : headroom;
        node["headroom_known"] = known;
        node["worst_phase_a"] = reading.valid ? reading.worstPhaseA + stations : 0.0f;
        node["station_current_a"] = stations;
        node["other_current_a"] = reading.valid ? reading.worstPhaseA : 0.0f;
        node["measurement_valid"] = reading.valid;
        if (reading.readHere && reading.valid) {
            nlohmann::json currents = nlohmann::json::array();
            nlohmann::json voltages = nlohmann::json::array();
            for (std::size_t i = 0; i < meter.phaseCurrentA.size(); ++i) {
                currents.push_back(meter.phaseCurrentA[i] + stations);
                voltages.push_back(i < meter.phaseVoltageV.size() ? meter.phaseVoltageV[i] : 0.0f);
            }
            node["current_a"] = currents;
            node["voltage_v"] = voltages;
        }
        nodes.push_back(node);
    }
    return nodes;
}

nlohmann::json GroupCurrentLimitManager::getStatus() const
{
    bool const running = m_running.load();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    ElectionStateE const state = m_election.state();
    nlohmann::json out{
        {"enabled", m_enabled},
        {"running", running},
        {"station_id", text(m_stationId)},
        {"priority", m_priority},
        {"energy_group_id", m_settings.energyGroupId},
        {"is_master", state == ElectionStateE::MASTER},
        {"is_elected", state == ElectionStateE::MASTER || state == ElectionStateE::SLAVE},
        {"election_state", electionStateToString(state)},
    };
    if (state == ElectionStateE::MASTER) {
        out["total_available_amps"] = totalAvailableLocked();
        out["allocation_sequence"] = m_allocationSequence;
        nlohmann::json stations = nlohmann::json::array();
        for (auto const& [id, slave] : m_slaves) {
            stations.push_back({{"station_id", text(id)},
                                {"priority", slave.priority},
                                {"requested_amps", slave.requested_amps},
                                {"allocated_amps", slave.allocated_amps},
                                {"consumption_amps", slave.consumption_amps},
                                {"is_charging", slave.is_charging},
                                {"pause_charging", slave.pause_charging},
                                {"binding_meter_id", slave.binding_meter_id}});
        }
        out["slave_stations"] = stations;
        out["nodes"] = buildNodesStatusJsonLocked();
        out["reserved_stations"] = reservationsJsonLocked();
    } else if (state == ElectionStateE::SLAVE) {
        out["current_allocation"] = m_currentAllocation;
        out["pause_charging"] = m_paused;
        out["master_station_id"] = text(m_election.getMasterStationId());
        out["reserved_stations"] = reservationsJsonLocked();
        nlohmann::json claiming = nlohmann::json::array();
        for (stl::String const& id : m_election.claimingMasters()) {
            claiming.push_back(text(id));
        }
        out["master_conflict"] = !claiming.empty();
        out["claiming_masters"] = claiming;
    }
    return out;
}

nlohmann::json GroupCurrentLimitManager::getGroupTelemetry() const
{
    int64_t const t = now();
    // The worker does not pass while group limiting is off: the own points are read here then
    // (the provider is called without the lock, as the worker calls it).
    stl::Function<std::vector<GroupChargingPointStatus>()> provider;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (!m_enabled) {
            provider = m_pointProvider;
        }
    }
    bool const fresh = static_cast<bool>(provider);
    std::vector<GroupChargingPointStatus> const freshPoints = fresh ? provider() : std::vector<GroupChargingPointStatus>();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    ElectionStateE const state = m_election.state();
    bool const master = state == ElectionStateE::MASTER;
    stl::String const masterId = master ? m_stationId : m_election.getMasterStationId();

    auto pointsJson = [](std::vector<GroupChargingPointStatus> const& points) {
        nlohmann::json out = nlohmann::json::array();
        for (GroupChargingPointStatus const& p : points) {
            out.push_back(p.serialize());
        }
        return out;
    };

    nlohmann::json stations = nlohmann::json::array();
    if (master) {
        for (auto const& [id, slave] : m_slaves) {
            stations.push_back({{"station_id", text(id)},
                                {"requested_amps", slave.requested_amps},
                                {"allocated_amps", slave.allocated_amps},
                                {"consumption_amps", slave.consumption_amps},
                                {"pause_charging", slave.pause_charging},
                                {"is_charging", slave.is_charging},
                                {"priority", slave.priority},
                                {"binding_meter_id", slave.binding_meter_id},
                                {"upstream_meter_id", slave.upstream_meter_id},
                                {"is_master", id == m_stationId},
                                {"charging_points", pointsJson(slave.charging_points)}});
        }
    } else {
        for (StationPowerAllocation const& a : m_receivedAllocations) {
            stations.push_back({{"station_id", text(a.station_id)},
                                {"requested_amps", a.requested_amps},
                                {"allocated_amps", a.allocated_amps},
                                {"consumption_amps", a.consumption_amps},
                                {"pause_charging", a.pause_charging},
                                {"is_charging", a.is_charging},
                                {"priority", a.priority},
                                {"binding_meter_id", a.binding_meter_id},
                                {"upstream_meter_id", a.upstream_meter_id},
                                {"is_master", a.station_id == masterId},
                                {"charging_points", pointsJson(a.charging_points)}});
        }
    }
    if (stations.empty()) {
        stations.push_back({{"station_id", text(m_stationId)},
                            {"requested_amps", 0.0},
                            {"allocated_amps", 0.0},
                            {"consumption_amps", 0.0},
                            {"pause_charging", false},
                            {"is_charging", false},
                            {"priority", 0},
                            {"binding_meter_id", 0},
                            {"is_master", true},
                            {"charging_points", pointsJson(fresh ? freshPoints : m_localPoints)}});
    }

    uint64_t const sequence = master ? m_allocationSequence : m_receivedSequence;
    int64_t age = 0;
    if (sequence != 0) {
        age = t - (master ? m_lastAllocationBuiltAt : m_receivedAt);
    }
    nlohmann::json nodes = master ? buildNodesStatusJsonLocked() : m_receivedNodes;
    if (nodes.is_array()) {
        for (nlohmann::json& node : nodes) {
            if (!node.is_object()) {
                continue;
            }
            // The master's nodes come from the wire: a meter id of another kind counts as 0.
            auto const id = node.find("meter_id");
            uint64_t const meterId = (id != node.end() && id->is_number_unsigned()) ? id->get<uint64_t>() : 0;
            bool binding = false;
            for (nlohmann::json const& station : stations) {
                binding = binding || station.value("binding_meter_id", uint64_t{0}) == meterId;
            }
            node["is_binding"] = binding;
        }
    }
    return nlohmann::json{
        {"self_station_id", text(m_stationId)},
        {"energy_group_id", m_settings.energyGroupId},
        {"topological_group_id", m_settings.topologicalGroupId},
        {"election_state", electionStateToString(state)},
        {"master_station_id", text(masterId)},
        {"enabled", m_enabled},
        {"is_master", master},
        {"total_available_amps", master ? totalAvailableLocked() : m_receivedTotal},
        {"allocation_sequence", sequence},
        {"age_ms", age},
        {"stations", stations},
        {"nodes", nodes},
    };
}

nlohmann::json GroupCurrentLimitManager::getElectionStatus() const
{
    return m_election.getStatus();
}

float GroupCurrentLimitManager::totalAvailableLocked() const
{
    if (!m_settings.groupMaxEnabled || !std::isfinite(m_settings.groupMaxA)) {
        return 0.0f;
    }
    return std::max(0.0f, m_settings.groupMaxA);
}

bool GroupCurrentLimitManager::heardLocked(SlaveStationStatus const& slave, int64_t nowMs) const
{
    return slave.station_id == m_stationId || nowMs - slave.last_seen <= kSlaveTimeoutCheckMs;
}

float GroupCurrentLimitManager::reservedSumLocked() const
{
    float sum = 0.0f;
    for (auto const& [id, reserved] : m_reservations) {
        sum += reserved.reservedA();
    }
    return sum;
}

BudgetAccountInput GroupCurrentLimitManager::budgetAccountInputLocked(int64_t nowMs, std::vector<AllocNode> nodes) const
{
    BudgetAccountInput input;
    input.budgetA = totalAvailableLocked();
    input.nodes = std::move(nodes);
    input.unknownMasterPossible = unknownMasterPossibleLocked(nowMs);
    // What this master grants: the allocation in force of every station it hears, its own included.
    for (auto const& [id, slave] : m_slaves) {
        if (!heardLocked(slave, nowMs)) {
            continue;
        }
        BudgetHolding h;
        h.stationId = id;
        h.grantedHere = true;
        h.heldA = slave.pause_charging ? 0.0f : slave.allocated_amps;
        h.upstreamMeterId = slave.upstream_meter_id;
        input.holdings.push_back(h);
    }
    for (auto const& [id, reserved] : m_reservations) {
        BudgetHolding h;
        h.stationId = id;
        h.heldA = reserved.reservedA();
        h.upstreamMeterId = reserved.upstreamMeterId;
        auto const other = m_otherMastersSlaves.find(id);
        if (other != m_otherMastersSlaves.end() && other->second.master.empty() &&
            nowMs - other->second.lastSeen <= kSlaveTimeoutCheckMs) {
            h.listed = true;
            h.lastGrantA = reserved.grantA;
            h.requestedA = other->second.requestedA;
        }
        input.holdings.push_back(h);
    }
    return input;
}

bool GroupCurrentLimitManager::unaccountedMasterLocked(int64_t nowMs) const
{
    for (auto const& [id, namedAt] : m_unaccountedMasters) {
        if (nowMs - namedAt <= kFailoverTimeoutMs) {
            return true;
        }
    }
    return false;
}

bool GroupCurrentLimitManager::unknownMasterPossibleLocked(int64_t nowMs) const
{
    return nowMs - m_enabledAt < kListenWindowMs || unaccountedMasterLocked(nowMs);
}

void GroupCurrentLimitManager::learnAppliedAllocationLocked(GroupSlaveStatusMessage const& message, int64_t nowMs)
{
    ElectionStateE const state = m_election.state();
    bool const master = state == ElectionStateE::MASTER;
    // The master whose allocations this station knows first hand: itself, or the one it follows.
    stl::String const own =
        master ? m_stationId : (state == ElectionStateE::SLAVE ? m_election.getMasterStationId() : stl::String());
    stl::String const& from = message.applied_master_id;
    stl::String const& named = message.master_station_id;
    bool const carries = !from.empty() && !message.applied_allocations.empty();
    if (carries || !named.empty()) {
        m_unaccountedMasters.erase(stl::String("?") + message.station_id);
    }
    if (!named.empty() && named != own && named != m_stationId && !(carries && named == from)) {
        if (m_unaccountedMasters.count(named) == 0) {
            LOG_INFO("[GroupCurrentLimit] Station {} follows {}, whose allocation is not known here: sharing no "
                     "more than is granted here",
                     text(message.station_id), text(named));
        }
        m_unaccountedMasters[named] = nowMs;
    } else if (named.empty() && !carries && message.follows_no_master) {
        // It hears two masters (or none) and tells nothing of their grants. A status that does not
        // say it follows none (one without "master_station_id" at all) comes from a station that
        // knows nothing of these keys: it is no slave of this master and no sign of another.
        stl::String const key = stl::String("?") + message.station_id;
        if (m_unaccountedMasters.count(key) == 0) {
            LOG_INFO("[GroupCurrentLimit] Station {} follows no master and applied no allocation: sharing no more "
                     "than is granted here",
                     text(message.station_id));
        }
        m_unaccountedMasters[key] = nowMs;
    }
    // An allocation under the own id that this process never sent the station (it was never listed
    // here) is one of the station's process before a restart: learnt like another master's.
    bool const firstHand = from == own && (from != m_stationId || m_listedHere.count(message.station_id) != 0);
    if (!carries || firstHand) {
        return;
    }
    // The stations it lists, each once (the first entry counts), looked up by id from here on.
    std::map<stl::String, StationPowerAllocation const*> listed;
    std::size_t fresh = 0; // stations not known here yet
    for (StationPowerAllocation const& a : message.applied_allocations) {
        if (listed.size() > kMaxKnownStations) {
            break;
        }
        if (listed.emplace(a.station_id, &a).second && m_knownGrants.count(a.station_id) == 0) {
            ++fresh;
        }
    }
    if (listed.size() > kMaxKnownStations || m_knownGrants.size() + fresh > kMaxKnownStations ||
        m_reservations.size() + fresh > kMaxKnownStations) {
        // More stations than a group holds: what that master handed out stays unknown.
        if (m_unaccountedMasters.count(from) == 0) {
            LOG_INFO("[GroupCurrentLimit] Station {} applied an allocation of {} listing more stations than are kept "
                     "known: sharing no more than is granted here",
                     text(message.station_id), text(from));
        }
        m_unaccountedMasters[from] = nowMs;
        return;
    }
    m_unaccountedMasters.erase(from);
    // That master's grants, and its spare current shared out to them as a slave of it would (its
    // total less what it granted: what it may still hand out).
    float granted = 0.0f;
    for (auto const& [id, a] : listed) {
        granted += grantedA(*a);
    }
    // Less what it kept for the stations it did not list, as far as they are known here (this
    // station among them): a master reserves what those last held.
    bool const ownListed = listed.count(m_stationId) != 0;
    float unlisted = 0.0f;
    for (auto const& [id, known] : m_knownGrants) {
        unlisted += listed.count(id) != 0 ? 0.0f : known.reservedA();
    }
    unlisted += ownListed ? 0.0f : m_ownKnownShareA;
    float slack = 0.0f;
    if (std::isfinite(message.applied_total_amps) && message.applied_total_amps > granted + unlisted) {
        slack = std::floor((message.applied_total_amps - granted - unlisted) * 1000.0f) / 1000.0f;
    }
    // Shared out to the other stations listed only: this station's own part of it may be what that
    // master kept for stations it did not list and that are not known here, so it stays held.
    std::size_t const others = listed.size() - (ownListed ? 1 : 0);
    float const share = others == 0 ? 0.0f : slack / static_cast<float>(others);
    for (auto const& [id, a] : listed) {
        if (id == m_stationId) {
            // What the group knows of this station (e.g. of its process before a restart).
            m_ownKnownShareA = grantedA(*a);
            continue;
        }
        if (master) {
            // A slave of this master is counted by its own status.
            auto const slave = m_slaves.find(id);
            if ((id == message.station_id && named == m_stationId) ||
                (slave != m_slaves.end() && heardLocked(slave->second, nowMs))) {
                continue;
            }
        }
        KnownGrant& known = m_knownGrants[id];
        known.grantA = grantedA(*a);
        known.remember(known.grantA + share, id == from);
        known.upstreamMeterId = a->upstream_meter_id;
        known.learntAt = nowMs;
        auto const reserved = m_reservations.find(id);
        if (reserved == m_reservations.end()) {
            takeReservationLocked(id, known);
        } else {
            reserved->second = known;
        }
    }
}

void GroupCurrentLimitManager::learnGrantsLocked(std::vector<StationPowerAllocation> const& allocations, float totalA,
                                                 bool flat, stl::String const& senderId, int64_t nowMs)
{
    std::map<stl::String, StationPowerAllocation const*> listed;
    float granted = 0.0f;
    for (StationPowerAllocation const& a : allocations) {
        if (listed.emplace(a.station_id, &a).second) {
            granted += grantedA(a);
        }
    }
    // A station the allocation leaves out is one its master does not hear: what it last held stays
    // reserved; a listed one takes part again.
    for (auto const& [id, known] : m_knownGrants) {
        if (listed.count(id) == 0) {
            takeReservationLocked(id, known);
        }
    }
    for (auto const& [id, a] : listed) {
        releaseReservationLocked(id, "listed in the allocation again");
    }
    // What the allocation left unallocated is shared out to the listed stations too: otherwise each
    // side of a split could hand the same spare current out once more. Master and slaves work it
    // out alike from the same list, so they reserve the same for a station cut off.
    float slack = 0.0f;
    if (flat && std::isfinite(totalA) && !listed.empty()) {
        slack = std::max(0.0f, totalA - granted - reservedSumLocked());
        // Float rounding of the grants leaves a few µA: no share of current worth reserving.
        slack = std::floor(slack * 1000.0f) / 1000.0f;
    }
    float const share = listed.empty() ? 0.0f : slack / static_cast<float>(listed.size());
    for (auto const& [id, a] : listed) {
        if (id == m_stationId) {
            continue;
        }
        auto found = m_knownGrants.find(id);
        if (found == m_knownGrants.end()) {
            if (m_knownGrants.size() >= kMaxKnownStations) {
                continue; // more stations than a group holds
            }
            found = m_knownGrants.emplace(id, KnownGrant()).first;
        }
        KnownGrant& known = found->second;
        known.grantA = grantedA(*a);
        known.remember(known.grantA + share, id == senderId);
        known.upstreamMeterId = a->upstream_meter_id;
        known.learntAt = nowMs;
    }
}

void GroupCurrentLimitManager::expireKnownGrantsLocked(int64_t nowMs)
{
    for (auto it = m_knownGrants.begin(); it != m_knownGrants.end();) {
        if (nowMs - it->second.learntAt <= kFailoverTimeoutMs) {
            ++it;
            continue;
        }
        // No allocation named it for as long as a silent station stays in the allocations: like
        // that station it leaves, and what it last held stays reserved until it is heard again.
        takeReservationLocked(it->first, it->second);
        it = m_knownGrants.erase(it);
    }
}

void GroupCurrentLimitManager::handleOtherMastersSlaveLocked(GroupSlaveStatusMessage const& message, int64_t nowMs)
{
    stl::String const& id = message.station_id;
    auto const listed = m_otherMastersSlaves.find(id);
    bool const changed = listed == m_otherMastersSlaves.end() || listed->second.master != message.master_station_id;
    OtherMastersSlave& other = m_otherMastersSlaves[id];
    other.master = message.master_station_id;
    other.requestedA = message.requested_amps;
    other.lastSeen = nowMs;
    if (changed) {
        LOG_INFO("[GroupCurrentLimit] Station {} follows {}: not counted as a slave of this master",
                 text(id), message.master_station_id.empty() ? std::string("no master") : text(message.master_station_id));
    }
    // Its share is another master's to hand out now, or nobody's: what it last held stays reserved.
    auto const known = m_knownGrants.find(id);
    if (known != m_knownGrants.end()) {
        takeReservationLocked(id, known->second);
    }
    m_slaves.erase(id);
}

std::vector<stl::String> GroupCurrentLimitManager::checkAndHandleConflictsLocked(int64_t nowMs)
{
    std::vector<stl::String> claims = m_election.claimingMasters();
    if (!claims.empty() && !m_masterConflict) {
        // The election's line names them.
        LOG_WARN("[GroupCurrentLimit] Master conflict: {} stations claim master; taking no more than the smaller "
                 "grant until one is left",
                 claims.size());
        m_masterConflict = true;
        // Only the grant in force counts: an older one of another master may be far above it.
        MasterGrant inForce;
        inForce.amps = m_currentAllocation;
        inForce.pause = m_paused;
        m_masterGrants.clear();
        if (!m_grantFrom.empty()) {
            m_masterGrants[m_grantFrom] = inForce;
        }
        applyConflictGrantLocked(nowMs, claims);
    } else if (claims.empty() && m_masterConflict) {
        LOG_INFO("[GroupCurrentLimit] Master conflict over: following {}", text(m_election.getMasterStationId()));
        m_masterConflict = false;
        // The grant taken meanwhile stays until the remaining master's next allocation.
    }
    return claims;
}

void GroupCurrentLimitManager::applyConflictGrantLocked(int64_t nowMs, std::vector<stl::String> const& claims)
{
    float amps = 0.0f;
    bool pause = true;
    bool first = true;
    for (stl::String const& id : claims) {
        auto const found = m_masterGrants.find(id);
        // A master that granted it nothing yet (or not listed it) grants 0 A.
        MasterGrant const grant = found != m_masterGrants.end() ? found->second : MasterGrant();
        float const usable = grant.pause ? 0.0f : grant.amps;
        if (first || usable < amps) {
            amps = usable;
            pause = grant.pause;
        }
        first = false;
    }
    if (!(amps > 0.0f)) {
        amps = 0.0f;
        pause = true;
    }
    if (amps != m_currentAllocation || pause != m_paused) {
        LOG_INFO("[GroupCurrentLimit] Master conflict: applying {}A (pause={})", amps, pause);
    }
    applyAllocationLocked(amps, pause);
    m_ownKnownShareA = pause ? 0.0f : amps;
    m_hasGrant = true;
    m_lastGrantAt = nowMs;
    m_timeoutApplied = false;
}

void GroupCurrentLimitManager::forgetMastersLocked()
{
    m_masterGrants.clear();
    m_grantFrom = stl::String();
    m_masterConflict = false;
    m_otherMastersSlaves.clear();
}

void GroupCurrentLimitManager::takeReservationLocked(stl::String const& stationId, KnownGrant const& known)
{
    if (stationId == m_stationId || !(known.reservedA() > 0.0f) || m_reservations.count(stationId) != 0) {
        return;
    }
    m_reservations[stationId] = known;
    LOG_INFO("[GroupCurrentLimit] Station {} not heard: keeping {}A reserved for it (last grant {}A) until it is "
             "heard again",
             text(stationId), known.reservedA(), known.grantA);
}

void GroupCurrentLimitManager::releaseReservationLocked(stl::String const& stationId, char const* why)
{
    auto const found = m_reservations.find(stationId);
    if (found == m_reservations.end()) {
        return;
    }
    LOG_INFO("[GroupCurrentLimit] Station {} {}: its reserved {}A released", text(stationId), why,
             found->second.reservedA());
    m_reservations.erase(found);
}

void GroupCurrentLimitManager::forgetGrantsLocked(char const* why)
{
    if (!m_reservations.empty()) {
        LOG_INFO("[GroupCurrentLimit] {}: {} reservation(s) of stations not heard released ({}A)", why,
                 m_reservations.size(), reservedSumLocked());
    }
    m_reservations.clear();
    m_knownGrants.clear();
    m_unaccountedMasters.clear();
    m_listedHere.clear();
    m_ownKnownShareA = 0.0f;
}

nlohmann::json GroupCurrentLimitManager::reservationsJsonLocked() const
{
    nlohmann::json out = nlohmann::json::array();
    for (auto const& [id, reserved] : m_reservations) {
        out.push_back({{"station_id", text(id)}, {"reserved_amps", reserved.reservedA()}});
    }
    return out;
}

float GroupCurrentLimitManager::getTotalAvailableCurrent() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return totalAvailableLocked();
}

float GroupCurrentLimitManager::currentAllocation() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_currentAllocation;
}

bool GroupCurrentLimitManager::paused() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_paused;
}

ElectionStateE GroupCurrentLimitManager::electionState() const
{
    return m_election.state();
}

std::size_t GroupCurrentLimitManager::knownGrantCount() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_knownGrants.size();
}

} // namespace qelt::coordination
