// Adding charging points of every back-end, updating them and adding simulated points, over
// loopback with curl, against the real charging-point core, back-ends and configuration file.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_led_strip_manager.h"

namespace {

using nlohmann::json;
using qelt::test::JsonAnswer;

class CpAddTest : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        qelt::cp::simulator::SimulatorManager::instance().stop();
        HttpEndpointTest::TearDown();
    }

    uint32_t addSimulated(json const& body = json::object())
    {
        JsonAnswer const r = post("/simulator/add", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json.value("internal_id", 0u);
    }
    static qelt::cp::general::DeveloperConfig settings(uint32_t id)
    {
        qelt::cp::general::DeveloperConfig out;
        EXPECT_EQ(core().developerGetConfig(qelt::cp::InternalId(id), out), stl::ErrorE::Ok);
        return out;
    }
};

// The back-end is chosen by "manufacturer" (any letter case), else by the first family that
// accepts the description; the entry gets the family's own name and its keys with their defaults.
// Boards cannot be created here (no RS485 bus) and the Vector family is filled up first, so
// their entries stay exactly as built (a created charging point's entry is the core's).
TEST_F(CpAddTest, FactoryChoiceAndEntryKeys)
{
    for (int i = 0; i < 8; ++i) {
        JsonAnswer const r = post("/cp/add", {{"manufacturer", "vector"}});
        ASSERT_EQ(r.json["instant_activation"], true) << r.body;
    }
    json const boardDefaults = {{"id", 1},
                                {"connector_id", 1},
                                {"rs485_channel_id", 1},
                                {"priority", 0},
                                {"charging_power_default", 11000},
                                {"charging_power_max", 22000},
                                {"charging_mode", "3-phase"},
                                {"charging_mode_default", "3-phase"},
                                {"outlet_type", "socket"},
                                {"led_zone_index", 0},
                                {"last_session_start", 0},
                                {"last_session_end", 0}};
    struct Case {
        json body;
        char const* vendor;
        bool instant;
        json expected;                // keys the stored entry has with these values
        std::vector<char const*> absent; // keys it lacks
    };
    std::vector<Case> const cases = {
        {{{"manufacturer", "Morvalex"}}, "morvalex", false, boardDefaults, {"outlet_standard", "indicator_badge"}},
        {json::object(), "morvalex", false, boardDefaults, {"current_flow"}},
        {{{"manufacturer", ""}, {"name", "Left"}}, "morvalex", false, {{"name", "Left"}, {"id", 1}}, {}},
        {{{"manufacturer", "morvalex"},
          {"evse_id", 7},
          {"id", 9},
          {"connector_id", 0},
          {"charging_mode", 3},
          {"outlet_standard", 5},
          {"indicator_badge", "A"},
          {"model", 42}},
         "morvalex",
         false,
         {{"id", 7}, {"connector_id", 0}, {"charging_mode", "3-phase"}, {"indicator_badge", "A"}, {"model", 42}},
         {"outlet_standard"}},
        {{{"id", 9}}, "morvalex", false, {{"id", 9}}, {}},
        {{{"current_flow", "DC"}},
         "vector",
         false,
         {{"current_flow", "DC"},
          {"manufacturer", "vector"},
          {"enable", true},
          {"charging_mode", "dc"},
          {"priority", 0},
          {"led_zone_index", 0},
          {"last_session_start", 0},
          {"last_session_end", 0}},
         {"rs485_channel_id", "id", "ip_address", "indicator_badge"}},
        {{{"manufacturer", "VECTOR"},
          {"enable", false},
          {"charging_mode", 5},
          {"ip_address", "127.0.0.1"},
          {"port", 8080},
          {"indicator_badge", 3},
          {"connector_type", "ccs2"}},
         "vector",
         false,
         {{"enable", false}, {"charging_mode", 5}, {"ip_address", "127.0.0.1"}, {"port", 8080}, {"connector_type", "ccs2"}},
         {"indicator_badge", "connection_type"}},
        {{{"manufacturer", "qelt_tech"}, {"model", "Simulator"}},
         "simulator",
         true,
         {{"manufacturer", "simulator"}},
         {"rs485_channel_id", "id", "charging_mode_default", "last_session_start"}},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = post("/cp/add", c.body);
        ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
        EXPECT_EQ(r.json["success"], true);
        EXPECT_EQ(r.json["vendor"], c.vendor) << c.body;
        EXPECT_EQ(r.json["instant_activation"], c.instant) << c.body << " " << r.body;
        EXPECT_EQ(r.json["message"], c.instant ? "Charging point added and activated successfully."
                                               : "Charging point added to config. Restart required for activation.");
        uint32_t const id = r.json["internal_id"].get<uint32_t>();
        json const entry = fileEntry(id);
        ASSERT_TRUE(entry.is_object()) << c.body << " " << fileSection();
        if (!c.instant) {
            EXPECT_EQ(entry["manufacturer"], c.vendor);
        }
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
            EXPECT_EQ(entry.value(it.key(), json()), it.value()) << c.body << " key " << it.key() << " in " << entry;
        }
        for (char const* key : c.absent) {
            EXPECT_FALSE(entry.contains(key)) << c.body << " key " << key << " in " << entry;
        }
        if (c.instant) {
            EXPECT_EQ(settings(id).manufacturer.get(), stl::String(c.vendor));
        }
    }
}

// What cannot be read is answered, not half-applied: malformed JSON and keys of the wrong type
// 500 general_error with the parser's text, a description no family takes 400.
TEST_F(CpAddTest, RefusedRequestsAddNothing)
{
    struct Case {
        std::string body;
        int status;
        char const* statusWord;
    };
    Case const cases[] = {
        {"{not json", 500, "general_error"},
        {"", 500, "general_error"},
        {R"({"manufacturer": 5})", 500, "general_error"},
        {R"({"connector_id": "2"})", 500, "general_error"},
        {R"({"current_flow": 1})", 500, "general_error"},
        {"[]", 400, "resource_not_found"},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = postText("/cp/add", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_EQ(r.json["success"], false) << c.body;
        EXPECT_EQ(r.json["status"], c.statusWord) << c.body;
        EXPECT_TRUE(r.json["error"].is_string()) << r.body;
    }
    EXPECT_EQ(postText("/cp/add", "[]").json["error"],
              "No factory found for this configuration. Check manufacturer/current_flow fields.");
    EXPECT_NE(postText("/cp/add", "{x").json["error"].get<std::string>().find("parse"), std::string::npos);
    json const section = fileSection();
    EXPECT_TRUE(section.is_null() || section.empty()) << section;
}

// A connector number another charging point shows users is refused by all three routes, with the
// lowest free number proposed; 0 is never checked; a charging point keeps its own number.
TEST_F(CpAddTest, ConnectorRulesInAllThreeRoutes)
{
    std::vector<uint32_t> ids;
    for (uint32_t connector = 1; connector <= 4; ++connector) {
        ids.push_back(addSimulated());
        EXPECT_EQ(core().getConnectorId(qelt::cp::InternalId(ids.back())), connector);
    }
    std::string const taken = "connector_id 3 is already used by CP " + std::to_string(ids[2]);

    JsonAnswer r = post("/cp/add", {{"manufacturer", "vector"}, {"connector_id", 3}});
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json, json({{"success", false}, {"error", taken}, {"status", "invalid_arguments"},
                            {"proposed_connector_id", 5}}));
    r = post("/simulator/add", {{"connector_id", 3}});
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json, json({{"success", false}, {"error", taken}, {"proposed_connector_id", 5}}));
    r = post("/cp/update", {{"internal_id", ids[0]}, {"connector_id", 3}});
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.json, json({{"success", false}, {"error", taken}, {"status", "invalid_arguments"},
                            {"proposed_connector_id", 5}}));
    EXPECT_EQ(core().getConnectorId(qelt::cp::InternalId(ids[0])), 1u);
    EXPECT_EQ(core().getIds().size(), 4u);

    r = post("/cp/update", {{"internal_id", ids[2]}, {"connector_id", 3}});
    EXPECT_EQ(r.status, 200) << r.body;
    r = post("/cp/add", {{"manufacturer", "vector"}, {"connector_id", 0}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["instant_activation"], true);
    uint32_t const zero = addSimulated({{"connector_id", 0}});
    EXPECT_EQ(core().getConnectorId(qelt::cp::InternalId(zero)), 0u);
    // A number given as text counts as none: the lowest free one is taken.
    uint32_t const fifth = addSimulated({{"connector_id", "2"}});
    EXPECT_EQ(core().getConnectorId(qelt::cp::InternalId(fifth)), 5u);
    uint32_t const seventh = addSimulated({{"connector_id", 7}});
    EXPECT_EQ(core().getConnectorId(qelt::cp::InternalId(seventh)), 7u);
    EXPECT_EQ(core().firstFreeConnectorId(), 6u);
}

// An entry whose charging point could not be created is in the file, and stays there through the
// core's later rewrites of the section; one created at once is in the file as the core holds it.
TEST_F(CpAddTest, InstantAndDeferredActivationKeepTheEntry)
{
    JsonAnswer const deferred = post("/cp/add", {{"manufacturer", "morvalex"}, {"evse_id", 4}, {"rs485_channel_id", 2}});
    ASSERT_EQ(deferred.status, 200) << deferred.body;
    ASSERT_EQ(deferred.json["instant_activation"], false);
    uint32_t const deferredId = deferred.json["internal_id"].get<uint32_t>();
    EXPECT_EQ(fileEntry(deferredId)["rs485_channel_id"], 2);

    JsonAnswer const instant = post("/cp/add", {{"manufacturer", "vector"}, {"name", "DC 1"}, {"connector_id", 2}});
    ASSERT_EQ(instant.status, 200) << instant.body;
    ASSERT_EQ(instant.json["instant_activation"], true);
    uint32_t const instantId = instant.json["internal_id"].get<uint32_t>();
    EXPECT_EQ(settings(instantId).name.get(), stl::String("DC 1"));
    EXPECT_EQ(settings(instantId).connector_id.get(), 2u);

    // Each of these rewrites the section from the core's registry.
    uint32_t const simulated = addSimulated();
    ASSERT_EQ(post("/cp/update", {{"internal_id", instantId}, {"name", "DC one"}}).status, 200);
    ASSERT_EQ(post("/cp/update", {{"internal_id", simulated}, {"name", "Sim"}}).status, 200);

    json const kept = fileEntry(deferredId);
    ASSERT_TRUE(kept.is_object()) << fileSection();
    EXPECT_EQ(kept["manufacturer"], "morvalex");
    EXPECT_EQ(kept["id"], 4);
    EXPECT_EQ(kept["rs485_channel_id"], 2);
    json const created = fileEntry(instantId);
    ASSERT_TRUE(created.is_object()) << fileSection();
    EXPECT_EQ(created["name"], "DC one");
    EXPECT_EQ(created["connector_id"], 2);
    EXPECT_EQ(created["manufacturer"], "vector");
    EXPECT_TRUE(fileEntry(simulated).is_object());
}

// A zone given to a new charging point is taken from its other holders, unless it is the
// builtin device-wide zone, which every piece of equipment shares.
TEST_F(CpAddTest, LedZoneTakeoverSparesTheBuiltinZone)
{
    qelt::LEDStripConfigSet zones;
    zones.common.ledZones.emplace_back(0, 29, 0);
    zones.common.ledZones.back().setBuiltin(true);
    zones.common.ledZones.emplace_back(11, 7, 1);
    zones.common.ledZones.emplace_back(13, 3, 2);
    qelt::LEDStripManager::instance().set(zones);

    uint32_t const onBuiltin = addSimulated();
    uint32_t const onOne = addSimulated();
    uint32_t const onTwo = addSimulated();
    for (auto const& [id, zone] : {std::pair<uint32_t, uint32_t>{onBuiltin, 0}, {onOne, 1}, {onTwo, 2}}) {
        ASSERT_EQ(post("/cp/update", {{"internal_id", id}, {"privilege", "service"}, {"led_zone_index", zone}}).status,
                  200);
        ASSERT_EQ(settings(id).led_zone_index.get(), stl::Optional<uint32_t>(zone));
    }

    qelt::DeviceManager& device = qelt::DeviceManager::instance();
    ASSERT_EQ(device.deviceUpdate([](qelt::DeviceConfig& c) { c.led_zone_index.set(stl::Optional<uint32_t>(1u)); },
                                  false),
              stl::ErrorE::Ok);

    ASSERT_EQ(post("/cp/add", {{"manufacturer", "vector"}, {"led_zone_index", 0}}).status, 200);
    EXPECT_EQ(settings(onBuiltin).led_zone_index.get(), stl::Optional<uint32_t>(0u));
    JsonAnswer const r = post("/cp/add", {{"manufacturer", "vector"}, {"led_zone_index", 1}});
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(settings(onOne).led_zone_index.get().hasValue());
    EXPECT_EQ(settings(onTwo).led_zone_index.get(), stl::Optional<uint32_t>(2u));
    EXPECT_FALSE(device.deviceGet().config.led_zone_index.get().hasValue());
    EXPECT_EQ(settings(r.json["internal_id"].get<uint32_t>()).led_zone_index.get(), stl::Optional<uint32_t>(1u));
    EXPECT_FALSE(fileEntry(onOne).value("led_zone_index", json()).is_number_unsigned() &&
                 fileEntry(onOne)["led_zone_index"] == 1)
        << fileEntry(onOne);
}

// The update goes to the back-end that owns the charging point, at the level the request names
// (exactly "developer" or "service"; anything else is the user's); every key of the request but
// the id, the level and the manufacturer is written into the stored entry.
TEST_F(CpAddTest, UpdateVendorResolutionAndPrivileges)
{
    struct Refusal {
        std::string body;
        int status;
        char const* error;
        char const* statusWord;
    };
    Refusal const refusals[] = {
        {"{}", 400, "Missing internal_id", "invalid_arguments"},
        {R"({"internal_id": "12345"})", 400, "Invalid internal_id format", "invalid_arguments"},
        {R"({"internal_id": 12.5})", 400, "Invalid internal_id format", "invalid_arguments"},
        // No back-end holds the id: tried with the board family.
        {R"({"internal_id": 424242})", 500, "Failed to update charging point", "resource_not_found"},
    };
    for (Refusal const& c : refusals) {
        JsonAnswer const r = postText("/cp/update", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_EQ(r.json, json({{"success", false}, {"error", c.error}, {"status", c.statusWord}})) << c.body;
    }

    uint32_t const id = addSimulated();
    uint32_t const maxBefore = settings(id).charging_power_max.get();
    struct Level {
        json privilege; // null: no key
        uint32_t busAddressAfter;
        bool maxChanged;
    };
    Level const levels[] = {
        {json(), 0, false},          {"user", 0, false},      {"Developer", 0, false},
        {"service", 0, true},        {"developer", 5, true},
    };
    uint32_t power = 4000;
    for (Level const& level : levels) {
        json body = {{"internal_id", id}, {"bus_address", 5}, {"charging_power_max", power}};
        if (!level.privilege.is_null()) {
            body["privilege"] = level.privilege;
        }
        JsonAnswer const r = post("/cp/update", body);
        ASSERT_EQ(r.status, 200) << body << " " << r.body;
        EXPECT_EQ(r.json, json({{"success", true}, {"message", "Charging point updated successfully."}, {"internal_id", id}}));
        EXPECT_EQ(settings(id).bus_address.get(), level.busAddressAfter) << body;
        EXPECT_EQ(settings(id).charging_power_max.get(), level.maxChanged ? power : maxBefore) << body;
        // Stored whatever the level let take effect.
        json const entry = fileEntry(id);
        EXPECT_EQ(entry["bus_address"], 5) << entry;
        EXPECT_EQ(entry["charging_power_max"], power) << entry;
        EXPECT_FALSE(entry.contains("privilege")) << entry;
        if (level.maxChanged) {
            power += 1000;
        }
    }
    EXPECT_EQ(post("/cp/update", {{"internal_id", id}, {"privilege", 1}}).json["status"], "general_error");

    // Named back-end wins: the simulated point is not the Vector family's; its entry keeps its own
    // manufacturer.
    JsonAnswer const wrong = post("/cp/update", {{"internal_id", id}, {"manufacturer", "vector"}, {"name", "X"}});
    EXPECT_EQ(wrong.status, 500);
    EXPECT_EQ(wrong.json["status"], "resource_not_found");
    EXPECT_EQ(fileEntry(id)["manufacturer"], "qelt_tech");
    EXPECT_NE(fileEntry(id)["name"], "X");

    // A stored entry without a manufacturer names the family by its flow, compared exactly.
    JsonAnswer const added = post("/cp/add", {{"manufacturer", "vector"}});
    uint32_t const dc = added.json["internal_id"].get<uint32_t>();
    for (auto const& [flow, status] : {std::pair<char const*, int>{"DC", 500}, {"dc", 200}}) {
        {
            auto section = qelt::ConfigManager::instance().editArray("charging_points");
            for (json& entry : *section) {
                if (entry.value("internal_id", 0u) == dc) {
                    entry.erase("manufacturer");
                    entry["current_flow"] = flow;
                }
            }
        }
        JsonAnswer const r = post("/cp/update", {{"internal_id", dc}, {"rs485_channel_id", 2}});
        EXPECT_EQ(r.status, status) << flow << " " << r.body;
    }
    EXPECT_EQ(fileEntry(dc)["rs485_channel_id"], 2);
}

// A change that the entry's readers would refuse at the next start (a key of another type, a
// number its field does not hold) is refused with 400 before any of it is applied or stored: the
// point keeps its name and limit, live and in the file, also through a later unrelated write.
TEST_F(CpAddTest, UpdateRefusesAKeyItsReadersWouldRefuseWhole)
{
    uint32_t const id = addSimulated({{"name", "Before"}});
    json const entryBefore = fileEntry(id);
    uint32_t const limitBefore = settings(id).charging_power_limit.get();
    struct Case {
        json change;
        char const* key; // named in the answer's "error"
    };
    std::vector<Case> const cases = {
        {{{"outlet_standard", 5}}, "outlet_standard"},
        {{{"name", "HALF"}, {"charging_power_limit", 4000}, {"priority", "x"}}, "priority"},
        {{{"name", "HALF"}, {"charging_power_limit", 4000}, {"connector_id", 1.5}}, "connector_id"},
        {{{"name", "HALF"}, {"privilege", "service"}, {"led_zone_index", 4294967297ull}}, "led_zone_index"},
        {{{"name", "HALF"}, {"price_per_kwh", 1e39}}, "price_per_kwh"},
        {{{"name", "HALF"}, {"enable", "no"}}, "enable"},
        {{{"name", "HALF"}, {"rs485_channel_id", -2}}, "rs485_channel_id"},
        {{{"name", "HALF"}, {"auto_scenario", 1}}, "auto_scenario"},
        {{{"name", 7}}, "name"},
    };
    for (Case const& c : cases) {
        json body = c.change;
        body["internal_id"] = id;
        JsonAnswer const r = post("/cp/update", body);
        EXPECT_EQ(r.status, 400) << body << " " << r.body;
        EXPECT_EQ(r.json["success"], false) << r.body;
        EXPECT_EQ(r.json["status"], "invalid_arguments") << r.body;
        EXPECT_NE(r.json.value("error", std::string()).find(c.key), std::string::npos) << r.body;
        EXPECT_EQ(settings(id).name.get(), stl::String("Before")) << body;
        EXPECT_EQ(settings(id).charging_power_limit.get(), limitBefore) << body;
        EXPECT_EQ(fileEntry(id), entryBefore) << body;
    }
    ASSERT_EQ(post("/general/developer/cp/config/set", {{"internal_id", id}, {"test_mode", true}}).status, 200);
    EXPECT_EQ(fileEntry(id)["name"], "Before");
    EXPECT_EQ(fileEntry(id)["charging_power_limit"], limitBefore);
    EXPECT_FALSE(fileEntry(id).contains("outlet_standard") && fileEntry(id)["outlet_standard"] == 5);
}

// Keys an update only stores (a simulated point's scenario switch, a board's channel) stay in the
// entry through the core's later rewrites: another point's update, this point's settings write.
TEST_F(CpAddTest, UpdateKeysOnlyStoredSurviveLaterWrites)
{
    uint32_t const id = addSimulated();
    uint32_t const other = addSimulated();
    ASSERT_EQ(post("/cp/update", {{"internal_id", id}, {"auto_scenario", true}, {"rs485_channel_id", 2}}).status, 200);
    ASSERT_EQ(post("/cp/update", {{"internal_id", other}, {"name", "Other"}}).status, 200);
    ASSERT_EQ(post("/general/user/cp/config/set", {{"internal_id", id}, {"name", "Mine"}}).status, 200);
    // A service write resets the user-level fields it is not given, but not what the point is.
    ASSERT_EQ(post("/general/service/cp/config/set", {{"internal_id", id}, {"name", "Mine"}}).status, 200);
    json const entry = fileEntry(id);
    EXPECT_EQ(entry["auto_scenario"], true) << entry;
    EXPECT_EQ(entry["rs485_channel_id"], 2) << entry;
    EXPECT_EQ(entry["name"], "Mine") << entry;
    // Still the simulator's entry, which the next start hands to the simulator again.
    EXPECT_EQ(entry["manufacturer"], "qelt_tech") << entry;
    EXPECT_EQ(entry["model"], "simulator") << entry;
}

// Numbers a new point would hold otherwise than sent (a fraction cut off, a zone, priority or channel
// beyond 32 bits or negative, a price that becomes infinite) are refused by every route that creates
// or writes a point, with that route's answer for a bad value, and change nothing: no entry is added,
// no zone is taken from its holder, no price changes.
TEST_F(CpAddTest, NumbersThatAreNotWhatTheyClaimAreRefused)
{
    qelt::LEDStripConfigSet zones;
    zones.common.ledZones.emplace_back(0, 7, 0);
    zones.common.ledZones.emplace_back(7, 7, 1);
    qelt::LEDStripManager::instance().set(zones);
    uint32_t const holder = addSimulated();
    ASSERT_EQ(post("/cp/update", {{"internal_id", holder}, {"privilege", "service"}, {"led_zone_index", 1}}).status,
              200);
    std::size_t const entries = fileSection().size();

    std::vector<json> const adds = {
        {{"manufacturer", "morvalex"}, {"connector_id", 1.5}},
        {{"manufacturer", "vector"}, {"connector_id", 1.5}},
        {{"manufacturer", "vector"}, {"led_zone_index", 4294967297ull}},
        {{"manufacturer", "morvalex"}, {"price_per_kwh", 1e39}},
        {{"manufacturer", "morvalex"}, {"priority", -1}},
        {{"manufacturer", "morvalex"}, {"rs485_channel_id", 4294967298ull}},
    };
    for (json const& body : adds) {
        JsonAnswer const r = post("/cp/add", body);
        EXPECT_EQ(r.status, 500) << body << " " << r.body;
        EXPECT_EQ(r.json["status"], "general_error") << body;
        EXPECT_EQ(r.json["success"], false) << body;
    }
    for (json const& body : {json{{"price_per_kwh", 1e39}}, json{{"connector_id", 4294967297ull}}}) {
        JsonAnswer const r = post("/simulator/add", body);
        EXPECT_EQ(r.status, 400) << body << " " << r.body;
        EXPECT_EQ(r.json["success"], false) << body;
    }
    EXPECT_EQ(fileSection().size(), entries) << fileSection();
    EXPECT_EQ(settings(holder).led_zone_index.get(), stl::Optional<uint32_t>(1u));

    for (char const* route : {"/user/cp/config/set", "/general/user/cp/config/set", "/general/service/cp/config/set",
                              "/general/developer/cp/config/set"}) {
        JsonAnswer const r = post(route, {{"internal_id", holder}, {"price_per_kwh", 1e39}, {"name", "X"}});
        EXPECT_EQ(r.status, 400) << route << " " << r.body;
        EXPECT_EQ(r.json, json({{"status", "invalid_arguments"}})) << route;
        EXPECT_NE(settings(holder).name.get(), stl::String("X")) << route;
    }
}

// A Vector point added at once keeps the request's keys and the entry's defaults: a DC point
// charges in "dc" mode, on the connector, outlet and zone it was given.
TEST_F(CpAddTest, PointAddedAtOnceStoresWhatTheRequestAsked)
{
    JsonAnswer const r = post("/cp/add", {{"manufacturer", "vector"},
                                          {"connector_id", 3},
                                          {"outlet_type", "cable"},
                                          {"led_zone_index", 2}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json["instant_activation"], true) << r.body;
    uint32_t const id = r.json["internal_id"].get<uint32_t>();
    json const entry = fileEntry(id);
    EXPECT_EQ(entry["charging_mode"], "dc") << entry;
    EXPECT_EQ(entry["connector_id"], 3) << entry;
    EXPECT_EQ(entry["outlet_type"], "cable") << entry;
    EXPECT_EQ(entry["led_zone_index"], 2) << entry;
    EXPECT_EQ(entry["manufacturer"], "vector") << entry;
    qelt::cp::general::DeveloperConfig const stored = settings(id);
    EXPECT_EQ(stored.charging_mode.get(), stl::String("dc"));
    EXPECT_EQ(stored.connector_id.get(), 3u);
    EXPECT_EQ(stored.outlet_type.get(), stl::String("cable"));
    EXPECT_EQ(stored.led_zone_index.get(), stl::Optional<uint32_t>(2u));
}

// The simulated point's configuration is built from a fixed set of keys; the factory's refusals
// reach the client as 500 with its message, malformed JSON and values of the wrong type as 400,
// none with a status word.
TEST_F(CpAddTest, SimulatorAddAnswers)
{
    JsonAnswer r = postText("/simulator/add", "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["success"], false);
    EXPECT_FALSE(r.json.contains("status")) << r.body;
    EXPECT_TRUE(r.json["error"].is_string());

    uint32_t const ac = addSimulated({{"auto_scenario", true}, {"name", "Left"}});
    uint32_t const dc = addSimulated({{"current_flow", "dc"}});
    qelt::cp::general::GeneralInfo info;
    ASSERT_EQ(core().userGetInfo(qelt::cp::InternalId(dc), info), stl::ErrorE::Ok);
    EXPECT_EQ(info.current_flow.get(), qelt::cp::common::CurrentFlowE::DC);
    for (json const& report : qelt::cp::simulator::SimulatorManager::instance().getAllCPsJSON()) {
        if (report["internal_id"] == ac) {
            EXPECT_EQ(report["simulation"]["auto_scenario"], false) << report; // the key is not taken over
            EXPECT_EQ(report["name"], "Left");
        }
    }
    json const entry = fileEntry(ac);
    EXPECT_EQ(entry["manufacturer"], "qelt_tech") << entry;
    EXPECT_EQ(entry["model"], "simulator") << entry;
    EXPECT_EQ(entry["connector_id"], 1) << entry;
    EXPECT_EQ(fileEntry(dc)["connector_id"], 2);

    // A value of a key the simulator reads that is of the wrong type is the client's fault: 400,
    // and nothing is created.
    std::size_t const points = core().getIds().size();
    for (json const& body : {json{{"name", 5}}, json{{"outlet_type", json::array()}}, json{{"current_flow", 1}},
                             json{{"charging_mode", nullptr}}}) {
        r = post("/simulator/add", body);
        EXPECT_EQ(r.status, 400) << body << r.body;
        EXPECT_EQ(r.json["success"], false) << body;
        EXPECT_TRUE(r.json["error"].is_string()) << body;
        EXPECT_FALSE(r.json.contains("status")) << r.body;
    }
    EXPECT_EQ(r.json["error"], "\"charging_mode\" must be a text, not null");
    EXPECT_EQ(core().getIds().size(), points);
    for (int i = 2; i < 16; ++i) {
        addSimulated();
    }
    r = post("/simulator/add", json::object());
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.json, json({{"success", false}, {"error", "Maximum simulator CP count reached"}}));
    // A refused creation is kept for the next start, not lost.
    r = post("/cp/add", {{"manufacturer", "simulator"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["instant_activation"], false);
    EXPECT_TRUE(fileEntry(r.json["internal_id"].get<uint32_t>()).is_object());
}

} // namespace
