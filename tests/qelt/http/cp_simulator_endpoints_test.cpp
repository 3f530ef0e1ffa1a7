// The charging-point simulator's endpoints over loopback sockets, on the real simulator, the real
// charging-point core and the station configuration file: the report, the fourteen hand-driven
// actions by name with the events they deliver, the refusals, and the removal.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_fixture.h"
#include "served_api.h"

namespace {

using nlohmann::json;
using qelt::cp::CPEventE;
using qelt::cp::InternalId;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::ServedApi;
namespace sim = qelt::cp::simulator;
namespace common = qelt::cp::common;

class CPSimulatorEndpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        core().registerVendorManager(&sim::SimulatorVendorManager::instance());
        core().addEventListener(&listener);
        api.start();
    }
    void TearDown() override
    {
        api.stop();
        core().removeEventListener(&listener);
        simulator().stop();
    }

    static sim::SimulatorManager& simulator() { return sim::SimulatorManager::instance(); }
    static qelt::cp::GeneralCPManager& core() { return qelt::cp::GeneralCPManager::instance(); }

    // Hand-driven: nothing happens to it but the actions.
    static InternalId add(common::CurrentFlowE flow)
    {
        InternalId const id = simulator().addCP(flow, stl::String("Sim"), stl::String("cable"), stl::String("type2"),
                                                stl::String("3-phase"), 0, 0.0f, 0.0f, InternalId(), false, false);
        EXPECT_TRUE(id.isValid());
        return id;
    }

    json report(InternalId id) const
    {
        for (json const& entry : bodyOf(api.get("/simulator/list"))) {
            if (entry.at("internal_id") == id.value()) {
                return entry;
            }
        }
        return json();
    }

    CurlResponse act(InternalId id, json const& action) const
    {
        return api.post("/simulator/action", json{{"internal_id", id.value()}, {"action", action}});
    }

    // The events delivered for the charging point since the last call.
    std::vector<CPEventE> takeEvents(InternalId id)
    {
        std::vector<CPEventE> types;
        for (auto const& entry : listener.entries()) {
            if (entry.event.id == id) {
                types.push_back(entry.event.type);
            }
        }
        listener.clear();
        return types;
    }

    static json storedEntry(InternalId id)
    {
        for (json const& entry : qelt::ConfigManager::instance().getSection("charging_points")) {
            if (entry.value("internal_id", 0u) == id.value()) {
                return entry;
            }
        }
        return json();
    }

    ServedApi api;
    qelt::test::RecordingListener listener;
};

// Each action by its exact name changes the simulated point as a real back-end's state would
// change, and delivers the event a real back-end sends.
TEST_F(CPSimulatorEndpoints, ActionsByName)
{
    EXPECT_EQ(api.get("/simulator/list").body, "[]");
    InternalId const ac = add(common::CurrentFlowE::AC);
    InternalId const dc = add(common::CurrentFlowE::DC);
    takeEvents(ac);

    struct Step {
        InternalId const* point;
        json action;
        std::vector<CPEventE> events;
        char const* key; // under "simulation" or "status"
        json expected;
    };
    Step const steps[] = {
        {&ac, {{"type", "connect_vehicle"}}, {CPEventE::VehicleConnected}, "/simulation/vehicle_connected", true},
        {&ac, {{"type", "authorize"}, {"authorized_by", "rfid"}, {"token", "T1"}}, {CPEventE::Authorized},
         "/simulation/authorized", true},
        {&ac, {{"type", "start_charging"}, {"power", 7000}}, {CPEventE::ChargingStarted}, "/simulation/target_power_w",
         7000},
        {&ac, {{"type", "stop_charging"}}, {CPEventE::ChargingStopped}, "/simulation/charging_active", false},
        {&ac, {{"type", "inject_error"}, {"error", "E42"}}, {CPEventE::ErrorRaised}, "/simulation/errors",
         json::array({"E42"})},
        {&ac, {{"type", "clear_errors"}}, {CPEventE::ErrorsCleared}, "/simulation/errors", json::array()},
        {&ac, {{"type", "inject_warning"}, {"warning", "W7"}}, {CPEventE::WarningRaised}, "/simulation/warnings",
         json::array({"W7"})},
        {&ac, {{"type", "clear_warnings"}}, {CPEventE::WarningsCleared}, "/simulation/warnings", json::array()},
        // Not charging: the authorization ends without an event.
        {&ac, {{"type", "deauthorize"}}, {}, "/simulation/authorized", false},
        {&ac, {{"type", "disconnect_vehicle"}}, {CPEventE::VehicleDisconnected}, "/simulation/vehicle_connected", false},
        // On an AC point the state of charge is no quantity: nothing changes, the answer is a success.
        {&ac, {{"type", "set_soc"}, {"soc", 55}}, {}, "/simulation/vehicle_connected", false},
        {&dc, {{"type", "set_soc"}, {"soc", 90}}, {}, "/simulation/dc_target_soc", 90},
        {&ac, {{"type", "enable_auto"}}, {}, "/simulation/auto_scenario", true},
        {&ac, {{"type", "disable_auto"}}, {}, "/simulation/auto_scenario", false},
        {&ac, {{"type", "connect_vehicle"}}, {CPEventE::VehicleConnected}, "/simulation/vehicle_connected", true},
        // Back to idle: the connected vehicle is gone, as the core hears.
        {&ac, {{"type", "reset"}}, {CPEventE::VehicleDisconnected}, "/simulation/vehicle_connected", false},
    };
    for (Step const& step : steps) {
        CurlResponse const r = act(*step.point, step.action);
        EXPECT_EQ(r.status, 200) << step.action;
        EXPECT_EQ(r.body, R"({"success":true})") << step.action;
        EXPECT_EQ(report(*step.point).at(json::json_pointer(step.key)), step.expected) << step.action;
        EXPECT_EQ(takeEvents(*step.point), step.events) << step.action;
    }
    // The reset switches the automatic scenario on without storing it; the two switches store it.
    EXPECT_EQ(report(ac).at("/simulation/auto_scenario"_json_pointer), true);
    EXPECT_EQ(storedEntry(ac).value("auto_scenario", true), false) << storedEntry(ac);
}

// Authorization sources: a named one is taken, no name or a text outside the list authorizes as a
// remote request.
TEST_F(CPSimulatorEndpoints, AuthorizationSource)
{
    InternalId const id = add(common::CurrentFlowE::AC);
    struct Case {
        json action;
        common::AuthorizedByE source;
    };
    Case const cases[] = {
        {{{"type", "authorize"}, {"authorized_by", "ocpp"}}, common::AuthorizedByE::OCPP},
        {{{"type", "authorize"}}, common::AuthorizedByE::Remote},
        {{{"type", "authorize"}, {"authorized_by", "not_charging"}}, common::AuthorizedByE::Remote},
        {{{"type", "authorize"}, {"authorized_by", 2}}, common::AuthorizedByE::Remote},
    };
    for (Case const& c : cases) {
        listener.clear();
        ASSERT_EQ(act(id, c.action).status, 200) << c.action;
        std::vector<qelt::test::RecordingListener::Entry> const entries = listener.entries();
        ASSERT_FALSE(entries.empty()) << c.action;
        EXPECT_EQ(entries.back().event.type, CPEventE::Authorized);
        EXPECT_EQ(entries.back().event.session.authorizedBy, c.source) << c.action;
        ASSERT_EQ(act(id, {{"type", "deauthorize"}}).status, 200);
    }
}

// On a point a central system took out of operation the simulated driver's card is refused as
// every other source is (409 with the core's reason), and start_charging then starts nothing and
// says why, as it does without a vehicle; back in operation the same card authorizes.
TEST_F(CPSimulatorEndpoints, AuthorizeRefusedOutOfOperation)
{
    InternalId const id = add(common::CurrentFlowE::AC);
    json const start = {{"type", "start_charging"}, {"power", 7000}};
    CurlResponse r = act(id, start);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(bodyOf(r), (json{{"error", "No vehicle connected"}, {"success", false}}));
    ASSERT_EQ(act(id, {{"type", "connect_vehicle"}}).status, 200);
    ASSERT_EQ(core().setInoperative(id, true), stl::ErrorE::Ok);
    takeEvents(id);

    json const card = {{"type", "authorize"}, {"authorized_by", "rfid"}, {"token", "T1"}};
    r = act(id, card);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(bodyOf(r), (json{{"error", "Authorization refused"}, {"status", "general_error"},
                               {"success", false}}));
    r = act(id, start);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(bodyOf(r), (json{{"error", "Not authorized"}, {"success", false}}));
    json const simulation = report(id).at("simulation");
    EXPECT_EQ(simulation.at("authorized"), false);
    EXPECT_EQ(simulation.at("charging_active"), false);
    EXPECT_EQ(takeEvents(id), std::vector<CPEventE>{});

    ASSERT_EQ(core().setInoperative(id, false), stl::ErrorE::Ok);
    EXPECT_EQ(act(id, card).status, 200);
    EXPECT_EQ(report(id).at("/simulation/authorized"_json_pointer), true);
    EXPECT_EQ(takeEvents(id), std::vector<CPEventE>{CPEventE::Authorized});
}

// Requests that name no action, no point or a mistyped value are refused with the reason, and the
// point stays as it was.
TEST_F(CPSimulatorEndpoints, Refusals)
{
    InternalId const id = add(common::CurrentFlowE::AC);
    std::string const idText = std::to_string(id.value());
    struct Case {
        std::string body;
        int status;
        char const* error; // null: the JSON library's message
    };
    Case const cases[] = {
        {R"({"internal_id":)" + idText + "}", 400, "Missing internal_id or action"},
        {R"({"action":{"type":"reset"}})", 400, "Missing internal_id or action"},
        {R"({"internal_id":")" + idText + R"(","action":{"type":"reset"}})", 400, "Invalid internal_id"},
        {R"({"internal_id":)" + idText + R"(,"action":{}})", 400, "Missing action.type"},
        {R"({"internal_id":)" + idText + R"(,"action":"reset"})", 400, "Missing action.type"},
        {R"({"internal_id":)" + idText + R"(,"action":{"type":"Connect_Vehicle"}})", 400, "Unknown action type"},
        {R"({"internal_id":)" + idText + R"(,"action":{"type":"connect"}})", 400, "Unknown action type"},
        {R"({"internal_id":1,"action":{"type":"reset"}})", 404, "Simulated CP not found"},
        {R"({"internal_id":)" + idText + R"(,"action":{"type":7}})", 400, nullptr},
        {R"({"internal_id":)" + idText + R"(,"action":{"type":"start_charging","power":"7000"}})", 400, nullptr},
        // A power is what it says: not -1 read as 4294967295 W, no fraction cut off, no boolean.
        {R"({"internal_id":)" + idText + R"(,"action":{"type":"start_charging","power":-1}})", 400, nullptr},
        {R"({"internal_id":)" + idText + R"(,"action":{"type":"start_charging","power":7000.5}})", 400, nullptr},
        {R"({"internal_id":)" + idText + R"(,"action":{"type":"start_charging","power":true}})", 400, nullptr},
        {R"({"internal_id":)" + idText + R"(,"action":{"type":"inject_error","error":5}})", 400, nullptr},
        {"{no json", 400, nullptr},
    };
    for (Case const& c : cases) {
        CurlResponse const r = api.post("/simulator/action", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        json const answer = bodyOf(r);
        EXPECT_EQ(answer.value("success", true), false) << c.body;
        if (c.error != nullptr) {
            EXPECT_EQ(answer.value("error", ""), c.error) << c.body;
        } else {
            EXPECT_FALSE(answer.value("error", "").empty()) << c.body;
        }
    }
    json const simulation = report(id).at("simulation");
    EXPECT_EQ(simulation.at("vehicle_connected"), false);
    EXPECT_EQ(simulation.at("errors"), json::array());
}

// A removal takes the point out of the simulator, the core and the configuration (only the first
// of two entries with its id); an unknown id answers 404 and leaves the configuration as it is.
TEST_F(CPSimulatorEndpoints, Remove)
{
    InternalId const id = add(common::CurrentFlowE::AC);
    InternalId const other = add(common::CurrentFlowE::AC);
    {
        auto section = qelt::ConfigManager::instance().editArray("charging_points");
        section->push_back({{"internal_id", id.value()}, {"name", "second entry"}});
        ASSERT_EQ(section.save(), stl::ErrorE::Ok);
    }
    json const before = qelt::ConfigManager::instance().getSection("charging_points");
    ASSERT_EQ(before.size(), 3u) << before;

    struct Case {
        std::string body;
        int status;
        char const* answer;
    };
    for (Case const& c : {Case{"{}", 400, R"({"error":"Missing internal_id","success":false})"},
                          Case{R"({"internal_id":"1"})", 400, R"({"error":"Invalid internal_id","success":false})"},
                          Case{R"({"internal_id":1})", 404, R"({"error":"Simulated CP not found","success":false})"}}) {
        CurlResponse const r = api.post("/simulator/remove", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(api.post("/simulator/remove", "").status, 400);
    EXPECT_EQ(qelt::ConfigManager::instance().getSection("charging_points"), before);

    CurlResponse r = api.post("/simulator/remove", json{{"internal_id", id.value()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_TRUE(report(id).is_null());
    EXPECT_FALSE(simulator().exists(id));
    std::vector<InternalId> const registered = core().getIds();
    EXPECT_EQ(std::count(registered.begin(), registered.end(), id), 0);
    // As saved: the first entry of the removed point is gone, its duplicate stays.
    json const after = json::parse(qelt::test::readFile(api.station().path("config.json")));
    for (json const& entry : after.at("charging_points")) {
        EXPECT_TRUE(entry.value("internal_id", 0u) != id.value() || entry.value("name", "") == "second entry") << entry;
    }
    EXPECT_EQ(after.at("charging_points").size(), 2u) << after;
    EXPECT_FALSE(report(other).is_null());

    r = api.post("/simulator/remove", json{{"internal_id", id.value()}});
    EXPECT_EQ(r.status, 404);
}

} // namespace
