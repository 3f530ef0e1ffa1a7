// Overlapping LED and button changes over loopback: each handler reads the configuration, changes
// a copy and hands it back, so without serialisation two requests at once would lose one another's
// change or both take one GPIO line.

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "front_panel_fixture.h"

namespace {

using nlohmann::json;
using qelt::test::JsonAnswer;
using qelt::test::Zone;

class FrontPanelConcurrency : public qelt::test::FrontPanelTest {};

// Zone adds at the same time each get a position of their own, and every zone is kept.
TEST_F(FrontPanelConcurrency, OverlappingZoneAddsKeepEveryZone)
{
    constexpr int kAdds = 8;
    std::size_t const before = zones().size();
    std::vector<JsonAnswer> answers(kAdds);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAdds; ++i) {
        threads.emplace_back([this, i, &answers] { answers[i] = post("/led-zone/add", {{"led_offset", i}, {"led_count", 1}}); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::set<unsigned> positions;
    for (JsonAnswer const& r : answers) {
        ASSERT_EQ(r.json.value("success", false), true) << r.body;
        positions.insert(r.json.value("internal_id", 0u));
    }
    EXPECT_EQ(positions.size(), static_cast<std::size_t>(kAdds));
    EXPECT_EQ(zones().size(), before + kAdds);
    EXPECT_EQ(fileSection("led").at("led_zone").size(), before + kAdds);
}

// A strip and a button that ask for the same free line at the same time: exactly one gets it.
TEST_F(FrontPanelConcurrency, OneLineGoesToOneOwner)
{
    for (int round = 0; round < 5; ++round) {
        uint16_t const line = static_cast<uint16_t>(5 + 2 * round);
        JsonAnswer strip;
        JsonAnswer button;
        std::thread a([&] {
            strip = post("/led-strip/add", {{"gpio_pin_for_data", line}, {"gpio_pin_for_clk", line + 1}, {"led_count", 1}});
        });
        std::thread b([&] { button = post("/buttons/config", {{"buttons", {{{"index", round}, {"contact_gpio", line}}}}}); });
        a.join();
        b.join();
        bool const stripWon = strip.json.value("success", false);
        bool const buttonWon = button.json.value("success", false);
        EXPECT_NE(stripWon, buttonWon) << strip.body << " " << button.body;
        // Start the next round from no buttons.
        ASSERT_EQ(post("/buttons/config", {{"buttons", json::array()}}).json.value("success", false), true);
    }
}

// A zone given to one energy meter beside renames of another: the zone route hands the whole meter
// list back, as the meter routes do, and neither change takes the other's back.
TEST_F(FrontPanelConcurrency, ZonesGivenToAMeterBesideMeterEditsKeepBoth)
{
    seedMeters({Zone(), Zone()});
    constexpr int kRounds = 20;
    std::thread renamer([this] {
        for (int i = 0; i < kRounds; ++i) {
            std::string const name = "meter-" + std::to_string(i);
            JsonAnswer const r = post("/energymeter/config", {{"energymeter", {{{"internal_id", 7002}, {"name", name}}}}});
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(meter(7002).name.get(), stl::String(name.c_str())) << "a zone change took the rename back";
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        uint32_t const position = 1 + static_cast<uint32_t>(i % 2);
        JsonAnswer const r = post("/led-zone/edit?internal_id=" + std::to_string(position),
                                  {{"equipment_type", "energymeter"}, {"equipment_internal_id", 7001}});
        EXPECT_EQ(r.json.value("success", false), true) << r.body;
        EXPECT_EQ(meterZone(7001), Zone(position)) << "a meter edit took the zone back";
    }
    renamer.join();
}

} // namespace
