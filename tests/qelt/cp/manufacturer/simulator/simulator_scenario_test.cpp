// The automatic scenario of simulated charging points: the phases, their lengths, the events the
// core receives, the history row of each scenario session and the consumer's registration.

#include <string>
#include <utility>
#include <vector>

#include "simulator_fixture.h"

namespace {

using qelt::cp::CPEventE;
using qelt::cp::InternalId;
using qelt::test::RecordingListener;
using qelt::test::SimulatorTest;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;

struct WalkCase {
    char const* name;
    common::CurrentFlowE flow;
    char const* mode;
    uint32_t seed;
};

void PrintTo(WalkCase const& c, std::ostream* out)
{
    *out << c.name;
}

class ScenarioWalk : public SimulatorTest, public ::testing::WithParamInterface<WalkCase> {};

struct PhaseRun {
    std::string phase;
    int ticks = 0;
};

std::vector<PhaseRun> runsOf(std::vector<std::string> const& phases)
{
    std::vector<PhaseRun> runs;
    for (std::string const& phase : phases) {
        if (runs.empty() || runs.back().phase != phase) {
            runs.push_back(PhaseRun{phase, 0});
        }
        ++runs.back().ticks;
    }
    return runs;
}

// One scenario run goes idle, arriving, plugged in, authorized, preparing, charging, done,
// deauthorized, leaving and idle again, each phase for its drawn number of ticks; the core sees
// plug-in, authorization, one session with its history row and the unplugging.
TEST_P(ScenarioWalk, OneRunWalksEveryPhaseWithItsLengthAndEvents)
{
    WalkCase const c = GetParam();
    sim::SimulatorManager::seedThisThread(c.seed);
    qelt::test::LogCapture log;
    InternalId const id = c.flow == common::CurrentFlowE::DC ? addDC(true) : addAC(true, c.mode);
    ASSERT_TRUE(id.isValid());

    std::vector<std::string> phases{report(id)["simulation"]["scenario_phase"].get<std::string>()};
    std::vector<std::pair<std::string, bool>> registeredAfterTick; // phase, consumer registered
    for (int t = 0; t < 3000; ++t) {
        tickGranted(id, 100000.0f);
        nlohmann::json const state = report(id);
        std::string const phase = state["simulation"]["scenario_phase"].get<std::string>();
        phases.push_back(phase);
        registeredAfterTick.emplace_back(phase, qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id)));
        if (state["simulation"]["scenario_index"].get<uint32_t>() == 1) {
            break;
        }
    }

    std::vector<PhaseRun> const runs = runsOf(phases);
    struct Expected {
        char const* phase;
        int least;
        int most;
    };
    bool const dc = c.flow == common::CurrentFlowE::DC;
    std::vector<Expected> const expected = {
        {"idle", 5, 15},           {"vehicle_arriving", 3, 8}, {"connected_idle", 8, 20},
        {"authorizing", 2, 5},     {"pre_charge", 3, 8},       {"charging", dc ? 1 : 180, dc ? 480 : 600},
        {"post_charge", 15, 30},   {"deauthorizing", 3, 8},    {"vehicle_leaving", 5, 15},
        {"idle", 1, 45},
    };
    ASSERT_EQ(runs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(runs[i].phase, expected[i].phase) << i;
        EXPECT_GE(runs[i].ticks, expected[i].least) << expected[i].phase;
        EXPECT_LE(runs[i].ticks, expected[i].most) << expected[i].phase;
    }

    // Events, with the charging updates folded into one.
    std::vector<RecordingListener::Entry> const events = eventsFor(id);
    std::vector<CPEventE> folded;
    for (auto const& entry : events) {
        if (folded.empty() || folded.back() != entry.event.type || entry.event.type != CPEventE::ChargingUpdate) {
            folded.push_back(entry.event.type);
        }
    }
    EXPECT_EQ(folded, (std::vector<CPEventE>{CPEventE::VehicleConnected, CPEventE::Authorized,
                                             CPEventE::ChargingStarted, CPEventE::ChargingUpdate,
                                             CPEventE::ChargingStopped, CPEventE::VehicleDisconnected}));

    float energyWh = 0.0f;
    std::size_t updates = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        qelt::cp::CPEventData const& event = events[i].event;
        if (event.type == CPEventE::Authorized) {
            // Current limiting knows the consumer before the core hears of the authorization.
            EXPECT_TRUE(events[i].consumerRegistered);
        }
        if (event.type == CPEventE::ChargingStarted) {
            // The tick that starts the session also takes its first step.
            ASSERT_LT(i + 1, events.size());
            EXPECT_EQ(events[i + 1].event.type, CPEventE::ChargingUpdate);
            EXPECT_EQ(events[i + 1].event.timestamp, event.timestamp);
        }
        if (event.type == CPEventE::ChargingUpdate) {
            energyWh += event.session.activePower / 3600.0f;
            ++updates;
        }
        if (event.type == CPEventE::ChargingStopped) {
            EXPECT_EQ(event.session.stopReason, common::StopReasonE::Other);
            // One second per update: the energy is the sum of the powers over an hour's seconds
            // (the powers are sent rounded to whole watts).
            EXPECT_NEAR(event.session.energy, energyWh, 0.01f * static_cast<float>(updates) + 0.1f);
        }
    }

    // The consumer is registered from authorization to deauthorization, and the status built from
    // the deauthorizing tick on says "authorized" false.
    bool sawPostCharge = false;
    for (auto const& item : registeredAfterTick) {
        if (item.first == "authorizing" || item.first == "charging" || item.first == "post_charge") {
            EXPECT_TRUE(item.second) << item.first;
        }
        if (item.first == "deauthorizing" || item.first == "vehicle_leaving") {
            EXPECT_FALSE(item.second) << item.first;
        }
        sawPostCharge = sawPostCharge || item.first == "post_charge";
    }
    EXPECT_TRUE(sawPostCharge);

    qelt::test::Rows const rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "other");
    EXPECT_NEAR(std::stof(rows[0][1]), energyWh, 0.01f * static_cast<float>(updates) + 0.1f);

    // A progress line every 15 ticks of the session while it runs, then one completion line.
    int const chargingTicks = runs[5].ticks;
    std::size_t progress = 0;
    for (std::string const& message : log.messages()) {
        if (message.find("[SIM]") != std::string::npos && message.find("kWh") != std::string::npos &&
            message.find("COMPLETE") == std::string::npos) {
            ++progress;
        }
    }
    if (!dc) {
        EXPECT_EQ(progress, static_cast<std::size_t>((chargingTicks - 1) / 15));
    }
    EXPECT_EQ(log.count("COMPLETE"), 1u);
    EXPECT_EQ(log.count("Vehicle approaching..."), 1u);
    EXPECT_EQ(log.count("-- scenario #1 done, next in"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Flows, ScenarioWalk,
                         ::testing::Values(WalkCase{"ThreePhase1", common::CurrentFlowE::AC, "3-phase", 1},
                                           WalkCase{"ThreePhase2", common::CurrentFlowE::AC, "3-phase", 2},
                                           WalkCase{"OnePhase", common::CurrentFlowE::AC, "1-phase", 3},
                                           WalkCase{"Dc1", common::CurrentFlowE::DC, "", 4},
                                           WalkCase{"Dc2", common::CurrentFlowE::DC, "", 5}),
                         [](auto const& info) { return std::string(info.param.name); });

// On a point the core refuses (taken out of operation) the scenario's card is refused again and
// again: the driver goes back to waiting each time, no session starts, the consumer is never
// registered beyond the tick of the card, and the core hears of no authorization. Back in
// operation the next card authorizes and the session starts.
TEST_F(SimulatorTest, ScenarioOnRefusingPointStartsNoSession)
{
    sim::SimulatorManager::seedThisThread(7);
    InternalId const id = addAC(true);
    ASSERT_EQ(core().setInoperative(id, true), stl::ErrorE::Ok);
    int cards = 0;
    std::string previous = "idle";
    for (int t = 0; t < 300 && cards < 3; ++t) {
        tickGranted(id, 100000.0f);
        nlohmann::json const state = report(id)["simulation"];
        std::string const phase = state["scenario_phase"].get<std::string>();
        ASSERT_NE(phase, "charging") << t;
        ASSERT_FALSE(state["charging_active"].get<bool>()) << t;
        if (phase == "authorizing" && previous != "authorizing") {
            ++cards;
            EXPECT_FALSE(state["authorized"].get<bool>()) << t;
            EXPECT_FALSE(qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id))) << t;
        }
        previous = phase;
    }
    EXPECT_EQ(cards, 3);
    std::vector<CPEventE> types;
    for (auto const& entry : eventsFor(id)) {
        types.push_back(entry.event.type);
    }
    EXPECT_EQ(types, std::vector<CPEventE>{CPEventE::VehicleConnected});
    EXPECT_TRUE(historyRows().empty());

    ASSERT_EQ(core().setInoperative(id, false), stl::ErrorE::Ok);
    for (int t = 0; t < 60 && report(id)["simulation"]["scenario_phase"] != "charging"; ++t) {
        tickGranted(id, 100000.0f);
    }
    EXPECT_EQ(report(id)["simulation"]["scenario_phase"], "charging");
}

// The first line of a scenario session shows the power in force: the session asks for 7.4 to
// 22 kW, but 16 A breakers on one phase at 230 V grant 3680 W, so the line says 3.7 kW, as the
// progress lines that follow do.
TEST_F(SimulatorTest, SessionStartLineShowsTheGrantedPower)
{
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    limits.setPhaseCount(1);
    ASSERT_EQ(limits.setMainBreakerCurrent(16.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setChargerBreakerCurrent(16.0f), stl::ErrorE::Ok);
    qelt::test::LogCapture log;
    InternalId const id = addAC(true, "3-phase");
    for (int t = 0; t < 200 && !log.has("CHARGING"); ++t) {
        tick();
    }
    std::vector<std::string> starts;
    for (std::string const& message : log.messages()) {
        if (message.find("CHARGING") != std::string::npos) {
            starts.push_back(message);
        }
    }
    ASSERT_EQ(starts.size(), 1u) << log.text();
    EXPECT_NE(starts[0].find("3.7 kW"), std::string::npos) << starts[0];
    EXPECT_GE(report(id)["simulation"]["target_power_w"].get<uint32_t>(), 7400u);
}

// A DC scenario session whose battery reaches its target sends a last update with 0 W; the next
// tick ends the session with reason "other" and the completion line.
TEST_F(SimulatorTest, DcScenarioEndsOnTheTickAfterTheTargetSoc)
{
    qelt::test::LogCapture log;
    InternalId const id = addDC(true);
    for (int t = 0; t < 200 && report(id)["simulation"]["scenario_phase"] != "charging"; ++t) {
        tickGranted(id, 100000.0f);
    }
    ASSERT_EQ(report(id)["simulation"]["scenario_phase"], "charging");
    tickGranted(id, 100000.0f, 3);
    uint32_t const target = report(id)["simulation"]["dc_target_soc"].get<uint32_t>();
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::SetSoc, 0, static_cast<float>(target) - 0.00005f));
    listener.clear();

    tickGranted(id, 100000.0f);
    std::vector<RecordingListener::Entry> events = eventsFor(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.type, CPEventE::ChargingUpdate);
    EXPECT_EQ(events[0].event.session.activePower, 0.0f);
    EXPECT_FALSE(report(id)["simulation"]["charging_active"].get<bool>());
    EXPECT_EQ(log.count("COMPLETE"), 0u);

    listener.clear();
    tickGranted(id, 100000.0f);
    events = eventsFor(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.type, CPEventE::ChargingStopped);
    EXPECT_EQ(events[0].event.session.stopReason, common::StopReasonE::Other);
    EXPECT_EQ(log.count("COMPLETE"), 1u);
    EXPECT_EQ(report(id)["simulation"]["scenario_phase"], "post_charge");
    EXPECT_GE(report(id)["status"]["battery_soc"].get<float>(), static_cast<float>(target));
}

} // namespace
