#include "drivers/led/sk9822.h"

#include "log/logger.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace led {

namespace {
constexpr int64_t kEdgeDelayNs = 35; // [ns] between wire changes
}

using board::GPIODirE;
using board::GPIOLvlE;

SK9822::SK9822(std::size_t ledCount, uint16_t dataPin, uint16_t clockPin, bool activeLow)
    : m_ledCount(ledCount), m_dataPin(dataPin), m_clockPin(clockPin), m_activeLow(activeLow)
{
}

ErrorE SK9822::configureHardware()
{
    m_data = board::GPIO_reserve(m_dataPin, m_activeLow);
    if (!m_data) {
        LOG_ERROR("Failed to reserve GPIO pin for data");
        return ErrorE::BusError;
    }
    m_clock = board::GPIO_reserve(m_clockPin, m_activeLow);
    if (!m_clock) {
        LOG_ERROR("Failed to reserve GPIO pin for clock");
        return ErrorE::BusError;
    }
    m_data->set(GPIODirE::Output);
    m_clock->set(GPIODirE::Output);
    init();
    clear();
    return ErrorE::Ok;
}

uint8_t SK9822::ledBrightness(uint8_t alpha) const
{
    float const level = m_globalBrightness * 31.0f * static_cast<float>(alpha) / 255.0f;
    if (level <= 0.0f) {
        return 0;
    }
    return level >= 31.0f ? 31 : static_cast<uint8_t>(level);
}

void SK9822::init()
{
    m_data->set(GPIOLvlE::Low);
    m_clock->set(GPIOLvlE::Low);
}

void SK9822::transfer(unsigned char byte)
{
    for (int bit = 7; bit >= 0; --bit) {
        stl::thread::delayForNs(kEdgeDelayNs);
        m_data->set(((byte >> bit) & 1) != 0 ? GPIOLvlE::High : GPIOLvlE::Low);
        stl::thread::delayForNs(kEdgeDelayNs);
        m_clock->set(GPIOLvlE::High);
        stl::thread::delayForNs(kEdgeDelayNs);
        m_clock->set(GPIOLvlE::Low);
    }
}

void SK9822::sendColor(stl::color::RGBA const& color)
{
    transfer(static_cast<unsigned char>(0xE0 | ledBrightness(color.alpha)));
    transfer(color.blue);
    transfer(color.green);
    transfer(color.red);
}

void SK9822::startFrame()
{
    init();
    for (int i = 0; i < 4; ++i) {
        transfer(0x00);
    }
}

void SK9822::endFrame(std::size_t count)
{
    for (std::size_t i = 0; i < endFrameBytes(count); ++i) {
        transfer(0x00);
    }
    init();
}

ErrorE SK9822::apply(stl::color::RGBA const* colors, std::size_t count, bool reverse)
{
    if (count == 0 || count != m_ledCount || colors == nullptr) {
        return ErrorE::InvalidArgument;
    }
    if (!m_data || !m_clock) {
        return ErrorE::NotInitialized;
    }
    startFrame();
    for (std::size_t i = 0; i < count; ++i) {
        sendColor(colors[reverse ? count - 1 - i : i]);
    }
    endFrame(count);
    return ErrorE::Ok;
}

void SK9822::clear()
{
    if (!m_data || !m_clock) {
        return;
    }
    startFrame();
    stl::color::RGBA const off;
    for (std::size_t i = 0; i < m_ledCount; ++i) {
        sendColor(off);
    }
    endFrame(m_ledCount);
}

} // namespace led
} // namespace driver
} // namespace stl
