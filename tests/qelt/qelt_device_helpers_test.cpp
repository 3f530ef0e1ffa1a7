#include "qelt/qelt_device_helpers.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using nlohmann::json;

// A charging state is sent under its wire name whatever its letter case; any other text is sent
// as "unknown" with a warning.
TEST(ClampChargingState, WireNamesAndOthers)
{
    struct Case {
        char const* state;
        char const* wire;
        bool warns;
    };
    Case const cases[] = {
        {"unknown", "unknown", false},
        {"not_charging", "not_charging", false},
        {"Charging_3F", "charging_3f", false},
        {"CHARGING_1F", "charging_1f", false},
        {"charging_dc", "charging_dc", false},
        {"Paused", "paused", false},
        {"charging_done", "charging_done", false},
        {"charging", "unknown", true},
        {"", "unknown", true},
        {"charging_3f ", "unknown", true},
    };
    for (Case const& k : cases) {
        qelt::test::LogCapture log(spdlog::level::trace);
        EXPECT_STREQ(qelt::clampChargingState(stl::String(k.state)), k.wire) << k.state;
        std::string const warning = std::string("[DeviceManager] Non-wire charging_state \"") + k.state +
                                    "\" clamped to unknown";
        EXPECT_EQ(log.hasMessage(warning), k.warns) << log.text();
        EXPECT_EQ(log.count("warning"), k.warns ? 1u : 0u) << log.text();
    }
    // A NUL inside the text does not make a shorter name match.
    EXPECT_STREQ(qelt::clampChargingState(stl::String("paused\0x", 8)), "unknown");
}

// "reactivate_at_utc": the time as an integer only while deactivated with a time after 0.
TEST(ReactivateAtUtcJSON, Cases)
{
    EXPECT_EQ(qelt::reactivateAtUtcJSON(true, 1700000000), json(1700000000));
    EXPECT_TRUE(qelt::reactivateAtUtcJSON(true, 1700000000).is_number_integer());
    EXPECT_TRUE(qelt::reactivateAtUtcJSON(true, 0).is_null());
    EXPECT_TRUE(qelt::reactivateAtUtcJSON(true, -5).is_null());
    EXPECT_TRUE(qelt::reactivateAtUtcJSON(false, 1700000000).is_null());
}

} // namespace
