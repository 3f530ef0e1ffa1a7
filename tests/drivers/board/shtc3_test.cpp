#include "drivers/board/shtc3.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_capture.h"
#include "serial_pty.h"
#include "shtc3_sensor_model.h"
#include "stl/host_path.h"

namespace {

using stl::ErrorE;
using stl::driver::board::I2CBus;
using stl::driver::board::SHTC3;
using qelt::test::HostRoot;
using qelt::test::LogCapture;

using qelt::test::referenceCrc;
using qelt::test::SensorModel;

using Frames = std::vector<std::vector<uint8_t>>;
std::vector<uint8_t> const kWake{0x35, 0x17};
std::vector<uint8_t> const kSleep{0xB0, 0x98};
std::vector<uint8_t> const kId{0xEF, 0xC8};
std::vector<uint8_t> const kMeasure{0x78, 0x66};

class Shtc3Test : public ::testing::Test {
protected:
    HostRoot root;
    SensorModel sensor{root.path("/dev/i2c-0")};
    SHTC3 shtc3;
};

// The sensor's CRC: 0xBE 0xEF gives 0x92 (data sheet example), and it agrees with a bitwise
// reference for other words.
TEST(Shtc3CrcTest, MatchesTheDataSheet)
{
    uint8_t const beef[] = {0xBE, 0xEF};
    EXPECT_EQ(SHTC3::crc8(beef, 2), 0x92);
    for (unsigned value : {0x0000u, 0x0807u, 0x6666u, 0xFFFFu, 0x1234u}) {
        uint8_t const bytes[] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        EXPECT_EQ(SHTC3::crc8(bytes, 2), referenceCrc(bytes[0], bytes[1])) << value;
    }
}

// T = -45 + 175 r / 65536 [degC], RH = 100 r / 65536 [%].
TEST(Shtc3ConversionTest, RawWordsToPhysicalValues)
{
    EXPECT_NEAR(SHTC3::temperatureFromRaw(0x6666), 24.9989f, 1e-4);
    EXPECT_NEAR(SHTC3::humidityFromRaw(0x6666), 39.9994f, 1e-4);
    EXPECT_FLOAT_EQ(SHTC3::temperatureFromRaw(0), -45.0f);
    EXPECT_FLOAT_EQ(SHTC3::humidityFromRaw(0x8000), 50.0f);
}

// init: wake-up, ID read, sleep, in this order on the wire; the sensor is left asleep.
TEST_F(Shtc3Test, InitChecksTheIdAndLeavesTheSensorAsleep)
{
    LogCapture log;
    ASSERT_EQ(shtc3.init("/dev/i2c-0", 0x70), ErrorE::Ok);
    EXPECT_EQ(sensor.commands, (Frames{kWake, kId, kSleep}));
    EXPECT_TRUE(sensor.asleep);
    EXPECT_TRUE(log.hasMessage("[SHTC3] detected on /dev/i2c-0 @0x70 (id 0x0807)"));
}

// A measurement wakes the sensor, measures, reads 6 bytes and puts it to sleep again.
TEST_F(Shtc3Test, MeasureGivesDegreesAndPercent)
{
    ASSERT_EQ(shtc3.init("/dev/i2c-0", 0x70), ErrorE::Ok);
    sensor.commands.clear();
    float temperature = 0;
    float humidity = 0;
    ASSERT_EQ(shtc3.measure(temperature, humidity), ErrorE::Ok);
    EXPECT_EQ(sensor.commands, (Frames{kWake, kMeasure, kSleep}));
    EXPECT_NEAR(temperature, 24.9989f, 1e-4);
    EXPECT_NEAR(humidity, 39.9994f, 1e-4);
    EXPECT_TRUE(sensor.asleep);
    shtc3.deinit();
    EXPECT_FALSE(sensor.open_);
}

// IDs are accepted by their masked bits; anything else is refused and the bus closed.
TEST_F(Shtc3Test, IdsAreCheckedByTheirMaskedBits)
{
    struct Case {
        uint16_t id;
        ErrorE result;
    };
    for (Case const& c : {Case{0x0807, ErrorE::Ok}, Case{0x4807, ErrorE::Ok}, Case{0xFFC7, ErrorE::Ok},
                          Case{0x0000, ErrorE::NotSupported}, Case{0x0806, ErrorE::NotSupported}}) {
        sensor.id = c.id;
        LogCapture log;
        EXPECT_EQ(shtc3.init("/dev/i2c-0", 0x70), c.result) << c.id;
        EXPECT_EQ(shtc3.isOpen(), c.result == ErrorE::Ok) << c.id;
        if (c.result != ErrorE::Ok) {
            EXPECT_TRUE(log.has("[SHTC3] unexpected ID 0x")) << c.id;
        }
        shtc3.deinit();
    }
}

// A wrong CRC on either word is a ConnectionError that leaves the outputs unchanged.
TEST_F(Shtc3Test, CrcMismatchLeavesTheOutputsAlone)
{
    ASSERT_EQ(shtc3.init("/dev/i2c-0", 0x70), ErrorE::Ok);
    for (bool humidityWord : {true, false}) {
        sensor.badHumidityCrc = humidityWord;
        sensor.badTemperatureCrc = !humidityWord;
        float temperature = 1.5f;
        float humidity = 2.5f;
        LogCapture log;
        EXPECT_EQ(shtc3.measure(temperature, humidity), ErrorE::ConnectionError);
        EXPECT_TRUE(log.hasMessage("[SHTC3] CRC mismatch"));
        EXPECT_EQ(temperature, 1.5f);
        EXPECT_EQ(humidity, 2.5f);
        EXPECT_TRUE(sensor.asleep);
    }
}

// A read that times out is the answer of measure; the sensor is put to sleep all the same.
TEST_F(Shtc3Test, ReadTimeOutIsReported)
{
    ASSERT_EQ(shtc3.init("/dev/i2c-0", 0x70), ErrorE::Ok);
    sensor.timeOut = true;
    LogCapture log;
    float temperature = 0;
    float humidity = 0;
    EXPECT_EQ(shtc3.measure(temperature, humidity), ErrorE::ConnectionError);
    EXPECT_TRUE(log.has("[I2C] read 6 bytes failed: Connection timed out"));
    EXPECT_EQ(sensor.commands.back(), kSleep);
}

// An ID answer with a wrong CRC or a read time-out fails init and closes the bus.
TEST_F(Shtc3Test, IdReadFailureFailsInit)
{
    sensor.timeOut = true;
    LogCapture log;
    EXPECT_EQ(shtc3.init("/dev/i2c-0", 0x70), ErrorE::ConnectionError);
    EXPECT_TRUE(log.hasMessage("[SHTC3] ID read failed on /dev/i2c-0 @0x70"));
    EXPECT_FALSE(sensor.open_);
}

// A wrong address is not acknowledged: init fails at its first write.
TEST_F(Shtc3Test, WrongAddressFailsAtTheFirstWrite)
{
    LogCapture log;
    EXPECT_EQ(shtc3.init("/dev/i2c-0", 0x44), ErrorE::ConnectionError);
    EXPECT_TRUE(log.has("[I2C] write 2 bytes failed: No such device or address"));
    EXPECT_TRUE(log.hasMessage("[SHTC3] wakeup failed on /dev/i2c-0 @0x44"));
    EXPECT_FALSE(shtc3.isOpen());
    float temperature = 0;
    float humidity = 0;
    EXPECT_EQ(shtc3.measure(temperature, humidity), ErrorE::NotInitialized);
}

// The bus opens the board path under the host root and reports a missing device.
TEST_F(Shtc3Test, BusOpensTheHostPathAndReportsFailures)
{
    I2CBus bus;
    unsigned char byte = 0;
    EXPECT_EQ(bus.read(&byte, 1), ErrorE::NotInitialized);
    EXPECT_EQ(bus.write(&byte, 1), ErrorE::NotInitialized);
    LogCapture log;
    EXPECT_EQ(bus.open("/dev/i2c-1", 0x70), ErrorE::ConnectionError);
    EXPECT_TRUE(log.hasMessage("[I2C] open(/dev/i2c-1) failed: No such file or directory"));
    EXPECT_EQ(bus.open("/dev/i2c-0", 0x70), ErrorE::Ok);
    EXPECT_EQ(sensor.opens, 1);
    EXPECT_EQ(bus.open("/dev/i2c-0", 0x70), ErrorE::Ok); // the first descriptor is closed first
    bus.close();
    EXPECT_FALSE(sensor.open_);
}

// Without a model the kernel's calls run: a path that is not an I2C device is refused at the
// address binding and closed again.
TEST(I2CBusKernelTest, NonI2cDeviceIsRefused)
{
    HostRoot root;
    qelt::test::SerialPty notI2c;
    root.link("/dev/i2c-0", notI2c.slavePath());
    LogCapture log;
    I2CBus bus;
    EXPECT_EQ(bus.open("/dev/i2c-0", 0x70), ErrorE::ConnectionError);
    EXPECT_TRUE(log.has("[I2C] I2C_SLAVE 0x70 on /dev/i2c-0 failed:"));
    EXPECT_FALSE(bus.isOpen());
}

} // namespace
