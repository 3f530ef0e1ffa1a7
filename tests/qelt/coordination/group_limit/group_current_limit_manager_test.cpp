// Group current limiting on a test clock over an in-memory bus: every station's manager runs its
// 500 ms pass, and the messages it sends (serialized and parsed again, as on the wire) reach the
// stations of its energy group that can hear it.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/group_limit/group_current_limit_manager.h"
#include "log_capture.h"
#include "thread_wakeups.h"

namespace {

using namespace qelt::coordination;

constexpr int64_t kPassMs = GroupCurrentLimitManager::kCycleMs;

struct Grant {
    float amps;
    bool pause;
    int64_t at; // [ms]
};

struct Station {
    stl::String id;
    uint64_t energyGroup = 1;
    uint64_t number = 0; // selection number it draws
    std::unique_ptr<GroupCurrentLimitManager> manager;
    std::vector<Grant> grants;
    std::vector<bool> groupModes;
    std::vector<std::pair<std::string, int64_t>> sent; // message type, time [ms]
    float requestA = 0.0f;
    uint64_t upstream = 0;             // group meter it hangs under
    std::vector<GroupMeterView> meters; // what its meter source lists
    bool up = true;
    int side = 0; // a split network: only stations on the same side hear each other
};

class Bus {
public:
    int64_t nowMs = 7000000; // monotonic [ms]

    Station& add(char const* id, uint64_t number, float requestA, uint64_t energyGroup = 1)
    {
        auto station = std::make_unique<Station>();
        Station* s = station.get();
        s->id = id;
        s->number = number;
        s->requestA = requestA;
        s->energyGroup = energyGroup;
        wire(s);
        stations.push_back(std::move(station));
        return *s;
    }

    // The station's process is killed and started again: a new manager, nothing held, nothing
    // learned; group limiting is off until enabled.
    void restart(Station& s)
    {
        s.grants.clear();
        s.groupModes.clear();
        wire(&s);
    }

    void wire(Station* s)
    {
        s->manager = std::make_unique<GroupCurrentLimitManager>(
            [this] { return nowMs; }, [s] { return s->number; },
            [this, s](CoordinationMessageBase const& m) {
                nlohmann::json wire = m.serialize();
                s->sent.emplace_back(wire.value("type", std::string()), nowMs);
                m_queue.push_back({s, m.energy_group_id, wire.dump()});
            },
            false);
        s->manager->initialize(s->id, nullptr, nullptr);
        s->manager->setLimitCallback(
            [this, s](float amps, bool pause) { s->grants.push_back({amps, pause, nowMs}); });
        s->manager->setGroupModeCallback([s](bool on) { s->groupModes.push_back(on); });
        s->manager->setLocalStatusProvider([s] {
            LocalStationStatus local;
            local.requestedA = s->requestA;
            local.upstreamMeterId = s->upstream;
            return local;
        });
        s->manager->setMeterSource([s] { return s->meters; });
    }

    static GroupLimitSettings settings(bool maxEnabled, float maxA, uint64_t energyGroup = 1)
    {
        GroupLimitSettings out;
        out.groupMaxEnabled = maxEnabled;
        out.groupMaxA = maxA;
        out.energyGroupId = energyGroup;
        return out;
    }

    // Group limiting enabled on every station with priority 100 and the group maximum `maxA`;
    // false when a station refused.
    bool enableAll(float maxA, uint64_t energyGroup = 1)
    {
        for (auto& s : stations) {
            if (!s->manager->enableWith(100, settings(true, maxA, energyGroup))) {
                return false;
            }
        }
        return true;
    }

    // One 500 ms step: every running station passes once, then the messages are delivered.
    void step()
    {
        nowMs += kPassMs;
        for (auto& s : stations) {
            if (s->up) {
                s->manager->runPass();
            }
        }
        deliver();
    }

    void run(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += kPassMs) {
            step();
        }
    }

    void deliver()
    {
        while (!m_queue.empty()) {
            Pending p = m_queue.front();
            m_queue.pop_front();
            if (!p.from->up) {
                continue;
            }
            nlohmann::json const wire = nlohmann::json::parse(p.text);
            std::string const type = wire.value("type", std::string());
            for (auto& to : stations) {
                // The coordination service accepts only messages of the own energy group.
                if (to.get() == p.from || !to->up || to->energyGroup != p.group || to->side != p.from->side ||
                    m_cuts.count({p.from, to.get()}) != 0) {
                    continue;
                }
                dispatch(*to->manager, type, wire);
            }
        }
    }

    static void dispatch(GroupCurrentLimitManager& m, std::string const& type, nlohmann::json const& wire)
    {
        if (type == "ELECTION_BROADCAST") {
            ElectionBroadcastMessage msg;
            ASSERT_TRUE(msg.deserialize(wire));
            m.handleElectionBroadcast(msg);
        } else if (type == "ELECTION_CONFLICT") {
            ElectionConflictMessage msg;
            ASSERT_TRUE(msg.deserialize(wire));
            m.handleElectionConflict(msg);
        } else if (type == "GROUP_SLAVE_STATUS") {
            GroupSlaveStatusMessage msg;
            ASSERT_TRUE(msg.deserialize(wire));
            m.handleSlaveStatus(msg);
        } else if (type == "GROUP_POWER_ALLOCATION") {
            GroupPowerAllocationMessage msg;
            ASSERT_TRUE(msg.deserialize(wire));
            m.handlePowerAllocation(msg);
        } else {
            ADD_FAILURE() << "unexpected message " << type;
        }
    }

    int masters() const
    {
        int n = 0;
        for (auto const& s : stations) {
            n += (s->up && s->manager->electionState() == ElectionStateE::MASTER) ? 1 : 0;
        }
        return n;
    }

    // Sum of the grants the running stations apply now [A] (a paused station draws nothing).
    float appliedSum() const
    {
        float sum = 0.0f;
        for (auto const& s : stations) {
            if (s->up && !s->manager->paused()) {
                sum += s->manager->currentAllocation();
            }
        }
        return sum;
    }

    // Sum of what the running stations' current limiters hold now [A]: the last grant handed to
    // each (a station stepping down keeps its last limit until the next grant).
    float heldSum() const
    {
        float sum = 0.0f;
        for (auto const& s : stations) {
            if (s->up && !s->grants.empty() && !s->grants.back().pause) {
                sum += s->grants.back().amps;
            }
        }
        return sum;
    }

    // The link between two stations only is cut (both ways), or restored.
    void cut(Station& a, Station& b, bool cutOff)
    {
        for (auto pair : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
            if (cutOff) {
                m_cuts.insert(pair);
            } else {
                m_cuts.erase(pair);
            }
        }
    }

    std::vector<std::unique_ptr<Station>> stations;

private:
    std::set<std::pair<Station*, Station*>> m_cuts;
    struct Pending {
        Station* from;
        uint64_t group;
        std::string text;
    };
    std::deque<Pending> m_queue;
};

size_t countSent(Station const& s, char const* type)
{
    return static_cast<size_t>(std::count_if(s.sent.begin(), s.sent.end(), [type](auto const& e) { return e.first == type; }));
}

// A station alone in its group (32 A), elected and past its listening window: it grants itself
// its request.
Station& loneMaster(Bus& bus, float requestA)
{
    Station& a = bus.add("A", 1, requestA);
    EXPECT_TRUE(bus.enableAll(32.0f));
    bus.run(40000);
    EXPECT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), std::min(requestA, 32.0f));
    return a;
}

// A station that never enables group limiting is left alone: no grant, no group mode, no message.
TEST(GroupCurrentLimitManager, NeverEnabledDoesNothing)
{
    Bus bus;
    Station& a = bus.add("A", 10, 16.0f);
    bus.run(60000);
    EXPECT_FALSE(a.manager->isEnabled());
    EXPECT_TRUE(a.grants.empty());
    EXPECT_TRUE(a.groupModes.empty());
    EXPECT_TRUE(a.sent.empty());
}

// Without a way to send, enabling is refused and changes nothing.
TEST(GroupCurrentLimitManager, EnableWithoutCoordinationIsRefused)
{
    GroupCurrentLimitManager manager([] { return int64_t{1000}; }, [] { return uint64_t{5}; },
                                     GroupCurrentLimitManager::Sender(), false);
    manager.initialize("A", nullptr, nullptr);
    EXPECT_FALSE(manager.enableWith(100, Bus::settings(true, 32.0f)));
    EXPECT_FALSE(manager.isEnabled());
    EXPECT_FALSE(manager.enable(100));
    EXPECT_FALSE(manager.isEnabled());
}

// A single station: 0 A with pause at its first pass, master after 6-7 s, then Cooperation; it
// shares nothing until it has listened for the whole window (it cannot tell yet that it is alone),
// and takes its own grant with the pass that ends it.
TEST(GroupCurrentLimitManager, SingleStationPausesThenTakesItsGrant)
{
    Bus bus;
    Station& a = bus.add("A", 10, 16.0f);
    ASSERT_TRUE(a.manager->start()); // at station start-up
    bus.run(20000);                  // the worker has run for more than one update interval
    ASSERT_TRUE(a.manager->enableWith(100, Bus::settings(true, 32.0f)));
    int64_t const enabledAt = bus.nowMs;
    bus.step();
    ASSERT_EQ(a.grants.size(), 1u);
    EXPECT_FLOAT_EQ(a.grants[0].amps, 0.0f);
    EXPECT_TRUE(a.grants[0].pause);
    EXPECT_LE(a.grants[0].at - enabledAt, kPassMs);
    // The pause holds only under the Cooperation strategy: switched on with it, before any election.
    EXPECT_EQ(a.groupModes, std::vector<bool>{true});

    while (a.manager->electionState() != ElectionStateE::MASTER && bus.nowMs - enabledAt < 20000) {
        bus.step();
    }
    int64_t const masterAfter = bus.nowMs - enabledAt;
    EXPECT_GE(masterAfter, 5000);
    EXPECT_LE(masterAfter, 7500);
    ASSERT_EQ(a.groupModes, std::vector<bool>{true});
    // The worker ran long before: the allocation comes with the pass that found it master.
    ASSERT_EQ(a.grants.size(), 2u);
    EXPECT_TRUE(a.grants[1].pause);
    EXPECT_EQ(countSent(a, "GROUP_POWER_ALLOCATION"), 1u);
    while (bus.nowMs - enabledAt < GroupCurrentLimitManager::kListenWindowMs) {
        bus.step();
    }
    for (Grant const& g : a.grants) {
        if (g.at - enabledAt < GroupCurrentLimitManager::kListenWindowMs) {
            EXPECT_TRUE(g.pause) << g.amps << " A at " << g.at - enabledAt << " ms";
        }
    }
    ASSERT_FALSE(a.grants.empty());
    EXPECT_EQ(a.grants.back().at - enabledAt, GroupCurrentLimitManager::kListenWindowMs);
    EXPECT_FLOAT_EQ(a.grants.back().amps, 16.0f);
    EXPECT_FALSE(a.grants.back().pause);
}

// Flat split of the group maximum: every station's grant, the master's own included.
TEST(GroupCurrentLimitManager, FlatGrantsPerBudget)
{
    struct Case {
        char const* rule;
        bool maxEnabled;
        float maxA;
        std::vector<float> requests;
        std::vector<float> expected; // 0 = paused
    };
    std::vector<Case> const cases = {
        {"group maximum off: no budget, everyone paused", false, 32.0f, {16, 16}, {0, 0}},
        {"32 A for two asking 16 A: 16 A each", true, 32.0f, {16, 16}, {16, 16}},
        {"20 A for three: 6.67 A each", true, 20.0f, {16, 16, 16}, {20.0f / 3, 20.0f / 3, 20.0f / 3}},
        {"13 A for three: two at 6.5 A, the last paused", true, 13.0f, {16, 16, 16}, {6.5f, 6.5f, 0}},
        {"a station asking nothing gets nothing", true, 32.0f, {0, 16}, {0, 16}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        static char const* const ids[] = {"A", "B", "C"};
        for (size_t i = 0; i < c.requests.size(); ++i) {
            bus.add(ids[i], 100 + i, c.requests[i]); // A draws the lowest number: master
        }
        for (auto& s : bus.stations) {
            ASSERT_TRUE(s->manager->enableWith(100, Bus::settings(c.maxEnabled, c.maxA)));
            }
        bus.run(40000);
        ASSERT_EQ(bus.stations[0]->manager->electionState(), ElectionStateE::MASTER);
        for (size_t i = 0; i < c.requests.size(); ++i) {
            Station const& s = *bus.stations[i];
            SCOPED_TRACE(s.id.c_str());
            ASSERT_FALSE(s.grants.empty());
            if (c.expected[i] == 0.0f) {
                EXPECT_TRUE(s.manager->paused());
                EXPECT_FLOAT_EQ(s.manager->currentAllocation(), 0.0f);
            } else {
                EXPECT_FALSE(s.manager->paused());
                EXPECT_NEAR(s.manager->currentAllocation(), c.expected[i], 0.001f);
            }
        }
        EXPECT_LE(bus.appliedSum(), c.maxEnabled ? c.maxA : 0.0f);
    }
}

// A slave reports every 5 s and, with allocations every 10 s, is never paused by its time-out
// check (the check leaves a margin over the allocation period).
TEST(GroupCurrentLimitManager, SlaveReportsEvery5sAndKeepsCharging)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    ASSERT_TRUE(bus.enableAll(32.0f));
    bus.run(30000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    ASSERT_EQ(b.manager->electionState(), ElectionStateE::SLAVE);
    size_t const grantsBefore = b.grants.size();
    size_t const statusBefore = b.sent.size();
    bus.run(120000);
    std::vector<int64_t> statusTimes;
    for (size_t i = statusBefore; i < b.sent.size(); ++i) {
        if (b.sent[i].first == "GROUP_SLAVE_STATUS") {
            statusTimes.push_back(b.sent[i].second);
        }
    }
    ASSERT_GE(statusTimes.size(), 20u);
    for (size_t i = 1; i < statusTimes.size(); ++i) {
        EXPECT_EQ(statusTimes[i] - statusTimes[i - 1], 5000);
    }
    for (size_t i = grantsBefore; i < b.grants.size(); ++i) {
        EXPECT_FALSE(b.grants[i].pause) << "paused at " << b.grants[i].at;
        EXPECT_FLOAT_EQ(b.grants[i].amps, 16.0f);
    }
    EXPECT_GT(b.grants.size(), grantsBefore);
}

// A silent master: the slave falls back to 0 A once, 12 s after the last grant, stays there
// through the failover, and charges again with the new master's grant; the group never holds more
// than its budget.
TEST(GroupCurrentLimitManager, MasterSilencePausesOnceThroughFailover)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    Station& c = bus.add("C", 3, 16.0f);
    ASSERT_TRUE(bus.enableAll(32.0f));
    bus.run(40000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    ASSERT_FALSE(b.manager->paused());
    EXPECT_LE(bus.appliedSum(), 32.0f);

    int64_t lastGrantAt = 0;
    for (Grant const& g : b.grants) {
        lastGrantAt = g.at;
    }
    size_t const before = b.grants.size();
    a.up = false;
    int64_t const silentAt = bus.nowMs;
    // Until a new master is elected and grants.
    while (bus.masters() == 0 || b.manager->paused() || c.manager->paused()) {
        bus.step();
        ASSERT_LT(bus.nowMs - silentAt, 120000) << "no new master granted";
        EXPECT_LE(bus.appliedSum(), 32.0f);
    }
    std::vector<Grant> const after(b.grants.begin() + static_cast<long>(before), b.grants.end());
    ASSERT_GE(after.size(), 2u);
    EXPECT_FLOAT_EQ(after[0].amps, 0.0f);
    EXPECT_TRUE(after[0].pause);
    EXPECT_GE(after[0].at - lastGrantAt, GroupCurrentLimitManager::kSlaveTimeoutCheckMs);
    EXPECT_LE(after[0].at - lastGrantAt, GroupCurrentLimitManager::kSlaveTimeoutCheckMs + kPassMs);
    // Once per silence: the next thing B applies is the new master's grant.
    EXPECT_FALSE(after[1].pause);
    EXPECT_GE(after[1].at - silentAt, 30000);
    EXPECT_EQ(bus.masters(), 1);
    EXPECT_LE(bus.appliedSum(), 32.0f);
}

// The grants of the last allocation a master sent, by station id (below).
std::map<std::string, float> lastAllocation(Station const& master);

// What a station's status document lists as reserved for stations it does not hear [A], by id.
std::map<std::string, float> reserved(Station const& s)
{
    std::map<std::string, float> out;
    nlohmann::json const status = s.manager->getStatus();
    if (status.contains("reserved_stations")) {
        for (nlohmann::json const& r : status.at("reserved_stations")) {
            out[r.at("station_id").get<std::string>()] = r.at("reserved_amps").get<float>();
        }
    }
    return out;
}

// The master's view: a slave cut off for more than 30 s is dropped from the allocations, but the
// share it held stays reserved for it (it may still be drawing it) until it is heard again; after
// the heal it takes part in the allocations again and nothing stays reserved.
TEST(GroupCurrentLimitManager, SilentSlaveIsDroppedAndItsShareKept)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 32.0f);
    Station& c = bus.add("C", 3, 32.0f);
    ASSERT_TRUE(bus.enableAll(48.0f));
    bus.run(40000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    EXPECT_NEAR(b.manager->currentAllocation(), 16.0f, 0.001f);
    EXPECT_TRUE(reserved(a).empty());
    c.side = 1;
    for (int64_t t = 0; t < 45000; t += kPassMs) {
        bus.step();
        ASSERT_LE(bus.heldSum(), 48.0f) << t << " ms";
    }
    EXPECT_EQ(lastAllocation(a).count("C"), 0u) << "dropped from the allocations";
    EXPECT_EQ(reserved(a), (std::map<std::string, float>{{"C", 16.0f}}));
    EXPECT_EQ(reserved(b), (std::map<std::string, float>{{"C", 16.0f}})) << "the slave learns it from the list";
    EXPECT_NEAR(b.manager->currentAllocation(), 16.0f, 0.001f);
    EXPECT_NEAR(a.manager->currentAllocation(), 16.0f, 0.001f);
    // Heard again: it takes part in the allocations and the reservations end.
    c.side = 0;
    for (int64_t t = 0; t < 60000; t += kPassMs) {
        bus.step();
        ASSERT_LE(bus.heldSum(), 48.0f) << t << " ms";
    }
    EXPECT_EQ(bus.masters(), 1);
    for (auto const& s : bus.stations) {
        EXPECT_TRUE(reserved(*s).empty()) << s->id.c_str();
        EXPECT_NEAR(s->manager->currentAllocation(), 16.0f, 0.001f) << s->id.c_str();
        EXPECT_FALSE(s->manager->paused()) << s->id.c_str();
    }
}

// Messages for the wrong role are ignored; a slave left out of the list pauses.
TEST(GroupCurrentLimitManager, RoleFilters)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    ASSERT_TRUE(bus.enableAll(32.0f));
    bus.run(30000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    ASSERT_EQ(b.manager->electionState(), ElectionStateE::SLAVE);

    // An allocation at the master changes nothing.
    GroupPowerAllocationMessage toMaster;
    toMaster.station_id = "X";
    StationPowerAllocation big;
    big.station_id = "A";
    big.allocated_amps = 63.0f;
    toMaster.allocations.push_back(big);
    float const masterGrant = a.manager->currentAllocation();
    a.manager->handlePowerAllocation(toMaster);
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), masterGrant);

    // A slave status at a slave is ignored (it never becomes a grant).
    GroupSlaveStatusMessage status;
    status.station_id = "Z";
    status.requested_amps = 32.0f;
    b.manager->handleSlaveStatus(status);

    // An allocation without the slave pauses it.
    GroupPowerAllocationMessage without;
    without.station_id = "A";
    StationPowerAllocation other;
    other.station_id = "A";
    other.allocated_amps = 16.0f;
    without.allocations.push_back(other);
    b.manager->handlePowerAllocation(without);
    EXPECT_TRUE(b.manager->paused());
    EXPECT_FLOAT_EQ(b.manager->currentAllocation(), 0.0f);

    // A grant that is no current at all is no grant.
    GroupPowerAllocationMessage nan;
    nan.station_id = "A";
    StationPowerAllocation bad;
    bad.station_id = "B";
    bad.allocated_amps = std::nanf("");
    nan.allocations.push_back(bad);
    b.manager->handlePowerAllocation(nan);
    EXPECT_TRUE(b.manager->paused());
    EXPECT_FLOAT_EQ(b.manager->currentAllocation(), 0.0f);
}

// Stations of another energy group do not take part: each group elects its own master and
// shares its own budget.
TEST(GroupCurrentLimitManager, EnergyGroupsStayApart)
{
    Bus bus;
    bus.add("A", 1, 32.0f, 1);
    bus.add("B", 2, 32.0f, 2);
    bus.add("C", 3, 32.0f, 1);
    bus.add("D", 4, 32.0f, 2);
    for (auto& s : bus.stations) {
        ASSERT_TRUE(s->manager->enableWith(100, Bus::settings(true, 32.0f, s->energyGroup)));
    }
    bus.run(40000);
    EXPECT_EQ(bus.masters(), 2);
    for (uint64_t group : {1u, 2u}) {
        float sum = 0.0f;
        for (auto const& s : bus.stations) {
            if (s->energyGroup == group && !s->manager->paused()) {
                sum += s->manager->currentAllocation();
            }
        }
        EXPECT_NEAR(sum, 32.0f, 0.001f) << "group " << group;
    }
}

// Disabling hands 0 A without pause to the limiter, then leaves group mode, and sends nothing more.
TEST(GroupCurrentLimitManager, DisableReleasesTheLimiter)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    ASSERT_TRUE(bus.enableAll(32.0f));
    bus.run(30000);
    ASSERT_EQ(b.manager->electionState(), ElectionStateE::SLAVE);
    b.manager->disable();
    ASSERT_FALSE(b.grants.empty());
    EXPECT_FLOAT_EQ(b.grants.back().amps, 0.0f);
    EXPECT_FALSE(b.grants.back().pause);
    EXPECT_FALSE(b.groupModes.back());
    EXPECT_FALSE(b.manager->isEnabled());
    size_t const sent = b.sent.size();
    size_t const grants = b.grants.size();
    bus.run(30000);
    EXPECT_EQ(b.sent.size(), sent);
    EXPECT_EQ(b.grants.size(), grants);
    EXPECT_EQ(b.manager->electionState(), ElectionStateE::DISABLED);
    (void)a;
}

// Random requests and priorities in groups of 2 to 10: once settled, the grants in force never
// add up to more than the budget, and every grant is 0 or at least 6 A.
TEST(GroupCurrentLimitManager, SettledGroupStaysWithinBudget)
{
    uint64_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(seed >> 33);
    };
    static char const* const ids[] = {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"};
    for (int round = 0; round < 6; ++round) {
        Bus bus;
        size_t const n = 2 + next() % 9;
        float const budget = static_cast<float>(next() % 80);
        for (size_t i = 0; i < n; ++i) {
            bus.add(ids[i], 1 + next(), static_cast<float>(next() % 33));
        }
        for (auto& s : bus.stations) {
            ASSERT_TRUE(s->manager->enableWith(1 + next() % 5, Bus::settings(true, budget)));
            }
        bus.run(30000);
        for (int t = 0; t < 120; ++t) {
            bus.step();
            if (t % 20 == 0) {
                bus.stations[next() % n]->requestA = static_cast<float>(next() % 33);
            }
            EXPECT_LE(bus.appliedSum(), budget) << "round " << round << " n " << n;
            for (auto const& s : bus.stations) {
                if (!s->manager->paused()) {
                    EXPECT_GE(s->manager->currentAllocation(), 6.0f - 0.001f);
                }
            }
        }
        EXPECT_EQ(bus.masters(), 1);
    }
}

} // namespace

namespace {

// The worker thread starts once and stops on request.
TEST(GroupCurrentLimitManager, WorkerStartsOnceAndStops)
{
    qelt::coordination::GroupCurrentLimitManager manager([] { return int64_t{1000}; }, {},
                                                         qelt::coordination::GroupCurrentLimitManager::Sender());
    EXPECT_TRUE(manager.start());
    EXPECT_FALSE(manager.start());
    EXPECT_TRUE(manager.isRunning());
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
}

} // namespace

namespace {

// The worker sleeps while group limiting is off (it has nothing to do), and once enabled wakes for
// its pass every 500 ms, not in steps in between.
TEST(GroupCurrentLimitManager, IdleWorkerSleepsUntilEnabled)
{
    std::set<pid_t> const before = qelt::test::threadIds();
    GroupCurrentLimitManager manager(GroupCurrentLimitManager::Clock(), [] { return uint64_t{5}; },
                                     [](CoordinationMessageBase const&) {});
    manager.initialize("A", nullptr, nullptr);
    ASSERT_TRUE(manager.start());
    std::set<pid_t> const worker = qelt::test::newThreads(before);
    ASSERT_EQ(worker.size(), 1u);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    // 50 ms steps would be 30 switches.
    EXPECT_LE(qelt::test::wakeupsDuring(worker, std::chrono::milliseconds(1500)), 2) << "disabled";

    ASSERT_TRUE(manager.enableWith(100, Bus::settings(true, 32.0f)));
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    // Three passes in 1.5 s, and slack for a loaded machine.
    EXPECT_LE(qelt::test::wakeupsDuring(worker, std::chrono::milliseconds(1500)), 8) << "enabled";

    manager.disable();
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    EXPECT_LE(qelt::test::wakeupsDuring(worker, std::chrono::milliseconds(1500)), 3) << "disabled again";
    manager.stop();
    EXPECT_FALSE(manager.isRunning());
}

// The status and telemetry documents of a master and a slave of one group.
TEST(GroupCurrentLimitManager, DocumentsPerRole)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f, 7);
    Station& b = bus.add("B", 2, 10.0f, 7);
    ASSERT_TRUE(bus.enableAll(32.0f, 7));
    bus.run(40000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);

    nlohmann::json const master = a.manager->getStatus();
    EXPECT_TRUE(master.value("is_master", false));
    EXPECT_TRUE(master.value("is_elected", false));
    EXPECT_EQ(master.value("energy_group_id", 0u), 7u);
    EXPECT_FLOAT_EQ(master.value("total_available_amps", 0.0f), 32.0f);
    EXPECT_GT(master.value("allocation_sequence", 0u), 0u);
    ASSERT_EQ(master["slave_stations"].size(), 2u);
    EXPECT_EQ(master["slave_stations"][0].value("station_id", ""), "A");
    EXPECT_EQ(master["slave_stations"][1].value("station_id", ""), "B");
    EXPECT_FLOAT_EQ(master["slave_stations"][1].value("allocated_amps", 0.0f), 10.0f);
    EXPECT_FALSE(master.contains("current_allocation"));

    nlohmann::json const slave = b.manager->getStatus();
    EXPECT_FALSE(slave.value("is_master", true));
    EXPECT_EQ(slave.value("master_station_id", ""), "A");
    EXPECT_FLOAT_EQ(slave.value("current_allocation", 0.0f), 10.0f);
    EXPECT_FALSE(slave.value("pause_charging", true));
    EXPECT_FALSE(slave.contains("slave_stations"));

    // The slave shows the master's last list, the master's entry marked.
    nlohmann::json const telemetry = b.manager->getGroupTelemetry();
    EXPECT_EQ(telemetry.value("master_station_id", ""), "A");
    EXPECT_FLOAT_EQ(telemetry.value("total_available_amps", 0.0f), 32.0f);
    EXPECT_EQ(telemetry.value("allocation_sequence", 0u), master.value("allocation_sequence", 0u));
    EXPECT_GE(telemetry.value("age_ms", -1), 0);
    EXPECT_LT(telemetry.value("age_ms", -1), GroupCurrentLimitManager::kUpdateIntervalMs);
    ASSERT_EQ(telemetry["stations"].size(), 2u);
    EXPECT_TRUE(telemetry["stations"][0].value("is_master", false));
    EXPECT_FALSE(telemetry["stations"][1].value("is_master", true));
    EXPECT_TRUE(telemetry["nodes"].is_array());
}

} // namespace

namespace {

GroupMeterView meter(uint64_t id, uint64_t parent, uint32_t breakerA, float bufferA, bool online, float readingA)
{
    GroupMeterView m;
    m.groupMeterId = id;
    m.parentGroupMeterId = parent;
    m.name = ("M" + std::to_string(id)).c_str();
    m.breakerA = breakerA;
    m.bufferA = bufferA;
    m.phases = 3;
    m.online = online;
    m.worstPhaseA = online ? readingA : 0.0f;
    if (online) {
        m.phaseCurrentA = {readingA, readingA - 1.0f, -readingA};
        m.phaseVoltageV = {230.0f, 231.0f, 229.0f};
    }
    return m;
}

// The grants of one allocation the master sent, by station id.
std::map<std::string, float> lastAllocation(Station const& master)
{
    std::map<std::string, float> out;
    nlohmann::json const telemetry = master.manager->getGroupTelemetry();
    for (nlohmann::json const& s : telemetry.at("stations")) {
        out[s.at("station_id").get<std::string>()] =
            s.at("pause_charging").get<bool>() ? 0.0f : s.at("allocated_amps").get<float>();
    }
    return out;
}

} // namespace

// Over a meter tree the allowance of a meter opens with one step of up to 6 A and then grows by
// 1 A per 30 s; the stations below never share more than it, nor more than the headroom; the
// group maximum plays no part.
TEST(GroupCurrentLimitManager, TreeAllowanceOpensStepByStep)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    for (auto& s : bus.stations) {
        s->upstream = 7;
    }
    // The master reads the meter itself: 32 A breaker, 2 A buffer, 3 A of other load.
    a.meters = {meter(7, 0, 32, 2.0f, true, 3.0f)};
    for (auto& s : bus.stations) {
        ASSERT_TRUE(s->manager->enableWith(100, Bus::settings(false, 0.0f)));
    }
    float lastSum = -1.0f;
    std::vector<float> sums;
    for (int64_t t = 0; t < 200000; t += kPassMs) {
        bus.step();
        if (a.manager->electionState() != ElectionStateE::MASTER) {
            continue;
        }
        float sum = 0.0f;
        for (auto const& [id, amps] : lastAllocation(a)) {
            sum += amps;
            EXPECT_TRUE(amps == 0.0f || amps >= 6.0f) << id << " " << amps;
        }
        EXPECT_LE(sum, 30.0f);
        if (sum != lastSum) {
            sums.push_back(sum);
            lastSum = sum;
        }
    }
    // 0 (nothing yet) -> 6 (one station) -> 7 -> 8 ... each step at least 30 s apart.
    ASSERT_GE(sums.size(), 4u);
    EXPECT_FLOAT_EQ(sums[1], 6.0f);
    for (size_t i = 2; i < sums.size(); ++i) {
        EXPECT_NEAR(sums[i] - sums[i - 1], 1.0f, 0.001f) << i;
    }
    nlohmann::json const nodes = a.manager->getStatus().at("nodes");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].at("meter_id"), 7);
    EXPECT_EQ(nodes[0].at("parent_meter_id"), 0);
    EXPECT_EQ(nodes[0].at("name"), "M7");
    EXPECT_EQ(nodes[0].at("breaker_a"), 32);
    EXPECT_EQ(nodes[0].at("phase_count"), 3);
    EXPECT_TRUE(nodes[0].at("measurement_valid").get<bool>());
    EXPECT_TRUE(nodes[0].at("headroom_known").get<bool>());
    EXPECT_NEAR(nodes[0].at("headroom_a").get<float>(), lastSum, 0.001f);
    EXPECT_NEAR(nodes[0].at("other_current_a").get<float>(), 3.0f, 0.001f);
    float const stations = nodes[0].at("station_current_a").get<float>();
    EXPECT_NEAR(stations, lastSum, 0.001f);
    EXPECT_NEAR(nodes[0].at("worst_phase_a").get<float>(), 3.0f + stations, 0.001f);
    ASSERT_EQ(nodes[0].at("current_a").size(), 3u);
    EXPECT_NEAR(nodes[0].at("current_a")[2].get<float>(), -3.0f + stations, 0.001f);
    EXPECT_EQ(nodes[0].at("voltage_v").size(), 3u);
    // The slave sees the master's nodes in the allocation it received.
    nlohmann::json const seen = b.manager->getGroupTelemetry().at("nodes");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("meter_id"), 7);
    EXPECT_FALSE(seen[0].contains("current_a") && !seen[0].at("current_a").is_array());
}

// A reading that leaves less room than the allowance closes it at once by the overload plus 1 A.
TEST(GroupCurrentLimitManager, TreeOverloadDropsTheAllowance)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    a.upstream = 7;
    a.meters = {meter(7, 0, 20, 0.0f, true, 0.0f)};
    ASSERT_TRUE(a.manager->enableWith(100, Bus::settings(true, 100.0f)));
    bus.run(30000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    ASSERT_FALSE(a.manager->paused());
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), 6.0f); // opened with one 6 A step
    // Someone else now draws 17 A below the meter: 6 + 17 > 20 - reserve.
    a.meters = {meter(7, 0, 20, 0.0f, true, 17.0f)};
    bus.run(10000);
    EXPECT_TRUE(a.manager->paused());
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), 0.0f);
}

// Meters without a reading: one the station reads itself that is offline, and one published by
// a station that fell silent (its last reading older than 10 s), carry no more than their known
// allowance, 0 A when they have none; the stations below pause.
TEST(GroupCurrentLimitManager, TreeMeterWithoutReadingGrantsOnlyItsAllowance)
{
    {
        SCOPED_TRACE("offline meter, never read");
        Bus bus;
        Station& a = bus.add("A", 1, 16.0f);
        a.upstream = 7;
        a.meters = {meter(7, 0, 32, 2.0f, false, 0.0f)};
        ASSERT_TRUE(a.manager->enableWith(100, Bus::settings(true, 100.0f)));
        bus.run(40000);
        ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
        EXPECT_TRUE(a.manager->paused());
        EXPECT_FLOAT_EQ(a.manager->currentAllocation(), 0.0f);
        nlohmann::json const node = a.manager->getStatus().at("nodes").at(0);
        EXPECT_FALSE(node.at("measurement_valid").get<bool>());
        EXPECT_FALSE(node.at("headroom_known").get<bool>());
        EXPECT_FALSE(node.contains("current_a"));
    }
    {
        SCOPED_TRACE("meter published by a slave");
        Bus bus;
        Station& a = bus.add("A", 1, 16.0f);
        Station& b = bus.add("B", 2, 16.0f);
        Station& c = bus.add("C", 3, 0.0f); // reads the meter and publishes it
        a.upstream = 7;
        b.upstream = 7;
        GroupMeterView published = meter(7, 0, 32, 2.0f, true, 2.0f);
        published.hostPublished = true;
        published.hostStationSerial = "C";
        c.meters = {published};
        GroupMeterView remote = published;
        remote.online = false; // the master cannot read it itself
        a.meters = {remote};
        ASSERT_TRUE(bus.enableAll(100.0f));
        bus.run(60000);
        ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
        float const opened = lastAllocation(a)["A"] + lastAllocation(a)["B"];
        // Opened with 6 A and grown by 1 A per 30 s since.
        EXPECT_GE(opened, 6.0f) << "the published reading opened the allowance";
        EXPECT_LE(opened, 7.0f);
        nlohmann::json const node = a.manager->getStatus().at("nodes").at(0);
        EXPECT_TRUE(node.at("measurement_valid").get<bool>());
        EXPECT_FALSE(node.contains("current_a")) << "read by another station";
        // The publisher falls silent: without a recent reading the meter keeps its allowance and
        // no more, however long it stays silent.
        c.up = false;
        for (int64_t t = 0; t < 120000; t += kPassMs) {
            bus.step();
            float const sum = lastAllocation(a)["A"] + lastAllocation(a)["B"];
            EXPECT_LE(sum, opened + 1.0f);
        }
        EXPECT_FALSE(a.manager->getStatus().at("nodes").at(0).at("measurement_valid").get<bool>());
        float const after = lastAllocation(a)["A"] + lastAllocation(a)["B"];
        EXPECT_LE(after, opened + 1.0f);
    }
}

// Stations under two sub-meters of one top meter: each sub-meter's grants stay within its
// allowance, and the upstream meter of every station reaches the master in its status.
TEST(GroupCurrentLimitManager, TreeSubMetersHoldTheirStations)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    Station& c = bus.add("C", 3, 16.0f);
    a.upstream = 1;
    b.upstream = 2;
    c.upstream = 2;
    a.meters = {meter(1, 0, 63, 3.0f, true, 0.0f), meter(2, 1, 16, 0.0f, true, 0.0f)};
    for (auto& s : bus.stations) {
        ASSERT_TRUE(s->manager->enableWith(100, Bus::settings(false, 0.0f)));
    }
    for (int64_t t = 0; t < 150000; t += kPassMs) {
        bus.step();
        if (a.manager->electionState() != ElectionStateE::MASTER) {
            continue;
        }
        std::map<std::string, float> const grants = lastAllocation(a);
        float const below2 = (grants.count("B") ? grants.at("B") : 0.0f) + (grants.count("C") ? grants.at("C") : 0.0f);
        nlohmann::json const nodes = a.manager->getStatus().at("nodes");
        ASSERT_EQ(nodes.size(), 2u);
        EXPECT_LE(below2, 16.0f);
        EXPECT_LE(below2, nodes[1].at("headroom_a").get<float>() + 0.001f);
    }
    nlohmann::json const telemetry = a.manager->getGroupTelemetry();
    std::map<std::string, uint64_t> upstream;
    for (nlohmann::json const& s : telemetry.at("stations")) {
        upstream[s.at("station_id").get<std::string>()] = s.at("upstream_meter_id").get<uint64_t>();
    }
    EXPECT_EQ(upstream, (std::map<std::string, uint64_t>{{"A", 1}, {"B", 2}, {"C", 2}}));
}

// The transient reserve saved with the group settings takes effect on the running manager: with
// 24 A kept free of a 30 A headroom only 6 A are left, so the allowance opens at 6 A and grows no
// further (with the default 7 % it would reach 7 A after 30 s).
TEST(GroupCurrentLimitManager, SavedTransientReserveHoldsTheAllowance)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    a.upstream = 7;
    a.meters = {meter(7, 0, 32, 2.0f, true, 0.0f)};
    ASSERT_TRUE(a.manager->enableWith(100, Bus::settings(false, 0.0f)));
    a.manager->setTransientReserve("amps", 24.0f);
    bus.run(30000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), 6.0f);
    bus.run(100000);
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), 6.0f);
    EXPECT_FALSE(a.manager->paused());
}

namespace {

float requested(Bus const& bus)
{
    float sum = 0.0f;
    for (auto const& s : bus.stations) {
        sum += s->requestA;
    }
    return sum;
}

} // namespace

// A split network: once the silence lasts 30 s every side elects its own master, but each keeps
// what the stations it cannot hear last held reserved (their grant and their part of the spare
// current), so the grants in force on all sides together never exceed the group's budget; after
// the heal one master shares the whole budget again and the reservations end.
TEST(GroupCurrentLimitManager, SplitNetworkStaysWithinTheBudget)
{
    struct Case {
        char const* rule;
        std::vector<int> sides;      // side of A, B, C during the split
        float requestA;              // every station's request before the split [A]
        float requestDuringSplitA;   // and during it [A]
        float expectedDuringSplitA;  // what every station is granted once the sides settled [A]
    };
    float const budget = 32.0f;
    std::vector<Case> const cases = {
        {"2|1, the master on the larger side", {0, 0, 1}, 16.0f, 16.0f, 32.0f / 3},
        {"1|2, the master alone", {0, 1, 1}, 16.0f, 16.0f, 32.0f / 3},
        {"1|1|1", {0, 1, 2}, 16.0f, 16.0f, 32.0f / 3},
        // 8 A each leaves 8 A spare: were it not shared out too, each side could hand it out again.
        {"2|1 with spare current, everyone asks more during the split", {0, 0, 1}, 8.0f, 16.0f, 32.0f / 3},
        {"1|1|1 with spare current, everyone asks more during the split", {0, 1, 2}, 8.0f, 16.0f, 32.0f / 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        static char const* const ids[] = {"A", "B", "C"};
        for (size_t i = 0; i < c.sides.size(); ++i) {
            bus.add(ids[i], 1 + i, c.requestA); // A draws the lowest number: master
        }
        for (auto& s : bus.stations) {
            ASSERT_TRUE(s->manager->enableWith(100, Bus::settings(true, budget)));
        }
        bus.run(40000);
        ASSERT_EQ(bus.stations[0]->manager->electionState(), ElectionStateE::MASTER);
        ASSERT_NEAR(bus.heldSum(), std::min(budget, requested(bus)), 0.001f);

        int sides = 0;
        for (size_t i = 0; i < c.sides.size(); ++i) {
            bus.stations[i]->side = c.sides[i];
            bus.stations[i]->requestA = c.requestDuringSplitA;
            sides = std::max(sides, c.sides[i] + 1);
        }
        for (int64_t t = 0; t < 150000; t += kPassMs) {
            bus.step();
            ASSERT_LE(bus.heldSum(), budget + 0.001f) << "split, " << t << " ms";
        }
        EXPECT_EQ(bus.masters(), sides);
        for (auto const& s : bus.stations) {
            SCOPED_TRACE(s->id.c_str());
            EXPECT_FALSE(s->manager->paused());
            EXPECT_NEAR(s->manager->currentAllocation(), c.expectedDuringSplitA, 0.01f);
            // Every station it cannot hear is reserved at a master.
            if (s->manager->electionState() == ElectionStateE::MASTER) {
                std::map<std::string, float> const r = reserved(*s);
                for (auto const& other : bus.stations) {
                    EXPECT_EQ(r.count(other->id.c_str()), other->side == s->side ? 0u : 1u) << other->id.c_str();
                }
            }
        }

        for (auto& s : bus.stations) {
            s->side = 0;
        }
        int64_t settled = -1;
        for (int64_t t = 0; t < 90000; t += kPassMs) {
            bus.step();
            ASSERT_LE(bus.heldSum(), budget + 0.001f) << "heal, " << t << " ms";
            bool done = bus.masters() == 1;
            for (auto const& s : bus.stations) {
                done = done && !s->manager->paused() && reserved(*s).empty();
            }
            if (done && settled < 0) {
                settled = t;
            }
        }
        EXPECT_GE(settled, 0) << "one master, nothing reserved, everyone granted";
        EXPECT_EQ(bus.masters(), 1);
        for (auto const& s : bus.stations) {
            EXPECT_TRUE(reserved(*s).empty()) << s->id.c_str();
            EXPECT_NEAR(s->manager->currentAllocation(), 32.0f / 3, 0.01f) << s->id.c_str();
        }
    }
}

// A master killed (silent from one moment on): the new master keeps the old master's last grant
// reserved, learned as a slave from the allocation list, however long the silence lasts; a
// station that was never granted anything reserves nothing; re-enabling releases the reservation.
TEST(GroupCurrentLimitManager, NewMasterReservesTheSilentMastersGrant)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    Station& c = bus.add("C", 3, 16.0f);
    Station& d = bus.add("D", 4, 0.0f); // asks for nothing: granted nothing
    ASSERT_TRUE(bus.enableAll(32.0f));
    // Settled: the allocations of the listening window, which held current back, are older than
    // the ones a known grant remembers.
    bus.run(GroupCurrentLimitManager::kListenWindowMs +
            static_cast<int64_t>(KnownGrant::kRemembered) * GroupCurrentLimitManager::kUpdateIntervalMs);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    ASSERT_NEAR(b.manager->currentAllocation(), 32.0f / 3, 0.01f);
    a.up = false;
    d.up = false;
    for (int64_t t = 0; t < 300000; t += kPassMs) {
        bus.step();
        // What A may still draw counts: the others together never take more than the rest.
        ASSERT_LE(bus.heldSum(), 32.0f - 32.0f / 3 + 0.01f) << t << " ms";
    }
    ASSERT_EQ(b.manager->electionState(), ElectionStateE::MASTER);
    std::map<std::string, float> const r = reserved(b);
    ASSERT_EQ(r.size(), 1u) << "D was never granted anything";
    EXPECT_NEAR(r.at("A"), 32.0f / 3, 0.01f);
    EXPECT_NEAR(b.manager->currentAllocation(), 32.0f / 3, 0.01f);
    EXPECT_NEAR(c.manager->currentAllocation(), 32.0f / 3, 0.01f);
    EXPECT_FALSE(c.manager->paused());

    // Disabling releases what was reserved; enabled again, the two share the whole budget.
    b.manager->disable();
    c.manager->disable();
    EXPECT_TRUE(reserved(b).empty());
    ASSERT_TRUE(b.manager->enableWith(100, Bus::settings(true, 32.0f)));
    ASSERT_TRUE(c.manager->enableWith(100, Bus::settings(true, 32.0f)));
    bus.run(40000);
    EXPECT_EQ(bus.masters(), 1);
    EXPECT_TRUE(reserved(b).empty());
    EXPECT_TRUE(reserved(c).empty());
    EXPECT_NEAR(b.manager->currentAllocation(), 16.0f, 0.01f);
    EXPECT_NEAR(c.manager->currentAllocation(), 16.0f, 0.01f);
}

// Re-enabling with a new configuration while the stations are apart releases the reservations
// (the operator's decision); without it they hold however long the split lasts.
TEST(GroupCurrentLimitManager, ReservationHoldsWithoutTimerUntilReenabled)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    ASSERT_TRUE(bus.enableAll(20.0f));
    bus.run(40000);
    ASSERT_NEAR(a.manager->currentAllocation(), 10.0f, 0.001f);
    b.side = 1;
    bus.run(600000); // ten minutes apart
    EXPECT_EQ(bus.masters(), 2);
    EXPECT_EQ(reserved(a), (std::map<std::string, float>{{"B", 10.0f}}));
    EXPECT_EQ(reserved(b), (std::map<std::string, float>{{"A", 10.0f}}));
    EXPECT_NEAR(a.manager->currentAllocation(), 10.0f, 0.001f);
    EXPECT_NEAR(b.manager->currentAllocation(), 10.0f, 0.001f);
    ASSERT_TRUE(a.manager->enableWith(100, Bus::settings(true, 16.0f)));
    EXPECT_TRUE(reserved(a).empty());
    bus.run(40000);
    EXPECT_NEAR(a.manager->currentAllocation(), 16.0f, 0.001f);
    EXPECT_EQ(reserved(b), (std::map<std::string, float>{{"A", 10.0f}}));
}

// Over a meter tree a station not heard keeps its last grant below its meter: the stations left
// share only the rest of the meter's allowance.
TEST(GroupCurrentLimitManager, TreeReservesTheSilentStationsGrantBelowItsMeter)
{
    Bus bus;
    Station& a = bus.add("A", 1, 16.0f);
    bus.add("B", 2, 16.0f);
    Station& c = bus.add("C", 3, 16.0f);
    for (auto& s : bus.stations) {
        s->upstream = 7;
    }
    a.meters = {meter(7, 0, 32, 2.0f, true, 0.0f)};
    for (auto& s : bus.stations) {
        ASSERT_TRUE(s->manager->enableWith(100, Bus::settings(false, 0.0f)));
    }
    // Let the allowance open until more than one station is granted.
    for (int64_t t = 0; t < 600000 && lastAllocation(a)["C"] == 0.0f; t += kPassMs) {
        bus.step();
    }
    float const cGrant = lastAllocation(a)["C"];
    ASSERT_GE(cGrant, 6.0f);
    c.up = false;
    for (int64_t t = 0; t < 120000; t += kPassMs) {
        bus.step();
        float const sum = lastAllocation(a)["A"] + lastAllocation(a)["B"];
        float const allowance = a.manager->getStatus().at("nodes").at(0).at("headroom_a").get<float>();
        ASSERT_LE(sum + (t > 40000 ? cGrant : 0.0f), allowance + 0.001f) << t << " ms";
    }
    EXPECT_NEAR(reserved(a).at("C"), cGrant, 0.001f);
}

// A cut between the master and one slave only, the third station hearing both: the slave fails
// over and claims master too. Each master counts as its slaves only the stations whose status
// names it, the station hearing both names neither and takes no more than the smaller grant (its
// last grant, which both keep reserved, while it asks for current), and the new master reserves the lost master's own last share (a third of the budget, not
// the whole budget its first allocation, made before the slaves reported, left it). So the grants
// in force never add up to more than the budget, also once the third station stops asking for
// current and both masters ask for all of it; after the heal one master is left.
TEST(GroupCurrentLimitManager, OneSidedCutStaysWithinTheBudget)
{
    struct Case {
        char const* rule;
        bool tree; // one group meter over the three stations instead of the group maximum
    };
    std::vector<Case> const cases = {{"flat, group maximum 32 A", false}, {"tree, one meter of 32 A", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        Station& m = bus.add("A", 1, 16.0f); // the lowest number: master
        Station& s = bus.add("B", 2, 16.0f);
        Station& t = bus.add("C", 3, 16.0f);
        // The meter's headroom: 32 A breaker less 2 A buffer; without a reading of other loads.
        float const budget = c.tree ? 30.0f : 32.0f;
        for (auto& st : bus.stations) {
            if (c.tree) {
                st->upstream = 7;
                st->meters = {meter(7, 0, 32, 2.0f, true, 0.0f)};
            }
            ASSERT_TRUE(st->manager->enableWith(100, Bus::settings(!c.tree, c.tree ? 0.0f : budget)));
        }
        // Cut as soon as every station is granted (over the tree once the allowance has opened far
        // enough): the allocations before, which the slaves learned, include the master's first.
        for (int64_t at = 0; at < 900000 && lastAllocation(m)["C"] < (c.tree ? 8.0f : 6.0f); at += kPassMs) {
            bus.step();
        }
        ASSERT_EQ(m.manager->electionState(), ElectionStateE::MASTER);
        ASSERT_GE(t.manager->currentAllocation(), 6.0f);
        float const share = s.manager->currentAllocation(); // what every station holds [A]

        bus.cut(m, s, true);
        bool conflictSeen = false;
        for (int64_t at = 0; at < 150000; at += kPassMs) {
            if (at == 60000) {
                // The station hearing both no longer wants current; the masters want all of it.
                t.requestA = 0.0f;
                m.requestA = 32.0f;
                s.requestA = 32.0f;
            }
            bus.step();
            ASSERT_LE(bus.heldSum(), budget + 0.001f) << "cut, " << at << " ms";
            conflictSeen = conflictSeen || t.manager->getStatus().value("master_conflict", false);
        }
        ASSERT_EQ(bus.masters(), 2) << "the cut-off slave failed over";
        EXPECT_TRUE(conflictSeen);
        nlohmann::json const status = t.manager->getStatus();
        EXPECT_TRUE(status.value("master_conflict", false)) << status.dump();
        EXPECT_EQ(status.value("claiming_masters", nlohmann::json()), nlohmann::json({"A", "B"}));
        EXPECT_TRUE(t.manager->paused()) << "it asks for nothing any more";
        // Each master keeps what the other one and the station hearing both last held.
        std::map<std::string, float> const atS = reserved(s);
        ASSERT_EQ(atS.count("A"), 1u);
        // The lost master's own last share: the one before the cut, or (over the tree, whose
        // allowance still grows by 1 A per 30 s) a later one the station hearing both applied and
        // reported.
        EXPECT_GE(atS.at("A"), share - 0.01f) << "the lost master's own last share";
        EXPECT_LE(atS.at("A"), share + (c.tree ? 1.0f : 0.0f) + 0.01f) << "the lost master's own last share";
        EXPECT_EQ(reserved(m).count("C"), 1u);
        EXPECT_EQ(atS.count("C"), 1u);

        bus.cut(m, s, false);
        for (int64_t at = 0; at < 60000; at += kPassMs) {
            bus.step();
            ASSERT_LE(bus.heldSum(), budget + 0.001f) << "heal, " << at << " ms";
        }
        EXPECT_EQ(bus.masters(), 1);
        EXPECT_FALSE(t.manager->getStatus().value("master_conflict", true));
        EXPECT_EQ(t.manager->getStatus().value("master_station_id", std::string()), "B");
    }
}

// A station that becomes master without having heard the group's master: it joins while cut off
// from the master, or the master's process is restarted while cut off from the master that took
// over. A slave's status carries the allocation it applied last, so the newcomer learns what the
// master it cannot hear handed out and keeps it reserved: the grants in force never add up to more
// than the budget, from the cut on and through the heal.
TEST(GroupCurrentLimitManager, MasterThatNeverHeardTheGroupGrantsOnlyWhatIsLeft)
{
    struct Case {
        char const* rule;
        bool restart; // else: the third station is enabled only once cut off from the master
    };
    std::vector<Case> const cases = {{"late join while cut off from the master", false},
                                     {"master restarted while cut off from the new master", true}};
    float const budget = 32.0f;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        Station& m = bus.add("A", 1, 32.0f); // the lowest number: master
        Station& s = bus.add("B", 2, 32.0f);
        Station& n = bus.add("C", 3, 32.0f); // hears B only during the cut
        auto const enable = [&](Station& st) { ASSERT_TRUE(st.manager->enableWith(100, Bus::settings(true, budget))); };
        enable(m);
        enable(s);
        if (c.restart) {
            enable(n);
        }
        bus.run(40000);
        ASSERT_EQ(m.manager->electionState(), ElectionStateE::MASTER);
        ASSERT_FALSE(s.manager->paused());
        bus.cut(m, n, true);
        auto const holdWithin = [&](int64_t ms, char const* phase) {
            for (int64_t at = 0; at < ms; at += kPassMs) {
                bus.step();
                ASSERT_LE(bus.heldSum(), budget + 0.001f) << phase << ", " << at << " ms";
            }
        };
        if (c.restart) {
            holdWithin(60000, "failover");
            ASSERT_EQ(n.manager->electionState(), ElectionStateE::MASTER) << "the cut-off slave failed over";
            bus.restart(m);
            m.number = 1;
            enable(m);
        } else {
            enable(n);
        }
        holdWithin(90000, "cut");
        EXPECT_EQ(bus.masters(), 2);
        Station& newcomer = c.restart ? m : n;
        Station& other = c.restart ? n : m;
        // It keeps what the other master and the station hearing both were last granted.
        std::map<std::string, float> const r = reserved(newcomer);
        EXPECT_EQ(r.count(other.id.c_str()), 1u) << newcomer.manager->getStatus().dump();
        EXPECT_EQ(r.count("B"), 1u) << newcomer.manager->getStatus().dump();

        bus.cut(m, n, false);
        holdWithin(60000, "heal");
        EXPECT_EQ(bus.masters(), 1);
    }
}

// A station enabled while it hears nobody yet: it elects itself after the election's 5 s and,
// knowing no grant of anyone, shares nothing (the group may hold a master it has not heard of)
// until it hears the slave's status, which carries the allocation the slave applied last, and
// keeps those grants reserved. Either a late join (the master and its slave hold the whole budget)
// or the master's process restarted while cut off from the station that took over (the slave,
// hearing both, still carries the old process's allocation, under the restarted station's own id).
// Read every pass, the grants in force never add up to more than the budget, whether the slave is
// connected soon or as late as the listening window allows (its next status, up to 5 s later, and
// a pass before the window ends).
TEST(GroupCurrentLimitManager, MasterNotYetHearingTheGroupSharesNothing)
{
    float const budget = 32.0f;
    int64_t const latest = GroupCurrentLimitManager::kListenWindowMs - GroupCurrentLimitManager::kUpdateIntervalMs / 2 -
                           kPassMs;
    for (bool const restart : {false, true}) {
        for (int64_t const connectedAfter : {int64_t{7000}, int64_t{15000}, latest}) {
            SCOPED_TRACE(std::string(restart ? "master restarted" : "late join") + ", the slave connected " +
                         std::to_string(connectedAfter) + " ms after enabling");
            Bus bus;
            Station& m = bus.add("A", 1, 32.0f); // the lowest number: master
            Station& s = bus.add("B", 2, 32.0f);
            Station& n = bus.add("C", 3, 32.0f);
            auto const enable = [&](Station& st) {
                ASSERT_TRUE(st.manager->enableWith(100, Bus::settings(true, budget)));
            };
            enable(m);
            enable(s);
            if (restart) {
                enable(n);
            }
            bus.run(60000);
            ASSERT_EQ(m.manager->electionState(), ElectionStateE::MASTER);
            ASSERT_FALSE(s.manager->paused());
            bus.cut(m, n, true); // for good
            if (restart) {
                for (int64_t at = 0; at < 60000; at += kPassMs) {
                    bus.step();
                    ASSERT_LE(bus.heldSum(), budget + 0.001f) << "failover, " << at << " ms";
                }
                ASSERT_EQ(n.manager->electionState(), ElectionStateE::MASTER) << "the cut-off slave failed over";
                bus.restart(m);
                m.number = 1;
            }
            Station& newcomer = restart ? m : n;
            Station& other = restart ? n : m;
            // The slave is heard only later (discovered, connected).
            bus.cut(s, newcomer, true);
            enable(newcomer);
            int64_t const enabledAt = bus.nowMs;
            while (bus.nowMs - enabledAt < 90000) {
                if (bus.nowMs - enabledAt == connectedAfter) {
                    bus.cut(s, newcomer, false);
                }
                bus.step();
                int64_t const at = bus.nowMs - enabledAt;
                ASSERT_LE(bus.heldSum(), budget + 0.001f) << at << " ms";
                if (at <= connectedAfter || !restart) {
                    // Nothing left for it while it knows nothing, or while the others hold it all.
                    ASSERT_TRUE(newcomer.grants.empty() || newcomer.grants.back().pause)
                        << newcomer.grants.back().amps << " A at " << at << " ms";
                }
            }
            EXPECT_EQ(newcomer.manager->electionState(), ElectionStateE::MASTER);
            std::map<std::string, float> const r = reserved(newcomer);
            EXPECT_EQ(r.count("B"), 1u) << newcomer.manager->getStatus().dump();
            if (!restart) {
                EXPECT_EQ(r.count(other.id.c_str()), 1u) << newcomer.manager->getStatus().dump();
            }
        }
    }
}

// A master hearing of another master through a slave's status only: while it knows nothing of
// that master's grants it shares no more than it already grants, and what is left after them once
// the status carries them.
TEST(GroupCurrentLimitManager, MasterNamedByAStatusIsAccountedFor)
{
    Bus bus;
    Station& a = loneMaster(bus, 32.0f);

    GroupSlaveStatusMessage status;
    status.station_id = "Z";
    status.master_station_id = "Y";
    status.requested_amps = 16.0f;
    a.manager->handleSlaveStatus(status);
    bus.run(10000);
    EXPECT_FALSE(a.manager->paused()) << "nothing known of Y's grants: it keeps its own";
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), 32.0f);

    for (char const* id : {"Y", "Z"}) {
        StationPowerAllocation grant;
        grant.station_id = id;
        grant.allocated_amps = 10.0f;
        status.applied_allocations.push_back(grant);
    }
    status.applied_master_id = "Y";
    status.applied_total_amps = 20.0f;
    a.manager->handleSlaveStatus(status);
    bus.run(10000);
    EXPECT_FALSE(a.manager->paused());
    EXPECT_NEAR(a.manager->currentAllocation(), 12.0f, 0.001f) << a.manager->getStatus().dump();
    EXPECT_EQ(reserved(a), (std::map<std::string, float>{{"Y", 10.0f}, {"Z", 10.0f}}));
}

// A settled group, then a group member's status names a master nobody hears, every 5 s, and
// carries no allocation it applied: the grants this master hands out are its own, not held
// elsewhere as well, so all three keep their third of the budget (never 0 A) and the group stays
// within its budget.
TEST(GroupCurrentLimitManager, SettledGroupKeepsItsGrantsBesideAnUnheardMaster)
{
    Bus bus;
    float const budget = 32.0f;
    bus.add("A", 1, 16.0f);
    bus.add("B", 2, 16.0f);
    bus.add("C", 3, 16.0f);
    ASSERT_TRUE(bus.enableAll(budget));
    bus.run(60000);
    ASSERT_EQ(bus.stations[0]->manager->electionState(), ElectionStateE::MASTER);
    for (auto const& st : bus.stations) {
        ASSERT_NEAR(st->manager->currentAllocation(), budget / 3, 0.01f) << st->id.c_str();
    }
    GroupSlaveStatusMessage status;
    status.station_id = "Z";
    status.master_station_id = "Y";
    status.requested_amps = 16.0f;
    for (int64_t at = 0; at < 120000; at += kPassMs) {
        if (at % 5000 == 0) {
            for (auto const& st : bus.stations) {
                st->manager->handleSlaveStatus(status);
            }
        }
        bus.step();
        for (auto const& st : bus.stations) {
            ASSERT_FALSE(st->manager->paused()) << st->id.c_str() << ", " << at << " ms";
            ASSERT_NEAR(st->manager->currentAllocation(), budget / 3, 0.01f) << st->id.c_str() << ", " << at << " ms";
        }
        ASSERT_LE(bus.heldSum(), budget + 0.001f) << at << " ms";
    }
}

// Stations that send the GROUP_SLAVE_STATUS without "master_station_id" and without the
// allocation they applied (software that knows nothing of these keys) are no slaves of this master
// and no sign of another: they get nothing (they are not listed), and the others share the budget
// as if they were not there, from the start.
TEST(GroupCurrentLimitManager, PlainStatusStationsGetNothingAndHoldNobodyBack)
{
    struct Case {
        char const* rule;
        std::vector<char const*> upgraded; // the first is master
        std::vector<char const*> plain;
    };
    std::vector<Case> const cases = {{"one of three sends the plain status", {"A", "B"}, {"P"}},
                                     {"two of three send the plain status", {"A"}, {"P", "Q"}}};
    float const budget = 32.0f;
    float const request = 16.0f;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        uint64_t number = 1;
        for (char const* id : c.upgraded) {
            bus.add(id, number++, request);
        }
        ASSERT_TRUE(bus.enableAll(budget));
        // What each upgraded station's share is: the budget split flat, up to the request.
        float const share = std::min(request, budget / static_cast<float>(c.upgraded.size()));
        for (int64_t at = 0; at < 120000; at += kPassMs) {
            if (at % 5000 == 0) {
                for (char const* id : c.plain) {
                    GroupSlaveStatusMessage plain;
                    plain.station_id = id;
                    plain.energy_group_id = 1;
                    plain.requested_amps = request;
                    nlohmann::json const wire = plain.serialize();
                    ASSERT_FALSE(wire.contains("master_station_id") || wire.contains("applied_master_id"));
                    for (auto const& st : bus.stations) {
                        Bus::dispatch(*st->manager, "GROUP_SLAVE_STATUS", wire);
                    }
                }
            }
            bus.step();
            ASSERT_LE(bus.heldSum(), budget + 0.001f) << at << " ms";
            if (at < 60000) {
                continue; // the listening window and the first allocations
            }
            for (auto const& st : bus.stations) {
                ASSERT_FALSE(st->manager->paused()) << st->id.c_str() << ", " << at << " ms";
                ASSERT_NEAR(st->manager->currentAllocation(), share, 0.01f) << st->id.c_str() << ", " << at << " ms";
            }
        }
        std::map<std::string, float> const granted = lastAllocation(*bus.stations[0]);
        for (char const* id : c.plain) {
            EXPECT_EQ(granted.count(id), 0u) << id;
        }
    }
}

// A station that says it follows no master (an empty "master_station_id": it hears two claim) and
// tells nothing of their grants: a master it does not hear may be granting, so this master grants
// no more than it already does; a status without the key says nothing of that.
TEST(GroupCurrentLimitManager, StatusFollowingNoMasterHoldsTheGrantsWhereTheyAre)
{
    struct Case {
        char const* rule;
        bool saysItFollowsNone;
        float grantAfter; // [A] once the master asks for the whole budget
    };
    std::vector<Case> const cases = {{"follows none, nothing applied: no more than granted", true, 16.0f},
                                     {"the plain status: the whole budget", false, 32.0f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        Station& a = loneMaster(bus, 16.0f);
        GroupSlaveStatusMessage status;
        status.station_id = "S";
        status.follows_no_master = c.saysItFollowsNone;
        a.requestA = 32.0f;
        for (int64_t at = 0; at < 30000; at += kPassMs) {
            if (at % 5000 == 0) {
                a.manager->handleSlaveStatus(status);
            }
            bus.step();
        }
        EXPECT_FLOAT_EQ(a.manager->currentAllocation(), c.grantAfter);
    }
}

// A station heard following no master is listed at its last grant, but never beyond what this
// master's budget leaves: its grant learnt from another master (with a larger group maximum) is not
// handed on, and the allocation never adds up to more than the budget.
TEST(GroupCurrentLimitManager, StationFollowingNoMasterIsListedWithinTheBudget)
{
    Bus bus;
    float const budget = 12.0f;
    Station& a = bus.add("A", 1, 16.0f);
    Station& b = bus.add("B", 2, 16.0f);
    ASSERT_TRUE(bus.enableAll(budget));
    bus.run(40000);
    ASSERT_EQ(a.manager->electionState(), ElectionStateE::MASTER);
    // S hears A and X (of a 32 A group maximum), follows neither, and carries X's last allocation.
    GroupSlaveStatusMessage status;
    status.station_id = "S";
    status.follows_no_master = true;
    status.requested_amps = 16.0f;
    status.applied_master_id = "X";
    status.applied_total_amps = 32.0f;
    for (char const* id : {"S", "X"}) {
        StationPowerAllocation grant;
        grant.station_id = id;
        grant.allocated_amps = 16.0f;
        status.applied_allocations.push_back(grant);
    }
    for (int64_t at = 0; at < 30000; at += kPassMs) {
        if (at % 5000 == 0) {
            a.manager->handleSlaveStatus(status);
        }
        bus.step();
    }
    float listed = 0.0f;
    bool listsS = false;
    nlohmann::json const telemetry = b.manager->getGroupTelemetry();
    for (nlohmann::json const& st : telemetry.at("stations")) {
        listsS = listsS || st.at("station_id").get<std::string>() == "S";
        listed += st.at("pause_charging").get<bool>() ? 0.0f : st.at("allocated_amps").get<float>();
    }
    EXPECT_TRUE(listsS);
    EXPECT_LE(listed, budget + 0.001f) << telemetry.dump();
}

// Learning what statuses carry stays bounded however many stations they list: a list longer than
// a group is not learnt (its master's grants stay unknown, so the master grants no more than it
// does), the grants known never exceed the bound, and those that no list names for 30 s expire.
TEST(GroupCurrentLimitManager, LearningManyListedStationsStaysBounded)
{
    Bus bus;
    Station& a = loneMaster(bus, 16.0f);
    std::size_t const bound = GroupCurrentLimitManager::kMaxKnownStations;
    int next = 0;
    auto const listing = [&next](std::size_t count) {
        GroupSlaveStatusMessage status;
        status.station_id = "Z";
        status.master_station_id = "Y";
        status.applied_master_id = "Y";
        status.applied_total_amps = 32.0f;
        for (std::size_t i = 0; i < count; ++i) {
            StationPowerAllocation entry;
            entry.station_id = stl::String(("N" + std::to_string(next++)).c_str());
            entry.pause_charging = true;
            status.applied_allocations.push_back(entry);
        }
        return status;
    };
    for (int i = 0; i < 5; ++i) {
        a.manager->handleSlaveStatus(listing(4000));
        EXPECT_EQ(a.manager->knownGrantCount(), 0u) << "a list longer than a group is not learnt";
    }
    bus.run(10000);
    EXPECT_FLOAT_EQ(a.manager->currentAllocation(), 16.0f) << a.manager->getStatus().dump();
    for (int i = 0; i < 5; ++i) {
        a.manager->handleSlaveStatus(listing(bound / 2 - 10));
        EXPECT_LE(a.manager->knownGrantCount(), bound);
    }
    EXPECT_EQ(a.manager->knownGrantCount(), 2 * (bound / 2 - 10)) << "lists are learnt while they fit";
    bus.run(GroupCurrentLimitManager::kFailoverTimeoutMs + 1000);
    EXPECT_EQ(a.manager->knownGrantCount(), 0u) << "no list named them for 30 s";
}

// Two stations elected apart (each its own master, each granting itself the whole budget): after
// the heal the one that steps down keeps no more than the share another master last gave it (none
// here), and its status says what its current limiter holds.
TEST(GroupCurrentLimitManager, SteppingDownKeepsOnlyTheKnownShare)
{
    Bus bus;
    Station& a = bus.add("A", 1, 32.0f);
    Station& b = bus.add("B", 2, 32.0f);
    b.side = 1;
    ASSERT_TRUE(bus.enableAll(32.0f));
    bus.run(30000);
    ASSERT_EQ(bus.masters(), 2);
    ASSERT_FLOAT_EQ(a.manager->currentAllocation(), 32.0f);
    ASSERT_FLOAT_EQ(b.manager->currentAllocation(), 32.0f);
    b.side = 0;
    bool steppedDown = false;
    for (int64_t at = 0; at < 30000; at += kPassMs) {
        bus.step();
        for (Station* st : {&a, &b}) {
            if (st->manager->electionState() != ElectionStateE::SLAVE) {
                continue;
            }
            steppedDown = true;
            ASSERT_FALSE(st->grants.empty());
            EXPECT_FLOAT_EQ(st->manager->currentAllocation(), st->grants.back().pause ? 0.0f : st->grants.back().amps)
                << st->id.c_str() << ", " << at << " ms";
            EXPECT_EQ(st->manager->paused(), st->grants.back().pause) << st->id.c_str() << ", " << at << " ms";
        }
        if (steppedDown) {
            // The limiters of both stations, not only the grants in force.
            ASSERT_LE(bus.heldSum(), 32.0f + 0.001f) << at << " ms";
        }
    }
    EXPECT_TRUE(steppedDown);
    EXPECT_EQ(bus.masters(), 1);
}

// Ten stations, a cut between the master and one slave only: the slave fails over, and the eight
// others hear both claims. Both masters keep each shared slave's last share reserved and grant it
// its last grant, so the shared slaves keep charging and the grants stay within the budget.
TEST(GroupCurrentLimitManager, SharedSlavesKeepChargingThroughAOneSidedCut)
{
    Bus bus;
    float const budget = 64.0f;
    static char const* const ids[] = {"S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"};
    for (uint64_t i = 0; i < 10; ++i) {
        bus.add(ids[i], 1 + i, 16.0f);
    }
    ASSERT_TRUE(bus.enableAll(budget));
    bus.run(40000);
    Station& m = *bus.stations[0];
    Station& s = *bus.stations[1];
    ASSERT_EQ(m.manager->electionState(), ElectionStateE::MASTER);
    ASSERT_NEAR(bus.heldSum(), budget, 0.01f);

    bus.cut(m, s, true);
    for (int64_t at = 0; at < 120000; at += kPassMs) {
        bus.step();
        ASSERT_LE(bus.heldSum(), budget + 0.001f) << at << " ms";
    }
    ASSERT_EQ(bus.masters(), 2) << "the cut-off slave failed over";
    for (std::size_t i = 2; i < bus.stations.size(); ++i) {
        Station const& shared = *bus.stations[i];
        SCOPED_TRACE(shared.id.c_str());
        EXPECT_TRUE(shared.manager->getStatus().value("master_conflict", false));
        EXPECT_FALSE(shared.manager->paused());
        EXPECT_NEAR(shared.manager->currentAllocation(), budget / 10, 0.01f);
    }
    EXPECT_NEAR(bus.heldSum(), budget, 0.01f) << "the group keeps charging on the whole budget";
}

// What stays reserved for a station not heard, after the allocations that listed it: the highest
// entitlement of the last four for a slave (it may have missed the latest), only the latest for
// the master that sent them (it applied each itself).
TEST(GroupCurrentLimitManager, KnownGrantReservesTheLatestShare)
{
    struct Step {
        float entitlementA;
        bool sentIt;
    };
    struct Case {
        char const* rule;
        std::vector<Step> steps;
        float reservedA;
    };
    std::vector<Case> const cases = {
        {"nothing learned", {}, 0.0f},
        {"a slave's share that shrank: the larger one", {{16.0f, false}, {10.0f, false}}, 16.0f},
        {"a slave: four allocations back at most", {{20.0f, false}, {8.0f, false}, {8.0f, false}, {8.0f, false}, {8.0f, false}}, 8.0f},
        {"the master alone at first, then a third", {{32.0f, true}, {32.0f / 3, true}}, 32.0f / 3},
        {"the master's share that grew", {{10.0f, true}, {16.0f, true}}, 16.0f},
        {"a slave that became master", {{20.0f, false}, {12.0f, true}}, 12.0f},
        {"a master that became a slave", {{20.0f, true}, {12.0f, false}}, 20.0f},
    };
    for (Case const& c : cases) {
        KnownGrant known;
        for (Step const& step : c.steps) {
            known.remember(step.entitlementA, step.sentIt);
        }
        EXPECT_FLOAT_EQ(known.reservedA(), c.reservedA) << c.rule;
    }
}

// The master's line per station grant, flat or over the tree, is a debug line (one per station
// every 10 s would flood the log at info).
TEST(GroupCurrentLimitManager, AllocationLinesAreDebug)
{
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "tree" : "flat");
        qelt::test::LogCapture log(spdlog::level::debug);
        Bus bus;
        bus.add("A", 1, 16.0f);
        bus.add("B", 2, 16.0f);
        for (auto& s : bus.stations) {
            if (tree) {
                s->upstream = 7;
                s->meters = {meter(7, 0, 32, 2.0f, true, 0.0f)};
            }
            ASSERT_TRUE(s->manager->enableWith(100, Bus::settings(!tree, 32.0f)));
        }
        bus.run(40000);
        std::size_t lines = 0;
        for (qelt::test::LogCapture::Entry const& e : log.entries()) {
            if (e.message.rfind("[GroupCurrentLimit] Allocation for ", 0) == 0) {
                ++lines;
                EXPECT_EQ(e.level, spdlog::level::debug) << e.message;
                EXPECT_EQ(e.message.find("bindingMeterId") != std::string::npos, tree) << e.message;
            }
        }
        EXPECT_GE(lines, 4u) << "two stations, several allocations";
    }
}
