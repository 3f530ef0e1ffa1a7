#pragma once
// A Sensirion SHTC3 behind the i2c-dev calls of one device path, for the tests of the sensor's
// driver and of the ambient sensor manager. Installed as the I2C system for its lifetime.

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/board/i2c_bus.h"
#include "drivers/board/shtc3.h"

namespace qelt::test {

// CRC-8 of the sensor's data sheet (polynomial 0x31, initial 0xFF), written out bit by bit.
inline uint8_t referenceCrc(uint8_t a, uint8_t b)
{
    uint8_t crc = 0xFF;
    for (uint8_t byte : {a, b}) {
        for (int bit = 7; bit >= 0; --bit) {
            bool const top = ((crc >> 7) ^ (byte >> bit)) & 1;
            crc = static_cast<uint8_t>(crc << 1);
            if (top) {
                crc ^= 0x31;
            }
        }
    }
    return crc;
}

// An SHTC3 behind the i2c-dev calls of one device path: it acknowledges only its own address,
// ignores everything but wake-up while asleep, and answers ID and measurement reads.
class SensorModel : public stl::driver::board::I2CSystem {
public:
    static constexpr int kFd = 4242;

    explicit SensorModel(std::string devicePath) : m_path(std::move(devicePath)) { stl::driver::board::setI2CSystem(this); }
    ~SensorModel() override { stl::driver::board::setI2CSystem(nullptr); }

    int open(char const* path) override
    {
        if (m_path != path) {
            errno = ENOENT;
            return -1;
        }
        ++opens;
        open_ = true;
        return kFd;
    }
    int setSlaveAddress(int, unsigned char address) override
    {
        m_bound = address;
        return 0;
    }
    ssize_t write(int, void const* buffer, std::size_t length) override
    {
        if (m_bound != address) {
            errno = ENXIO; // no acknowledgement
            return -1;
        }
        auto const* bytes = static_cast<uint8_t const*>(buffer);
        std::vector<uint8_t> const frame(bytes, bytes + length);
        commands.push_back(frame);
        if (length != 2) {
            errno = EIO;
            return -1;
        }
        uint16_t const command = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
        if (asleep && command != stl::driver::board::SHTC3::kCmdWakeup) {
            errno = ENXIO; // a sleeping sensor acknowledges only the wake-up
            return -1;
        }
        switch (command) {
        case stl::driver::board::SHTC3::kCmdWakeup:
            asleep = false;
            break;
        case stl::driver::board::SHTC3::kCmdSleep:
            asleep = true;
            break;
        default:
            m_last = command;
            break;
        }
        return 2;
    }
    ssize_t read(int, void* buffer, std::size_t length) override
    {
        if (timeOut) {
            errno = ETIMEDOUT;
            return -1;
        }
        std::vector<uint8_t> answer;
        auto word = [&answer](uint16_t value, bool corrupt) {
            uint8_t const hi = static_cast<uint8_t>(value >> 8);
            uint8_t const lo = static_cast<uint8_t>(value & 0xFF);
            answer.push_back(hi);
            answer.push_back(lo);
            answer.push_back(static_cast<uint8_t>(referenceCrc(hi, lo) ^ (corrupt ? 0x01 : 0x00)));
        };
        if (m_last == stl::driver::board::SHTC3::kCmdReadId) {
            word(id, false);
        } else if (m_last == stl::driver::board::SHTC3::kCmdMeasure) {
            word(rawTemperature, badTemperatureCrc);
            word(rawHumidity, badHumidityCrc);
        }
        std::size_t const n = std::min(length, answer.size());
        std::copy(answer.begin(), answer.begin() + static_cast<long>(n), static_cast<uint8_t*>(buffer));
        return static_cast<ssize_t>(n);
    }
    int close(int) override
    {
        open_ = false;
        return 0;
    }

    unsigned char address = 0x70;
    uint16_t id = 0x0807;
    uint16_t rawTemperature = 0x6666;
    uint16_t rawHumidity = 0x6666;
    bool badTemperatureCrc = false;
    bool badHumidityCrc = false;
    bool timeOut = false;
    bool asleep = true;
    bool open_ = false;
    int opens = 0;
    std::vector<std::vector<uint8_t>> commands;

private:
    std::string m_path;
    int m_bound = -1;
    uint16_t m_last = 0;
};

} // namespace qelt::test
