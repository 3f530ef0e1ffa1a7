// The simulator's tick: the automatic scenario, the charging model and what each tick tells the
// core and current limiting.

#include "qelt/cp/manufacturer/simulator/simulator_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "stl/time.h"

namespace qelt {
namespace cp {
namespace simulator {

namespace {

constexpr int64_t kTickMs = 1000;     // simulated second [ms]
constexpr float kMinChargingPowerW = 100.0f; // least power of a running session, grant permitting [W]

thread_local std::mt19937* t_rng = nullptr;

int64_t nowUtcMs()
{
    return stl::time::getUTCTimestamp().value();
}

bool onePhase(SimulatedCP const& cp)
{
    return cp.chargingMode == "1-phase";
}

} // namespace

char const* scenarioPhaseToString(ScenarioPhaseE phase)
{
    switch (phase) {
    case ScenarioPhaseE::Idle:
        return "idle";
    case ScenarioPhaseE::VehicleArriving:
        return "vehicle_arriving";
    case ScenarioPhaseE::ConnectedIdle:
        return "connected_idle";
    case ScenarioPhaseE::Authorizing:
        return "authorizing";
    case ScenarioPhaseE::PreCharge:
        return "pre_charge";
    case ScenarioPhaseE::Charging:
        return "charging";
    case ScenarioPhaseE::PostCharge:
        return "post_charge";
    case ScenarioPhaseE::Deauthorizing:
        return "deauthorizing";
    case ScenarioPhaseE::VehicleLeaving:
        return "vehicle_leaving";
    }
    return "unknown";
}

SimulatorManager& SimulatorManager::instance()
{
    static SimulatorManager manager;
    return manager;
}

SimulatorManager::~SimulatorManager()
{
    stop();
}

void SimulatorManager::start()
{
    stl::LockGuard<stl::Mutex> lock(m_threadMutex);
    if (m_running.exchange(true)) {
        return;
    }
    m_tickThread = stl::Thread([this] { tickThreadMain(); });
    LOG_INFO("SimulatorManager started");
}

void SimulatorManager::stop()
{
    stl::LockGuard<stl::Mutex> lock(m_threadMutex);
    if (!m_running.exchange(false)) {
        return;
    }
    m_tickWakeup.notify();
    if (m_tickThread.joinable()) {
        m_tickThread.join();
    }
    LOG_INFO("SimulatorManager stopped");
}

void SimulatorManager::tickThreadMain()
{
    LOG_INFO("SimulatorManager tick thread started");
    while (m_running.load()) {
        try {
            tickAll();
        } catch (std::exception const& error) {
            LOG_ERROR("[SIM] Tick failed: {}", error.what());
        }
        // Paced by the monotonic clock, so a test clock decides when the next tick is due; a stop
        // ends the wait at once. The tick is counted only once the next one's time is fixed: a
        // clock step made by whoever saw the count then always counts toward the next tick.
        stl::time::Millis const due(stl::time::getUpTime().value() + kTickMs);
        ++m_threadTicks;
        while (m_running.load() && stl::time::getUpTime() < due) {
            m_tickWakeup.waitUntil(due);
        }
    }
    LOG_INFO("SimulatorManager tick thread stopped");
}

std::size_t SimulatorManager::count() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_cps.size();
}

bool SimulatorManager::exists(InternalId id) const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_cps.count(id) != 0;
}

CurrentConsumerBase* SimulatorManager::getConsumerPtr(InternalId id) const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const it = m_cps.find(id);
    return it == m_cps.end() ? nullptr : it->second.consumer.get();
}

// --- Randomness ---------------------------------------------------------------------------------

std::mt19937& SimulatorManager::rng()
{
    if (t_rng == nullptr) {
        // Lives as long as its thread; one per thread, so no lock.
        static thread_local std::mt19937 generator{std::random_device{}()};
        t_rng = &generator;
    }
    return *t_rng;
}

void SimulatorManager::seedThisThread(uint32_t seed)
{
    rng().seed(seed);
}

int32_t SimulatorManager::randomInt(int32_t a, int32_t b)
{
    if (b < a) {
        std::swap(a, b);
    }
    std::uniform_int_distribution<int32_t> distribution(a, b);
    return distribution(rng());
}

uint32_t SimulatorManager::randomChoice(std::vector<uint32_t> const& list)
{
    if (list.empty()) {
        return 0;
    }
    return list[static_cast<std::size_t>(randomInt(0, static_cast<int32_t>(list.size()) - 1))];
}

// --- One tick -----------------------------------------------------------------------------------

void SimulatorManager::tickAll()
{
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
    int64_t const now = nowUtcMs();
    std::vector<InternalId> ids;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        for (auto const& entry : m_cps) {
            ids.push_back(entry.first);
        }
    }
    // The core's own authorization decision and the installation's phases, asked with no
    // simulator lock held.
    uint32_t const suppliedPhases = CurrentLimitManager::instance().powerModel().phaseCount;
    GeneralCPManager& core = GeneralCPManager::instance();
    std::map<InternalId, bool> coreAuthorized;
    for (InternalId const& id : ids) {
        general::GeneralStatus status;
        coreAuthorized[id] = core.userGetStatus(id, status) == stl::ErrorE::Ok && status.authorized.get();
    }

    std::vector<std::pair<CurrentConsumerBase*, float>> requests;
    std::vector<std::pair<CurrentConsumerBase*, bool>> activity;
    std::vector<StatusUpdate> statuses;
    std::vector<CPEventData> events;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        for (auto& entry : m_cps) {
            SimulatedCP& cp = entry.second;
            bool const wasActive = cp.active();
            cp.suppliedPhases = suppliedPhases;

            if (!cp.autoScenario) {
                auto const known = coreAuthorized.find(cp.id);
                if (known != coreAuthorized.end() && known->second) {
                    cp.authorized = true;
                    if (cp.authorizedBy == common::AuthorizedByE::NotCharging) {
                        cp.authorizedBy = common::AuthorizedByE::Remote;
                    }
                    if (cp.vehicleConnected && !cp.chargingActive && !cp.dcTargetReachedHold) {
                        cp.chargingActive = true;
                        cp.powerSeries.clear();
                        events.push_back(buildEvent(cp, CPEventE::ChargingStarted, common::StopReasonE::Unknown, now));
                    }
                } else {
                    cp.dcTargetReachedHold = false;
                    if (cp.chargingActive) {
                        cp.authorized = false;
                        stopPower(cp);
                        events.push_back(
                            buildEvent(cp, CPEventE::ChargingStopped, common::StopReasonE::Deauthorized, now));
                    }
                }
            }

            tickScenario(cp, now, events);

            bool const isActive = cp.active();
            if (isActive != wasActive && cp.consumer) {
                activity.emplace_back(cp.consumer.get(), isActive);
            }
            if (cp.vehicleConnected) {
                ++cp.connectedSeconds;
            }
            if (cp.chargingActive) {
                tickCharging(cp);
                events.push_back(buildEvent(cp, CPEventE::ChargingUpdate, common::StopReasonE::Unknown, now));
                cp.powerSeries.push_back(SimulatedCP::PowerPoint{now, static_cast<uint32_t>(cp.chargingPowerW)});
                if (!cp.chargingActive && !cp.autoScenario) {
                    // A hand-driven DC battery reached its target: the session ends here, once,
                    // and no new one starts while the authorization lasts.
                    cp.dcTargetReachedHold = true;
                    events.push_back(buildEvent(cp, CPEventE::ChargingStopped, common::StopReasonE::Other, now));
                }
            } else if (cp.vehicleConnected) {
                cp.powerSeries.push_back(SimulatedCP::PowerPoint{now, 0});
            }
            if (cp.powerSeries.size() > SimulatedCP::kPowerSeriesMax) {
                std::size_t const excess = cp.powerSeries.size() - SimulatedCP::kPowerSeriesMax;
                cp.powerSeries.erase(cp.powerSeries.begin(),
                                     cp.powerSeries.begin() + static_cast<std::ptrdiff_t>(excess));
            }
            if (cp.consumer) {
                bool const wants = cp.chargingActive || (cp.vehicleConnected && cp.authorized);
                requests.emplace_back(cp.consumer.get(), wants ? static_cast<float>(cp.targetPowerW) : 0.0f);
            }
            statuses.push_back(StatusUpdate{cp.id, buildGeneralStatus(cp, now)});
        }
    }

    for (auto const& request : requests) {
        request.first->setRequestedPower(request.second);
    }
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    for (auto const& change : activity) {
        if (change.second) {
            limits.registerConsumer(*change.first);
        } else {
            limits.unregisterConsumer(*change.first);
        }
    }
    {
        // A session's first line shows the power in force, which current limiting grants only once
        // the request of this tick has been distributed.
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        for (auto& entry : m_cps) {
            if (entry.second.startLinePending) {
                entry.second.startLinePending = false;
                logChargingStarted(entry.second);
            }
        }
    }
    for (StatusUpdate const& update : statuses) {
        core.updateCPStatus(update.id, update.status);
    }
    for (CPEventData const& event : events) {
        core.handleCPEvent(event);
    }
}

void SimulatorManager::setPhase(SimulatedCP& cp, ScenarioPhaseE phase, int32_t ticks)
{
    cp.scenarioPhase = phase;
    cp.phaseTimer = ticks;
}

void SimulatorManager::stopPower(SimulatedCP& cp)
{
    cp.chargingActive = false;
    cp.chargingPowerW = 0.0f;
    for (int phase = 0; phase < 3; ++phase) {
        cp.voltage[phase] = 0.0f;
        cp.current[phase] = 0.0f;
    }
}

void SimulatorManager::tickScenario(SimulatedCP& cp, int64_t nowMs, std::vector<CPEventData>& events)
{
    if (!cp.autoScenario) {
        return;
    }
    if (cp.scenarioPhase == ScenarioPhaseE::Charging) {
        ++cp.phaseChargingSeconds;
        if (!cp.chargingActive) {
            logChargingComplete(cp);
            events.push_back(buildEvent(cp, CPEventE::ChargingStopped, common::StopReasonE::Other, nowMs));
            setPhase(cp, ScenarioPhaseE::PostCharge, randomInt(15, 30));
        } else if (cp.phaseChargingSeconds >= cp.sessionDurationS) {
            stopPower(cp);
            logChargingComplete(cp);
            events.push_back(buildEvent(cp, CPEventE::ChargingStopped, common::StopReasonE::Other, nowMs));
            setPhase(cp, ScenarioPhaseE::PostCharge, randomInt(15, 30));
        } else if (cp.phaseChargingSeconds - cp.lastProgressLogAt > 14) {
            cp.lastProgressLogAt = cp.phaseChargingSeconds;
            logChargingProgress(cp);
        }
        return;
    }
    --cp.phaseTimer;
    if (cp.phaseTimer <= 0) {
        transitionPhase(cp, nowMs, events);
    }
}

void SimulatorManager::transitionPhase(SimulatedCP& cp, int64_t nowMs, std::vector<CPEventData>& events)
{
    switch (cp.scenarioPhase) {
    case ScenarioPhaseE::Idle:
        setPhase(cp, ScenarioPhaseE::VehicleArriving, randomInt(3, 8));
        log(cp, "Vehicle approaching...");
        break;
    case ScenarioPhaseE::VehicleArriving:
        cp.vehicleConnected = true;
        cp.connectedSeconds = 0;
        cp.connectedAtMs = nowMs;
        cp.sessionEnergyWh = 0.0f;
        cp.chargingSeconds = 0;
        cp.powerSeries.clear();
        events.push_back(buildEvent(cp, CPEventE::VehicleConnected, common::StopReasonE::Unknown, nowMs));
        setPhase(cp, ScenarioPhaseE::ConnectedIdle, randomInt(8, 20));
        log(cp, "Vehicle connected -- waiting for authorization");
        break;
    case ScenarioPhaseE::ConnectedIdle:
        cp.authorized = true;
        // The driver presents a card of its own, so the session carries a token as a tapped card
        // gives one (a central system needs it for the transaction).
        cp.token = stl::String((std::string("SIMCARD") + std::to_string(cp.id.value())).c_str());
        events.push_back(buildEvent(cp, CPEventE::Authorized, common::StopReasonE::Unknown, nowMs));
        setPhase(cp, ScenarioPhaseE::Authorizing, randomInt(2, 5));
        log(cp, "Authorized");
        break;
    case ScenarioPhaseE::Authorizing:
    case ScenarioPhaseE::PreCharge:
        if (!cp.authorized) {
            // The core refused the card or took the authorization back: the driver waits and tries
            // again; no session starts without an authorization.
            setPhase(cp, ScenarioPhaseE::ConnectedIdle, randomInt(8, 20));
            log(cp, "Not authorized -- waiting for authorization");
        } else if (cp.scenarioPhase == ScenarioPhaseE::Authorizing) {
            setPhase(cp, ScenarioPhaseE::PreCharge, randomInt(3, 8));
        } else {
            startScenarioSession(cp, nowMs, events);
        }
        break;
    case ScenarioPhaseE::PostCharge:
        cp.authorized = false;
        stopPower(cp);
        setPhase(cp, ScenarioPhaseE::Deauthorizing, randomInt(3, 8));
        log(cp, "Deauthorized");
        break;
    case ScenarioPhaseE::Deauthorizing:
        setPhase(cp, ScenarioPhaseE::VehicleLeaving, randomInt(5, 15));
        break;
    case ScenarioPhaseE::VehicleLeaving: {
        cp.vehicleConnected = false;
        cp.authorized = false;
        stopPower(cp);
        ++cp.scenarioIndex;
        events.push_back(buildEvent(cp, CPEventE::VehicleDisconnected, common::StopReasonE::Unknown, nowMs));
        cp.token = stl::String();
        int32_t const next = randomInt(20, 45);
        setPhase(cp, ScenarioPhaseE::Idle, next);
        LOG_INFO("[SIM] {} {} -- scenario #{} done, next in {}s", cpTypeLabel(cp), cp.name, cp.scenarioIndex, next);
        break;
    }
    default:
        // An unknown phase starts over from idle.
        setPhase(cp, ScenarioPhaseE::Idle, randomInt(5, 15));
        break;
    }
}

void SimulatorManager::startScenarioSession(SimulatedCP& cp, int64_t nowMs, std::vector<CPEventData>& events)
{
    initScenarioCharging(cp);
    cp.chargingActive = true;
    cp.powerSeries.clear();
    cp.phaseChargingSeconds = 0;
    cp.lastProgressLogAt = 0;
    events.push_back(buildEvent(cp, CPEventE::ChargingStarted, common::StopReasonE::Unknown, nowMs));
    setPhase(cp, ScenarioPhaseE::Charging, 0);
    cp.startLinePending = true;
}

void SimulatorManager::initScenarioCharging(SimulatedCP& cp)
{
    uint32_t power = 0;
    uint32_t duration = 0;
    if (cp.currentFlow == common::CurrentFlowE::DC) {
        power = randomChoice({30000, 35000, 40000, 45000, 50000});
        int32_t const socStart = randomInt(10, 35);
        int32_t const socTarget = randomInt(75, 90);
        duration = static_cast<uint32_t>(randomInt(180, 480));
        float const taper = estimateAvgTaperFactor(static_cast<float>(socStart), static_cast<float>(socTarget));
        // The capacity with which the mean tapered power takes the battery from start to target
        // in the session's duration.
        float const capacity = static_cast<float>(power) * taper * static_cast<float>(duration) / 3600.0f /
                               (static_cast<float>(socTarget - socStart) / 100.0f);
        cp.batteryCapacityWh = static_cast<uint32_t>(capacity);
        cp.rampStepW = static_cast<uint32_t>(randomInt(2000, 4000));
        cp.sessionSocStart = static_cast<uint32_t>(socStart);
        cp.sessionSocTarget = static_cast<uint32_t>(socTarget);
        cp.dcTargetSoc = static_cast<uint32_t>(socTarget);
        cp.batterySoc = static_cast<float>(socStart);
    } else {
        bool const single = onePhase(cp);
        power = single ? randomChoice({2300, 3000, 3700}) : randomChoice({7400, 11000, 16000, 22000});
        duration = static_cast<uint32_t>(randomInt(180, 600));
        cp.rampStepW = static_cast<uint32_t>(single ? randomInt(300, 500) : randomInt(800, 1500));
    }
    cp.sessionPowerW = power;
    cp.sessionDurationS = duration;
    cp.targetPowerW = power;
    cp.powerJitter = 1.0f;
    cp.powerJitterTarget = 1.0f;
    cp.jitterTicksLeft = randomInt(5, 15);
}

void SimulatorManager::updatePowerJitter(SimulatedCP& cp)
{
    cp.powerJitter = cp.powerJitter + (cp.powerJitterTarget - cp.powerJitter) * 0.25f;
    --cp.jitterTicksLeft;
    if (cp.jitterTicksLeft >= 1) {
        return;
    }
    float const r = static_cast<float>(randomInt(0, 100)) / 100.0f;
    if (r < 0.12f) { // a dip
        cp.powerJitterTarget = 0.85f + static_cast<float>(randomInt(0, 100)) / 1000.0f;
        cp.jitterTicksLeft = randomInt(2, 5);
    } else if (r < 0.18f) { // a surge
        cp.powerJitterTarget = 1.03f + static_cast<float>(randomInt(0, 50)) / 1000.0f;
        cp.jitterTicksLeft = randomInt(2, 4);
    } else {
        bool const dc = cp.currentFlow == common::CurrentFlowE::DC;
        float const amplitude = dc ? 0.05f : 0.04f;
        cp.powerJitterTarget = (1.0f - amplitude) + static_cast<float>(randomInt(0, dc ? 100 : 80)) / 1000.0f;
        cp.jitterTicksLeft = randomInt(3, 10);
    }
}

float SimulatorManager::getDCTaperFactor(float soc)
{
    if (soc > 90.0f) {
        return 0.2f;
    }
    if (soc > 80.0f) {
        return 0.35f;
    }
    if (soc > 70.0f) {
        return 0.55f;
    }
    if (soc > 60.0f) {
        return 0.75f;
    }
    if (soc > 50.0f) {
        return 0.9f;
    }
    return 1.0f;
}

float SimulatorManager::estimateAvgTaperFactor(float socFrom, float socTo)
{
    float sum = 0.0f;
    for (int i = 0; i < 100; ++i) {
        sum += getDCTaperFactor(socFrom + (socTo - socFrom) * static_cast<float>(i) / 100.0f);
    }
    return sum / 100.0f;
}

void SimulatorManager::tickCharging(SimulatedCP& cp)
{
    bool const dc = cp.currentFlow == common::CurrentFlowE::DC;
    float p = cp.chargingPowerW;
    float target = static_cast<float>(cp.targetPowerW);
    if (dc) {
        target *= getDCTaperFactor(cp.batterySoc);
    }
    updatePowerJitter(cp);
    target *= cp.powerJitter;
    if (cp.consumer) {
        target = std::min(target, cp.consumer->getAvailablePower());
    }
    if (p < target) {
        p = std::min(p + static_cast<float>(cp.rampStepW), target);
    } else if (p > target) {
        p = std::max(p - static_cast<float>(cp.rampStepW), target);
    }
    if (target <= 0.0f) {
        p = 0.0f;
    } else {
        // The least power of a running session, but never more than the grant.
        p = std::max(p, std::min(kMinChargingPowerW, target));
    }
    cp.chargingPowerW = std::round(p);

    if (dc) {
        float const v = 380.0f + 40.0f * cp.batterySoc / 100.0f;
        cp.voltage[0] = p > 0.0f ? std::round(v) : 0.0f;
        cp.current[0] = std::round(10.0f * p / v) / 10.0f;
        for (int phase = 1; phase < 3; ++phase) {
            cp.voltage[phase] = 0.0f;
            cp.current[phase] = 0.0f;
        }
        if (cp.batteryCapacityWh > 0) {
            cp.batterySoc += p / 3600.0f / static_cast<float>(cp.batteryCapacityWh) * 100.0f;
        }
        cp.batterySoc = std::min(cp.batterySoc, 100.0f);
        if (cp.batterySoc >= static_cast<float>(cp.dcTargetSoc)) {
            cp.chargingActive = false;
            cp.chargingPowerW = 0.0f;
            cp.voltage[0] = 0.0f;
            cp.current[0] = 0.0f;
        }
    } else {
        int const phases = static_cast<int>(cp.acPhases());
        for (int phase = 0; phase < 3; ++phase) {
            if (phase >= phases) {
                cp.voltage[phase] = 0.0f;
                cp.current[phase] = 0.0f;
                continue;
            }
            float const v = 228.0f + static_cast<float>(randomInt(0, 400)) / 100.0f;
            cp.voltage[phase] = p > 0.0f ? std::round(v) : 0.0f;
            cp.current[phase] = std::round(10.0f * p / (static_cast<float>(phases) * v)) / 10.0f;
        }
    }

    float const energy = p / 3600.0f; // one second [Wh]
    ++cp.chargingSeconds;
    cp.sessionEnergyWh += energy;
    cp.overallEnergyWh += energy;
}

CPEventData SimulatorManager::buildEvent(SimulatedCP const& cp, CPEventE type, common::StopReasonE reason,
                                         int64_t nowMs)
{
    CPEventData event;
    event.type = type;
    event.id = cp.id;
    event.timestamp = static_cast<uint64_t>(nowMs);
    bool const sessionData = type == CPEventE::ChargingStarted || type == CPEventE::ChargingUpdate ||
                             type == CPEventE::ChargingStopped || type == CPEventE::Authorized;
    if (sessionData || type == CPEventE::VehicleDisconnected) {
        ChargingSessionData& session = event.session;
        session.id = cp.id;
        session.token = cp.token;
        session.authorizedBy = cp.authorizedBy;
        session.startEnergy = 0.0f;
        // The simulated meter counts from the plug-in: the session energy is its reading.
        session.energy = cp.sessionEnergyWh;
        session.overallEnergy = cp.overallEnergyWh;
        session.activePower = cp.chargingPowerW;
        for (std::size_t phase = 0; phase < 3; ++phase) {
            session.voltage[phase] = cp.voltage[phase];
            session.current[phase] = cp.current[phase];
        }
        session.stopReason = reason;
    }
    return event;
}

general::GeneralStatus SimulatorManager::buildGeneralStatus(SimulatedCP const& cp, int64_t nowMs)
{
    general::GeneralStatus status;
    status.internal_id.set(cp.id);
    status.current_flow.set(cp.currentFlow);
    status.connection_state.set(common::ConnectionStateE::Online);
    status.vehicle_state.set(cp.vehicleConnected ? common::VehicleStateE::Connected
                                                 : common::VehicleStateE::NotConnected);
    status.charging.set(cp.chargingActive);
    status.authorized.set(cp.authorized);
    status.active_power.set(cp.chargingPowerW);
    status.charging_power.set(cp.chargingPowerW);
    status.voltage_l1.set(cp.voltage[0]);
    status.voltage_l2.set(cp.voltage[1]);
    status.voltage_l3.set(cp.voltage[2]);
    status.current_l1.set(cp.current[0]);
    status.current_l2.set(cp.current[1]);
    status.current_l3.set(cp.current[2]);
    status.charging_voltage.set(std::max({0.0f, cp.voltage[0], cp.voltage[1], cp.voltage[2]}));
    status.charging_current.set(std::max({0.0f, cp.current[0], cp.current[1], cp.current[2]}));
    status.session_energy.set(cp.sessionEnergyWh);
    status.last_session_energy.set(cp.sessionEnergyWh);
    status.session_duration.set(cp.chargingSeconds);
    status.last_session_duration.set(cp.chargingSeconds);
    status.session_start.set(cp.connectedAtMs);
    status.last_session_start.set(cp.connectedAtMs);
    if (cp.vehicleConnected) {
        status.last_session_end.set(nowMs);
    }
    status.overall_energy.set(cp.overallEnergyWh);
    if (cp.currentFlow == common::CurrentFlowE::DC) {
        status.battery_soc.set(cp.batterySoc);
    }
    status.errors = cp.errors;
    status.warnings = cp.warnings;
    char const* state = "not_charging";
    if (cp.chargingActive) {
        bool const dc = cp.currentFlow == common::CurrentFlowE::DC;
        state = dc ? "charging_dc" : (cp.acPhases() == 1 ? "charging_1f" : "charging_3f");
    }
    status.charging_state.set(stl::String(state));
    for (SimulatedCP::PowerPoint const& point : cp.powerSeries) {
        general::PowerSample sample;
        sample.timestamp = point.timestampMs;
        sample.charging_power = point.powerW;
        status.charging_power_series.push_back(sample);
    }
    return status;
}

} // namespace simulator
} // namespace cp
} // namespace qelt
