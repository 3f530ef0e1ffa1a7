#pragma once
// A Sensirion SHTC3 temperature and humidity sensor on an I2C bus. The sensor sleeps between
// accesses; one measurement takes about 16 ms.
//
//     stl::driver::board::SHTC3 sensor;
//     if (sensor.init("/dev/i2c-0", 0x70) == stl::ErrorE::Ok) {
//         float celsius = 0, percent = 0;
//         sensor.measure(celsius, percent);
//     }
//     sensor.deinit();

#include <cstddef>
#include <cstdint>

#include "drivers/board/i2c_bus.h"
#include "stl/error.h"

namespace stl {
namespace driver {
namespace board {

class SHTC3 {
public:
    // Commands, sent most significant byte first.
    static constexpr uint16_t kCmdWakeup = 0x3517;
    static constexpr uint16_t kCmdSleep = 0xB098;
    static constexpr uint16_t kCmdReadId = 0xEFC8;
    static constexpr uint16_t kCmdMeasure = 0x7866; // normal mode, no clock stretching, temperature first
    static constexpr uint16_t kIdMask = 0x083F;
    static constexpr uint16_t kIdValue = 0x0807;

    // Opens the bus, checks the sensor's ID and leaves it asleep; any failure after the open
    // closes the bus again. NotSupported for a device with another ID.
    ErrorE init(char const* path, unsigned char address);
    // [degC], [%RH]; the outputs are changed only on Ok. NotInitialized before init.
    ErrorE measure(float& temperature, float& humidity);
    // When open: puts the sensor to sleep and closes the bus.
    void deinit();

    ErrorE readId(unsigned short& id);
    ErrorE wakeup();
    void sleep();
    ErrorE writeCommand(unsigned short command);
    // CRC-8 of the sensor: polynomial 0x31, initial 0xFF, no reflection, no final XOR.
    static uint8_t crc8(unsigned char const* data, unsigned long length);

    // Conversions of a raw 16-bit word.
    static float temperatureFromRaw(uint16_t raw);
    static float humidityFromRaw(uint16_t raw);

    bool isOpen() const { return m_bus.isOpen(); }

private:
    I2CBus m_bus;
};

} // namespace board
} // namespace driver
} // namespace stl
