// The station-wide LED settings over loopback with curl, on the real LED manager and the
// station's configuration file: colour texts, brightness and colours, the night-mode window and
// the location (checked whole before anything is written), the reset of the colours and the
// identify effect.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "front_panel_fixture.h"
#include "qelt/config_manager.h"

namespace {

using nlohmann::json;
using qelt::LEDColorE;
using qelt::test::JsonAnswer;
using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;
using stl::color::RGB;

class LedConfigEndpoints : public qelt::test::FrontPanelTest {
protected:
    static RGB color(LEDColorE c) { return leds().get().common.pair(c).color.get(); }
    static std::string hex(RGB const& c) { return Impl::rgbToHex(c); }
    // What a refused change must leave: the manager's settings and the file's "led" section.
    json state() const
    {
        qelt::LEDStripConfigGet const now = leds().get();
        json colors = json::array();
        for (qelt::LEDColorPair const& pair : now.common.colors) {
            colors.push_back(hex(pair.color.get()));
        }
        return {{"brightness", now.common.brightnessMax.get()},
                {"auto", now.common.brightnessAuto.get()},
                {"colors", colors},
                {"file", fileSection("led")},
                {"memory", qelt::ConfigManager::instance().getSection("led")}};
    }
};

// Colour text: one optional "#", then red, green and blue as two hexadecimal digits each in either
// case; anything after the sixth digit is ignored, and text that does not read so is black.
TEST(LedColorText, HexToRgbAndBack)
{
    struct Case {
        char const* text;
        RGB rgb;
    };
    Case const cases[] = {
        {"#00ff7F", {0, 255, 127}}, {"00FF7F", {0, 255, 127}}, {"#ABCDEF99", {171, 205, 239}},
        {"#12345", {0, 0, 0}},      {"", {0, 0, 0}},           {"#GG0000", {0, 0, 0}},
        {"##00FF7F", {0, 0, 0}},    {"red", {0, 0, 0}},        {"#0a0B0c", {10, 11, 12}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Impl::hexToRgb(c.text), c.rgb) << c.text;
    }
    struct Back {
        RGB rgb;
        char const* text;
    };
    for (Back const& b : {Back{{0, 255, 127}, "#00FF7F"}, Back{{10, 11, 12}, "#0A0B0C"}, Back{{0, 0, 0}, "#000000"},
                          Back{{255, 255, 255}, "#FFFFFF"}}) {
        EXPECT_EQ(Impl::rgbToHex(b.rgb), b.text);
    }
}

// Without "night_mode" and "location" the view shows their defaults; a stored key of another kind
// shows its default, a stored fraction is cut.
TEST_F(LedConfigEndpoints, ViewShowsDefaultsAndStoredKinds)
{
    JsonAnswer r = get("/led/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, json::parse(R"({"brightness":100,"auto_brightness":true,"enabled":true,
        "color_idle_auth_required":"#0064FF","color_idle_auth_not_required":"#00FF14",
        "color_idle_timer_active":"#0064FF","color_init":"#FFFFFF","color_charging":"#00FF14",
        "color_charging_done":"#FFFFFF","color_insufficient_current":"#00FF14",
        "night_mode":{"enabled":false,"brightness":20,"start_hour":22,"start_minute":0,"end_hour":6,
                      "end_minute":0,"auto_sunset":false},
        "location":{"lat":50.0755,"lng":14.4378}})"));

    json led = qelt::ConfigManager::instance().getSection("led");
    led["night_mode"] = {{"brightness", "high"}, {"end_hour", 5.9}, {"enabled", 1}, {"start_minute", 15}};
    led["location"] = {{"lat", "x"}, {"lng", 7.5}};
    qelt::ConfigManager::instance().setSection("led", led);
    r = get("/led/config");
    EXPECT_EQ(r.json.at("night_mode"), json::parse(R"({"enabled":false,"brightness":20,"start_hour":22,
        "start_minute":15,"end_hour":5,"end_minute":0,"auto_sunset":false})"));
    EXPECT_EQ(r.json.at("location"), json::parse(R"({"lat":50.0755,"lng":7.5})"));
}

// Colours, brightness and the flag are applied by the LED manager and saved: an unreadable colour
// text is black, a brightness above 100 is applied as 100, an empty body changes nothing.
TEST_F(LedConfigEndpoints, ChangeAppliesColoursAndBrightness)
{
    json const ok = {{"success", true}, {"message", "LED configuration updated successfully"}};
    EXPECT_EQ(post("/led/config", {{"color_charging", "#00ff7f"}, {"auto_brightness", false}}).json, ok);
    EXPECT_EQ(color(LEDColorE::Charging), RGB(0, 255, 127));
    EXPECT_EQ(get("/led/config").json.value("color_charging", ""), "#00FF7F");
    EXPECT_EQ(fileSection("led").at("led_color_charging"), json::parse("[0,255,127]"));
    EXPECT_EQ(fileSection("led").at("brightness_auto"), false);

    EXPECT_EQ(post("/led/config", {{"color_init", "red"}}).json, ok);
    EXPECT_EQ(color(LEDColorE::Init), RGB(0, 0, 0));

    EXPECT_EQ(post("/led/config", {{"brightness", 150}}).json, ok);
    EXPECT_EQ(leds().get().common.brightnessMax.get(), 100u);

    json const before = state();
    EXPECT_EQ(post("/led/config", json::object()).json, ok);
    EXPECT_EQ(state(), before);
}

// Night mode and location are stored key by key (keys the body does not name stay; other keys of
// the body's object are not taken) and survive in the file.
TEST_F(LedConfigEndpoints, NightModeAndLocationStored)
{
    JsonAnswer r = post("/led/config", json::parse(R"({"night_mode":{"enabled":true,"brightness":30,"start_hour":21,
        "start_minute":30,"end_hour":5,"end_minute":15,"auto_sunset":true,"colour":"blue"},
        "location":{"lat":-33.8688,"lng":151.2093}})"));
    EXPECT_EQ(r.json.value("success", false), true) << r.body;
    r = post("/led/config", {{"night_mode", {{"brightness", 40}}}, {"location", {{"lng", 10}}}});
    EXPECT_EQ(r.json.value("success", false), true) << r.body;
    json const night = json::parse(R"({"enabled":true,"brightness":40,"start_hour":21,"start_minute":30,
        "end_hour":5,"end_minute":15,"auto_sunset":true})");
    EXPECT_EQ(fileSection("led").at("night_mode"), night);
    EXPECT_EQ(fileSection("led").at("location"), json::parse(R"({"lat":-33.8688,"lng":10.0})"));
    r = get("/led/config");
    EXPECT_EQ(r.json.at("night_mode"), night);
    EXPECT_EQ(r.json.at("location"), json::parse(R"({"lat":-33.8688,"lng":10.0})"));
    // A later save of the LED manager keeps them.
    ASSERT_EQ(post("/led/config", {{"color_init", "#010203"}}).json.value("success", false), true);
    EXPECT_EQ(fileSection("led").at("night_mode"), night);
}

// A change whose save fails leaves nothing in memory, neither night mode and location nor the
// colours and brightness of the LED manager, so the next save of another setting does not write
// them.
TEST_F(LedConfigEndpoints, FailedSaveIsRolledBack)
{
    json const before = state();
    // The crash-safe write goes through "config.json.tmp": a folder there makes every save fail.
    std::filesystem::create_directory(station.path("config.json.tmp"));
    std::filesystem::create_directory(station.path("config.json.tmp") + "/x");
    JsonAnswer r = post("/led/config", {{"night_mode", {{"enabled", true}, {"brightness", 55}}},
                                        {"location", {{"lat", 10}}},
                                        {"color_charging", "#102030"},
                                        {"brightness", 40}});
    EXPECT_EQ(r.json, json({{"success", false}, {"error", "Failed to apply LED configuration"}})) << r.body;
    EXPECT_EQ(state(), before);

    std::filesystem::remove_all(station.path("config.json.tmp"));
    r = post("/led/config", {{"color_init", "#010203"}});
    EXPECT_EQ(r.json.value("success", false), true) << r.body;
    json const led = fileSection("led");
    EXPECT_EQ(led.value("night_mode", json::object()), before["file"].value("night_mode", json::object()));
    EXPECT_EQ(led.value("location", json::object()), before["file"].value("location", json::object()));
    EXPECT_EQ(led.at("led_color_charging"), before["file"].at("led_color_charging"));
    EXPECT_EQ(led.at("brightness_max"), before["file"].at("brightness_max"));
    EXPECT_EQ(led.at("led_color_init"), json::parse("[1,2,3]"));
}

// A machine without a GPIO chip drives no strip, but a change of the settings or the reset is in
// force and saved all the same, night mode and location with it: it is answered as a success with
// the strip's driver as a warning.
TEST_F(LedConfigEndpoints, ChangesWithoutAGpioChipAreInForce)
{
    chip.setPresent(false);
    std::string const warning = "LED strip driver not started: DeviceNotAvailable";
    JsonAnswer r = post("/led/config", {{"color_charging", "#102030"},
                                        {"brightness", 40},
                                        {"night_mode", {{"enabled", true}, {"start_hour", 21}}},
                                        {"location", {{"lat", 48.5}}}});
    EXPECT_EQ(r.json, json({{"success", true}, {"message", "LED configuration updated successfully"}, {"warning", warning}}))
        << r.body;
    EXPECT_EQ(color(LEDColorE::Charging), RGB(0x10, 0x20, 0x30));
    EXPECT_EQ(leds().get().common.brightnessMax.get(), 40u);
    json const led = fileSection("led");
    EXPECT_EQ(led.at("led_color_charging"), json::parse("[16,32,48]"));
    EXPECT_EQ(led.at("brightness_max"), 40);
    EXPECT_EQ(led.at("night_mode"), json({{"enabled", true}, {"start_hour", 21}}));
    EXPECT_EQ(led.at("location"), json({{"lat", 48.5}}));

    r = post("/led/config/reset", json::object());
    EXPECT_EQ(r.json.value("success", false), true) << r.body;
    EXPECT_EQ(r.json.value("warning", ""), warning) << r.body;
    EXPECT_EQ(color(LEDColorE::Charging), RGB(0, 255, 20));
    EXPECT_EQ(fileSection("led").at("led_color_charging"), json::parse("[0,255,20]"));
    EXPECT_EQ(fileSection("led").at("night_mode"), json({{"enabled", true}, {"start_hour", 21}}));
}

// A change that names a value of the wrong kind or out of its range is refused whole: neither the
// colours nor the night mode of the same body are applied, and the file is not written.
TEST_F(LedConfigEndpoints, WrongValuesChangeNothing)
{
    json const before = state();
    struct Case {
        json body;
        char const* error; // prefix of the answer's "error"
    };
    Case const cases[] = {
        {{{"night_mode", {{"start_hour", "late"}}}}, "night_mode.start_hour must be a whole number from 0 to 23"},
        {{{"night_mode", {{"start_hour", 24}}}}, "night_mode.start_hour"},
        {{{"night_mode", {{"end_minute", 5.5}}}}, "night_mode.end_minute"},
        {{{"night_mode", {{"brightness", 101}}}}, "night_mode.brightness"},
        {{{"night_mode", {{"enabled", "yes"}}}}, "night_mode.enabled must be true or false"},
        {{{"night_mode", 5}}, "night_mode must be an object"},
        {{{"color_charging", "#000000"}, {"night_mode", {{"auto_sunset", 1}}}}, "night_mode.auto_sunset"},
        {{{"location", {{"lat", "x"}}}}, "[json.exception.type_error.302]"},
        {{{"location", {{"lat", 91}}}}, "location.lat"},
        {{{"location", {{"lng", -180.5}}}}, "location.lng"},
        {{{"color_init", "#000000"}, {"brightness", "high"}}, "[json.exception.type_error.302]"},
        {{{"color_charging", 5}}, "[json.exception.type_error.302]"},
        {{{"auto_brightness", 0}}, "[json.exception.type_error.302]"},
    };
    for (Case const& c : cases) {
        JsonAnswer const r = post("/led/config", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json.value("success", true), false) << c.body;
        EXPECT_EQ(r.json.value("error", "").rfind(c.error, 0), 0u) << c.body << " " << r.body;
        EXPECT_EQ(state(), before) << c.body;
    }
    JsonAnswer const r = postText("/led/config", "{\"brightness\":");
    EXPECT_EQ(r.json.value("success", true), false);
    EXPECT_EQ(state(), before);
}

// The reset puts back every colour's default (the section's own default where it has one) and
// keeps brightness and the other settings.
TEST_F(LedConfigEndpoints, ResetRestoresDefaultsKeepsBrightness)
{
    json led = qelt::ConfigManager::instance().getSection("led");
    led["led_color_init_default"] = {1, 2, 3};
    qelt::ConfigManager::instance().setSection("led", led);
    ASSERT_EQ(leds().configLoad(), stl::ErrorE::Ok);
    ASSERT_EQ(post("/led/config", {{"color_charging", "#123456"}, {"brightness", 60}, {"night_mode", {{"enabled", true}}}})
                  .json.value("success", false),
              true);
    ASSERT_EQ(color(LEDColorE::Charging), RGB(0x12, 0x34, 0x56));

    JsonAnswer const r = post("/led/config/reset", json::object());
    EXPECT_EQ(r.json, json::parse(R"({"success":true,"message":"LED colors reset to factory defaults",
        "brightness":60,"auto_brightness":true,
        "color_idle_auth_required":"#0064FF","color_idle_auth_not_required":"#00FF14",
        "color_idle_timer_active":"#0064FF","color_init":"#010203","color_charging":"#00FF14",
        "color_charging_done":"#FFFFFF","color_insufficient_current":"#00FF14"})"));
    EXPECT_EQ(color(LEDColorE::Charging), RGB(0, 255, 20));
    EXPECT_EQ(leds().get().common.brightnessMax.get(), 60u);
    EXPECT_EQ(fileSection("led").at("led_color_charging"), json::parse("[0,255,20]"));
    EXPECT_EQ(fileSection("led").at("night_mode").at("enabled"), true);
}

// Identify: no body, a body that is not JSON or one without "zone_index" lights every zone; an
// existing zone lights alone; a zone past the list is 404 and a "zone_index" that is not a
// non-negative integer 400.
TEST_F(LedConfigEndpoints, IdentifyBodyVariants)
{
    struct Case {
        std::string body;
        int status;
        json answer;
        std::vector<bool> identifying; // per zone afterwards
    };
    json const ok = {{"status", "ok"}};
    json const invalid = {{"status", "invalid_arguments"}, {"error", "Invalid zone_index"}};
    json const notFound = {{"status", "invalid_arguments"}, {"error", "LED zone not found"}};
    std::vector<bool> const none = {false, false, false};
    std::vector<bool> const all = {true, true, true};
    Case const cases[] = {
        {R"({"zone_index":1})", 200, ok, {false, true, false}},
        {R"({"zone_index":5})", 404, notFound, none},
        {R"({"zone_index":-1})", 400, invalid, none},
        {R"({"zone_index":"0"})", 400, invalid, none},
        {R"({"zone_index":0.5})", 400, invalid, none},
        {"", 200, ok, all},
        {"not json", 200, ok, all},
        {R"({"zone":1})", 200, ok, all},
    };
    for (Case const& c : cases) {
        for (std::size_t i = 0; i < zones().size(); ++i) {
            leds().setTemporaryEffect(i, qelt::TemporaryEffectE::None);
        }
        JsonAnswer const r = postText("/led/identify", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json, c.answer) << c.body;
        std::vector<qelt::LEDZone> const now = zones();
        ASSERT_EQ(now.size(), c.identifying.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            EXPECT_EQ(now[i].temporaryEffect() == qelt::TemporaryEffectE::Identify, c.identifying[i])
                << c.body << " zone " << i;
        }
    }
}

} // namespace
