// The cloud's LED command beside the HTTP API's LED strip changes: both read the whole LED
// configuration, change a copy and hand the copy back, so without one lock across the read and the
// write the later one takes back what the other did.

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "cloud_command_fixture.h"
#include "drivers/board/gpio_memory_chip.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_led_strip_manager.h"

namespace {

using nlohmann::json;
using qelt::LEDColorE;
using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;

class CloudLedConcurrency : public qelt::test::CloudStationCommandTest {
protected:
    void SetUp() override
    {
        CloudStationCommandTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // An empty section makes the LED manager generate its defaults: one strip on lines 22 and 27.
        qelt::ConfigManager::instance().setSection("led", json::object());
        ASSERT_EQ(leds().configLoad(), stl::ErrorE::Ok);
    }

    static qelt::LEDStripManager& leds() { return qelt::LEDStripManager::instance(); }

    // Strips get real lines from an in-memory chip.
    stl::driver::board::MemoryGPIOChip chip{54};
};

// Strip adds over the HTTP API beside a burst of the cloud's colour commands: every add answered
// success is in the configuration at the end, and so is the colour of the last colour command.
TEST_F(CloudLedConcurrency, StripAddsBesideCloudColourCommandsAreKept)
{
    // The board's free line pairs (4 and 21 are the station's, 22 and 27 the first strip's).
    std::vector<std::pair<int, int>> const pairs = {{0, 1},   {2, 3},   {5, 6},   {7, 8},   {9, 10},  {11, 12},
                                                    {13, 14}, {15, 16}, {17, 18}, {19, 20}, {23, 24}, {25, 26}};
    constexpr int kRounds = 6;
    constexpr int kColourCommands = 16; // a round
    constexpr int kAddThreads = 4;
    qelt::LEDStripConfigGet const initial = leds().get();
    uint32_t streamId = 0x56000000u;
    for (int round = 0; round < kRounds; ++round) {
        // Every round starts from the one strip.
        qelt::LEDStripConfigSet reset;
        reset.strips = initial.strips;
        reset.common = leds().get().common;
        ASSERT_EQ(leds().set(reset), stl::ErrorE::Ok);

        std::string lastColour;
        for (int i = 0; i < kColourCommands; ++i) {
            char colour[8];
            std::snprintf(colour, sizeof(colour), "%02x%02x%02x", round, i, 0x40);
            lastColour = colour;
            cloud.command({{"cmd", "send"},
                           {"streamId", ++streamId},
                           {"flags", 1},
                           {"json", {{"cmd", "led_config_edit"}, {"args", {{"config", {{"color_charging", colour}}}}}}}});
        }
        std::vector<json> answers(pairs.size());
        std::vector<std::thread> threads;
        for (int t = 0; t < kAddThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < pairs.size(); i += kAddThreads) {
                    httplib::Request req;
                    req.method = "POST";
                    req.path = "/led-strip/add";
                    req.body = json{{"gpio_pin_for_data", pairs[i].first},
                                    {"gpio_pin_for_clk", pairs[i].second},
                                    {"led_count", 1}}
                                   .dump();
                    httplib::Response res;
                    Impl::handleLedStripAdd(req, res);
                    answers[i] = json::parse(res.body, nullptr, false);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        uint32_t const last = streamId;
        ASSERT_TRUE(cloud.next(
            [last](json const& e) { return e.value("event", "") == "message" && e.value("streamId", 0u) == last; },
            std::chrono::seconds(30)))
            << "round " << round;

        qelt::LEDStripConfigGet const now = leds().get();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            ASSERT_EQ(answers[i].value("success", false), true) << "round " << round << ": " << answers[i].dump();
            bool present = false;
            for (qelt::LEDStripDeviceConfig const& strip : now.strips) {
                present = present || (strip.gpioData.get() == pairs[i].first && strip.gpioClk.get() == pairs[i].second);
            }
            EXPECT_TRUE(present) << "round " << round << ": the strip on lines " << pairs[i].first << " and "
                                 << pairs[i].second << " was lost";
        }
        EXPECT_EQ(now.strips.size(), 1 + pairs.size()) << "round " << round;
        unsigned r = 0, g = 0, b = 0;
        ASSERT_EQ(std::sscanf(lastColour.c_str(), "%02x%02x%02x", &r, &g, &b), 3);
        EXPECT_EQ(now.common.pair(LEDColorE::Charging).color.get(),
                  (stl::color::RGB{static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)}))
            << "round " << round << ": the last colour command was lost";
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
