// The charging model and the hand-driven charging point: grants, ramp, phase voltages and
// currents, energy, the power series, the DC battery, and the session that follows the core's
// authorization.

#include <cmath>
#include <string>
#include <vector>

#include "simulator_fixture.h"
#include "support/test_backend.h"

namespace {

using qelt::cp::CPEventE;
using qelt::cp::InternalId;
using qelt::test::SimulatorTest;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;

class SimulatorChargingTest : public SimulatorTest {
protected:
    // A hand-driven charging point with a vehicle plugged in and the core's authorization; the
    // next tick starts its session.
    InternalId pluggedAndAuthorized(InternalId id)
    {
        EXPECT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
        EXPECT_EQ(core().authorizeSession(stl::String("card-1"), common::AuthorizedByE::Remote,
                                          stl::Optional<InternalId>(id), false, nullptr),
                  stl::ErrorE::Ok);
        return id;
    }

    std::vector<float> updatePowers(InternalId id) const
    {
        std::vector<float> powers;
        for (auto const& entry : eventsFor(id)) {
            if (entry.event.type == CPEventE::ChargingUpdate) {
                powers.push_back(entry.event.session.activePower);
            }
        }
        return powers;
    }
};

// The power ramps from 0 by the ramp step (500 W on a new AC charging point) and never passes the
// grant; a grant below the 100 W floor is the most drawn, a grant of 0 stops the power while the
// session goes on.
TEST_F(SimulatorChargingTest, PowerRampsAndNeverPassesTheGrant)
{
    struct Case {
        float grantW;
        std::vector<float> powers; // ChargingUpdate powers of the first five ticks [W]
    };
    std::vector<Case> const cases = {
        {100000.0f, {500, 1000, 1500, 2000, 2500}},
        {1800.0f, {500, 1000, 1500, 1800, 1800}},
        {50.0f, {50, 50, 50, 50, 50}},
        {0.0f, {0, 0, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        InternalId const id = pluggedAndAuthorized(addAC(false));
        listener.clear();
        tickGranted(id, c.grantW, 5);
        EXPECT_EQ(updatePowers(id), c.powers) << c.grantW;
        nlohmann::json const state = report(id);
        EXPECT_TRUE(state["simulation"]["charging_active"].get<bool>()) << c.grantW;
        if (c.grantW == 0.0f) {
            EXPECT_EQ(state["status"]["last_charging_voltage_1f"].get<float>(), 0.0f);
        }
        simulator().removeCP(id);
    }
}

// A three-phase point shares the power over three phases of 228 to 232 V; a one-phase point puts
// it all on L1 and reports L2 and L3 as 0. A point draws on no more phases than the installation
// supplies: a three-phase point on a one-phase supply carries its whole grant on L1 (7360 W is
// 32 A at 230 V). Each current is P / (phases x V), to 0.1 A.
TEST_F(SimulatorChargingTest, PhasesCarryThePowerAtPlausibleVoltages)
{
    struct Case {
        char const* mode;
        uint32_t supplied; // phases of the installation
        int phases;        // phases the power is drawn on
        float grantW;
        int ticks;
        float powerW;   // after the ticks [W]
        float energyWs; // after the ticks [W s]
    };
    // Ramp of 500 W per tick: 500 + 1000 + ... + 4000 W in eight ticks; 500 ... 7000 W and six
    // ticks at the 7360 W grant in twenty.
    float const ramp8 = 18000.0f;
    float const ramp20 = 52500.0f + 6.0f * 7360.0f;
    std::vector<Case> const cases = {
        {"3-phase", 3, 3, 100000.0f, 8, 4000.0f, ramp8},  {"1-phase", 3, 1, 100000.0f, 8, 4000.0f, ramp8},
        {"3-phase", 1, 1, 7360.0f, 20, 7360.0f, ramp20},  {"3-phase", 2, 2, 100000.0f, 8, 4000.0f, ramp8},
        {"1-phase", 1, 1, 100000.0f, 8, 4000.0f, ramp8},
    };
    for (Case const& c : cases) {
        std::string const name = std::string(c.mode) + " on " + std::to_string(c.supplied);
        qelt::CurrentLimitManager::instance().setPhaseCount(c.supplied);
        InternalId const id = pluggedAndAuthorized(addAC(false, c.mode));
        tickGranted(id, c.grantW, c.ticks);
        nlohmann::json const status = report(id)["status"];
        float const power = status["charging_power"].get<float>();
        ASSERT_EQ(power, c.powerW) << name;
        for (int phase = 1; phase <= 3; ++phase) {
            float const v = status["last_charging_voltage_" + std::to_string(phase) + "f"].get<float>();
            float const a = status["last_charging_current_" + std::to_string(phase) + "f"].get<float>();
            if (phase > c.phases) {
                EXPECT_EQ(v, 0.0f) << name << phase;
                EXPECT_EQ(a, 0.0f) << name << phase;
                continue;
            }
            EXPECT_GE(v, 228.0f) << name << phase;
            EXPECT_LE(v, 232.0f) << name << phase;
            EXPECT_EQ(v, std::round(v));
            // The voltage behind the current is unrounded: allow its spread.
            EXPECT_NEAR(a, power / (static_cast<float>(c.phases) * v),
                        0.05f + power / c.phases * 0.5f / (v * v) + 0.001f)
                << name << phase;
        }
        EXPECT_EQ(status["charging_state"], c.phases == 1 ? "charging_1f" : "charging_3f") << name;
        EXPECT_NEAR(status["last_session_energy"].get<float>(), c.energyWs / 3600.0f, 0.001f) << name;
        // The core sees the same phases.
        qelt::cp::general::GeneralStatus seen;
        ASSERT_EQ(core().userGetStatus(id, seen), stl::ErrorE::Ok);
        EXPECT_EQ(seen.current_l2.get() > 0.0f, c.phases >= 2) << name;
        EXPECT_EQ(seen.current_l3.get() > 0.0f, c.phases == 3) << name;
        simulator().removeCP(id);
    }
}

// A hand-driven point starts its session on the first tick the core reports it authorized with a
// vehicle plugged in, and ends it with reason "deauthorized" on the first tick the core no longer
// does; the history row records that reason.
TEST_F(SimulatorChargingTest, HandDrivenSessionFollowsTheCoresAuthorization)
{
    InternalId const id = addAC(false);
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
    tickGranted(id, 100000.0f, 3);
    EXPECT_FALSE(report(id)["simulation"]["charging_active"].get<bool>());

    // Authorized in the core without any simulator action.
    qelt::test::withRecord(id, [](qelt::cp::RegisteredCP& record) { record.status.authorized.set(true); });
    listener.clear();
    tickGranted(id, 100000.0f);
    std::vector<CPEventE> types = listener.types();
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], CPEventE::ChargingStarted);
    EXPECT_EQ(types[1], CPEventE::ChargingUpdate);
    EXPECT_TRUE(qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id)));

    qelt::test::withRecord(id, [](qelt::cp::RegisteredCP& record) { record.status.authorized.set(false); });
    listener.clear();
    tickGranted(id, 100000.0f);
    auto const events = eventsFor(id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.type, CPEventE::ChargingStopped);
    EXPECT_EQ(events[0].event.session.stopReason, common::StopReasonE::Deauthorized);
    EXPECT_FALSE(qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id)));
    EXPECT_EQ(report(id)["status"]["charging_power"].get<uint32_t>(), 0u);

    qelt::test::Rows const rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "deauthorized");
}

// A simulated point the core does not know counts as not authorized: a session started by hand
// stops on the next tick.
TEST_F(SimulatorChargingTest, UnknownToTheCoreCountsAsNotAuthorized)
{
    InternalId const id = simulator().addCP(common::CurrentFlowE::AC, stl::String("Loose"), stl::String("cable"),
                                            stl::String("type2"), stl::String("3-phase"), 0, 0.0f, 0.0f,
                                            InternalId(), true, false);
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::Authorize, 0, 0.0f, "tag"));
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::StartCharging));
    ASSERT_TRUE(report(id)["simulation"]["charging_active"].get<bool>());
    tickGranted(id, 100000.0f);
    nlohmann::json const state = report(id)["simulation"];
    EXPECT_FALSE(state["charging_active"].get<bool>());
    EXPECT_FALSE(state["authorized"].get<bool>());
}

// A hand-driven DC battery that reaches its target ends its session once, with one history row,
// and no new session starts while the authorization lasts.
TEST_F(SimulatorChargingTest, DcTargetSocEndsTheHandDrivenSessionOnce)
{
    InternalId const id = addDC(false);
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::SetSoc, 0, 79.9999f));
    pluggedAndAuthorized(id);
    listener.clear();
    tickGranted(id, 100000.0f, 10);

    std::vector<CPEventE> const types = listener.types();
    EXPECT_EQ(types, (std::vector<CPEventE>{CPEventE::ChargingStarted, CPEventE::ChargingUpdate,
                                            CPEventE::ChargingStopped}));
    auto const events = eventsFor(id);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].event.session.activePower, 0.0f);
    EXPECT_EQ(events[2].event.session.stopReason, common::StopReasonE::Other);
    qelt::test::Rows const rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "other");
    nlohmann::json const state = report(id);
    EXPECT_GE(state["status"]["battery_soc"].get<float>(), 80.0f);
    EXPECT_TRUE(state["simulation"]["authorized"].get<bool>());
}

// The DC battery's charge follows the energy: SOC rises by P / 3600 / capacity x 100 per second
// (a new DC point has 60000 Wh) and the voltage is 380 + 40 x SOC / 100 on L1 only.
TEST_F(SimulatorChargingTest, DcBatteryFillsWithTheEnergy)
{
    InternalId const id = addDC(false);
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::SetSoc, 0, 30.0f));
    pluggedAndAuthorized(id);
    tickGranted(id, 5000.0f, 4); // 2000 W ramp step: 2000, 4000, 5000, 5000
    nlohmann::json const status = report(id)["status"];
    float const energyWh = (2000.0f + 4000.0f + 5000.0f + 5000.0f) / 3600.0f;
    EXPECT_NEAR(status["last_session_energy"].get<float>(), energyWh, 0.001f);
    EXPECT_NEAR(status["battery_soc"].get<float>(), 30.0f + energyWh / 60000.0f * 100.0f, 0.0005f);
    float const soc = status["battery_soc"].get<float>();
    EXPECT_EQ(status["last_charging_voltage"].get<float>(), std::round(380.0f + 40.0f * 30.0f / 100.0f + 0.0f));
    EXPECT_NEAR(status["last_charging_current"].get<float>(), 5000.0f / (380.0f + 40.0f * soc / 100.0f), 0.06f);
    EXPECT_EQ(status["charging_state"], "charging_dc");
    EXPECT_FALSE(status.contains("last_charging_voltage_2f"));
}

// The power series keeps one point per tick while a vehicle is plugged in (0 W without a
// session), none without a vehicle, and at most 600: the 601st pushes out the first.
TEST_F(SimulatorChargingTest, PowerSeriesKeepsTenMinutesOfPlugInTime)
{
    InternalId const id = addAC(false);
    tick(5);
    EXPECT_TRUE(report(id)["status"]["charging_power_series"].empty());

    ASSERT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
    int64_t const firstTickMs = stl::time::getUTCTimestamp().value() + 1000;
    tick(601);
    nlohmann::json const series = report(id)["status"]["charging_power_series"];
    ASSERT_EQ(series.size(), 600u);
    EXPECT_EQ(series.front()["timestamp"].get<int64_t>(), firstTickMs + 1000);
    for (nlohmann::json const& point : series) {
        EXPECT_EQ(point["charging_power"].get<uint32_t>(), 0u);
    }
    EXPECT_EQ(report(id)["status"]["last_session_connected_time"].get<uint32_t>(), 601u);
}

// A developer change of the phase count from 3 to 1 followed by syncConfig logs the mode change
// and the next step runs on one phase.
TEST_F(SimulatorChargingTest, PhaseCountChangeReachesTheNextStep)
{
    qelt::test::LogCapture log;
    InternalId const id = pluggedAndAuthorized(addAC(false));
    tickGranted(id, 100000.0f, 2);
    qelt::cp::general::DeveloperConfig settings;
    ASSERT_EQ(core().developerGetConfig(id, settings), stl::ErrorE::Ok);
    settings.phase_count.set(1);
    ASSERT_EQ(core().developerSetConfig(id, settings, nullptr), stl::ErrorE::Ok);
    simulator().syncConfig(id);
    EXPECT_TRUE(log.has("charging mode changed: 3-phase -> 1-phase"));
    tickGranted(id, 100000.0f);
    nlohmann::json const status = report(id)["status"];
    EXPECT_EQ(status["last_charging_voltage_2f"].get<float>(), 0.0f);
    EXPECT_GT(status["last_charging_current_1f"].get<float>(), 0.0f);
    EXPECT_EQ(status["charging_state"], "charging_1f");
}

// While a pause claim is held (an OCPP outage, a paired meter gone offline) the point draws 0 A at
// every tick of the claim, although its own tick asks for its target power every second; a
// settings write during the pause ends it neither. Once the last claim is released current
// limiting's grant holds again: 16 A breakers on one phase at 230 V grant 3680 W.
TEST_F(SimulatorChargingTest, PauseClaimHoldsZeroAmpsForTheWholeClaim)
{
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    limits.setPhaseCount(1);
    ASSERT_EQ(limits.setMainBreakerCurrent(16.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setChargerBreakerCurrent(16.0f), stl::ErrorE::Ok);
    float const grantW = 16.0f * 230.0f;
    for (char const* claim : {"ocpp_connection_loss", "energymeter_offline"}) {
        SCOPED_TRACE(claim);
        InternalId const id = pluggedAndAuthorized(addAC(false, "1-phase"));
        tick(10);
        ASSERT_NEAR(report(id)["status"]["charging_power"].get<float>(), grantW, 1.0f);

        core().setEmergencyPause(id, true, stl::String(claim));
        std::vector<float> currents;
        for (int second = 0; second < 20; ++second) {
            if (second == 10) {
                ASSERT_EQ(core().updateCP(id, nlohmann::json{{"charging_power_limit", 11000}},
                                          qelt::cp::PrivilegesE::User),
                          stl::ErrorE::Ok);
            }
            tick();
            currents.push_back(report(id)["status"]["last_charging_current_1f"].get<float>());
        }
        EXPECT_EQ(currents, std::vector<float>(20, 0.0f));
        EXPECT_EQ(consumer(id).getRequestedPower(), 0.0f);
        EXPECT_EQ(consumer(id).getAvailablePower(), 0.0f);

        core().setEmergencyPause(id, false, stl::String(claim));
        tick(10);
        EXPECT_NEAR(report(id)["status"]["charging_power"].get<float>(), grantW, 1.0f);
        EXPECT_GT(report(id)["status"]["last_charging_current_1f"].get<float>(), 15.0f);
        simulator().removeCP(id);
    }
}

} // namespace
