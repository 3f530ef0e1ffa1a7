// The ambient sensor manager with a sensor model behind the I2C calls and the board's bus path in
// a scratch host root: the bus that is missing, that appears, a measurement that fails, and the
// stop. The poll cycle runs on the test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "qelt/qelt_shtc3_manager.h"
#include "stl/thread.h"
#include "support/log_capture.h"
#include "support/serial_pty.h"
#include "support/shtc3_sensor_model.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"
#include "support/wait_until.h"

namespace {

using qelt::test::waitUntil;
using qelt::SHTC3Manager;
using qelt::SHTC3Reading;

constexpr char kBusAbsent[] = "[SHTC3] I2C bus /dev/i2c-0 not present; ambient/humidity sensor disabled";
constexpr int64_t kCycleMs = int64_t{SHTC3Manager::kPollSleeps} * SHTC3Manager::kPollSleepMs;

// Before the first cycle everything is zero; without the bus the reading is neither present nor
// valid and the absence is logged once.
TEST(SHTC3ManagerTest, AbsentBus)
{
    qelt::test::ScratchStation station(false);
    setenv("QELT_HOST_ROOT", station.dir().c_str(), 1);
    SHTC3Reading const before = SHTC3Manager::instance().reading();
    EXPECT_FALSE(before.present);
    EXPECT_FALSE(before.valid);
    EXPECT_EQ(before.temperatureC, 0.0f);
    EXPECT_EQ(before.humidityPercent, 0.0f);
    EXPECT_EQ(before.timestampMs, 0);

    qelt::test::LogCapture log;
    ASSERT_TRUE(SHTC3Manager::instance().start());
    EXPECT_TRUE(SHTC3Manager::instance().running());
    EXPECT_TRUE(waitUntil([&] { return log.has("not present"); }));
    EXPECT_EQ(log.count(kBusAbsent), 1u);
    EXPECT_FALSE(SHTC3Manager::instance().reading().present);
    SHTC3Manager::instance().stop();
    EXPECT_FALSE(SHTC3Manager::instance().running());
    EXPECT_TRUE(log.hasMessage("[SHTC3] poll thread stopped"));
    unsetenv("QELT_HOST_ROOT");
}

// The bus that appears later is used by the next cycle; a failed measurement after successes keeps
// the last good values (present, not valid), and the bus-absent line is written once in the life
// of the process however often the bus goes missing.
TEST(SHTC3ManagerTest, BusAppearsThenMeasurementFails)
{
    qelt::test::TestClock clock;
    qelt::test::HostRoot root;
    std::string const bus = root.path("/dev/i2c-0");
    qelt::test::SensorModel sensor(bus);
    qelt::test::LogCapture log;
    SHTC3Manager& manager = SHTC3Manager::instance();
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(waitUntil([&] { return log.has("not present"); }));

    // The device node appears: the next cycle initialises the sensor and measures.
    std::filesystem::create_directories(root.path("/dev"));
    qelt::test::writeFile(bus, "");
    clock.advance(stl::time::Millis(kCycleMs));
    ASSERT_TRUE(waitUntil([&] { return manager.reading().valid; }));
    SHTC3Reading const good = manager.reading();
    EXPECT_TRUE(good.present);
    // Raw 0x6666 of 0xFFFF: -45 + 175 * 0.4 = 25 degC and 100 * 0.4 = 40 %RH (data sheet).
    EXPECT_NEAR(good.temperatureC, 25.0f, 0.01f);
    EXPECT_NEAR(good.humidityPercent, 40.0f, 0.01f);
    EXPECT_EQ(good.timestampMs, qelt::test::TestClock::kDefaultUtcSec * 1000 + kCycleMs);

    // A corrupted answer: the measurement fails, the sensor is initialised again next cycle.
    sensor.badTemperatureCrc = true;
    clock.advance(stl::time::Millis(kCycleMs));
    ASSERT_TRUE(waitUntil([&] { return !manager.reading().valid; }));
    SHTC3Reading const failed = manager.reading();
    EXPECT_TRUE(failed.present);
    EXPECT_EQ(failed.temperatureC, good.temperatureC);
    EXPECT_EQ(failed.humidityPercent, good.humidityPercent);
    EXPECT_EQ(failed.timestampMs, good.timestampMs);

    // The bus goes away: not present, the old values stay, and no second absence line.
    std::filesystem::remove(bus);
    clock.advance(stl::time::Millis(kCycleMs));
    ASSERT_TRUE(waitUntil([&] { return !manager.reading().present; }));
    EXPECT_EQ(manager.reading().temperatureC, good.temperatureC);
    clock.advance(stl::time::Millis(kCycleMs));
    clock.advance(stl::time::Millis(kCycleMs));
    EXPECT_EQ(log.count(kBusAbsent), 1u);

    // A healthy worker is in its pause: the stop ends it at once rather than after the cycle.
    auto const before = std::chrono::steady_clock::now();
    manager.stop();
    auto const took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(manager.running());
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_FALSE(log.has("detach"));
}

} // namespace
