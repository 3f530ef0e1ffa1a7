#pragma once
// The charging-point simulator: simulated charging points that register with the charging-point
// core, take part in current limiting and send the events and status records of a real back-end.
//
// One process-wide manager holds every simulated charging point (at most kMaxCount) and advances
// each once per second on its tick thread: either along the automatic scenario (a vehicle arrives,
// is authorized, charges, leaves, the next one comes) or, hand-driven, following the core's
// authorization and the actions applied to it.
//
// Locks. `m_mutex` guards the map and every record. Under it the manager reads and changes records,
// builds status records and events and reads a consumer's granted power (the consumer's own lock);
// the core, the consumers' setters and the current-limit manager are called only after it is
// released, so the core may call back into the simulator (a deferred authorize on the tick thread)
// without deadlock. This lock is never held while waiting for the core's main lock; start-up
// takes it inside the core's main lock (creation from the configuration), so nothing else may hold
// both. It comes before a consumer's lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_event.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/manufacturer/simulator/simulated_cp.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/wakeup.h"

namespace qelt {

class CurrentConsumerBase;

namespace cp {
namespace simulator {

class SimulatorManager {
public:
    // Simulated charging points that may exist at one time.
    static constexpr std::size_t kMaxCount = 16;

    // Created on first use, destroyed after main returns.
    static SimulatorManager& instance();
    ~SimulatorManager();

    SimulatorManager(SimulatorManager const&) = delete;
    SimulatorManager& operator=(SimulatorManager const&) = delete;

    // Starts the tick thread when it does not run; stop() ends and joins it. stop() must not be
    // called on the tick thread.
    void start();
    void stop();
    bool running() const { return m_running.load(); }

    std::size_t count() const;
    bool exists(InternalId id) const;
    // null for an unknown id; the consumer lives as long as its charging point
    CurrentConsumerBase* getConsumerPtr(InternalId id) const;

    // Creates a simulated charging point under `requestedId` (0: a new id). Unless
    // `callerRegisters`, it is also registered with the core, its settings written and saved, and an
    // initial status published. The id, or 0 when refused: the id is held by a simulated charging
    // point whose consumer is still registered with current limiting, or the limit is reached.
    InternalId addCP(common::CurrentFlowE currentFlow, stl::String const& name, stl::String const& outletType,
                     stl::String const& outletStandard, stl::String const& chargingMode, uint32_t priority,
                     float pricePerKwh, float fee, InternalId requestedId, bool callerRegisters, bool autoScenario);
    // Removes the simulated charging point from current limiting, the core and the simulator; the
    // tick thread stops with the last one. false for an unknown id. Not on the tick thread.
    bool removeCP(InternalId id);
    // Takes the charging point's settings in the core over into the running simulation.
    void syncConfig(InternalId id);

    // Applies a hand-driven step; false only when there is no such simulated charging point.
    bool applyAction(InternalId id, SimAction const& action);
    // The same, saying what the step did: a start_charging that starts nothing and an authorize
    // that the core refused are told apart from a step that took effect.
    SimActionResultE performAction(InternalId id, SimAction const& action);

    // One object per simulated charging point, ascending id.
    nlohmann::json getAllCPsJSON();

    // One tick of every simulated charging point, as the tick thread runs it each second.
    void tickAll();
    // Ticks done by the tick thread since the process started.
    uint64_t threadTicks() const { return m_threadTicks.load(); }

    // Console lines.
    static stl::String cpTypeLabel(SimulatedCP const& cp);
    static stl::String cpPrefix(SimulatedCP const& cp);
    static void log(SimulatedCP const& cp, char const* text);
    static void logChargingStarted(SimulatedCP const& cp);
    static void logChargingProgress(SimulatedCP const& cp);
    static void logChargingComplete(SimulatedCP const& cp);

    // Charging model pieces (no state).
    static float getDCTaperFactor(float soc);
    static float estimateAvgTaperFactor(float socFrom, float socTo);

    // The calling thread's generator; seeded once from the system's random device unless a seed
    // was given with seedThisThread first.
    static std::mt19937& rng();
    static void seedThisThread(uint32_t seed);
    // Uniform from a to b, both included.
    static int32_t randomInt(int32_t a, int32_t b);
    // A uniformly chosen element; 0 for an empty list.
    static uint32_t randomChoice(std::vector<uint32_t> const& list);

private:
    struct StatusUpdate {
        InternalId id;
        general::GeneralStatus status;
    };

    SimulatorManager() = default;

    void tickThreadMain();
    void tickScenario(SimulatedCP& cp, int64_t nowMs, std::vector<CPEventData>& events);
    void transitionPhase(SimulatedCP& cp, int64_t nowMs, std::vector<CPEventData>& events);
    static void setPhase(SimulatedCP& cp, ScenarioPhaseE phase, int32_t ticks);
    // Phase 4 to 5: the session's set-up, ChargingStarted and the charging phase.
    static void startScenarioSession(SimulatedCP& cp, int64_t nowMs, std::vector<CPEventData>& events);
    static void initScenarioCharging(SimulatedCP& cp);
    static void tickCharging(SimulatedCP& cp);
    static void updatePowerJitter(SimulatedCP& cp);
    static void stopPower(SimulatedCP& cp);
    static CPEventData buildEvent(SimulatedCP const& cp, CPEventE type, common::StopReasonE reason, int64_t nowMs);
    static general::GeneralStatus buildGeneralStatus(SimulatedCP const& cp, int64_t nowMs);
    // The object of one charging point in the report, without "auth_pending".
    static nlohmann::json cpJSON(SimulatedCP const& cp, int64_t nowMs);

    // Held by every operation that calls the core or current limiting about a record (tick
    // delivery, actions, replacement and removal), so a consumer is never destroyed while one of
    // them still uses it. Recursive: the core's deferred vendor calls come back into applyAction on
    // the same thread. Taken before `m_mutex`, never while holding it or a lock of the core.
    std::recursive_mutex m_deliveryMutex;
    mutable stl::Mutex m_mutex{stl::String("SimulatorManager")};
    std::map<InternalId, SimulatedCP> m_cps; // ascending id: the order of ticks and report
    stl::Mutex m_threadMutex{stl::String("SimulatorManager.thread")}; // start() against stop()
    stl::Wakeup m_tickWakeup; // ends the tick thread's wait for its next tick on stop
    stl::Thread m_tickThread;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_threadTicks{0};
};

} // namespace simulator
} // namespace cp
} // namespace qelt
