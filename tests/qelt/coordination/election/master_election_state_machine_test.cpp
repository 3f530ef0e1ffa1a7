// The election of a group's master, driven on a test clock over an in-memory bus that carries
// every station's election messages to the others, one 500 ms tick at a time as the owner does.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/election/master_election_state_machine.h"

namespace {

using namespace qelt::coordination;

constexpr int64_t kTickMs = 500;

struct Station {
    stl::String id;
    std::unique_ptr<MasterElectionStateMachine> election;
    std::deque<uint64_t> scripted; // numbers to draw first; then random ones
    std::vector<bool> completions;
    bool up = true;
    int side = 0; // stations hear each other only on the same side
};

class Bus {
public:
    int64_t nowMs = 5000000; // monotonic [ms]
    int64_t lastMasterClaimAt = 0;
    std::vector<std::unique_ptr<Station>> stations;
    std::vector<ElectionConflictMessage> conflicts;

    Station& add(char const* id, std::deque<uint64_t> scripted = {})
    {
        auto station = std::make_unique<Station>();
        Station* s = station.get();
        s->id = id;
        s->scripted = scripted;
        s->election = std::make_unique<MasterElectionStateMachine>(
            [this] { return nowMs; },
            [s]() -> uint64_t {
                if (s->scripted.empty()) {
                    return MasterElectionStateMachine::generateSelectionNumber();
                }
                uint64_t const n = s->scripted.front();
                s->scripted.pop_front();
                return n;
            });
        s->election->initialize(s->id);
        s->election->setBroadcastCallback([this, s](ElectionBroadcastMessage const& m) { send(s, m); });
        s->election->setConflictCallback([this, s](ElectionConflictMessage const& m) {
            conflicts.push_back(m);
            m_conflictQueue.push_back({s, m});
        });
        s->election->setElectionCompleteCallback([s](bool master) { s->completions.push_back(master); });
        stations.push_back(std::move(station));
        return *s;
    }

    void send(Station* from, ElectionBroadcastMessage const& m)
    {
        if (m.is_master) {
            lastMasterClaimAt = nowMs;
        }
        m_broadcastQueue.push_back({from, m});
    }

    // Hands every queued message to the stations that can hear its sender.
    void deliver()
    {
        while (!m_broadcastQueue.empty() || !m_conflictQueue.empty()) {
            if (!m_broadcastQueue.empty()) {
                auto [from, m] = m_broadcastQueue.front();
                m_broadcastQueue.pop_front();
                for (auto& to : stations) {
                    if (to.get() != from && to->up && from->up && to->side == from->side) {
                        to->election->handleElectionBroadcast(m);
                    }
                }
            } else {
                auto [from, m] = m_conflictQueue.front();
                m_conflictQueue.pop_front();
                for (auto& to : stations) {
                    if (to.get() != from && to->up && from->up && to->side == from->side) {
                        to->election->handleElectionConflict(m);
                    }
                }
            }
        }
    }

    void startAll()
    {
        for (auto& s : stations) {
            s->election->startElection();
        }
        deliver();
    }

    void step()
    {
        nowMs += kTickMs;
        for (auto& s : stations) {
            if (s->up) {
                s->election->tick();
            }
        }
        deliver();
    }

    // Runs ticks until `done` holds; the time it took [ms], or -1 after `limitMs`.
    template <typename Pred>
    int64_t runUntil(Pred done, int64_t limitMs)
    {
        int64_t const start = nowMs;
        while (!done()) {
            if (nowMs - start >= limitMs) {
                return -1;
            }
            step();
        }
        return nowMs - start;
    }

    void runFor(int64_t ms)
    {
        int64_t const end = nowMs + ms;
        while (nowMs < end) {
            step();
        }
    }

    // Exactly one master among the running stations of `side` (any side: -1), the others its slaves.
    bool settled(int side = -1) const
    {
        Station const* master = nullptr;
        for (auto const& s : stations) {
            if (s->up && (side < 0 || s->side == side) && s->election->isMaster()) {
                if (master != nullptr) {
                    return false;
                }
                master = s.get();
            }
        }
        if (master == nullptr) {
            return false;
        }
        for (auto const& s : stations) {
            if (s->up && (side < 0 || s->side == side) && s.get() != master
                && (!s->election->isSlave() || !(s->election->getMasterStationId() == master->id))) {
                return false;
            }
        }
        return true;
    }

    Station* master() const
    {
        for (auto const& s : stations) {
            if (s->up && s->election->isMaster()) {
                return s.get();
            }
        }
        return nullptr;
    }

private:
    std::deque<std::pair<Station*, ElectionBroadcastMessage>> m_broadcastQueue;
    std::deque<std::pair<Station*, ElectionConflictMessage>> m_conflictQueue;
};

uint64_t numberOf(Station const& s)
{
    return s.election->getStatus()["selection_number"].get<uint64_t>();
}

uint32_t indexOf(Station const& s)
{
    return s.election->getStatus()["regeneration_index"].get<uint32_t>();
}

// Stations started together agree on one master, the lowest number, after 6 to 7 s.
TEST(MasterElection, SimultaneousStartElectsTheLowestNumber)
{
    for (int n : {2, 5, 10}) {
        SCOPED_TRACE(std::to_string(n) + " stations");
        Bus bus;
        for (int i = 0; i < n; ++i) {
            bus.add(("SN" + std::to_string(1000 + i)).c_str());
        }
        bus.startAll();
        int64_t const took = bus.runUntil([&] { return bus.settled(); }, 20000);
        ASSERT_GE(took, 6000);
        EXPECT_LE(took, 7000);
        Station* master = bus.master();
        ASSERT_NE(master, nullptr);
        for (auto const& s : bus.stations) {
            EXPECT_LE(numberOf(*master), numberOf(*s));
            // Each station hears of its role once, the master as master.
            ASSERT_EQ(s->completions.size(), 1u) << s->id;
            EXPECT_EQ(s->completions[0], s.get() == master);
        }
        // It stays that way.
        bus.runFor(60000);
        EXPECT_TRUE(bus.settled());
        EXPECT_EQ(bus.master(), master);
    }
}

// A station alone is master of a group of one after 6 to 7 s and re-announces itself every 5 s.
TEST(MasterElection, SingleStationBecomesMaster)
{
    Bus bus;
    Station& a = bus.add("SN1");
    int broadcasts = 0;
    a.election->setBroadcastCallback([&](ElectionBroadcastMessage const& m) {
        ++broadcasts;
        EXPECT_EQ(m.station_id, "SN1");
    });
    a.election->startElection();
    int64_t const took = bus.runUntil([&] { return a.election->isMaster(); }, 20000);
    EXPECT_GE(took, 6000);
    EXPECT_LE(took, 7000);
    EXPECT_EQ(a.election->getMasterStationId(), "SN1");
    ASSERT_EQ(a.completions, std::vector<bool>{true});
    broadcasts = 0;
    bus.runFor(20000);
    EXPECT_EQ(broadcasts, 4);
    nlohmann::json const status = a.election->getStatus();
    EXPECT_EQ(status["state"], "MASTER");
    EXPECT_EQ(status["is_master"], true);
    EXPECT_EQ(status["is_elected"], true);
    ASSERT_EQ(status["participants"].size(), 1u);
    EXPECT_EQ(status["participants"][0]["is_master"], true);
}

// Equal numbers are noticed, announced in a conflict notice and drawn anew in round 1.
TEST(MasterElection, EqualNumbersAreDrawnAgain)
{
    Bus bus;
    // Every fresh number of B is below every fresh number of A.
    Station& a = bus.add("SN-A", {42, 900, 901, 902, 903});
    Station& b = bus.add("SN-B", {42, 100, 101, 102, 103});
    bus.startAll();
    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 30000), 0);
    ASSERT_FALSE(bus.conflicts.empty());
    ElectionConflictMessage const& c = bus.conflicts.front();
    EXPECT_EQ(c.conflicting_number, 42u);
    EXPECT_EQ(c.new_regeneration_index, 1u);
    ASSERT_EQ(c.conflicting_station_ids.size(), 2u);
    EXPECT_EQ(c.conflicting_station_ids[0], "SN-A");
    EXPECT_EQ(c.conflicting_station_ids[1], "SN-B");
    EXPECT_EQ(indexOf(a), 1u);
    EXPECT_EQ(indexOf(b), 1u);
    // The lower of the fresh numbers wins.
    EXPECT_TRUE(b.election->isMaster());
    EXPECT_EQ(a.election->getMasterStationId(), "SN-B");
}

// A station that comes up under a living master joins as its slave at once and never wins.
TEST(MasterElection, LateJoinerBecomesSlave)
{
    Bus bus;
    bus.add("SN2");
    bus.add("SN3");
    bus.startAll();
    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 20000), 0);
    Station* master = bus.master();
    bus.runFor(12000);

    Station& late = bus.add("SN1", {1}); // the lowest number of all: it still must not take over
    late.election->startElection();
    int64_t const took = bus.runUntil([&] { return late.election->isSlave(); }, 20000);
    ASSERT_GE(took, 0);
    EXPECT_LE(took, 5500); // within one re-announcement of the master
    EXPECT_EQ(late.election->getMasterStationId(), master->id);
    // Above every number it knows: it has heard only the master so far.
    EXPECT_EQ(numberOf(late), numberOf(*master) + 1);
    bus.runFor(90000);
    EXPECT_TRUE(bus.settled());
    EXPECT_EQ(bus.master(), master);
    EXPECT_EQ(late.completions, std::vector<bool>{false});
}

// A master silent for 30 s is replaced: its slaves fail over and elect one of themselves in round 1.
TEST(MasterElection, FailoverAfterThirtySecondsOfSilence)
{
    Bus bus;
    for (char const* id : {"SN1", "SN2", "SN3"}) {
        bus.add(id);
    }
    bus.startAll();
    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 20000), 0);
    bus.runFor(7000);
    Station* old = bus.master();
    old->up = false; // killed
    int64_t const silentSince = bus.lastMasterClaimAt;

    auto failedOver = [&] {
        for (auto const& s : bus.stations) {
            if (s->up && !s->election->isSlave()) {
                return true;
            }
        }
        return false;
    };
    ASSERT_GE(bus.runUntil(failedOver, 60000), 0);
    EXPECT_GE(bus.nowMs - silentSince, 30000);
    EXPECT_LE(bus.nowMs - silentSince, 30000 + kTickMs);

    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 15000), 0);
    EXPECT_LE(bus.nowMs - silentSince, 40000);
    Station* fresh = bus.master();
    EXPECT_NE(fresh, old);
    for (auto const& s : bus.stations) {
        if (s->up) {
            EXPECT_EQ(indexOf(*s), 1u) << s->id;
        }
    }
    EXPECT_EQ(fresh->completions.back(), true);
}

// After a network split each half has a master; once healed, the newer mandate keeps it.
TEST(MasterElection, SplitHealSettlesToOneMaster)
{
    Bus bus;
    for (char const* id : {"SN1", "SN2", "SN3", "SN4"}) {
        bus.add(id);
    }
    bus.startAll();
    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 20000), 0);
    Station* first = bus.master();
    // The first master and one slave on one side, the other two on the other.
    int others = 0;
    for (auto& s : bus.stations) {
        if (s.get() != first) {
            s->side = (others++ == 0) ? 0 : 1;
        }
    }
    ASSERT_GE(bus.runUntil([&] { return bus.settled(0) && bus.settled(1); }, 60000), 0);
    Station* second = nullptr;
    for (auto& s : bus.stations) {
        if (s->side == 1 && s->election->isMaster()) {
            second = s.get();
        }
    }
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(indexOf(*second), 1u);

    for (auto& s : bus.stations) {
        s->side = 0;
    }
    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 10000), 0);
    EXPECT_EQ(bus.master(), second);
    EXPECT_EQ(first->completions.back(), false);
    bus.runFor(60000);
    EXPECT_TRUE(bus.settled());
    EXPECT_EQ(bus.master(), second);
}

// A station cut off just long enough to start its failover election (its round is now newer than
// the master's) joins the master that never changed once it hears it again.
TEST(MasterElection, StationBackFromFailoverJoinsTheLivingMaster)
{
    Bus bus;
    for (char const* id : {"SN1", "SN2", "SN3"}) {
        bus.add(id);
    }
    bus.startAll();
    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 20000), 0);
    Station* master = bus.master();
    Station* away = nullptr;
    for (auto& s : bus.stations) {
        if (s.get() != master && away == nullptr) {
            away = s.get();
        }
    }
    away->side = 1;
    ASSERT_GE(bus.runUntil([&] { return away->election->state() == ElectionStateE::BROADCASTING; }, 40000), 0);
    EXPECT_GT(indexOf(*away), indexOf(*master));
    away->side = 0;
    ASSERT_GE(bus.runUntil([&] { return bus.settled(); }, 10000), 0);
    EXPECT_EQ(bus.master(), master);
    bus.runFor(60000);
    EXPECT_TRUE(bus.settled());
    EXPECT_EQ(bus.master(), master);
}

ElectionBroadcastMessage claim(char const* from, uint64_t number, uint32_t index, bool master)
{
    ElectionBroadcastMessage m;
    m.station_id = from;
    m.selection_number = number;
    m.regeneration_index = index;
    m.is_master = master;
    return m;
}

// Master against master: the higher index, or the same index with the lower number, keeps the role.
TEST(MasterElection, MasterAgainstMaster)
{
    struct Case {
        char const* rule;
        uint64_t otherNumber;
        uint32_t otherIndex;
        bool staysMaster;
    };
    std::vector<Case> const cases = {
        {"same round, lower number wins", 10, 0, false},
        {"same round, higher number loses", 1000, 0, true},
        {"newer round wins", 1000, 3, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        Station& a = bus.add("SN1", {500});
        a.election->startElection();
        ASSERT_GE(bus.runUntil([&] { return a.election->isMaster(); }, 20000), 0);
        a.election->handleElectionBroadcast(claim("SN9", c.otherNumber, c.otherIndex, true));
        EXPECT_EQ(a.election->isMaster(), c.staysMaster);
        if (!c.staysMaster) {
            EXPECT_EQ(a.election->getMasterStationId(), "SN9");
            EXPECT_EQ(indexOf(a), c.otherIndex);
            EXPECT_EQ(a.completions.back(), false);
        }
    }
}

TEST(MasterElection, InputsWhileDisabledAreIgnored)
{
    Bus bus;
    Station& a = bus.add("SN1");
    int sent = 0;
    a.election->setBroadcastCallback([&](ElectionBroadcastMessage const&) { ++sent; });
    a.election->handleElectionBroadcast(claim("SN2", 5, 0, true));
    ElectionConflictMessage conflict;
    conflict.conflicting_station_ids = {"SN1"};
    conflict.new_regeneration_index = 4;
    a.election->handleElectionConflict(conflict);
    bus.runFor(10000);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(a.election->state(), ElectionStateE::DISABLED);
    EXPECT_TRUE(a.election->getStatus()["participants"].empty());

    // Disabling an elected station drops everything it knew.
    a.election->startElection();
    bus.runFor(8000);
    ASSERT_TRUE(a.election->isMaster());
    a.election->disable();
    nlohmann::json const status = a.election->getStatus();
    EXPECT_EQ(status["state"], "DISABLED");
    EXPECT_EQ(status["master_station_id"], "");
    EXPECT_TRUE(status["participants"].empty());
}

TEST(MasterElection, StartWithoutStationIdChangesNothing)
{
    MasterElectionStateMachine election([] { return int64_t{1000}; }, [] { return uint64_t{7}; });
    election.startElection();
    EXPECT_EQ(election.state(), ElectionStateE::DISABLED);
}

// A conflict notice for other stations only raises the own round, never lowers it.
TEST(MasterElection, ConflictNoticeForOthers)
{
    Bus bus;
    Station& a = bus.add("SN1", {50});
    a.election->startElection();
    bus.step();
    ElectionConflictMessage conflict;
    conflict.conflicting_station_ids = {"SN7", "SN8"};
    conflict.new_regeneration_index = 2;
    a.election->handleElectionConflict(conflict);
    EXPECT_EQ(indexOf(a), 2u);
    conflict.new_regeneration_index = 1;
    a.election->handleElectionConflict(conflict);
    EXPECT_EQ(indexOf(a), 2u);
    EXPECT_EQ(numberOf(a), 50u);
    EXPECT_EQ(a.election->state(), ElectionStateE::BROADCASTING);
}

// Stations silent for more than 30 s leave the participants; the own entry stays.
TEST(MasterElection, SilentParticipantsExpire)
{
    Bus bus;
    Station& a = bus.add("SN1");
    a.election->startElection();
    bus.step();
    a.election->handleElectionBroadcast(claim("SN5", 99, 0, false));
    EXPECT_EQ(a.election->getStatus()["participants"].size(), 2u);
    bus.runFor(30000);
    EXPECT_EQ(a.election->getStatus()["participants"].size(), 2u);
    bus.runFor(1000);
    nlohmann::json const status = a.election->getStatus();
    ASSERT_EQ(status["participants"].size(), 1u);
    EXPECT_EQ(status["participants"][0]["station_id"], "SN1");
}

// A late joiner among stations holding the top number stays above them without wrapping to 0.
TEST(MasterElection, LateJoinAtTheTopOfTheRange)
{
    Bus bus;
    Station& a = bus.add("SN1", {5});
    a.election->startElection();
    bus.step();
    uint64_t const top = std::numeric_limits<uint64_t>::max();
    a.election->handleElectionBroadcast(claim("SN2", top, 0, true));
    ASSERT_TRUE(a.election->isSlave());
    EXPECT_EQ(numberOf(a), top);
}

// Callbacks run after the machine's lock is released: they may ask it about the outcome.
TEST(MasterElection, CallbacksMayCallBack)
{
    Bus bus;
    Station& a = bus.add("SN1");
    std::vector<std::string> seen;
    a.election->setBroadcastCallback([&](ElectionBroadcastMessage const&) {
        seen.push_back(a.election->getStatus()["state"].get<std::string>());
    });
    a.election->setElectionCompleteCallback([&](bool master) {
        EXPECT_TRUE(master);
        EXPECT_TRUE(a.election->isMaster());
        EXPECT_EQ(a.election->getMasterStationId(), "SN1");
        seen.push_back("complete");
    });
    a.election->startElection();
    bus.runFor(8000);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "BROADCASTING");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "complete"), seen.end());
}

TEST(MasterElection, StateNames)
{
    EXPECT_STREQ(electionStateToString(ElectionStateE::WAITING_FOR_CONSENSUS), "WAITING_FOR_CONSENSUS");
    EXPECT_STREQ(electionStateToString(ElectionStateE::FAILOVER), "FAILOVER");
    EXPECT_STREQ(electionStateToString(static_cast<ElectionStateE>(42)), "UNKNOWN");
}

} // namespace

// A slave that hears two stations claim master (a cut between them only, neither hears the
// other) follows neither while both claims live; it ends when one steps down or its claim expires
// (30 s unheard), and the one left is the master, also when the last claim heard was the other's.
TEST(MasterElection, SlaveHearingTwoMastersFollowsNeither)
{
    struct Event {
        int64_t afterMs; // since the previous event, in ticks of 500 ms
        char const* from;
        bool isMaster;
        uint32_t regenerationIndex;
    };
    struct Case {
        char const* rule;
        std::vector<Event> events;
        std::vector<std::string> claiming; // empty: no conflict
        std::string master;
    };
    std::vector<Case> const cases = {
        {"one master re-announcing", {{5000, "M", true, 0}, {5000, "M", true, 0}}, {}, "M"},
        {"a second master's claim", {{0, "S", true, 1}}, {"M", "S"}, "S"},
        {"both go on claiming", {{0, "S", true, 1}, {5000, "M", true, 0}, {0, "S", true, 1}, {5000, "M", true, 0}},
         {"M", "S"}, "M"},
        {"the other steps down", {{0, "S", true, 1}, {1000, "M", true, 0}, {1000, "S", false, 1}}, {}, "M"},
        {"the last claimer steps down", {{0, "S", true, 1}, {1000, "M", false, 1}}, {}, "S"},
        {"a claim unheard for 30 s", {{0, "S", true, 1}, {10000, "M", true, 0}, {10000, "M", true, 0},
                                      {10000, "M", true, 0}, {5000, "M", true, 0}}, {}, "M"},
        {"a station announcing without a claim", {{0, "X", false, 0}}, {}, "M"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        Bus bus;
        Station& t = bus.add("T", {900});
        t.election->startElection();
        bus.step();
        // A master heard while electing: a late join as its slave.
        ElectionBroadcastMessage joined;
        joined.station_id = "M";
        joined.selection_number = 5;
        joined.is_master = true;
        t.election->handleElectionBroadcast(joined);
        ASSERT_TRUE(t.election->isSlave());
        for (Event const& e : c.events) {
            bus.runFor(e.afterMs);
            ElectionBroadcastMessage m;
            m.station_id = e.from;
            m.selection_number = e.from == std::string("M") ? 5 : 7;
            m.regeneration_index = e.regenerationIndex;
            m.is_master = e.isMaster;
            t.election->handleElectionBroadcast(m);
        }
        bus.step();
        std::vector<std::string> claiming;
        for (stl::String const& id : t.election->claimingMasters()) {
            claiming.emplace_back(id.c_str());
        }
        EXPECT_EQ(claiming, c.claiming);
        EXPECT_EQ(t.election->hasMasterConflict(), !c.claiming.empty());
        nlohmann::json const status = t.election->getStatus();
        EXPECT_EQ(status["master_conflict"], !c.claiming.empty());
        EXPECT_EQ(status["claiming_masters"].size(), c.claiming.size());
        EXPECT_TRUE(t.election->isSlave()) << "a slave stays a slave";
        EXPECT_EQ(std::string(t.election->getMasterStationId().c_str()), c.master);
    }
}
