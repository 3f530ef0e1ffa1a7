// The simulator's report of its charging points and its console lines.

#include <string>
#include <vector>

#include "simulator_fixture.h"

namespace {

using qelt::cp::InternalId;
using qelt::test::SimulatorTest;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;
using nlohmann::json;

// With no simulated point the report is an empty array.
TEST_F(SimulatorTest, EmptySimulatorReportsEmptyArray)
{
    json const all = simulator().getAllCPsJSON();
    EXPECT_TRUE(all.is_array());
    EXPECT_TRUE(all.empty());
}

// AC and DC points report their own key sets; "config" shows priority 0, an empty link and the
// power limit by current flow whatever the core's settings say.
TEST_F(SimulatorTest, ReportKeysByCurrentFlow)
{
    InternalId const ac = addAC(false);
    InternalId const dc = addDC(false);
    ASSERT_EQ(core().updateCP(ac, json{{"priority", 5}, {"charging_power_limit", 7000}}, qelt::cp::PrivilegesE::User),
              stl::ErrorE::Ok);

    json const all = simulator().getAllCPsJSON();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_LT(all[0]["internal_id"].get<uint32_t>(), all[1]["internal_id"].get<uint32_t>());
    for (json const& point : all) {
        EXPECT_EQ(point.size(), 6u);
        bool const isDc = point["internal_id"].get<uint32_t>() == dc.value();
        json const& status = point["status"];
        for (char const* key : {"last_charging_voltage_1f", "last_charging_voltage_2f", "last_charging_voltage_3f",
                                "last_charging_current_1f", "last_charging_current_2f", "last_charging_current_3f"}) {
            EXPECT_EQ(status.contains(key), !isDc) << key;
        }
        for (char const* key : {"last_charging_voltage", "last_charging_current", "battery_soc"}) {
            EXPECT_EQ(status.contains(key), isDc) << key;
        }
        EXPECT_EQ(point["simulation"].contains("dc_target_soc"), isDc);
        EXPECT_EQ(point["current_flow"], isDc ? "dc" : "ac");
        EXPECT_EQ(status["connection_state"], "online");
        EXPECT_EQ(status["vehicle_state"], "not_connected");
        EXPECT_EQ(status["last_session_end"], 0);
        EXPECT_EQ(point["config"]["priority"], 0);
        EXPECT_EQ(point["config"]["link"], "");
        EXPECT_EQ(point["config"]["manufacturer"], "qelt_tech");
        EXPECT_EQ(point["config"]["charging_power_limit"], isDc ? 50000 : 22000);
        EXPECT_EQ(point["simulation"]["scenario_phase"], "idle");
    }
}

// "auth_pending" is the core's: true while a pre-authorization waits on the point, false for a
// point the core does not know.
TEST_F(SimulatorTest, AuthPendingComesFromTheCore)
{
    InternalId const known = addAC(false);
    InternalId const loose = simulator().addCP(common::CurrentFlowE::AC, stl::String("Loose"), stl::String("cable"),
                                               stl::String("type2"), stl::String("3-phase"), 0, 0.0f, 0.0f,
                                               InternalId(), true, false);
    ASSERT_EQ(core().authorizeSession(stl::String("tag"), common::AuthorizedByE::Remote, stl::Optional<InternalId>(),
                                      false, nullptr),
              stl::ErrorE::Ok);
    EXPECT_TRUE(report(known)["status"]["auth_pending"].get<bool>());
    EXPECT_FALSE(report(loose)["status"]["auth_pending"].get<bool>());
}

// The prefix cuts a ten-digit id to its first eight digits; the ADDED line shows it in full.
TEST_F(SimulatorTest, PrefixAndAddedLine)
{
    qelt::test::LogCapture log;
    InternalId const id = addDC(false, 4000000001u);
    sim::SimulatedCP cp;
    cp.id = id;
    cp.currentFlow = common::CurrentFlowE::DC;
    cp.name = stl::String("Sim DC");
    std::string const prefix = sim::SimulatorManager::cpPrefix(cp).c_str();
    EXPECT_EQ(prefix,
              "\x1b[90m[SIM]\x1b[0m \x1b[35m\x1b[1mDC   \x1b[0m \x1b[37mSim DC\x1b[0m \x1b[90m(40000000)\x1b[0m");
    EXPECT_TRUE(log.hasMessage("[SIM] DC    ADDED Sim DC (4000000001)"));

    cp.currentFlow = common::CurrentFlowE::AC;
    cp.chargingMode = stl::String("1-phase");
    EXPECT_EQ(sim::SimulatorManager::cpTypeLabel(cp), "AC 1F");
    cp.chargingMode = stl::String("anything");
    EXPECT_EQ(sim::SimulatorManager::cpTypeLabel(cp), "AC 3F");
    cp.name = stl::String(std::string(400, 'n').c_str());
    EXPECT_EQ(sim::SimulatorManager::cpPrefix(cp).length(), 255u);
}

// The DC progress line shows the taper only above 50 % SOC: none at 50, "taper 90%" at 50.5.
TEST_F(SimulatorTest, DcProgressLineShowsTheTaperAboveHalf)
{
    sim::SimulatedCP cp;
    cp.id = InternalId(12);
    cp.currentFlow = common::CurrentFlowE::DC;
    cp.name = stl::String("D");
    cp.chargingPowerW = 45000.0f;
    cp.sessionEnergyWh = 1234.0f;
    cp.chargingSeconds = 75;
    std::string const prefix = sim::SimulatorManager::cpPrefix(cp).c_str();

    qelt::test::LogCapture log;
    cp.batterySoc = 50.0f;
    sim::SimulatorManager::logChargingProgress(cp);
    cp.batterySoc = 50.5f;
    sim::SimulatorManager::logChargingProgress(cp);
    std::vector<std::string> const lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], prefix + "    \x1b[32m45.0 kW\x1b[0m | \x1b[37m1.23 kWh\x1b[0m | \x1b[37m01:15\x1b[0m | "
                                 "\x1b[34mSOC 50%\x1b[0m");
    EXPECT_EQ(lines[1], prefix + "    \x1b[32m45.0 kW\x1b[0m | \x1b[37m1.23 kWh\x1b[0m | \x1b[37m01:15\x1b[0m | "
                                 "\x1b[34mSOC 50%\x1b[0m \x1b[33m(taper 90%)\x1b[0m");
}

// The started and complete lines of an AC session carry power, mode and the durations as mm:ss.
TEST_F(SimulatorTest, AcStartedAndCompleteLines)
{
    sim::SimulatedCP cp;
    cp.id = InternalId(7);
    cp.name = stl::String("A");
    cp.chargingMode = stl::String("3-phase");
    cp.sessionPowerW = 11000;
    cp.sessionDurationS = 305;
    cp.sessionEnergyWh = 930.0f;
    cp.chargingSeconds = 305;
    std::string const prefix = sim::SimulatorManager::cpPrefix(cp).c_str();
    qelt::test::LogCapture log;
    sim::SimulatorManager::logChargingStarted(cp);
    sim::SimulatorManager::logChargingComplete(cp);
    std::vector<std::string> const lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], prefix + " -- \x1b[32m\x1b[1mCHARGING\x1b[0m \x1b[32m11.0 kW\x1b[0m \x1b[2m(3-phase)\x1b[0m  | "
                                 "\x1b[2mmax 05:05\x1b[0m");
    EXPECT_EQ(lines[1], prefix + " -- \x1b[32m\x1b[1mCOMPLETE\x1b[0m \x1b[37m0.93 kWh\x1b[0m \x1b[2min\x1b[0m "
                                 "\x1b[37m05:05\x1b[0m");
}

} // namespace
