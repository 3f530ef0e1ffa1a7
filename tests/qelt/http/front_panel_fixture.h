#pragma once
// The HTTP API of a scratch station with the LED manager's generated configuration loaded:
// one 29-LED strip on data line 22 and clock line 27; zones 0 the builtin one over all 29 LEDs,
// 1 at LED 11 with 7 LEDs, 2 at LED 13 with 3 LEDs; and an in-memory GPIO chip, so strips and
// buttons get real lines. Helpers give LED zones to simulated charging points, energy meters and
// the station.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/board/gpio_memory_chip.h"
#include "http_endpoint_fixture.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_led_strip_manager.h"

namespace qelt::test {

using Zone = stl::Optional<uint32_t>;

class FrontPanelTest : public HttpEndpointTest {
protected:
    void SetUp() override
    {
        HttpEndpointTest::SetUp();
        // An empty section makes the LED manager generate its own defaults.
        ConfigManager::instance().setSection("led", nlohmann::json::object());
        ASSERT_EQ(leds().configLoad(), stl::ErrorE::Ok);
    }
    void TearDown() override
    {
        DeviceManager::instance().buttonManager().deinit();
        cp::simulator::SimulatorManager::instance().stop();
        EnergymeterManager::instance().stop();
        HttpEndpointTest::TearDown();
    }

    static LEDStripManager& leds() { return LEDStripManager::instance(); }
    static std::vector<LEDZone> zones() { return leds().get().common.ledZones; }

    // A simulated charging point; its internal id.
    uint32_t addPoint()
    {
        JsonAnswer const r = post("/simulator/add", nlohmann::json::object());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json.value("internal_id", 0u);
    }
    static cp::general::DeveloperConfig pointSettings(uint32_t id)
    {
        cp::general::DeveloperConfig out;
        EXPECT_EQ(core().developerGetConfig(cp::InternalId(id), out), stl::ErrorE::Ok);
        return out;
    }
    static Zone pointZone(uint32_t id) { return pointSettings(id).led_zone_index.get(); }
    static void setPointZone(uint32_t id, Zone zone)
    {
        cp::general::DeveloperConfig settings = pointSettings(id);
        settings.led_zone_index.set(zone);
        ASSERT_EQ(core().developerSetConfig(cp::InternalId(id), settings, nullptr), stl::ErrorE::Ok);
    }

    static Zone stationZone() { return DeviceManager::instance().deviceGet().config.led_zone_index.get(); }
    static void setStationZone(Zone zone)
    {
        ASSERT_EQ(DeviceManager::instance().deviceUpdate([&zone](DeviceConfig& c) { c.led_zone_index.set(zone); },
                                                         false),
                  stl::ErrorE::Ok);
    }

    // Energy meters 7001, 7002 ... on the zones given (no driver behind them).
    static void seedMeters(std::vector<Zone> const& zonesHeld)
    {
        std::vector<EnergymeterSet> list;
        uint32_t id = 7001;
        for (Zone const& zone : zonesHeld) {
            EnergymeterSet meter;
            meter.internal_id.set(cp::InternalId(id));
            cp::InternalId::reserve(cp::InternalId(id));
            meter.led_zone_index.set(zone.hasValue() ? stl::Optional<unsigned int>(*zone) : stl::Optional<unsigned int>());
            list.push_back(meter);
            ++id;
        }
        ASSERT_EQ(EnergymeterManager::instance().set(list), stl::ErrorE::Ok);
    }
    static EnergymeterGet meter(uint32_t id)
    {
        for (EnergymeterGet const& m : EnergymeterManager::instance().get()) {
            if (m.internal_id.get().value() == id) {
                return m;
            }
        }
        ADD_FAILURE() << "no meter " << id;
        return {};
    }
    static Zone meterZone(uint32_t id)
    {
        stl::Optional<unsigned int> const held = meter(id).led_zone_index.get();
        return held.hasValue() ? Zone(*held) : Zone();
    }

    // A change the LED manager must refuse whole while the configuration cannot be saved.
    struct RefusedChange {
        char const* method;
        char const* path;
        nlohmann::json body;
        char const* error; // the answer's "error"
    };
    // Sends each change while every save fails (the crash-safe write goes through
    // "config.json.tmp": a folder there); each is answered "success": false with its error and no
    // warning, and `unchanged` checks after each that nothing of it is in force. Saves work again
    // afterwards, and the document is saved once.
    template <typename Check>
    void expectRefusedWhileSavesFail(std::vector<RefusedChange> const& changes, Check&& unchanged)
    {
        std::filesystem::create_directory(station.path("config.json.tmp"));
        std::filesystem::create_directory(station.path("config.json.tmp") + "/x");
        for (RefusedChange const& c : changes) {
            JsonAnswer const r = api.request(c.method, c.path, c.body.dump());
            EXPECT_EQ(r.json.value("success", true), false) << c.path << " " << r.body;
            EXPECT_EQ(r.json.value("error", ""), c.error) << r.body;
            EXPECT_FALSE(r.json.contains("warning")) << r.body;
            unchanged(c);
        }
        std::filesystem::remove_all(station.path("config.json.tmp"));
        ASSERT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
    }

    stl::driver::board::MemoryGPIOChip chip{54};
};

} // namespace qelt::test
