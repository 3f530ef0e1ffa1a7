// The ambient sensor manager on a machine without the I2C bus: the reading says so, the absence is
// logged once, and the worker starts and stops.

#include <gtest/gtest.h>

#include <cstdlib>

#include "qelt/qelt_shtc3_manager.h"
#include "stl/thread.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"

namespace {

// Before the first cycle everything is zero; without the bus the reading is neither present nor
// valid and the absence is logged once.
TEST(SHTC3ManagerTest, AbsentBus)
{
    qelt::test::ScratchStation station(false);
    setenv("QELT_HOST_ROOT", station.dir().c_str(), 1);
    qelt::SHTC3Reading const before = qelt::SHTC3Manager::instance().reading();
    EXPECT_FALSE(before.present);
    EXPECT_FALSE(before.valid);
    EXPECT_EQ(before.temperatureC, 0.0f);
    EXPECT_EQ(before.timestampMs, 0);

    qelt::test::LogCapture log;
    ASSERT_TRUE(qelt::SHTC3Manager::instance().start());
    EXPECT_TRUE(qelt::SHTC3Manager::instance().running());
    for (int i = 0; i < 100 && !log.has("not present"); ++i) {
        stl::thread::sleepFor(10);
    }
    EXPECT_EQ(log.count("[SHTC3] I2C bus /dev/i2c-0 not present; ambient/humidity sensor disabled"), 1u);
    EXPECT_FALSE(qelt::SHTC3Manager::instance().reading().present);
    qelt::SHTC3Manager::instance().stop();
    EXPECT_FALSE(qelt::SHTC3Manager::instance().running());
    EXPECT_TRUE(log.hasMessage("[SHTC3] poll thread stopped"));
    unsetenv("QELT_HOST_ROOT");
}

} // namespace
