// Push buttons and the sunset schedule over loopback with curl: the button list on the real button
// manager and the in-memory GPIO chip (replaced whole or not at all), simulated presses that reach
// the websocket clients' event stream, and the sunset schedule's status and manual fetch against
// an HTTPS sunrise/sunset service on loopback.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/board/gpio.h"
#include "front_panel_fixture.h"
#include "qelt/button_event.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_sunset_scheduler.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "support/sun_service.h"
#include "support/test_clock.h"
#include "support/wait_until.h"

namespace {

using nlohmann::json;
using qelt::ConfigManager;
using qelt::SunsetScheduler;
using qelt::test::JsonAnswer;
using qelt::test::waitUntil;

class ButtonEndpoints : public qelt::test::FrontPanelTest {
protected:
    json state() { return {{"api", get("/buttons/config").body}, {"file", fileSection("buttons")}}; }
};

// The list is an array (empty: []); a new list replaces the old one whole, takes the defaults for
// keys it leaves out and is saved; {"buttons": []} removes every button and frees its lines.
TEST_F(ButtonEndpoints, ListReplacedAndCleared)
{
    EXPECT_EQ(get("/buttons/config").body, "[]");
    JsonAnswer r = post("/buttons/config", json::parse(R"({"buttons":[{"index":1,"contact_gpio":5,"led_gpio":6},
        {"index":2,"contact_gpio":7,"active_low":false},{"index":3}]})"));
    EXPECT_EQ(r.json, json::parse(R"({"success":true})"));
    EXPECT_EQ(get("/buttons/config").json, json::parse(R"([
        {"contact_gpio":5,"led_gpio":6,"index":1,"active_low":true},
        {"contact_gpio":7,"led_gpio":0,"index":2,"active_low":false},
        {"contact_gpio":0,"led_gpio":0,"index":3,"active_low":true}])"));
    EXPECT_EQ(fileSection("buttons"), json::parse(R"([{"contact_gpio":5,"led_gpio":6,"index":1},
        {"contact_gpio":7,"led_gpio":0,"index":2},{"contact_gpio":0,"led_gpio":0,"index":3}])"));
    EXPECT_TRUE(chip.requested(5));
    EXPECT_TRUE(chip.requested(6));
    EXPECT_TRUE(chip.requested(7));

    r = post("/buttons/config", {{"buttons", json::array()}});
    EXPECT_EQ(r.json, json::parse(R"({"success":true})"));
    EXPECT_EQ(get("/buttons/config").body, "[]");
    EXPECT_EQ(fileSection("buttons"), json::array());
    EXPECT_FALSE(chip.requested(5));
    EXPECT_FALSE(chip.requested(7));
}

// A list that cannot be set up whole changes nothing: a wrong key or shape, a duplicate index, a
// line outside the board's 0-27 or the station's own (4, 21), a line a strip or another button
// line holds, a value of the wrong type, or a line that turns out taken when the button is set up.
// The previous buttons keep running and the file keeps them.
TEST_F(ButtonEndpoints, RefusedListsChangeNothing)
{
    ASSERT_EQ(post("/buttons/config", {{"buttons", {{{"index", 1}, {"contact_gpio", 5}, {"led_gpio", 6}}}}})
                  .json.value("success", false),
              true);
    auto const taken = stl::driver::board::GPIO_reserve(9, true); // another owner of line 9
    ASSERT_TRUE(taken);
    json const before = state();
    struct Case {
        json body;
        char const* error; // prefix of the answer's "error"
    };
    Case const cases[] = {
        {{{"button", json::array()}}, "Missing or invalid 'buttons' array"},
        {{{"buttons", json::object()}}, "Missing or invalid 'buttons' array"},
        {json::array(), "Missing or invalid 'buttons' array"},
        {{{"buttons", {{{"index", 2}}, {{"index", 2}, {"contact_gpio", 8}}}}}, "Duplicate button index 2"},
        {{{"buttons", {{{"index", 2}, {"contact_gpio", 4}}}}}, "GPIO line 4 is reserved"},
        {{{"buttons", {{{"index", 2}, {"led_gpio", 21}}}}}, "GPIO line 21 is reserved"},
        {{{"buttons", {{{"index", 2}, {"contact_gpio", 22}}}}}, "GPIO line 22 is held by LED strip 0"},
        {{{"buttons", {{{"index", 2}, {"contact_gpio", 28}}}}}, "GPIO line 28 is outside"},
        {{{"buttons", {{{"index", 2}, {"contact_gpio", 65536 + 17}}}}}, "GPIO line 65553 is outside"},
        {{{"buttons", {{{"index", 2}, {"contact_gpio", 8}, {"led_gpio", 8}}}}}, "GPIO line 8 is held by button 2"},
        {{{"buttons", {{{"index", 2}, {"contact_gpio", 8}}, {{"index", 3}, {"led_gpio", 8}}}}},
         "GPIO line 8 is held by button 2"},
        {{{"buttons", {5}}}, "a button must be a JSON object"},
        {{{"buttons", {{{"index", "1"}}}}}, "[json.exception.type_error.302]"},
        {{{"buttons", {{{"index", 2}, {"contact_gpio", 8}}, {{"index", 3}, {"contact_gpio", 9}}}}},
         "Failed to reconfigure buttons"},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = post("/buttons/config", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json.value("success", true), false) << c.body;
        EXPECT_EQ(r.json.value("error", "").rfind(c.error, 0), 0u) << c.body << " " << r.body;
        EXPECT_EQ(state(), before) << c.body;
        EXPECT_TRUE(chip.requested(5)) << c.body;
        EXPECT_FALSE(chip.requested(8)) << c.body;
    }
    JsonAnswer const r = postText("/buttons/config", "{\"buttons\":[");
    EXPECT_EQ(r.json.value("success", true), false);
    EXPECT_EQ(state(), before);
}

// A simulated press or release reaches the websocket clients' stream as a real edge would; each
// malformed request gets its own error and emits nothing.
TEST_F(ButtonEndpoints, SimulateVariants)
{
    ASSERT_EQ(post("/buttons/config", {{"buttons", {{{"index", 1}, {"contact_gpio", 5}}}}}).json.value("success", false),
              true);
    auto receiver = qelt::ws::QELTWebsocketService::instance().events().createReceiver();
    auto events = [&receiver] {
        std::vector<std::string> texts;
        while (auto event = receiver->receive()) {
            if ((*event)->eventId() == qelt::ButtonEvent::kEventId) {
                texts.push_back(static_cast<stl::event::SerializableEventBase const&>(**event).serialize());
            }
        }
        return texts;
    };
    auto pressed = [](char const* state) {
        return json{{"event", "button_event"}, {"payload", {{"gpio_pin", 5}, {"index", 1}, {"state", state}}}}.dump();
    };
    struct Case {
        std::string body;
        json answer;
        std::vector<std::string> emitted;
    };
    auto refused = [](char const* error) { return json{{"success", false}, {"error", error}}; };
    Case const cases[] = {
        {R"({"index":1,"state":"press"})", {{"success", true}}, {pressed("press")}},
        {R"({"index":1,"state":"release"})", {{"success", true}}, {pressed("release")}},
        {R"({"index":1,"state":"Press"})", refused("Invalid 'state' value, expected 'press' or 'release'"), {}},
        {R"({"index":-1,"state":"press"})", refused("Missing or invalid 'index'"), {}},
        {R"({"index":"1","state":"press"})", refused("Missing or invalid 'index'"), {}},
        {R"({"state":"press"})", refused("Missing or invalid 'index'"), {}},
        {R"({"index":1})", refused("Missing or invalid 'state' (expected 'press' or 'release')"), {}},
        {R"({"index":1,"state":1})", refused("Missing or invalid 'state' (expected 'press' or 'release')"), {}},
        {R"({"index":7,"state":"press"})", refused("Button not found"), {}},
        {R"({"index":4294967297,"state":"press"})", refused("Button not found"), {}},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = postText("/buttons/simulator/event", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json, c.answer) << c.body;
        EXPECT_EQ(events(), c.emitted) << c.body;
    }
    JsonAnswer const r = postText("/buttons/simulator/event", "{index");
    EXPECT_EQ(r.json.value("success", true), false);
    EXPECT_EQ(r.json.value("error", "").rfind("[json.exception.parse_error", 0), 0u) << r.body;
}

class SunsetEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        SunsetScheduler::instance().stop();
        HttpEndpointTest::TearDown();
    }
    // Night mode and automatic sunset on; the service at `port` trusting authority "a".
    void useService(int port)
    {
        json led = ConfigManager::instance().getSection("led");
        led["night_mode"] = {{"enabled", true}, {"auto_sunset", true}};
        ConfigManager::instance().setSection("led", led);
        json services = ConfigManager::instance().getSection("services");
        services["sunset"] = {{"host", "127.0.0.1"}, {"port", port}, {"ca_file", pki.path("a-ca.pem")}};
        ConfigManager::instance().setSection("services", services);
    }
    static json status() { return SunsetScheduler::instance().getStatus(); }

    qelt::test::TestPki pki;
};

// Before any fetch the status says so; a fetch with night mode off is skipped with the
// scheduler's message; one with night mode and automatic sunset on asks the service and moves
// the window.
TEST_F(SunsetEndpoints, StatusAndFetch)
{
    JsonAnswer r = get("/sunset/status");
    EXPECT_EQ(r.json, json::parse(R"({"running":false,"last_fetch_time":0,"last_success_time":0,
        "last_fetch_status":"never_run","last_error_message":"","fetch_count":0,"success_count":0,
        "next_retry_scheduled":false})"));

    r = post("/sunset/fetch", json::object());
    EXPECT_EQ(r.json, json::parse(R"x({"success":false,"message":"Night mode not enabled (enable night_mode.enabled first)"})x"));
    r = get("/sunset/status");
    EXPECT_EQ(r.json.value("last_fetch_status", ""), "skipped");
    EXPECT_EQ(r.json.value("fetch_count", 0), 1);

    qelt::test::SunService service(pki.path("a-server.pem"), pki.path("a-server.key"));
    ASSERT_TRUE(service.valid());
    service.answer(200, qelt::test::sunAnswerJson("2025-06-21T03:52:17+00:00", "2025-06-21T19:13:05+00:00"));
    useService(service.port());
    r = post("/sunset/fetch", json::object());
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"Sunset times fetched successfully"})"));
    EXPECT_EQ(service.paths().size(), 1u);
    json const night = fileSection("led").at("night_mode");
    EXPECT_EQ(night.value("start_hour", 0), 19);
    EXPECT_EQ(night.value("end_minute", 0), 52);
    r = get("/sunset/status");
    EXPECT_EQ(r.json.value("last_fetch_status", ""), "success");
    EXPECT_EQ(r.json.value("success_count", 0), 1);

    service.answer(503, "");
    r = post("/sunset/fetch", json::object());
    EXPECT_EQ(r.json, json::parse(R"({"success":false,"error":"Failed to fetch sunset times"})"));
}

// A manual fetch that comes while the worker's periodic fetch waits for the service waits for it
// to end, then runs its own; the status answers all the while.
TEST_F(SunsetEndpoints, ManualFetchWaitsForPeriodicOne)
{
    qelt::test::TestClock clock;
    qelt::test::SunService service(pki.path("a-server.pem"), pki.path("a-server.key"));
    ASSERT_TRUE(service.valid());
    service.answer(200, qelt::test::sunAnswerJson("2025-06-21T03:52:17+00:00", "2025-06-21T19:13:05+00:00"));
    useService(service.port());
    service.hold(true);
    ASSERT_TRUE(SunsetScheduler::instance().start());
    clock.advance(stl::time::Millis(SunsetScheduler::kStartDelayMs));
    ASSERT_TRUE(waitUntil([&] { return service.paths().size() == 1; })) << "the periodic fetch reached the service";

    std::future<JsonAnswer> manual = std::async(std::launch::async, [this] { return post("/sunset/fetch", json::object()); });
    // The status route is not held up by the fetch lock.
    EXPECT_EQ(get("/sunset/status").json.value("fetch_count", 0), 1);
    EXPECT_EQ(manual.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(status().value("fetch_count", 0), 1) << "the manual fetch has not begun";
    EXPECT_EQ(service.paths().size(), 1u);

    service.hold(false);
    JsonAnswer const r = manual.get();
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"Sunset times fetched successfully"})"));
    EXPECT_EQ(service.paths().size(), 2u);
    EXPECT_EQ(status().value("fetch_count", 0), 2);
    EXPECT_EQ(status().value("success_count", 0), 2);
    SunsetScheduler::instance().stop();
}

} // namespace
