// LED strips over loopback with curl, on the real LED manager, the in-memory GPIO chip and the
// station's configuration file: the position in "internal_id", the strip view, adding and
// changing strips (each change checked whole: the LED total and the GPIO lines), deleting one
// (the zones keep their places) and the identify blink.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "front_panel_fixture.h"
#include "qelt/config_manager.h"

namespace {

using nlohmann::json;
using qelt::test::JsonAnswer;

class LedStripEndpoints : public qelt::test::FrontPanelTest {
protected:
    static std::vector<qelt::LEDStripDeviceConfig> strips() { return leds().get().strips; }
    // The strips as the file and the manager hold them, to show that a refused change left both.
    json state() const { return {{"file", fileSection("led")}, {"strips", stripsJson()}}; }
    static json stripsJson()
    {
        json list = json::array();
        for (qelt::LEDStripDeviceConfig const& s : strips()) {
            list.push_back({s.gpioData.get(), s.gpioClk.get(), s.ledCount.get(), s.inverse.get(), s.gpioActiveLow.get()});
        }
        return list;
    }
};

// The position of "/led-strip/config" is only digits (leading zeros allowed); the other routes
// read a number from the start of the text, so a minus sign names no strip and text without a
// number is refused as the route refuses it.
TEST_F(LedStripEndpoints, InternalIdParsing)
{
    ASSERT_EQ(post("/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 6}}).json.value("internal_id", 0), 1);
    json const missing = {{"error", "Missing internal_id parameter"}, {"status", "invalid_arguments"}};
    json const invalid = {{"error", "Invalid internal_id parameter"}, {"status", "invalid_arguments"}};
    json const notFound = {{"error", "LED strip not found"}, {"status", "resource_not_found"}};
    struct Case {
        char const* method;
        std::string path;
        int status;
        json body; // null: only the status and the keys below are checked
    };
    Case const cases[] = {
        {"GET", "/led-strip/config?internal_id=01", 200,
         json::parse(R"({"internal_id":1,"name":"","manufacturer":"Unknown","model":"sk9822",
             "connection_type":"two_wire_spi","enable":true,"invert_direction":false,"led_count":29,
             "gpio_pin_for_data":5,"gpio_pin_for_clk":6,"gpio_active_low":true})")},
        {"GET", "/led-strip/config", 400, missing},
        {"GET", "/led-strip/config?internal_id=", 400, invalid},
        {"GET", "/led-strip/config?internal_id=%201", 400, invalid},
        {"GET", "/led-strip/config?internal_id=1a", 400, invalid},
        {"GET", "/led-strip/config?internal_id=2", 404, notFound},
        {"GET", "/led-strip/config?internal_id=99999999999999999999999", 500, nullptr},
        {"POST", "/led-strip/edit", 400, missing},
        {"POST", "/led-strip/edit?internal_id=2", 404, notFound},
        {"GET", "/led-strip/delete", 400, missing},
        {"GET", "/led-strip/delete?internal_id=-1", 404, notFound},
        {"GET", "/led-strip/delete?internal_id=abc", 200, nullptr},
        {"POST", "/led-strip/identify", 400, missing},
        {"POST", "/led-strip/identify?internal_id=abc", 400, {{"error", "Invalid internal_id"}, {"status", "invalid_arguments"}}},
        {"POST", "/led-strip/identify?internal_id=5", 404, {{"error", "LED strip not found"}, {"status", "invalid_arguments"}}},
        {"POST", "/led-strip/identify?internal_id=1", 200, {{"status", "ok"}}},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = api.request(c.method, c.path, "{}");
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        if (!c.body.is_null()) {
            EXPECT_EQ(r.json, c.body) << c.path;
        } else {
            EXPECT_EQ(r.json.value("status", ""), "general_error") << c.path << " " << r.body;
            EXPECT_TRUE(r.json.contains("error")) << c.path;
        }
    }
    EXPECT_EQ(get("/led-strip/list").body, "[0,1]");
}

// An add takes the defaults for what the body leaves out: sk9822 on data 22 and clock 27 with 29
// LEDs, forward, active low; its answer names the new position.
TEST_F(LedStripEndpoints, AddTakesTheDefaults)
{
    ASSERT_EQ(get("/led-strip/delete?internal_id=0").json.value("success", false), true);
    EXPECT_EQ(get("/led-strip/list").body, "[]");
    JsonAnswer const r = post("/led-strip/add", json::object());
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"LED strip added successfully","internal_id":0})"));
    EXPECT_EQ(stripsJson(), json::parse("[[22,27,29,false,true]]"));
    EXPECT_TRUE(chip.requested(22));
    EXPECT_TRUE(chip.requested(27));
    EXPECT_EQ(fileSection("led").at("led_strip"),
              json::parse(R"([{"hardware":"sk9822","led_count":29,"gpio_clk":27,"gpio_data":22,"inverse":false,
                  "gpio_active_low":true}])"));
}

// A change the station could not carry is refused whole, before anything is applied: more than
// 2048 LEDs in all, a line outside the board's 0-27, the station's own lines (RS485 direction 4,
// bridge reset 21), a line another strip or a button holds, or one line for data and clock. The
// manager and the file stay as they were; at exactly 2048 LEDs the strip is added.
TEST_F(LedStripEndpoints, ChangesCheckedWholeBeforeApplied)
{
    ASSERT_EQ(post("/buttons/config", {{"buttons", {{{"index", 0}, {"contact_gpio", 9}, {"led_gpio", 10}}}}})
                  .json.value("success", false),
              true);
    json const before = state();
    struct Case {
        char const* what;
        char const* path;
        json body;
    };
    Case const cases[] = {
        {"lines of strip 0", "/led-strip/add", json::object()},
        {"RS485 direction", "/led-strip/add", {{"gpio_pin_for_data", 4}, {"gpio_pin_for_clk", 6}}},
        {"bridge reset", "/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 21}}},
        {"past the board", "/led-strip/add", {{"gpio_pin_for_data", 28}, {"gpio_pin_for_clk", 6}}},
        {"past 16 bits", "/led-strip/add", {{"gpio_pin_for_data", 65536 + 5}, {"gpio_pin_for_clk", 6}}},
        {"negative", "/led-strip/add", {{"gpio_pin_for_data", -1}, {"gpio_pin_for_clk", 6}}},
        {"data is clock", "/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 5}}},
        {"button contact", "/led-strip/add", {{"gpio_pin_for_data", 9}, {"gpio_pin_for_clk", 6}}},
        {"button LED", "/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 10}}},
        {"2049 LEDs", "/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 6}, {"led_count", 2020}}},
        {"edit past 2048", "/led-strip/edit?internal_id=0", {{"led_count", 2049}}},
        {"edit onto a button", "/led-strip/edit?internal_id=0", {{"gpio_pin_for_clk", 10}}},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = post(c.path, c.body);
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(r.json.value("success", true), false) << c.what << " " << r.body;
        EXPECT_EQ(r.json.value("status", ""), "invalid_arguments") << c.what;
        EXPECT_EQ(state(), before) << c.what;
    }
    EXPECT_FALSE(chip.requested(5));

    JsonAnswer const r = post("/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 6}, {"led_count", 2019}});
    EXPECT_EQ(r.json.value("internal_id", 0), 1) << r.body;
    EXPECT_EQ(leds().get().common.ledZones.at(0).ledCount(), 2048u);
}

// An edit changes only the keys it names; a strip may keep its own lines; a body that is not
// JSON changes nothing.
TEST_F(LedStripEndpoints, EditChangesOnlyNamedKeys)
{
    JsonAnswer r = post("/led-strip/edit?internal_id=0", {{"led_count", 60}});
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"LED strip updated successfully"})"));
    EXPECT_EQ(stripsJson(), json::parse("[[22,27,60,false,true]]"));
    r = post("/led-strip/edit?internal_id=0", {{"gpio_pin_for_data", 22}, {"invert_direction", true}, {"gpio_active_low", false}});
    EXPECT_EQ(r.json.value("success", false), true) << r.body;
    EXPECT_EQ(stripsJson(), json::parse("[[22,27,60,true,false]]"));

    json const before = state();
    r = postText("/led-strip/edit?internal_id=0", "{led_count: 5");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json.value("success", true), false);
    EXPECT_EQ(r.json.value("status", ""), "general_error");
    EXPECT_EQ(r.json.value("error", "").rfind("[json.exception.parse_error", 0), 0u) << r.body;
    r = post("/led-strip/edit?internal_id=0", {{"invert_direction", "yes"}});
    EXPECT_EQ(r.json.value("status", ""), "general_error") << r.body;
    EXPECT_EQ(state(), before);
}

// Deleting strip 0 of A, B, C leaves B, C (B now strip 0); the zones keep their offsets and
// counts, only the builtin zone follows the new LED total.
TEST_F(LedStripEndpoints, DeleteKeepsTheZones)
{
    ASSERT_EQ(post("/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 6}, {"led_count", 10}})
                  .json.value("internal_id", 0),
              1);
    ASSERT_EQ(post("/led-strip/add", {{"gpio_pin_for_data", 7}, {"gpio_pin_for_clk", 8}, {"led_count", 20}})
                  .json.value("internal_id", 0),
              2);
    std::vector<qelt::LEDZone> const before = zones();
    JsonAnswer const r = get("/led-strip/delete?internal_id=0");
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"LED strip deleted successfully"})"));
    EXPECT_EQ(stripsJson(), json::parse("[[5,6,10,false,true],[7,8,20,false,true]]"));
    EXPECT_EQ(get("/led-strip/list").body, "[0,1]");
    std::vector<qelt::LEDZone> const after = zones();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].ledCount(), 30u);
    for (std::size_t i = 1; i < after.size(); ++i) {
        EXPECT_EQ(after[i].ledOffset(), before[i].ledOffset()) << i;
        EXPECT_EQ(after[i].ledCount(), before[i].ledCount()) << i;
    }
    EXPECT_FALSE(chip.requested(22)) << "the deleted strip's lines are free";
    EXPECT_EQ(fileSection("led").at("led_strip").size(), 2u);
}

// A machine without a GPIO chip drives no strip, but a strip change there is in force and saved
// all the same: it is answered as a success with the strip's driver as a warning, so a client
// that sees a delete fail and deletes again never takes a second strip. A change whose save
// fails is refused with nothing changed, in memory or on file, nor written by a later save.
TEST_F(LedStripEndpoints, ChangesWithoutAGpioChipAreInForce)
{
    ASSERT_EQ(post("/led-strip/add", {{"gpio_pin_for_data", 5}, {"gpio_pin_for_clk", 6}, {"led_count", 10}})
                  .json.value("internal_id", 0),
              1);
    chip.setPresent(false);
    json const warning = {{"warning", "LED strip driver not started: DeviceNotAvailable"}};
    auto const inForce = [&warning](json answer) {
        answer.update(warning);
        return answer;
    };

    JsonAnswer r = post("/led-strip/add", {{"gpio_pin_for_data", 7}, {"gpio_pin_for_clk", 8}, {"led_count", 20}});
    EXPECT_EQ(r.json, inForce({{"success", true}, {"message", "LED strip added successfully"}, {"internal_id", 2}}))
        << r.body;
    EXPECT_EQ(stripsJson(), json::parse("[[22,27,29,false,true],[5,6,10,false,true],[7,8,20,false,true]]"));

    r = post("/led-strip/edit?internal_id=1", {{"led_count", 12}});
    EXPECT_EQ(r.json, inForce({{"success", true}, {"message", "LED strip updated successfully"}})) << r.body;
    EXPECT_EQ(strips().at(1).ledCount.get(), 12u);

    r = get("/led-strip/delete?internal_id=0");
    EXPECT_EQ(r.json, inForce({{"success", true}, {"message", "LED strip deleted successfully"}})) << r.body;
    EXPECT_EQ(stripsJson(), json::parse("[[5,6,12,false,true],[7,8,20,false,true]]"));
    EXPECT_EQ(fileSection("led").at("led_strip").size(), 2u);
    EXPECT_EQ(zones().at(0).ledCount(), 32u) << "the builtin zone spans the strips in force";

    json const before = state();
    json const memory = qelt::ConfigManager::instance().getSection("led");
    expectRefusedWhileSavesFail(
        {
            {"GET", "/led-strip/delete?internal_id=0", json::object(), "Failed to delete LED strip"},
            {"POST", "/led-strip/add", {{"gpio_pin_for_data", 9}, {"gpio_pin_for_clk", 10}}, "Failed to add LED strip"},
            {"POST", "/led-strip/edit?internal_id=1", {{"led_count", 9}}, "Failed to update LED strip"},
        },
        [&](RefusedChange const& c) {
            EXPECT_EQ(stripsJson(), before.at("strips")) << c.path;
            EXPECT_EQ(qelt::ConfigManager::instance().getSection("led"), memory) << c.path;
        });
    EXPECT_EQ(state(), before) << "no refused change is written later";
}

} // namespace
