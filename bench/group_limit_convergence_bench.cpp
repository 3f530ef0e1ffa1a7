// Convergence of group current limiting: N stations switched on together on one energy group.
//
// BM_GroupConvergence/N  N managers (the station's own GroupCurrentLimitManager, each with its
//                        election) on one test clock, passed every 500 ms as their worker does; the
//                        messages they send are serialized and parsed again, as on the wire, and
//                        reach every other station before the next pass (an in-memory bus: no
//                        sockets, no signing). Each iteration draws fresh random selection numbers.
//                        Counters, in test-clock milliseconds from the moment all are enabled:
//                          election_ms    one station MASTER, all others SLAVE of it;
//                          allocation_ms  every station holds a grant from an allocation that lists
//                                         all N stations (each asks 16 A of a 10 A x N budget).
//                        The iteration time is the wall time of simulating that, N managers included.
// BM_GroupFailover/N     the same group once settled; then the master stops (no more passes, no
//                        more messages). Counters, in test-clock milliseconds from that moment:
//                          pause_ms       every other station has fallen back to 0 A;
//                          election_ms    a new master and all others its slaves;
//                          allocation_ms  every remaining station charges again on the new
//                                         master's grant.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/coordination/group_limit/group_current_limit_manager.h"

namespace {

using namespace qelt::coordination;

struct Station {
    stl::String id;
    std::unique_ptr<GroupCurrentLimitManager> manager;
    bool granted = false;
    bool up = true;
    int64_t grantedAt = -1; // last grant without pause [ms]; -1 while paused
};

class Bus {
public:
    int64_t nowMs = 1000000; // [ms]
    std::vector<std::unique_ptr<Station>> stations;

    explicit Bus(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto station = std::make_unique<Station>();
            Station* s = station.get();
            s->id = ("BENCH-" + std::to_string(i + 1)).c_str();
            s->manager = std::make_unique<GroupCurrentLimitManager>(
                [this] { return nowMs; }, MasterElectionStateMachine::NumberSource(),
                [this, s](CoordinationMessageBase const& m) { m_queue.push_back({s, m.serialize().dump()}); }, false);
            s->manager->initialize(s->id, nullptr, nullptr);
            s->manager->setLimitCallback([this, s](float amps, bool pause) {
                s->granted = !pause && amps > 0.0f;
                s->grantedAt = s->granted ? nowMs : -1;
            });
            s->manager->setLocalStatusProvider([] {
                LocalStationStatus local;
                local.requestedA = 16.0f;
                return local;
            });
            stations.push_back(std::move(station));
        }
    }

    void enableAll(float budgetA)
    {
        GroupLimitSettings settings;
        settings.groupMaxEnabled = true;
        settings.groupMaxA = budgetA;
        settings.energyGroupId = 1;
        for (auto& s : stations) {
            s->manager->enableWith(100, settings);
        }
    }

    void step()
    {
        nowMs += GroupCurrentLimitManager::kCycleMs;
        for (auto& s : stations) {
            if (s->up) {
                s->manager->runPass();
            }
        }
        while (!m_queue.empty()) {
            Pending const p = m_queue.front();
            m_queue.pop_front();
            if (!p.from->up) {
                continue;
            }
            nlohmann::json const wire = nlohmann::json::parse(p.text);
            std::string const type = wire.value("type", std::string());
            for (auto& to : stations) {
                if (to.get() != p.from && to->up) {
                    dispatch(*to->manager, type, wire);
                }
            }
        }
    }

    bool electionSettled() const
    {
        int masters = 0;
        for (auto const& s : stations) {
            if (!s->up) {
                continue;
            }
            ElectionStateE const state = s->manager->electionState();
            masters += state == ElectionStateE::MASTER ? 1 : 0;
            if (state != ElectionStateE::MASTER && state != ElectionStateE::SLAVE) {
                return false;
            }
        }
        return masters == 1;
    }

    // Every running station charges on a grant given after `since` [ms].
    bool allocationSettled(int64_t since = 0) const
    {
        for (auto const& s : stations) {
            if (s->up && !(s->granted && s->grantedAt > since)) {
                return false;
            }
        }
        return true;
    }

private:
    struct Pending {
        Station* from;
        std::string text;
    };

    static void dispatch(GroupCurrentLimitManager& m, std::string const& type, nlohmann::json const& wire)
    {
        if (type == "ELECTION_BROADCAST") {
            ElectionBroadcastMessage msg;
            if (msg.deserialize(wire)) {
                m.handleElectionBroadcast(msg);
            }
        } else if (type == "ELECTION_CONFLICT") {
            ElectionConflictMessage msg;
            if (msg.deserialize(wire)) {
                m.handleElectionConflict(msg);
            }
        } else if (type == "GROUP_SLAVE_STATUS") {
            GroupSlaveStatusMessage msg;
            if (msg.deserialize(wire)) {
                m.handleSlaveStatus(msg);
            }
        } else if (type == "GROUP_POWER_ALLOCATION") {
            GroupPowerAllocationMessage msg;
            if (msg.deserialize(wire)) {
                m.handlePowerAllocation(msg);
            }
        }
    }

    std::deque<Pending> m_queue;
};

void BM_GroupConvergence(benchmark::State& state)
{
    logging::getLogger();
    logging::setLevel(spdlog::level::err);
    int const count = static_cast<int>(state.range(0));
    double electionSum = 0.0;
    double allocationSum = 0.0;
    double electionMax = 0.0;
    double allocationMax = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        Bus bus(count);
        bus.enableAll(10.0f * static_cast<float>(count));
        int64_t const start = bus.nowMs;
        int64_t election = -1;
        int64_t allocation = -1;
        // Five simulated minutes at most; a run that does not settle is reported as an error.
        while (bus.nowMs - start < 300000 && allocation < 0) {
            bus.step();
            if (election < 0 && bus.electionSettled()) {
                election = bus.nowMs - start;
            }
            if (election >= 0 && bus.allocationSettled()) {
                allocation = bus.nowMs - start;
            }
        }
        if (allocation < 0) {
            state.SkipWithError("the group did not settle within 300 s of test clock");
            return;
        }
        electionSum += static_cast<double>(election);
        allocationSum += static_cast<double>(allocation);
        electionMax = std::max(electionMax, static_cast<double>(election));
        allocationMax = std::max(allocationMax, static_cast<double>(allocation));
        ++runs;
    }
    state.counters["election_ms"] = electionSum / static_cast<double>(runs);
    state.counters["allocation_ms"] = allocationSum / static_cast<double>(runs);
    state.counters["election_max_ms"] = electionMax;
    state.counters["allocation_max_ms"] = allocationMax;
}

void BM_GroupFailover(benchmark::State& state)
{
    logging::getLogger();
    logging::setLevel(spdlog::level::err);
    int const count = static_cast<int>(state.range(0));
    double pauseSum = 0.0;
    double electionSum = 0.0;
    double allocationSum = 0.0;
    int64_t runs = 0;
    for (auto _ : state) {
        Bus bus(count);
        bus.enableAll(10.0f * static_cast<float>(count));
        int64_t const start = bus.nowMs;
        while (bus.nowMs - start < 300000 && !(bus.electionSettled() && bus.allocationSettled())) {
            bus.step();
        }
        // Two more allocation periods, so every slave has seen the master for a while.
        for (int i = 0; i < 40; ++i) {
            bus.step();
        }
        Station* master = nullptr;
        for (auto& s : bus.stations) {
            if (s->manager->electionState() == ElectionStateE::MASTER) {
                master = s.get();
            }
        }
        if (master == nullptr || !bus.allocationSettled()) {
            state.SkipWithError("the group did not settle within 300 s of test clock");
            return;
        }
        master->up = false;
        int64_t const killedAt = bus.nowMs;
        int64_t paused = -1;
        int64_t election = -1;
        int64_t allocation = -1;
        while (bus.nowMs - killedAt < 300000 && allocation < 0) {
            bus.step();
            bool allPaused = true;
            for (auto const& s : bus.stations) {
                allPaused = allPaused && (!s->up || !s->granted);
            }
            if (paused < 0 && allPaused) {
                paused = bus.nowMs - killedAt;
            }
            if (election < 0 && paused >= 0 && bus.electionSettled()) {
                election = bus.nowMs - killedAt;
            }
            if (election >= 0 && bus.allocationSettled(killedAt + paused)) {
                allocation = bus.nowMs - killedAt;
            }
        }
        if (allocation < 0) {
            state.SkipWithError("no new master within 300 s of test clock");
            return;
        }
        pauseSum += static_cast<double>(paused);
        electionSum += static_cast<double>(election);
        allocationSum += static_cast<double>(allocation);
        ++runs;
    }
    state.counters["pause_ms"] = pauseSum / static_cast<double>(runs);
    state.counters["election_ms"] = electionSum / static_cast<double>(runs);
    state.counters["allocation_ms"] = allocationSum / static_cast<double>(runs);
}

} // namespace

BENCHMARK(BM_GroupFailover)->Arg(2)->Arg(5)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupConvergence)->Arg(2)->Arg(5)->Arg(10)->Arg(25)->Unit(benchmark::kMillisecond);
