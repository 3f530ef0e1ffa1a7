// Group current limiting between real stations on the test bed: the election gives one master
// per energy group, a killed master pauses its slaves until a new master takes over, two halves
// that elected apart settle to one master, and the currents the simulated charging points draw
// stay within the group budget.
//
// CI runs the small forms (2 or 3 stations); QELT_BED_FULL=1 adds 5 and 10 stations.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qelt/coordination/coordination_test_support.h"
#include "simulated_point_config.h"
#include "station_testbed.h"
#include "ws_peer.h"

namespace {

using nlohmann::json;
using qelt::test::StationTestbed;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPointId = 100001; // the simulated charging point of every station

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

json getJson(StationTestbed& bed, int index, std::string const& method, std::string const& path,
             std::string const& body = {})
{
    return json::parse(bed.http(index, method, path, body).body, nullptr, false);
}

json groupLimit(StationTestbed& bed, int index)
{
    return getJson(bed, index, "GET", "/coordination/group-limit/status");
}

// The stations listed as peers by a station's coordination service.
std::set<std::string> peers(StationTestbed& bed, int index)
{
    std::set<std::string> ids;
    json const body = getJson(bed, index, "GET", "/coordination/status");
    if (!body.is_object() || !body.contains("coordination") || !body["coordination"].contains("connected_stations")) {
        return ids;
    }
    for (json const& peer : body["coordination"]["connected_stations"]) {
        ids.insert(peer.value("station_id", std::string()));
    }
    return ids;
}

// Every station lists every other station of its energy group as a peer.
bool meshFormed(StationTestbed& bed, std::function<uint64_t(int)> const& energyGroup = [](int) { return 1; })
{
    for (int i = 0; i < bed.size(); ++i) {
        std::set<std::string> const listed = peers(bed, i);
        for (int j = 0; j < bed.size(); ++j) {
            if (j != i && energyGroup(j) == energyGroup(i) && listed.count(bed.serial(j)) == 0) {
                return false;
            }
        }
    }
    return true;
}

// Settled: among `members` exactly one MASTER and every other one its SLAVE. Gives the master's
// index, or -1.
int settledMaster(StationTestbed& bed, std::vector<int> const& members)
{
    int master = -1;
    std::vector<json> states;
    for (int i : members) {
        json const s = groupLimit(bed, i);
        if (!s.is_object()) {
            return -1;
        }
        if (s.value("election_state", std::string()) == "MASTER") {
            if (master >= 0) {
                return -1;
            }
            master = i;
        } else if (s.value("election_state", std::string()) != "SLAVE") {
            return -1;
        }
        states.push_back(s);
    }
    if (master < 0) {
        return -1;
    }
    for (json const& s : states) {
        if (s.value("election_state", std::string()) == "SLAVE" &&
            s.value("master_station_id", std::string()) != bed.serial(master)) {
            return -1;
        }
    }
    return master;
}

void enable(StationTestbed& bed, int index)
{
    json const answer = getJson(bed, index, "POST", "/coordination/group-limit/enable", R"({"priority":100})");
    ASSERT_TRUE(answer.is_object() && answer.value("success", false)) << answer.dump();
}

void simulatorAction(StationTestbed& bed, int index, char const* type)
{
    json const answer = getJson(bed, index, "POST", "/simulator/action",
                                json{{"internal_id", kPointId}, {"action", {{"type", type}}}}.dump());
    ASSERT_TRUE(answer.is_object() && answer.value("success", false)) << type << ": " << answer.dump();
}

void startCharging(StationTestbed& bed, int index)
{
    for (char const* type : {"connect_vehicle", "authorize", "start_charging"}) {
        simulatorAction(bed, index, type);
    }
}

// The current the station's charging point draws [A] (its largest phase current).
double pointCurrent(StationTestbed& bed, int index)
{
    json const status = getJson(bed, index, "POST", "/user/cp/status", json{{"internal_id", kPointId}}.dump());
    if (!status.is_object() || !status.value("charging", false)) {
        return 0.0;
    }
    return status.value("charging_current", 0.0);
}

// The stations' settings: one shared group key, the energy group given, the group maximum, a
// three-phase supply and one simulated three-phase charging point.
StationTestbed::Prepare stationSettings(std::string const& pem, std::function<uint64_t(int)> const& energyGroup,
                                        uint32_t budgetA)
{
    return [pem, energyGroup, budgetA](int index, std::filesystem::path const& work, std::filesystem::path const&) {
        json const config = {
            {"version", "1.0"},
            {"device", {{"custom_name", "Bay " + std::to_string(index + 1)}, {"input_phase_count", 3}}},
            {"group",
             {{"group_auth_key", pem},
              {"energy_group_id", energyGroup(index)},
              {"group_max_current_enabled", true},
              {"group_max_current_amps", budgetA}}},
            {"charging_points", {qelt::test::simulatedAcPoint(false)}}};
        std::ofstream(work / "config.json") << config.dump(4);
    };
}

bool fullBed()
{
    char const* full = std::getenv("QELT_BED_FULL");
    return full != nullptr && std::string(full) == "1";
}

std::vector<int> stationCounts(int small)
{
    std::vector<int> counts{small};
    if (fullBed()) {
        counts.push_back(5);
        counts.push_back(10);
    }
    return counts;
}

} // namespace

// Enabled on every station at once (mesh formed), each energy group has one master within about
// 7 s: the election's 5 s of broadcasts, 1 s of waiting, a pass of slack. The last station is in
// an energy group of its own and is its own master.
TEST(GroupLimitBed, OneMasterPerEnergyGroup)
{
    for (int count : stationCounts(3)) {
        SCOPED_TRACE(std::to_string(count) + " stations");
        std::string const pem = qelt::test::groupKey(31).privatePem;
        int const last = count - 1;
        auto const energyGroup = [last](int i) -> uint64_t { return i == last ? 2 : 1; };
        StationTestbed bed(count, stationSettings(pem, energyGroup, 32));
        ASSERT_TRUE(bed.ready()) << bed.error();
        ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed, energyGroup); }, std::chrono::seconds(60)));
        auto const start = Clock::now();
        for (int i = 0; i < count; ++i) {
            enable(bed, i);
        }
        std::vector<int> groupOne;
        for (int i = 0; i < last; ++i) {
            groupOne.push_back(i);
        }
        int masterOne = -1;
        int masterTwo = -1;
        ASSERT_TRUE(bed.waitFor([&] {
            masterOne = settledMaster(bed, groupOne);
            masterTwo = settledMaster(bed, {last});
            return masterOne >= 0 && masterTwo >= 0;
        }, std::chrono::seconds(30)));
        double const took = secondsSince(start);
        std::cout << "[ figures  ] " << count << " stations: one master per energy group " << took
                  << " s after enabling\n";
        EXPECT_LE(took, 10.0) << "about 7 s, with slack for a loaded machine";
        EXPECT_EQ(masterTwo, last);
        // The roles hold.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        bed.drain();
        EXPECT_EQ(settledMaster(bed, groupOne), masterOne);
    }
}

// kill -9 of the master: its slave falls back to 0 A (its charging point stops drawing) about
// 12 s after the last grant, and becomes master itself 30 to 40 s after the kill (the master's
// last claim, up to 5 s before the kill, lives 30 s; then a new election of 6 to 7 s).
TEST(GroupLimitBed, KilledMasterPausesSlavesUntilANewMaster)
{
    std::string const pem = qelt::test::groupKey(32).privatePem;
    StationTestbed bed(2, stationSettings(pem, [](int) { return 1; }, 20));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed); }, std::chrono::seconds(60)));
    enable(bed, 0);
    enable(bed, 1);
    // Both points want current from the start, so the first allocation already grants the slave.
    startCharging(bed, 0);
    startCharging(bed, 1);
    int master = -1;
    ASSERT_TRUE(bed.waitFor([&] { return (master = settledMaster(bed, {0, 1})) >= 0; }, std::chrono::seconds(30)));
    int const slave = 1 - master;
    // The slave charges on the master's grant.
    ASSERT_TRUE(bed.waitFor([&] {
        json const s = groupLimit(bed, slave);
        return s.value("current_allocation", 0.0) >= 6.0 && !s.value("pause_charging", true) &&
               pointCurrent(bed, slave) > 1.0;
    }, std::chrono::seconds(30))) << groupLimit(bed, slave).dump();

    bed.station(master).signal(SIGKILL);
    auto const killed = Clock::now();
    ASSERT_TRUE(bed.waitFor([&] { return pointCurrent(bed, slave) == 0.0; }, std::chrono::seconds(25)));
    double const paused = secondsSince(killed);
    EXPECT_LE(paused, 16.0) << "12 s after the last grant, which came at most 10 s before the kill";
    bed.drain();
    EXPECT_NE(bed.station(slave).out().find("pausing charging for safety"), std::string::npos);

    ASSERT_TRUE(bed.waitFor([&] { return groupLimit(bed, slave).value("election_state", std::string()) == "MASTER"; },
                       std::chrono::seconds(50)));
    double const takeover = secondsSince(killed);
    std::cout << "[ figures  ] slave paused " << paused << " s, new master " << takeover << " s after the kill\n";
    EXPECT_GE(takeover, 29.0);
    EXPECT_LE(takeover, 42.0);
}

// Two stations cut apart before enabling each elect themselves; after the heal the election
// settles to one master, and stays there.
TEST(GroupLimitBed, PartitionAndHealSettleToOneMaster)
{
    std::string const pem = qelt::test::groupKey(33).privatePem;
    StationTestbed bed(2, stationSettings(pem, [](int) { return 1; }, 20));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed); }, std::chrono::seconds(60)));
    ASSERT_TRUE(bed.partition(0, 1));
    enable(bed, 0);
    enable(bed, 1);
    ASSERT_TRUE(bed.waitFor([&] {
        return settledMaster(bed, {0}) == 0 && settledMaster(bed, {1}) == 1;
    }, std::chrono::seconds(30)));

    ASSERT_TRUE(bed.heal(0, 1));
    auto const healed = Clock::now();
    int master = -1;
    ASSERT_TRUE(bed.waitFor([&] { return (master = settledMaster(bed, {0, 1})) >= 0; }, std::chrono::seconds(40)))
        << groupLimit(bed, 0).dump() << groupLimit(bed, 1).dump();
    std::cout << "[ figures  ] one master " << secondsSince(healed) << " s after the heal\n";
    std::this_thread::sleep_for(std::chrono::seconds(5));
    bed.drain();
    EXPECT_EQ(settledMaster(bed, {0, 1}), master);
}

// With every station's charging point charging, the sum of the currents the points draw (each
// station's HTTP status, read every second) stays within the group budget; a sum above it is an
// overshoot, allowed only while a new allocation is applied (at most one 10 s period). Station 1
// charges alone first (it gets the whole budget), then the others join and its share shrinks.
TEST(GroupLimitBed, DrawnCurrentsStayWithinTheBudget)
{
    for (int count : stationCounts(2)) {
        SCOPED_TRACE(std::to_string(count) + " stations");
        std::string const pem = qelt::test::groupKey(34).privatePem;
        uint32_t const budget = static_cast<uint32_t>(10 * count - 1); // [A]
        StationTestbed bed(count, stationSettings(pem, [](int) { return 1; }, budget));
        ASSERT_TRUE(bed.ready()) << bed.error();
        ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed); }, std::chrono::seconds(60)));
        for (int i = 0; i < count; ++i) {
            enable(bed, i);
        }
        std::vector<int> all;
        for (int i = 0; i < count; ++i) {
            all.push_back(i);
        }
        ASSERT_TRUE(bed.waitFor([&] { return settledMaster(bed, all) >= 0; }, std::chrono::seconds(30)));

        struct Overshoot {
            double at;     // [s] from the first sample
            double length; // [s]
            double height; // [A] above the budget, at its worst
        };
        std::vector<Overshoot> overshoots;
        // Measurement slack: currents are shown to 0.1 A, and the simulated voltage varies by up to
        // 1 % around the nominal voltage the current limiter converts with.
        double const tolerance = 0.01 * budget + 0.1 * count;
        double highest = 0.0;
        auto const sampleStart = Clock::now();
        bool inOvershoot = false;
        auto sampleFor = [&](double seconds) {
            auto const until = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < until) {
                auto const tick = Clock::now();
                double sum = 0.0;
                for (int i = 0; i < count; ++i) {
                    sum += pointCurrent(bed, i);
                }
                highest = std::max(highest, sum);
                double const over = sum - budget;
                if (over > tolerance) {
                    if (!inOvershoot) {
                        overshoots.push_back({secondsSince(sampleStart), 0.0, 0.0});
                        inOvershoot = true;
                    }
                    overshoots.back().length += 1.0;
                    overshoots.back().height = std::max(overshoots.back().height, over);
                } else {
                    inOvershoot = false;
                }
                bed.drain();
                std::this_thread::sleep_until(tick + std::chrono::seconds(1));
            }
        };
        startCharging(bed, 0);
        sampleFor(fullBed() ? 25.0 : 15.0);
        for (int i = 1; i < count; ++i) {
            startCharging(bed, i);
        }
        sampleFor(fullBed() ? 40.0 : 22.0);
        std::cout << "[ figures  ] " << count << " stations, budget " << budget << " A: highest sum " << highest
                  << " A, " << overshoots.size() << " overshoot(s)\n";
        for (Overshoot const& o : overshoots) {
            std::cout << "[ overshoot] at " << o.at << " s for " << o.length << " s, " << o.height
                      << " A above the budget\n";
            EXPECT_LE(o.length, 10.0) << "longer than one allocation period";
        }
        // Every station's point draws current by now: the budget was shared, not withheld.
        for (int i = 0; i < count; ++i) {
            EXPECT_GT(pointCurrent(bed, i), 1.0) << bed.serial(i) << " " << groupLimit(bed, i).dump();
        }
    }
}

namespace {

// The grant a station applies now [A], from its group-limit status: a master's own entry, a
// slave's current allocation; 0 when paused, and while electing (a slave whose master fell silent
// has paused by then).
double appliedGrant(StationTestbed& bed, int index, json const& s)
{
    std::string const state = s.is_object() ? s.value("election_state", std::string()) : std::string();
    if (state == "MASTER") {
        for (json const& entry : s.value("slave_stations", json::array())) {
            if (entry.value("station_id", std::string()) == bed.serial(index)) {
                return entry.value("pause_charging", true) ? 0.0 : entry.value("allocated_amps", 0.0);
            }
        }
        return 0.0;
    }
    if (state == "SLAVE") {
        return s.value("pause_charging", true) ? 0.0 : s.value("current_allocation", 0.0);
    }
    return 0.0;
}

double appliedGrant(StationTestbed& bed, int index)
{
    return appliedGrant(bed, index, groupLimit(bed, index));
}

// Reads the grants applied in the group every second, expecting their sum within the budget, until
// `until` holds (when given) or `seconds` passed; false at the first sum above it.
class GrantSampler {
public:
    GrantSampler(StationTestbed& bed, double budget) : m_bed(bed), m_budget(budget), m_start(Clock::now()) {}

    bool holdWithin(char const* phase, std::function<bool()> const& until, double seconds)
    {
        auto const end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end && !(until && until())) {
            auto const tick = Clock::now();
            double sum = 0.0;
            for (int i = 0; i < m_bed.size(); ++i) {
                sum += appliedGrant(m_bed, i);
            }
            m_highest = std::max(m_highest, sum);
            EXPECT_LE(sum, m_budget + 0.01) << phase << ", " << secondsSince(m_start) << " s";
            if (sum > m_budget + 0.01) {
                return false;
            }
            m_bed.drain();
            std::this_thread::sleep_until(tick + std::chrono::seconds(1));
        }
        return true;
    }

    double highest() const { return m_highest; }
    Clock::time_point start() const { return m_start; }

private:
    StationTestbed& m_bed;
    double m_budget;
    Clock::time_point m_start;
    double m_highest = 0.0;
};

// Every station enabled and charging: once one master is settled and every station applies a
// grant of at least 6 A, the master's index; -1 when that did not come.
int chargingUnderOneMaster(StationTestbed& bed)
{
    std::vector<int> all;
    for (int i = 0; i < bed.size(); ++i) {
        enable(bed, i);
        startCharging(bed, i);
        all.push_back(i);
    }
    int master = -1;
    if (!bed.waitFor([&] { return (master = settledMaster(bed, all)) >= 0; }, std::chrono::seconds(30))) {
        return -1;
    }
    bool const granted = bed.waitFor([&] {
        for (int i = 0; i < bed.size(); ++i) {
            if (appliedGrant(bed, i) < 6.0) {
                return false;
            }
        }
        return true;
    }, std::chrono::seconds(40));
    return granted ? master : -1;
}

} // namespace

// A cut between the master and one slave only, the third station hearing both: the slave fails
// over and claims master too (about 30 s after the master's last claim, and 6 to 7 s of election).
// Read every second from the cut on, the grants applied in the group never add up to more than
// the budget; the third station shows the master conflict and keeps charging on its last grant,
// and once it no longer wants current the sum still holds.
TEST(GroupLimitBed, OneSidedCutKeepsTheGrantsWithinTheBudget)
{
    std::string const pem = qelt::test::groupKey(35).privatePem;
    double const budget = 32.0; // [A]
    StationTestbed bed(3, stationSettings(pem, [](int) { return 1; }, static_cast<uint32_t>(budget)));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed); }, std::chrono::seconds(60)));
    int const master = chargingUnderOneMaster(bed);
    ASSERT_GE(master, 0) << groupLimit(bed, 0).dump() << groupLimit(bed, 1).dump() << groupLimit(bed, 2).dump();
    int const cutOff = (master + 1) % 3;
    int const both = (master + 2) % 3;

    ASSERT_TRUE(bed.partition(master, cutOff));
    GrantSampler grants(bed, budget);
    auto const cutOffIsMaster = [&] {
        return groupLimit(bed, cutOff).value("election_state", std::string()) == "MASTER";
    };
    ASSERT_TRUE(grants.holdWithin("after the cut", cutOffIsMaster, 60.0));
    ASSERT_TRUE(cutOffIsMaster()) << groupLimit(bed, cutOff).dump();
    double const failover = secondsSince(grants.start());
    // Both masters keep the station hearing both reserved and grant it its last grant: it charges
    // on (once the new master's allocation lists it, within an allocation period).
    auto const bothCharges = [&] { return appliedGrant(bed, both) >= 6.0; };
    ASSERT_TRUE(grants.holdWithin("after the failover", bothCharges, 25.0));
    EXPECT_TRUE(bothCharges()) << groupLimit(bed, both).dump();
    // The station hearing both no longer wants current; each master could now take all of it.
    simulatorAction(bed, both, "disconnect_vehicle");
    ASSERT_TRUE(grants.holdWithin("after the cut", {}, 25.0));
    // The new master keeps the lost master's own last share reserved (each held a third), not the
    // whole budget, so its own side still charges.
    json const newMaster = groupLimit(bed, cutOff);
    double reservedForMaster = -1.0;
    for (json const& r : newMaster.value("reserved_stations", json::array())) {
        if (r.value("station_id", std::string()) == bed.serial(master)) {
            reservedForMaster = r.value("reserved_amps", -1.0);
        }
    }
    EXPECT_NEAR(reservedForMaster, budget / 3, 0.1) << newMaster.dump();
    EXPECT_GE(appliedGrant(bed, cutOff), 6.0) << newMaster.dump();
    json const conflict = groupLimit(bed, both);
    EXPECT_TRUE(conflict.value("master_conflict", false)) << conflict.dump();
    EXPECT_EQ(conflict.value("claiming_masters", json()), json({bed.serial(std::min(master, cutOff)),
                                                                bed.serial(std::max(master, cutOff))}));
    bed.drain();
    EXPECT_NE(bed.station(both).out().find("[GroupCurrentLimit] Master conflict"), std::string::npos);

    std::cout << "[ figures  ] cut-off slave master " << failover << " s after the cut; highest sum of grants "
              << grants.highest() << " A of " << budget << " A\n";
}

namespace {

// What a station's group-limit status lists as reserved for stations it does not hear, by serial.
std::set<std::string> reservedFor(StationTestbed& bed, int index)
{
    std::set<std::string> ids;
    for (json const& r : groupLimit(bed, index).value("reserved_stations", json::array())) {
        ids.insert(r.value("station_id", std::string()));
    }
    return ids;
}

} // namespace

// Stations that become master without having heard the group's master. First a station enabled
// while cut off from the master (it still hears the slave): it elects itself at once, but learns
// from the slave's status what the master granted and keeps it reserved. Then the master's
// process is killed and started again while still cut off from that station: the new process
// learns the same way what the group holds; it is enabled as soon as it runs, so it is master
// before it has heard the slave and shares nothing meanwhile. Read every second, the grants applied
// in the group never add up to more than the budget.
TEST(GroupLimitBed, MastersThatNeverHeardTheGroupStayWithinTheBudget)
{
    std::string const pem = qelt::test::groupKey(36).privatePem;
    double const budget = 32.0; // [A]
    StationTestbed bed(3, stationSettings(pem, [](int) { return 1; }, static_cast<uint32_t>(budget)));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed); }, std::chrono::seconds(60)));
    for (int i : {0, 1}) {
        enable(bed, i);
        startCharging(bed, i);
    }
    int master = -1;
    ASSERT_TRUE(bed.waitFor([&] { return (master = settledMaster(bed, {0, 1})) >= 0; }, std::chrono::seconds(30)));
    int const slave = 1 - master;
    int const late = 2;
    ASSERT_TRUE(bed.waitFor([&] { return appliedGrant(bed, 0) >= 6.0 && appliedGrant(bed, 1) >= 6.0; },
                            std::chrono::seconds(40)))
        << groupLimit(bed, master).dump();

    ASSERT_TRUE(bed.partition(master, late));
    GrantSampler grants(bed, budget);
    auto const isMaster = [&](int index) {
        return [&bed, index] { return groupLimit(bed, index).value("election_state", std::string()) == "MASTER"; };
    };

    enable(bed, late);
    startCharging(bed, late);
    ASSERT_TRUE(grants.holdWithin("late join", isMaster(late), 30));
    ASSERT_TRUE(isMaster(late)()) << groupLimit(bed, late).dump();
    ASSERT_TRUE(grants.holdWithin("late join", {}, 15));
    std::set<std::string> const heldByLate = reservedFor(bed, late);
    EXPECT_EQ(heldByLate, (std::set<std::string>{bed.serial(master), bed.serial(slave)})) << groupLimit(bed, late).dump();

    ASSERT_TRUE(bed.restart(master)) << bed.error();
    // Enabled at once, before it has discovered or heard anyone (the cut stays): it elects itself
    // after the election's 5 s, before the slave's first status can reach it.
    enable(bed, master);
    startCharging(bed, master);
    ASSERT_TRUE(grants.holdWithin("master restarted", isMaster(master), 30));
    ASSERT_TRUE(isMaster(master)()) << groupLimit(bed, master).dump();
    // Until the slave's status reaches it (discovered, connected, heard), then past the end of its
    // listening window.
    auto const heardSlave = [&] { return reservedFor(bed, master).count(bed.serial(slave)) != 0; };
    ASSERT_TRUE(grants.holdWithin("master restarted", heardSlave, 30));
    EXPECT_TRUE(heardSlave()) << groupLimit(bed, master).dump();
    ASSERT_TRUE(grants.holdWithin("master restarted", {}, 15));

    std::cout << "[ figures  ] highest sum of grants " << grants.highest() << " A of " << budget << " A\n";
}

// A link between the master and one slave that flaps: cut for 16 s, long enough for the bound on
// unacknowledged data (10 s from the first segment sent into the cut, each side sends every 5 s)
// to end the connections between them, then healed for 25 s, three times. Read every second, the
// group has its one master throughout: the slave never goes without the master's claims for the
// failover's 30 s. Its time at 0 A ends at most 22 s after each heal: the side that dialled dials
// again within one 5 s back-off step of the heal, the slave's next status follows within 5 s, the
// master's next allocation within its 10 s period, and 2 s for the sampling once a second on a
// loaded machine. (Dialled again only once the peer expired, the slave was granted again 22 s,
// 24 s and not at all after the three heals.)
TEST(GroupLimitBed, FlappingLinkKeepsOneMaster)
{
    std::string const pem = qelt::test::groupKey(37).privatePem;
    StationTestbed bed(3, stationSettings(pem, [](int) { return 1; }, 32));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed); }, std::chrono::seconds(60)));
    int const master = chargingUnderOneMaster(bed);
    ASSERT_GE(master, 0) << groupLimit(bed, 0).dump() << groupLimit(bed, 1).dump() << groupLimit(bed, 2).dump();
    int const slave = (master + 1) % 3;

    constexpr int kCycles = 3;
    constexpr double kCutS = 16.0;
    constexpr double kHealS = 25.0;
    constexpr double kGrantedAgainS = 22.0;
    std::vector<std::string> otherMasters; // which station also claimed master, and when
    std::string phase;
    double atZero = 0.0;                   // [s] the slave applied no grant
    // Samples every station once a second for `seconds`; gives when the slave first applied a
    // grant [s from the call], -1 when it did not.
    auto const sample = [&](double seconds) {
        auto const begin = Clock::now();
        auto const end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        double granted = -1.0;
        auto last = begin;
        while (Clock::now() < end) {
            auto const tick = Clock::now();
            for (int i = 0; i < bed.size(); ++i) {
                json const s = groupLimit(bed, i);
                if (!s.is_object()) {
                    continue; // not read this time
                }
                if (i != master && s.value("election_state", std::string()) == "MASTER") {
                    otherMasters.push_back(bed.serial(i) + " " + phase + " +" + std::to_string(secondsSince(begin)) + " s");
                }
                if (i == slave) {
                    if (appliedGrant(bed, i, s) > 0.0) {
                        if (granted < 0.0) {
                            granted = secondsSince(begin);
                        }
                    } else {
                        atZero += std::chrono::duration<double>(tick - last).count();
                    }
                }
            }
            last = tick;
            bed.drain();
            std::this_thread::sleep_until(tick + std::chrono::seconds(1));
        }
        return granted;
    };
    std::string grantedAgain;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        ASSERT_TRUE(bed.partition(master, slave));
        phase = "cut " + std::to_string(cycle + 1);
        sample(kCutS);
        ASSERT_TRUE(bed.heal(master, slave));
        phase = "heal " + std::to_string(cycle + 1);
        double const granted = sample(kHealS);
        grantedAgain += " " + std::to_string(granted);
        EXPECT_GE(granted, 0.0) << "no grant within " << kHealS << " s of the heal " << groupLimit(bed, slave).dump();
        EXPECT_LE(granted, kGrantedAgainS) << groupLimit(bed, slave).dump();
    }
    EXPECT_EQ(otherMasters, std::vector<std::string>{});
    EXPECT_EQ(settledMaster(bed, {0, 1, 2}), master);
    std::cout << "[ figures  ] " << kCycles << " cuts of " << kCutS << " s: slave at 0 A for " << atZero << " s of "
              << kCycles * (kCutS + kHealS) << " s, granted again [s after the heal]:" << grantedAgain << "\n";
}

namespace {

// A websocket client inside a station's own network namespace, connected to that station's
// coordination port: its node process is started from a thread that entered the namespace (a
// thread's network namespace is what a child it starts inherits). Null when it did not open.
std::unique_ptr<qelt::test::WsPeer> peerInside(StationTestbed& bed, int index)
{
    auto peer = std::make_unique<qelt::test::WsPeer>();
    bool opened = false;
    std::thread inside([&] {
        std::string const ns = "/proc/" + std::to_string(bed.station(index).pid()) + "/ns/net";
        int const fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (::setns(fd, CLONE_NEWNET) == 0) {
            opened = peer->connect("ws://" + bed.address(index) + ":25433");
        }
        ::close(fd);
    });
    inside.join();
    return opened ? std::move(peer) : nullptr;
}

} // namespace

// A settled group of three, all charging; then a member of the group (it signs with the group key)
// sends every station, every 5 s, a GROUP_SLAVE_STATUS naming a master no station hears, without
// the allocation it applied. Each master grant stays the station's own: read every second for a
// minute, every station keeps its share and charges, and the grants stay within the budget.
TEST(GroupLimitBed, StatusNamingAnUnheardMasterStallsNobody)
{
    std::string const reason = qelt::test::WsPeer::unavailableReason();
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    qelt::test::GroupKey const key = qelt::test::groupKey(37);
    double const budget = 32.0; // [A]
    StationTestbed bed(3, stationSettings(key.privatePem, [](int) { return 1; }, static_cast<uint32_t>(budget)));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] { return meshFormed(bed); }, std::chrono::seconds(60)));
    for (int i = 0; i < bed.size(); ++i) {
        enable(bed, i);
        startCharging(bed, i);
    }
    int master = -1;
    ASSERT_TRUE(bed.waitFor([&] { return (master = settledMaster(bed, {0, 1, 2})) >= 0; }, std::chrono::seconds(30)));
    auto const allCharge = [&] {
        for (int i = 0; i < bed.size(); ++i) {
            if (appliedGrant(bed, i) < 6.0 || pointCurrent(bed, i) < 1.0) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(bed.waitFor(allCharge, std::chrono::seconds(60))) << groupLimit(bed, master).dump();

    std::vector<std::unique_ptr<qelt::test::WsPeer>> members;
    for (int i = 0; i < bed.size(); ++i) {
        members.push_back(peerInside(bed, i));
        ASSERT_TRUE(members.back()) << "no connection to " << bed.serial(i);
    }
    qelt::coordination::PQAuthenticator signer;
    ASSERT_TRUE(signer.loadKeyFromString(qelt::test::str(key.privatePem)));
    auto const start = Clock::now();
    auto nextStatus = start;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        auto const tick = Clock::now();
        if (tick >= nextStatus) {
            qelt::coordination::GroupSlaveStatusMessage status;
            status.station_id = "BED-77";
            status.energy_group_id = 1;
            status.master_station_id = "BED-78"; // heard by no station
            status.requested_amps = 16.0f;
            uint64_t const now = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
            std::string const frame = qelt::test::signedBy(signer, status, now).dump();
            for (auto& member : members) {
                member->send(frame);
            }
            nextStatus += std::chrono::seconds(5);
        }
        double sum = 0.0;
        for (int i = 0; i < bed.size(); ++i) {
            double const grant = appliedGrant(bed, i);
            sum += grant;
            ASSERT_GE(grant, 6.0) << bed.serial(i) << " at " << secondsSince(start) << " s: "
                                  << groupLimit(bed, master).dump();
        }
        ASSERT_LE(sum, budget + 0.01) << secondsSince(start) << " s";
        bed.drain();
        std::this_thread::sleep_until(tick + std::chrono::seconds(1));
    }
    EXPECT_TRUE(allCharge()) << groupLimit(bed, master).dump();
    bed.drain();
    EXPECT_NE(bed.station(master).out().find("follows BED-78, whose allocation is not known here"), std::string::npos)
        << "the status reached the master";
}
