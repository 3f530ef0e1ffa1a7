#include "drivers/board/shtc3.h"

#include "log/logger.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace board {

namespace {
constexpr int64_t kWakeupUs = 500;    // [us] after wake-up and after the ID command
constexpr int64_t kMeasureUs = 15000; // [us] normal-mode measurement
} // namespace

uint8_t SHTC3::crc8(unsigned char const* data, unsigned long length)
{
    uint8_t crc = 0xFF;
    for (unsigned long i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x31) : static_cast<uint8_t>(crc << 1);
        }
    }
    return crc;
}

float SHTC3::temperatureFromRaw(uint16_t raw)
{
    return -45.0f + 175.0f * static_cast<float>(raw) / 65536.0f;
}

float SHTC3::humidityFromRaw(uint16_t raw)
{
    return 100.0f * static_cast<float>(raw) / 65536.0f;
}

ErrorE SHTC3::writeCommand(unsigned short command)
{
    unsigned char const bytes[2] = {static_cast<unsigned char>(command >> 8), static_cast<unsigned char>(command & 0xFF)};
    return m_bus.write(bytes, sizeof bytes);
}

ErrorE SHTC3::wakeup()
{
    ErrorE const result = writeCommand(kCmdWakeup);
    stl::thread::sleepForUs(kWakeupUs);
    return result;
}

void SHTC3::sleep()
{
    writeCommand(kCmdSleep);
}

ErrorE SHTC3::readId(unsigned short& id)
{
    ErrorE result = writeCommand(kCmdReadId);
    if (result != ErrorE::Ok) {
        return result;
    }
    stl::thread::sleepForUs(kWakeupUs);
    unsigned char answer[3] = {};
    result = m_bus.read(answer, sizeof answer);
    if (result != ErrorE::Ok) {
        return result;
    }
    if (crc8(answer, 2) != answer[2]) {
        return ErrorE::ConnectionError;
    }
    id = static_cast<unsigned short>((answer[0] << 8) | answer[1]);
    return ErrorE::Ok;
}

ErrorE SHTC3::init(char const* path, unsigned char address)
{
    char const* shown = path != nullptr ? path : "";
    ErrorE result = m_bus.open(path, address);
    if (result != ErrorE::Ok) {
        return result;
    }
    result = wakeup();
    if (result != ErrorE::Ok) {
        LOG_ERROR("[SHTC3] wakeup failed on {} @0x{:02x}", shown, address);
        deinit();
        return result;
    }
    unsigned short id = 0;
    result = readId(id);
    sleep();
    if (result != ErrorE::Ok) {
        LOG_ERROR("[SHTC3] ID read failed on {} @0x{:02x}", shown, address);
        deinit();
        return result;
    }
    if ((id & kIdMask) != kIdValue) {
        LOG_ERROR("[SHTC3] unexpected ID 0x{:04x} on {} @0x{:02x}", id, shown, address);
        deinit();
        return ErrorE::NotSupported;
    }
    LOG_INFO("[SHTC3] detected on {} @0x{:02x} (id 0x{:04x})", shown, address, id);
    return ErrorE::Ok;
}

ErrorE SHTC3::measure(float& temperature, float& humidity)
{
    if (!m_bus.isOpen()) {
        return ErrorE::NotInitialized;
    }
    ErrorE result = wakeup();
    if (result != ErrorE::Ok) {
        return result;
    }
    result = writeCommand(kCmdMeasure);
    if (result != ErrorE::Ok) {
        sleep();
        return result;
    }
    stl::thread::sleepForUs(kMeasureUs);
    unsigned char answer[6] = {};
    result = m_bus.read(answer, sizeof answer);
    sleep();
    if (result != ErrorE::Ok) {
        return result;
    }
    if (crc8(answer, 2) != answer[2] || crc8(answer + 3, 2) != answer[5]) {
        LOG_WARN("[SHTC3] CRC mismatch");
        return ErrorE::ConnectionError;
    }
    temperature = temperatureFromRaw(static_cast<uint16_t>((answer[0] << 8) | answer[1]));
    humidity = humidityFromRaw(static_cast<uint16_t>((answer[3] << 8) | answer[4]));
    return ErrorE::Ok;
}

void SHTC3::deinit()
{
    if (m_bus.isOpen()) {
        sleep();
        m_bus.close();
    }
}

} // namespace board
} // namespace driver
} // namespace stl
