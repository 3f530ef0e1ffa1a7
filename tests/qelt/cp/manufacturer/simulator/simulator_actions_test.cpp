// Hand-driven actions on simulated charging points: what each changes, the event the core
// receives, the consumer's registration, and the saved scenario setting.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "simulator_fixture.h"
#include "qelt/config_manager.h"

namespace {

using qelt::cp::CPEventE;
using qelt::cp::InternalId;
using qelt::test::SimulatorTest;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;
using A = sim::SimActionTypeE;

enum class StartE { Idle, Plugged, PluggedAuthorized, Charging };

class SimulatorActionsTest : public SimulatorTest {
protected:
    InternalId prepare(StartE start, bool dc = false)
    {
        InternalId const id = dc ? addDC(false) : addAC(false);
        if (start != StartE::Idle) {
            EXPECT_TRUE(apply(id, A::ConnectVehicle));
        }
        if (start == StartE::PluggedAuthorized || start == StartE::Charging) {
            EXPECT_TRUE(apply(id, A::Authorize, 0, 0.0f, "tag-7"));
        }
        if (start == StartE::Charging) {
            EXPECT_TRUE(apply(id, A::StartCharging));
            consumer(id).setAvailablePower(100000.0f);
            tick();
        }
        listener.clear();
        return id;
    }
};

// Each action changes the record and tells the core at once: the table gives the event it sends
// (or none) and its stop reason, from each starting state.
TEST_F(SimulatorActionsTest, EachActionSendsItsEvent)
{
    struct Case {
        char const* name;
        StartE start;
        A action;
        uint32_t power;
        bool sends;
        CPEventE event;
        common::StopReasonE reason;
    };
    using R = common::StopReasonE;
    std::vector<Case> const cases = {
        {"connect", StartE::Idle, A::ConnectVehicle, 0, true, CPEventE::VehicleConnected, R::Unknown},
        {"disconnect idle", StartE::Plugged, A::DisconnectVehicle, 0, true, CPEventE::VehicleDisconnected, R::Unknown},
        {"disconnect charging", StartE::Charging, A::DisconnectVehicle, 0, true, CPEventE::VehicleDisconnected,
         R::EvDisconnected},
        {"authorize", StartE::Plugged, A::Authorize, 0, true, CPEventE::Authorized, R::Unknown},
        {"deauthorize charging", StartE::Charging, A::Deauthorize, 0, true, CPEventE::ChargingStopped, R::Deauthorized},
        {"deauthorize waiting", StartE::PluggedAuthorized, A::Deauthorize, 0, false, CPEventE::Unknown, R::Unknown},
        {"start without vehicle", StartE::Idle, A::StartCharging, 0, false, CPEventE::Unknown, R::Unknown},
        {"start unauthorized", StartE::Plugged, A::StartCharging, 0, false, CPEventE::Unknown, R::Unknown},
        {"start", StartE::PluggedAuthorized, A::StartCharging, 7400, true, CPEventE::ChargingStarted, R::Unknown},
        {"stop without session", StartE::Idle, A::StopCharging, 0, true, CPEventE::ChargingStopped, R::Remote},
        {"clear errors", StartE::Idle, A::ClearErrors, 0, true, CPEventE::ErrorsCleared, R::Unknown},
        {"warning", StartE::Idle, A::InjectWarning, 0, true, CPEventE::WarningRaised, R::Unknown},
        {"clear warnings", StartE::Idle, A::ClearWarnings, 0, true, CPEventE::WarningsCleared, R::Unknown},
        {"reset charging", StartE::Charging, A::Reset, 0, true, CPEventE::VehicleDisconnected, R::HardReset},
        {"reset plugged", StartE::Plugged, A::Reset, 0, true, CPEventE::VehicleDisconnected, R::Unknown},
        {"reset idle", StartE::Idle, A::Reset, 0, false, CPEventE::Unknown, R::Unknown},
        {"unknown type", StartE::Charging, static_cast<A>(14), 0, false, CPEventE::Unknown, R::Unknown},
    };
    for (Case const& c : cases) {
        InternalId const id = prepare(c.start);
        EXPECT_TRUE(apply(id, c.action, c.power, 0.0f, "tag-7")) << c.name;
        auto const events = eventsFor(id);
        if (!c.sends) {
            EXPECT_TRUE(events.empty()) << c.name;
        } else {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0].event.type, c.event) << c.name;
            EXPECT_EQ(events[0].event.session.stopReason, c.reason) << c.name;
        }
        if (c.action == A::StartCharging && c.sends) {
            EXPECT_EQ(report(id)["simulation"]["target_power_w"].get<uint32_t>(), 7400u);
        }
        if (c.action == A::Authorize) {
            EXPECT_EQ(events[0].event.session.token, "tag-7");
            // Current limiting knows the consumer before the Authorized event is delivered.
            EXPECT_TRUE(events[0].consumerRegistered);
        }
        simulator().removeCP(id);
    }
}

// An unknown id changes nothing and sends nothing.
TEST_F(SimulatorActionsTest, UnknownIdIsRefused)
{
    EXPECT_FALSE(apply(InternalId(424242), A::ConnectVehicle));
    EXPECT_TRUE(listener.entries().empty());
}

// start_charging with 7400 W: the next ticks ramp the power towards it and no further.
TEST_F(SimulatorActionsTest, StartChargingPowerBecomesTheTarget)
{
    InternalId const id = prepare(StartE::PluggedAuthorized);
    ASSERT_TRUE(apply(id, A::StartCharging, 7400));
    tickGranted(id, 100000.0f, 30);
    float const power = report(id)["status"]["charging_power"].get<float>();
    // The jitter moves the vehicle's draw within 0.85 .. 1.08 of the target.
    EXPECT_GE(power, 7400.0f * 0.85f - 1.0f);
    EXPECT_LE(power, 7400.0f * 1.08f + 1.0f);
}

// Deauthorizing a waiting point sends nothing but clears the token and unregisters the consumer.
TEST_F(SimulatorActionsTest, DeauthorizeWithoutSessionUnregistersSilently)
{
    InternalId const id = prepare(StartE::PluggedAuthorized);
    ASSERT_TRUE(qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id)));
    ASSERT_TRUE(apply(id, A::Deauthorize));
    EXPECT_FALSE(qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id)));
    EXPECT_FALSE(report(id)["simulation"]["authorized"].get<bool>());
    EXPECT_TRUE(listener.entries().empty());
}

// Unplugging during a session sends only VehicleDisconnected (reason ev_disconnected); the core
// still closes the session and finalises its history row with the session's energy.
TEST_F(SimulatorActionsTest, DisconnectDuringSessionFinalisesTheHistoryRow)
{
    InternalId const id = prepare(StartE::PluggedAuthorized);
    ASSERT_EQ(core().authorizeSession(stl::String("tag-7"), common::AuthorizedByE::RFID, stl::Optional<InternalId>(id),
                                      false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_TRUE(apply(id, A::StartCharging));
    tickGranted(id, 100000.0f, 4); // 500 + 1000 + 1500 + 2000 W for one second each
    ASSERT_EQ(historyRows().at(0).at(0), "in_progress");
    listener.clear();
    ASSERT_TRUE(apply(id, A::DisconnectVehicle));
    EXPECT_EQ(listener.types(), std::vector<CPEventE>{CPEventE::VehicleDisconnected});
    qelt::test::Rows const rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "ev_disconnected");
    EXPECT_NEAR(std::stof(rows[0][1]), 5000.0f / 3600.0f, 0.001f);
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(id, status), stl::ErrorE::Ok);
    EXPECT_FALSE(status.charging.get());
    EXPECT_FALSE(status.authorized.get());
}

// A reset during a session takes the vehicle away: the core closes the session (reason hard_reset)
// with the energy charged until then, and holds neither vehicle nor authorization afterwards.
TEST_F(SimulatorActionsTest, ResetDuringSessionFinalisesTheHistoryRow)
{
    InternalId const id = prepare(StartE::PluggedAuthorized);
    ASSERT_EQ(core().authorizeSession(stl::String("tag-7"), common::AuthorizedByE::RFID, stl::Optional<InternalId>(id),
                                      false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_TRUE(apply(id, A::StartCharging));
    tickGranted(id, 100000.0f, 4); // 500 + 1000 + 1500 + 2000 W for one second each
    ASSERT_EQ(historyRows().at(0).at(0), "in_progress");
    ASSERT_TRUE(apply(id, A::Reset));
    qelt::test::Rows const rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "hard_reset");
    EXPECT_NEAR(std::stof(rows[0][1]), 5000.0f / 3600.0f, 0.001f);
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(id, status), stl::ErrorE::Ok);
    EXPECT_FALSE(status.charging.get());
    EXPECT_FALSE(status.authorized.get());
    EXPECT_EQ(status.vehicle_state.get(), common::VehicleStateE::NotConnected);
    EXPECT_EQ(status.last_session_energy.get(), std::stof(rows[0][1]));
}

// Unplugging during an automatic scenario session closes it for good: the scenario's own end of
// the session that follows changes nothing, and one finished row remains.
TEST_F(SimulatorActionsTest, DisconnectDuringScenarioSessionLeavesOneFinishedRow)
{
    InternalId const id = addAC(true);
    for (int t = 0; t < 200 && report(id)["simulation"]["scenario_phase"] != "charging"; ++t) {
        tickGranted(id, 100000.0f);
    }
    ASSERT_EQ(report(id)["simulation"]["scenario_phase"], "charging");
    tickGranted(id, 100000.0f, 3);
    ASSERT_TRUE(apply(id, A::DisconnectVehicle));
    for (int t = 0; t < 120 && report(id)["simulation"]["scenario_index"] == 0; ++t) {
        tickGranted(id, 100000.0f);
    }
    EXPECT_EQ(report(id)["simulation"]["scenario_index"], 1);
    qelt::test::Rows const rows = historyRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "ev_disconnected");
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(id, status), stl::ErrorE::Ok);
    EXPECT_FALSE(status.charging.get());
}

// Errors and warnings keep every injected text in order; each ErrorRaised carries its own.
TEST_F(SimulatorActionsTest, InjectedErrorsAreListedWithTheirTexts)
{
    InternalId const id = prepare(StartE::Idle);
    ASSERT_TRUE(apply(id, A::InjectError, 0, 0.0f, "relay stuck"));
    ASSERT_TRUE(apply(id, A::InjectError, 0, 0.0f, "overheated"));
    ASSERT_TRUE(apply(id, A::InjectWarning, 0, 0.0f, "low voltage"));
    auto const events = eventsFor(id);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event.faultText, "relay stuck");
    EXPECT_EQ(events[1].event.faultText, "overheated");
    nlohmann::json const state = report(id);
    EXPECT_EQ(state["simulation"]["errors"], (nlohmann::json{"relay stuck", "overheated"}));
    EXPECT_EQ(state["status"]["warnings"], nlohmann::json{"low voltage"});
    ASSERT_TRUE(apply(id, A::ClearErrors));
    EXPECT_TRUE(report(id)["simulation"]["errors"].empty());
    EXPECT_EQ(report(id)["simulation"]["warnings"].size(), 1u);
}

// set_soc on DC sets the SOC and raises a lower target to it; AC ignores it; a value outside 0 to
// 100 % is refused with an error line and changes nothing.
TEST_F(SimulatorActionsTest, SetSocTable)
{
    struct Case {
        bool dc;
        float soc;
        float expectedSoc; // reported afterwards; < 0: no "battery_soc" (AC)
        uint32_t expectedTarget;
        bool refused;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Case> const cases = {
        {true, 95.0f, 95.0f, 95, false}, {true, 50.0f, 50.0f, 80, false}, {true, 100.0f, 100.0f, 100, false},
        {true, 150.0f, 20.0f, 80, true}, {true, -1.0f, 20.0f, 80, true},  {true, nan, 20.0f, 80, true},
        {false, 95.0f, -1.0f, 0, false},
    };
    for (Case const& c : cases) {
        qelt::test::LogCapture log;
        InternalId const id = prepare(StartE::Idle, c.dc);
        EXPECT_TRUE(apply(id, A::SetSoc, 0, c.soc));
        nlohmann::json const state = report(id);
        if (c.dc) {
            EXPECT_EQ(state["status"]["battery_soc"].get<float>(), c.expectedSoc) << c.soc;
            EXPECT_EQ(state["simulation"]["dc_target_soc"].get<uint32_t>(), c.expectedTarget) << c.soc;
        } else {
            EXPECT_FALSE(state["status"].contains("battery_soc"));
        }
        EXPECT_EQ(log.has("set_soc refused"), c.refused) << c.soc;
        EXPECT_TRUE(eventsFor(id).empty());
        simulator().removeCP(id);
    }
}

// reset brings the point back to idle under the automatic scenario, keeping the lifetime energy;
// the vehicle of the next run is announced 5 to 15 ticks later.
TEST_F(SimulatorActionsTest, ResetKeepsTheLifetimeEnergy)
{
    InternalId const id = prepare(StartE::Charging);
    tickGranted(id, 100000.0f, 3);
    float const overall = report(id)["status"]["overall_energy"].get<float>();
    ASSERT_GT(overall, 0.0f);
    ASSERT_TRUE(apply(id, A::InjectError, 0, 0.0f, "x"));
    ASSERT_TRUE(apply(id, A::Reset));
    nlohmann::json const state = report(id);
    EXPECT_EQ(state["status"]["overall_energy"].get<float>(), overall);
    EXPECT_EQ(state["status"]["last_session_energy"].get<float>(), 0.0f);
    EXPECT_TRUE(state["simulation"]["auto_scenario"].get<bool>());
    EXPECT_EQ(state["simulation"]["scenario_phase"], "idle");
    EXPECT_FALSE(state["simulation"]["vehicle_connected"].get<bool>());
    EXPECT_TRUE(state["simulation"]["errors"].empty());
    EXPECT_FALSE(qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id)));
    int idleTicks = 0;
    while (report(id)["simulation"]["scenario_phase"] == "idle" && idleTicks < 50) {
        tick();
        ++idleTicks;
    }
    EXPECT_GE(idleTicks, 5);
    EXPECT_LE(idleTicks, 15);
}

// enable_auto keeps the vehicle, authorization and session flags and starts the scenario from idle
// 3 to 10 ticks long; the setting is saved in the charging point's entry, keeping its other keys,
// and disable_auto saves false.
TEST_F(SimulatorActionsTest, ScenarioSwitchIsSavedInTheEntry)
{
    InternalId const id = prepare(StartE::PluggedAuthorized);
    ASSERT_TRUE(apply(id, A::EnableAuto));
    nlohmann::json const state = report(id)["simulation"];
    EXPECT_TRUE(state["vehicle_connected"].get<bool>());
    EXPECT_TRUE(state["authorized"].get<bool>());
    EXPECT_EQ(state["scenario_phase"], "idle");

    auto savedEntry = [&]() {
        nlohmann::json const document = nlohmann::json::parse(qelt::test::readFile(station.path("config.json")));
        for (nlohmann::json const& entry : document.at("charging_points")) {
            if (entry.at("internal_id").get<uint32_t>() == id.value()) {
                return entry;
            }
        }
        return nlohmann::json();
    };
    nlohmann::json entry = savedEntry();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["auto_scenario"], true);
    EXPECT_EQ(entry["name"], "Sim AC");
    EXPECT_EQ(entry["model"], "simulator");

    int idleTicks = 0;
    while (report(id)["simulation"]["scenario_phase"] == "idle" && idleTicks < 50) {
        tick();
        ++idleTicks;
    }
    EXPECT_GE(idleTicks, 3);
    EXPECT_LE(idleTicks, 10);

    ASSERT_TRUE(apply(id, A::DisableAuto));
    entry = savedEntry();
    EXPECT_EQ(entry["auto_scenario"], false);
    EXPECT_EQ(entry["name"], "Sim AC");
}

} // namespace
