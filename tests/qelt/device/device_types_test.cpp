#include "qelt/device/device_types.h"

#include <gtest/gtest.h>

#include "log/logger.h"

namespace {

using qelt::device::logLevelToStr;
using qelt::device::stringToPhaseCount;

// Phase names with a dash or an underscore, in any letter case; nothing else names a count.
TEST(DeviceTypes, StringToPhaseCount)
{
    struct Case {
        char const* text;
        uint32_t count;
    };
    Case const cases[] = {
        {"1-phase", 1}, {"1_phase", 1}, {"1-PHASE", 1}, {"3-phase", 3}, {"3_Phase", 3}, {"3 phase", 0},
        {"2-phase", 0}, {"unknown", 0}, {"", 0},        {"3-phases", 0}, {"3", 0},
    };
    for (Case const& k : cases) {
        EXPECT_EQ(stringToPhaseCount(stl::String(k.text)), k.count) << '"' << k.text << '"';
    }
}

// Every level of the scale has its lower-case name; a value outside it is "info".
TEST(DeviceTypes, LogLevelNames)
{
    char const* const names[] = {"none", "debug", "info", "success", "warning",
                                 "fail", "error", "exception", "extra", "force"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_STREQ(logLevelToStr(static_cast<logging::LvlE>(i)), names[i]) << i;
    }
    EXPECT_STREQ(logLevelToStr(static_cast<logging::LvlE>(10)), "info");
    EXPECT_STREQ(logLevelToStr(static_cast<logging::LvlE>(-1)), "info");
}

} // namespace
