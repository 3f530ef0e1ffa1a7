// The "led" section of a real configuration file: generation of an empty section, loading with
// the normalisations (unknown keys, migration of the older zone layout, the builtin zone, the
// brightness cap, colours, hardware names, directions), refusals, and a strip whose driver
// cannot be configured, with the strips on the in-memory GPIO chip.

#include "qelt/qelt_led_strip_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio_memory_chip.h"
#include "qelt/config_manager.h"
#include "qelt/led/led_zone_index.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"

namespace {

using nlohmann::json;
using qelt::ConfigManager;
using qelt::LEDStripManager;
using qelt::test::LogCapture;

json strip29(char const* hardware = "sk9822")
{
    return {{"hardware", hardware}, {"led_count", 29}, {"gpio_clk", 27}, {"gpio_data", 22}};
}

json zone(unsigned offset, unsigned count, unsigned z, char const* direction = "forward")
{
    return {{"led_offset", offset}, {"led_count", count}, {"z_index", z}, {"effect", {{"direction", direction}}}};
}

class LEDConfigTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }

    // Puts `section` as the "led" section, saved, and loads it.
    stl::ErrorE load(json const& section)
    {
        ConfigManager::instance().setSection("led", section);
        EXPECT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
        return LEDStripManager::instance().configLoad();
    }
    json saved() const { return json::parse(qelt::test::readFile(station.path("config.json"))).at("led"); }
    std::string file() const { return qelt::test::readFile(station.path("config.json")); }
    static qelt::LEDStripConfigGet now() { return LEDStripManager::instance().get(); }

    stl::driver::board::MemoryGPIOChip chip{64};
    qelt::test::ScratchStation station{false};
};

// An empty section is replaced by the default one, saved: one sk9822 strip of 29 LEDs on data 22
// and clock 27, active low, and three zones ([0,29) z0 builtin, [11,18) z1, [13,16) z2, forward);
// the next load leaves the file as it is.
TEST_F(LEDConfigTest, EmptySectionIsGenerated)
{
    for (json const& empty : {json::object(), json(), json::array()}) {
        LogCapture log;
        ASSERT_EQ(load(empty), stl::ErrorE::Ok);
        EXPECT_TRUE(log.has("info LED config section empty, generating defaults")) << log.text();
        json const led = saved();
        EXPECT_EQ(led.at("led_strip"), json::array({{{"hardware", "sk9822"},
                                                     {"led_count", 29},
                                                     {"gpio_clk", 27},
                                                     {"gpio_data", 22},
                                                     {"inverse", false},
                                                     {"gpio_active_low", true}}}));
        json builtin = zone(0, 29, 0);
        builtin["builtin"] = true;
        EXPECT_EQ(led.at("led_zone"), json::array({builtin, zone(11, 7, 1), zone(13, 3, 2)}));
        EXPECT_EQ(led.at("brightness_max"), 100);
        EXPECT_EQ(led.at("led_color_timer_idle"), json::array({0, 100, 255}));
        EXPECT_EQ(led.at("led_color_insufficient_current_default"), json::array({0, 255, 20}));
        EXPECT_EQ(led.size(), 2u + 28u + 2u);
        auto const cfg = now();
        ASSERT_EQ(cfg.strips.size(), 1u);
        EXPECT_EQ(cfg.strips[0].ledCount.get(), 29u);
        EXPECT_EQ(cfg.common.ledZones.size(), 3u);
        EXPECT_TRUE(LEDStripManager::isProtectedZone(cfg, 0));
        EXPECT_FALSE(LEDStripManager::isProtectedZone(cfg, 1));
        EXPECT_FALSE(LEDStripManager::isProtectedZone(cfg, 3));
        for (auto const& entry : log.entries()) {
            EXPECT_LT(entry.level, spdlog::level::warn) << entry.message;
        }

        std::string const before = file();
        ASSERT_EQ(LEDStripManager::instance().configLoad(), stl::ErrorE::Ok);
        EXPECT_EQ(file(), before) << "a second load writes the same section";
    }
}

// Keys the section does not define are dropped at the save after a load; "night_mode" and
// "location" are kept as they are.
TEST_F(LEDConfigTest, UnknownKeysAreDroppedNightModeAndLocationKept)
{
    json const night = {{"enabled", true}, {"brightness", 7}, {"custom", "x"}};
    json const location = {{"lat", 46.05}, {"lng", 14.5}};
    ASSERT_EQ(load({{"led_strip", json::array({strip29()})},
                    {"led_zone", json::array({zone(0, 29, 0)})},
                    {"legacy_key", 1},
                    {"night_mode", night},
                    {"location", location}}),
              stl::ErrorE::Ok);
    json const led = saved();
    EXPECT_FALSE(led.contains("legacy_key"));
    EXPECT_EQ(led.at("night_mode"), night);
    EXPECT_EQ(led.at("location"), location);
}

// Zones of the older layout: a first zone over every LED at z 0 becomes the builtin zone; a list
// without such a zone gets a builtin zone appended; a builtin zone follows the strips' total.
TEST_F(LEDConfigTest, BuiltinZoneMigratedAppendedOrStretched)
{
    struct Case {
        char const* name;
        json strips;
        json zones;
        json expected;
    };
    json builtin29 = zone(0, 29, 0);
    builtin29["builtin"] = true;
    json builtin58 = zone(0, 58, 0);
    builtin58["builtin"] = true;
    json strip2 = strip29();
    strip2["gpio_data"] = 5;
    strip2["gpio_clk"] = 6;
    std::vector<Case> const cases = {
        {"legacy zone 0 over all LEDs", json::array({strip29()}), json::array({zone(0, 29, 0)}), json::array({builtin29})},
        {"no builtin zone", json::array({strip29()}), json::array({zone(11, 7, 1), zone(0, 28, 0)}),
         json::array({zone(11, 7, 1), zone(0, 28, 0), builtin29})},
        {"builtin zone after a second strip", json::array({strip29(), strip2}), json::array({builtin29, zone(3, 2, 1)}),
         json::array({builtin58, zone(3, 2, 1)})},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(load({{"led_strip", c.strips}, {"led_zone", c.zones}}), stl::ErrorE::Ok) << c.name;
        EXPECT_EQ(saved().at("led_zone"), c.expected) << c.name;
    }
}

// A required key that is missing or of the wrong type makes the section invalid: nothing is
// applied and the file is not rewritten.
TEST_F(LEDConfigTest, MissingRequiredKeyAppliesNothing)
{
    ASSERT_EQ(load({{"led_strip", json::array({strip29()})}, {"led_zone", json::array({zone(0, 29, 0)})}}),
              stl::ErrorE::Ok);
    json noCount = strip29();
    noCount.erase("led_count");
    json badZone = zone(0, 29, 0);
    badZone["z_index"] = "top";
    json noDirection = zone(0, 29, 0);
    noDirection.erase("effect");
    for (json const& section : {json{{"led_strip", json::array({noCount})}},
                                json{{"led_strip", json::array({strip29()})}, {"led_zone", json::array({badZone})}},
                                json{{"led_zone", json::array({noDirection})}}}) {
        ConfigManager::instance().setSection("led", section);
        ASSERT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
        std::string const before = file();
        LogCapture log;
        EXPECT_EQ(LEDStripManager::instance().configLoad(), stl::ErrorE::InvalidConfig) << section;
        EXPECT_TRUE(log.has("critical LED config is not valid. Exception occured: ")) << log.text();
        EXPECT_EQ(file(), before);
        EXPECT_EQ(now().strips.size(), 1u);
        EXPECT_EQ(now().common.ledZones.size(), 1u);
    }
}

// More than 2048 LEDs are refused whole: InvalidArgument, the strips and zones in force and the
// section on file stay as they were (the sync version that every change takes is the device
// section's).
TEST_F(LEDConfigTest, MoreThan2048LedsIsRefused)
{
    ASSERT_EQ(load(json::object()), stl::ErrorE::Ok);
    json const before = saved();
    qelt::LEDStripConfigSet request;
    request.strips.resize(2);
    request.strips[0].ledCount.set(1500);
    request.strips[1].ledCount.set(600);
    request.strips[1].gpioData.set(5);
    request.strips[1].gpioClk.set(6);
    std::size_t const zones = now().common.ledZones.size();
    EXPECT_EQ(LEDStripManager::instance().set(request), stl::ErrorE::InvalidArgument);
    EXPECT_EQ(saved(), before);
    ASSERT_EQ(now().strips.size(), 1u);
    EXPECT_EQ(now().strips[0].ledCount.get(), 29u);
    EXPECT_EQ(now().common.ledZones.size(), zones);
}

// The settings as read: a brightness above 100 is applied and saved as 100; a colour of the
// wrong size or a missing one takes the built-in value (not the stored default); hardware and
// direction names ignore case.
TEST_F(LEDConfigTest, ValuesAreNormalised)
{
    LogCapture log;
    json strips = json::array({strip29("SK9822")});
    ASSERT_EQ(load({{"brightness_max", 150},
                    {"led_color_init", json::array({10, 20})},
                    {"led_color_charging_default", json::array({1, 2, 3})},
                    {"led_strip", strips},
                    {"led_zone", json::array({zone(0, 29, 0, "FORWARD"), zone(0, 5, 1, "left")})}}),
              stl::ErrorE::Ok);
    EXPECT_TRUE(log.has("warning Max led brightness is bigger than 100 [150]. Value will be corrected.")) << log.text();
    EXPECT_TRUE(log.has("warning Invalid led_color_init"));
    EXPECT_TRUE(log.has("warning Missing led_color_charging"));
    auto const cfg = now();
    EXPECT_EQ(cfg.common.brightnessMax.get(), 100u);
    EXPECT_EQ(cfg.common.pair(qelt::LEDColorE::Init).color.get(), stl::color::RGB(255, 255, 255));
    EXPECT_EQ(cfg.common.pair(qelt::LEDColorE::Charging).color.get(), stl::color::RGB(0, 255, 20));
    EXPECT_EQ(cfg.common.pair(qelt::LEDColorE::Charging).defaultColor.get(), stl::color::RGB(1, 2, 3));
    EXPECT_EQ(cfg.common.ledZones[0].effect(qelt::PersistentEffectE::Charging)->color(), stl::color::RGB(0, 255, 20));
    EXPECT_EQ(cfg.strips.at(0).hardware.get(), qelt::LEDHardwareE::SK9822);
    EXPECT_FALSE(cfg.common.ledZones[0].backward());
    EXPECT_TRUE(cfg.common.ledZones[1].backward());
    json const led = saved();
    EXPECT_EQ(led.at("brightness_max"), 100);
    EXPECT_EQ(led.at("led_zone")[1].at("effect").at("direction"), "backward");
    EXPECT_EQ(led.at("led_strip")[0].at("hardware"), "sk9822");
}

// A colour that is no triple of 0..255 (a text, null, a fraction, out of range) warns and keeps the
// built-in colour of that entry only: the section still loads, every good colour applies, and no
// value wraps (300 never becomes 44).
TEST_F(LEDConfigTest, MalformedColourKeepsItsBuiltinOnly)
{
    struct Case {
        char const* key;
        json value;
        qelt::LEDColorE color;
    };
    std::vector<Case> const cases = {
        {"led_color_init", json::array({"a", 0, 0}), qelt::LEDColorE::Init},
        {"led_color_charging", json::array({nullptr, 0, 0}), qelt::LEDColorE::Charging},
        {"led_color_rfid_rejected", json::array({300, -1, 5}), qelt::LEDColorE::RFIDRejected},
        {"led_color_rfid_accepted", json::array({1.5, 2, 3}), qelt::LEDColorE::RFIDAccepted},
        {"led_color_general_error", json::array({0, 0, 18446744073709551615u}), qelt::LEDColorE::GeneralError},
        {"led_color_ev_connected", json::array({0, 0, 1e300}), qelt::LEDColorE::EVConnected},
    };
    json section = {{"led_strip", json::array({strip29()})},
                    {"led_zone", json::array({zone(0, 29, 0)})},
                    {"led_color_timer_idle", json::array({7, 8.0, 9})}};
    for (Case const& c : cases) {
        section[c.key] = c.value;
    }
    LogCapture log;
    ASSERT_EQ(load(section), stl::ErrorE::Ok) << log.text();
    auto const cfg = now();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(log.has(std::string("warning Invalid ") + c.key));
        EXPECT_EQ(cfg.common.pair(c.color).color.get(), qelt::ledColorBuiltin(c.color));
    }
    EXPECT_EQ(cfg.common.pair(qelt::LEDColorE::TimerIdle).color.get(), stl::color::RGB(7, 8, 9));
}

// A strip of unknown hardware has no driver: set answers UnsupportedDevice; at start-up the
// station runs on with that strip dark.
TEST_F(LEDConfigTest, UnknownHardwareHasNoDriver)
{
    EXPECT_EQ(LEDStripManager::ledHardwareFromString("Sk9822"), qelt::LEDHardwareE::SK9822);
    EXPECT_EQ(LEDStripManager::ledHardwareFromString("ws2812"), qelt::LEDHardwareE::Unknown);
    EXPECT_STREQ(LEDStripManager::ledHardwareToString(qelt::LEDHardwareE::Unknown), "unknown");
    ASSERT_EQ(load({{"led_strip", json::array({strip29("ws2812")})}}), stl::ErrorE::Ok);
    EXPECT_EQ(saved().at("led_strip")[0].at("hardware"), "unknown");
    EXPECT_FALSE(chip.requested(22));
    qelt::LEDStripConfigSet request;
    request.strips.resize(1);
    request.strips[0].hardware.set(qelt::LEDHardwareE::Unknown);
    EXPECT_EQ(LEDStripManager::instance().set(request), stl::ErrorE::UnsupportedDevice);
}

// A strip whose lines cannot be had (here: the chip has only 8 lines) is reported once by the LED
// manager; the load succeeds, so the station starts and runs on without that strip, and passes
// run without further error lines.
TEST_F(LEDConfigTest, FailingStripDriverAtStartIsLoggedOnceAndTheStationRunsOn)
{
    stl::driver::board::MemoryGPIOChip small(8);
    LogCapture log;
    ASSERT_EQ(load(json::object()), stl::ErrorE::Ok);
    EXPECT_EQ(log.count("error LED strip configureHardware failed"), 1u) << log.text();
    EXPECT_FALSE(log.has("Could not set LED public config"));
    EXPECT_EQ(now().strips.size(), 1u);
    EXPECT_EQ(saved().at("led_zone").size(), 3u);
    LEDStripManager::instance().setPersistentEffect(1, qelt::PersistentEffectE::Charging);
    log.clear();
    for (int i = 0; i < 10; ++i) {
        LEDStripManager::instance().renderPass();
    }
    for (auto const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::warn) << entry.message;
    }
}

// A machine without a GPIO chip (a development machine) cannot drive the generated strip: one
// warning, no error line (no incident), and the station runs on without LEDs.
TEST_F(LEDConfigTest, NoGpioChipIsAWarning)
{
    chip.setPresent(false);
    LogCapture log;
    ASSERT_EQ(load(json::object()), stl::ErrorE::Ok);
    EXPECT_EQ(log.count("warning LED strip not driven: no GPIO chip /dev/gpiochip0 on this machine"), 1u) << log.text();
    LEDStripManager::instance().setPersistentEffect(1, qelt::PersistentEffectE::Charging);
    LEDStripManager::instance().renderPass();
    for (auto const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
    }
    EXPECT_EQ(now().strips.size(), 1u);
}

// A stored zone index: a non-negative integer below 4294967295; nothing else.
TEST(LEDZoneIndex, ParsedFromJson)
{
    EXPECT_EQ(qelt::parseLedZoneIndex(json::parse("3")), stl::Optional<uint32_t>(3u));
    for (char const* text : {"-1", "3.0", "\"3\"", "null", "4294967295"}) {
        EXPECT_FALSE(qelt::parseLedZoneIndex(json::parse(text)).hasValue()) << text;
    }
}

} // namespace
