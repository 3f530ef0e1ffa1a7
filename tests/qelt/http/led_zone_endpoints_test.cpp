// LED zones over loopback with curl, on the real LED manager, charging-point core, device manager
// and meter manager: the affiliation walk that keeps equipment on its zone, the zone list and
// views, adding and changing zones with each kind of equipment, and deleting one.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "front_panel_fixture.h"

namespace {

using nlohmann::json;
using qelt::test::JsonAnswer;
using qelt::test::Zone;
using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;

class LedZoneEndpoints : public qelt::test::FrontPanelTest {
protected:
    json view(std::string const& id) { return get("/led-zone/config?internal_id=" + id).json; }

    // A fourth zone at LED 20 with 5 LEDs; a charging point on zone 1 (its id), meter 7001 on
    // zone 2, the station on zone 3.
    uint32_t seedHolders()
    {
        EXPECT_EQ(post("/led-zone/add", {{"led_offset", 20}, {"led_count", 5}}).json.value("internal_id", 0u), 3u);
        uint32_t const point = addPoint();
        setPointZone(point, Zone(1u));
        seedMeters({Zone(2u)});
        setStationZone(Zone(3u));
        return point;
    }
};

// Deleting zone d: a holder of d loses its zone, a holder of a later zone follows it one place
// forward, earlier ones stay; only holders whose index changes are written (their sync version
// moves), and every meter stays in the meter list. Clearing a zone then takes it from every kind
// of holder and from nobody else.
TEST_F(LedZoneEndpoints, AffiliationWalkRenumbersAndClears)
{
    struct Point {
        Zone before;
        Zone afterDelete;
        uint32_t id = 0;
        uint64_t version = 0;
    };
    std::vector<Point> points = {{Zone(0u), Zone(0u)}, {Zone(2u), Zone()}, {Zone(9u), Zone(8u)}, {Zone(), Zone()}};
    for (Point& p : points) {
        p.id = addPoint();
        setPointZone(p.id, p.before);
        p.version = pointSettings(p.id).sync_version.get();
    }
    setStationZone(Zone(3u));
    struct Meter {
        uint32_t id;
        Zone before;
        Zone afterDelete;
    };
    std::vector<Meter> const meters = {{7001, Zone(1u), Zone(1u)}, {7002, Zone(), Zone()}, {7003, Zone(2u), Zone()},
                                       {7004, Zone(9u), Zone(8u)}};
    std::vector<Zone> held;
    for (Meter const& m : meters) {
        held.push_back(m.before);
    }
    seedMeters(held);
    std::vector<uint64_t> meterVersions;
    for (Meter const& m : meters) {
        meterVersions.push_back(meter(m.id).sync_version.get());
    }

    ASSERT_EQ(Impl::remapLedZoneAffiliationsAfterDelete(2), stl::ErrorE::Ok);
    for (Point const& p : points) {
        EXPECT_EQ(pointZone(p.id), p.afterDelete) << p.id;
        bool const changed = !(p.before == p.afterDelete);
        EXPECT_EQ(pointSettings(p.id).sync_version.get() != p.version, changed) << p.id;
    }
    EXPECT_EQ(stationZone(), Zone(2u));
    ASSERT_EQ(qelt::EnergymeterManager::instance().get().size(), meters.size());
    for (std::size_t i = 0; i < meters.size(); ++i) {
        EXPECT_EQ(meterZone(meters[i].id), meters[i].afterDelete) << meters[i].id;
        bool const changed = !(meters[i].before == meters[i].afterDelete);
        EXPECT_EQ(meter(meters[i].id).sync_version.get() != meterVersions[i], changed) << meters[i].id;
    }

    // Holders of 2 now: the station alone. Zone 8 is held by a point and a meter.
    ASSERT_EQ(Impl::clearLedZoneAffiliations(8), stl::ErrorE::Ok);
    EXPECT_EQ(pointZone(points[2].id), Zone());
    EXPECT_EQ(meterZone(7004), Zone());
    EXPECT_EQ(meterZone(7001), Zone(1u));
    EXPECT_EQ(stationZone(), Zone(2u));
    ASSERT_EQ(Impl::clearLedZoneAffiliations(2), stl::ErrorE::Ok);
    EXPECT_EQ(stationZone(), Zone());
    EXPECT_EQ(pointZone(points[0].id), Zone(0u));
}

// The list marks the builtin zone; its view spans every LED at z 0 and belongs to the station.
// A position is only digits; the builtin zone refuses changes (409) before a position past the
// list is looked for (404); a position that is no number takes the exception answer.
TEST_F(LedZoneEndpoints, ListViewsAndRefusals)
{
    JsonAnswer r = get("/led-zone/list");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"([{"builtin":true,"index":0},{"index":1},{"index":2}])");
    EXPECT_EQ(view("0"), json::parse(R"({"internal_id":0,"enable":true,"invert_direction":false,"led_offset":0,
        "led_count":29,"z_index":0,"equipment_type":"device","equipment_internal_id":null})"));
    EXPECT_EQ(view("01").value("led_offset", 0u), 11u);

    json const missing = {{"error", "Missing internal_id parameter"}, {"status", "invalid_arguments"}};
    json const invalid = {{"error", "Invalid internal_id parameter"}, {"status", "invalid_arguments"}};
    json const notFound = {{"error", "LED zone not found"}, {"status", "resource_not_found"}};
    json const builtin = {{"error", "built-in coverage zone cannot be modified"}};
    struct Case {
        char const* method;
        std::string path;
        int status;
        json body;
    };
    Case const cases[] = {
        {"GET", "/led-zone/config", 400, missing},
        {"GET", "/led-zone/config?internal_id=", 400, invalid},
        {"GET", "/led-zone/config?internal_id=x7", 400, invalid},
        {"GET", "/led-zone/config?internal_id=%201", 400, invalid},
        {"GET", "/led-zone/config?internal_id=7", 404, notFound},
        {"POST", "/led-zone/edit", 400, missing},
        {"POST", "/led-zone/edit?internal_id=0", 409, builtin},
        {"POST", "/led-zone/edit?internal_id=7", 404, notFound},
        {"GET", "/led-zone/delete", 400, missing},
        {"GET", "/led-zone/delete?internal_id=0", 409, builtin},
        {"GET", "/led-zone/delete?internal_id=7", 404, notFound},
        {"GET", "/led-zone/delete?internal_id=-1", 404, notFound},
    };
    for (Case const& c : cases) {
        r = api.request(c.method, c.path, "{}");
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.json, c.body) << c.path;
    }
    r = get("/led-zone/delete?internal_id=abc");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json.value("success", true), false) << r.body;
    EXPECT_EQ(r.json.value("status", ""), "general_error");
    EXPECT_EQ(zones().size(), 3u);
}

// A zone added with equipment is that equipment's alone (every other holder of the index loses
// it); an id that is no number, or none, gives the zone to nobody. Each kind of equipment shows in
// the zone's view, and a zone given to the station frees the station's previous zone.
TEST_F(LedZoneEndpoints, AddGivesTheZoneToItsEquipment)
{
    uint32_t const point = addPoint();
    uint32_t const other = addPoint();
    setStationZone(Zone(1u));
    seedMeters({Zone(), Zone(), Zone()});

    JsonAnswer r = post("/led-zone/add", json::object());
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"LED zone added successfully","internal_id":3})"));
    qelt::LEDZone const added = zones().at(3);
    EXPECT_EQ(added.ledOffset(), 0u);
    EXPECT_EQ(added.ledCount(), 29u);
    EXPECT_EQ(added.zIndex(), 0u);
    EXPECT_FALSE(added.backward());
    EXPECT_FALSE(added.builtin());
    EXPECT_EQ(stationZone(), Zone(1u));

    struct Case {
        json body;
        uint32_t position;
        char const* type;     // the view's equipment
        json equipmentId;
    };
    setPointZone(other, Zone(4u));
    Case const cases[] = {
        {{{"led_offset", 0}, {"led_count", 10}, {"z_index", 1}, {"equipment_type", "cp"}, {"equipment_internal_id", point}},
         4, "cp", std::to_string(point)},
        {{{"equipment_type", "cp"}, {"equipment_internal_id", std::to_string(point)}}, 5, "", nullptr},
        {{{"equipment_type", "cp"}}, 6, "", nullptr},
        {{{"equipment_type", "device"}, {"invert_direction", true}}, 7, "device", "1"},
        {{{"equipment_type", "energymeter"}, {"equipment_internal_id", 7002}}, 8, "energymeter", "7002"},
    };
    for (Case const& c : cases) {
        r = post("/led-zone/add", c.body);
        ASSERT_EQ(r.json.value("internal_id", 0u), c.position) << c.body << r.body;
        EXPECT_FALSE(r.json.contains("affiliation_status")) << r.body;
        json const v = view(std::to_string(c.position));
        EXPECT_EQ(v.value("equipment_type", "?"), c.type) << c.body;
        EXPECT_EQ(v.at("equipment_internal_id"), c.equipmentId) << c.body;
    }
    EXPECT_EQ(pointZone(point), Zone(4u));
    EXPECT_EQ(pointZone(other), Zone()) << "zone 4 is the new point's alone";
    EXPECT_EQ(view("4").value("led_count", 0u), 10u);
    EXPECT_EQ(stationZone(), Zone(7u));
    EXPECT_EQ(view("1").value("equipment_type", "?"), "");
    EXPECT_EQ(view("7").value("invert_direction", false), true);
    ASSERT_EQ(qelt::EnergymeterManager::instance().get().size(), 3u);
    EXPECT_EQ(meterZone(7001), Zone());
    EXPECT_EQ(meterZone(7002), Zone(8u));
    EXPECT_EQ(meterZone(7003), Zone());

    // A value of the wrong type adds nothing.
    std::size_t const count = zones().size();
    r = post("/led-zone/add", {{"led_count", "ten"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json.value("success", true), false);
    EXPECT_EQ(r.json.value("status", ""), "general_error");
    EXPECT_EQ(zones().size(), count);
    EXPECT_EQ(fileSection("led").at("led_zone").size(), count);
}

// An edit keeps what the body does not name and leaves the affiliations alone unless it names
// "equipment_type" (the empty text: nobody); a value of the wrong type anywhere in the body
// changes nothing, the zone included.
TEST_F(LedZoneEndpoints, EditKeepsUnnamedSettings)
{
    uint32_t const point = addPoint();
    setPointZone(point, Zone(1u));

    JsonAnswer r = post("/led-zone/edit?internal_id=1", {{"z_index", 5}});
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"LED zone updated successfully"})"));
    json v = view("1");
    EXPECT_EQ(v.value("led_offset", 0u), 11u);
    EXPECT_EQ(v.value("led_count", 0u), 7u);
    EXPECT_EQ(v.value("z_index", 0u), 5u);
    EXPECT_EQ(v.value("invert_direction", true), false);
    EXPECT_EQ(v.value("equipment_type", ""), "cp");
    EXPECT_EQ(pointZone(point), Zone(1u));

    r = post("/led-zone/edit?internal_id=1", {{"led_count", 3}, {"equipment_type", 5}});
    EXPECT_EQ(r.json.value("success", true), false) << r.body;
    EXPECT_EQ(r.json.value("status", ""), "general_error");
    EXPECT_EQ(view("1").value("led_count", 0u), 7u);
    EXPECT_EQ(pointZone(point), Zone(1u));

    r = post("/led-zone/edit?internal_id=1", {{"equipment_type", ""}, {"invert_direction", true}});
    EXPECT_EQ(r.json.value("success", false), true) << r.body;
    EXPECT_EQ(pointZone(point), Zone());
    v = view("1");
    EXPECT_EQ(v.value("equipment_type", "?"), "");
    EXPECT_EQ(v.value("invert_direction", false), true);
    EXPECT_EQ(fileSection("led").at("led_zone").at(1).at("effect").at("direction"), "backward");
}

// Deleting a zone moves the zones behind it forward, and their holders with them: every holder
// still shows on the same LEDs.
TEST_F(LedZoneEndpoints, DeleteRenumbersTheHolders)
{
    uint32_t const point = seedHolders();

    JsonAnswer const r = get("/led-zone/delete?internal_id=1");
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"LED zone deleted successfully"})"));
    ASSERT_EQ(zones().size(), 3u);
    EXPECT_EQ(pointZone(point), Zone());
    EXPECT_EQ(meterZone(7001), Zone(1u));
    EXPECT_EQ(stationZone(), Zone(2u));
    json const meterView = view("1");
    EXPECT_EQ(meterView.value("led_offset", 0u), 13u);
    EXPECT_EQ(meterView.value("equipment_type", ""), "energymeter");
    EXPECT_EQ(meterView.at("equipment_internal_id"), "7001");
    json const stationView = view("2");
    EXPECT_EQ(stationView.value("led_offset", 0u), 20u);
    EXPECT_EQ(stationView.value("equipment_type", ""), "device");
    EXPECT_EQ(stationView.at("equipment_internal_id"), "1");
    EXPECT_EQ(fileSection("led").at("led_zone").size(), 3u);
}

// A machine without a GPIO chip drives no strip, but a zone change there is in force all the
// same: it is answered as a success with the strip's driver as a warning, and followed through
// (the holders of later zones follow a deleted one, added and changed zones go to their
// equipment). A change whose save fails is refused with nothing changed, in memory or on file, so
// no later save writes it.
TEST_F(LedZoneEndpoints, ChangesWithoutAGpioChipFollowThrough)
{
    uint32_t const point = seedHolders();
    chip.setPresent(false);
    json const warning = {{"warning", "LED strip driver not started: DeviceNotAvailable"}};
    auto const inForce = [&warning](json answer) {
        answer.update(warning);
        return answer;
    };

    JsonAnswer r = get("/led-zone/delete?internal_id=1");
    EXPECT_EQ(r.json, inForce({{"success", true}, {"message", "LED zone deleted successfully"}})) << r.body;
    ASSERT_EQ(zones().size(), 3u);
    EXPECT_EQ(fileSection("led").at("led_zone").size(), 3u);
    EXPECT_EQ(pointZone(point), Zone());
    EXPECT_EQ(meterZone(7001), Zone(1u));
    EXPECT_EQ(stationZone(), Zone(2u));
    EXPECT_EQ(view("1").value("led_offset", 0u), 13u);
    EXPECT_EQ(view("1").value("equipment_type", ""), "energymeter");
    EXPECT_EQ(view("2").value("led_offset", 0u), 20u);
    EXPECT_EQ(view("2").value("equipment_type", ""), "device");

    r = post("/led-zone/add", {{"led_offset", 2}, {"led_count", 4}, {"equipment_type", "cp"},
                               {"equipment_internal_id", point}});
    EXPECT_EQ(r.json, inForce({{"success", true}, {"message", "LED zone added successfully"}, {"internal_id", 3}}))
        << r.body;
    EXPECT_EQ(pointZone(point), Zone(3u));
    EXPECT_EQ(fileSection("led").at("led_zone").size(), 4u);

    r = post("/led-zone/edit?internal_id=1", {{"led_count", 2}, {"equipment_type", "device"}});
    EXPECT_EQ(r.json, inForce({{"success", true}, {"message", "LED zone updated successfully"}})) << r.body;
    EXPECT_EQ(zones().at(1).ledCount(), 2u);
    EXPECT_EQ(stationZone(), Zone(1u));
    EXPECT_EQ(meterZone(7001), Zone()) << "zone 1 is the station's alone";
    EXPECT_EQ(pointZone(point), Zone(3u));

    json const led = fileSection("led");
    expectRefusedWhileSavesFail(
        {
            {"GET", "/led-zone/delete?internal_id=2", json::object(), "Failed to delete LED zone"},
            {"POST", "/led-zone/add", {{"equipment_type", "device"}}, "Failed to add LED zone"},
            {"POST", "/led-zone/edit?internal_id=3", {{"led_count", 9}, {"equipment_type", ""}}, "Failed to update LED zone"},
        },
        [&](RefusedChange const& c) {
            ASSERT_EQ(zones().size(), 4u) << c.path;
            EXPECT_EQ(zones().at(3).ledCount(), 4u) << c.path;
            EXPECT_EQ(qelt::ConfigManager::instance().getSection("led"), led) << c.path;
            EXPECT_EQ(pointZone(point), Zone(3u)) << c.path;
            EXPECT_EQ(stationZone(), Zone(1u)) << c.path;
        });
    EXPECT_EQ(fileSection("led"), led) << "no refused change is written later";
}

} // namespace
