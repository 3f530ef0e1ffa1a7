// Front-panel buttons as far as the device manager uses them: the "buttons" section, the lines
// each button requests, a failure that stops the set-up, and the release of every line.

#include <gtest/gtest.h>

#include "drivers/board/gpio_memory_chip.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_button_manager.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"

namespace {

using qelt::ButtonManager;
using qelt::ConfigManager;
using stl::driver::board::MemoryGPIOChip;

class ButtonManagerTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }
    qelt::test::ScratchStation station;
    MemoryGPIOChip chip{54};
};

// An empty section gives no buttons and Ok; each listed button requests its contact and its LED
// line (the LED lit), and deinit releases them.
TEST_F(ButtonManagerTest, ButtonsRequestAndReleaseTheirLines)
{
    ButtonManager empty;
    EXPECT_EQ(empty.init(), stl::ErrorE::Ok);
    EXPECT_EQ(empty.buttonCount(), 0u);

    ConfigManager::instance().setSection(
        "buttons", nlohmann::json::array({{{"contact_gpio", 17}, {"led_gpio", 27}}, {{"contact_gpio", 22}, {"led_gpio", 0}}}));
    ButtonManager buttons;
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);
    EXPECT_EQ(buttons.buttonCount(), 2u);
    EXPECT_TRUE(chip.requested(17));
    EXPECT_TRUE(chip.requested(22));
    EXPECT_TRUE(chip.requested(27));
    EXPECT_TRUE(chip.physical(27)); // LED driven high
    buttons.deinit();
    EXPECT_FALSE(chip.requested(17));
    EXPECT_FALSE(chip.requested(27));
}

// A line that cannot be had ends the set-up with DeviceNotReadyForOperation; a value of the wrong
// type ends the load with InvalidConfig; missing keys only warn.
TEST_F(ButtonManagerTest, FailuresAndMissingKeys)
{
    chip.setFailing(17, true);
    ConfigManager::instance().setSection("buttons", nlohmann::json::array({{{"contact_gpio", 17}, {"led_gpio", 0}}}));
    ButtonManager failing;
    EXPECT_EQ(failing.init(), stl::ErrorE::DeviceNotReadyForOperation);
    failing.deinit();

    ConfigManager::instance().setSection("buttons", nlohmann::json::array({{{"contact_gpio", "seventeen"}}}));
    ButtonManager wrongType;
    EXPECT_EQ(wrongType.init(), stl::ErrorE::InvalidConfig);

    qelt::test::LogCapture log;
    ConfigManager::instance().setSection("buttons", nlohmann::json::array({nlohmann::json::object()}));
    ButtonManager bare;
    EXPECT_EQ(bare.init(), stl::ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("Missing 'contact_gpio' in button config"));
    EXPECT_TRUE(log.hasMessage("Missing 'led_gpio' in button config"));
}

} // namespace
