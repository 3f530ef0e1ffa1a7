#include "drivers/led/led_strip_effect_base.h"

#include <cmath>
#include <limits>

namespace stl {
namespace driver {
namespace led {

namespace {

constexpr float kPi = 3.1415927f;

// Truncation toward zero; negative values and NaN give 0.
uint32_t truncToUnsigned(float value)
{
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 4294967295.0f) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

uint8_t truncToAlpha(float value)
{
    uint32_t const whole = truncToUnsigned(value);
    return whole > 255 ? 255 : static_cast<uint8_t>(whole);
}

} // namespace

ErrorE LEDStripEffectBase::update(color::RGBA* leds, unsigned long count)
{
    if (!(std::fabs(m_period) >= std::numeric_limits<float>::min())) {
        return ErrorE::InvalidArgument; // a zero period would never end a cycle
    }
    if (m_running) {
        time::TimeValue const now = time::getUpTime();
        int64_t const ms = time::Millis(now - m_lastTick).value();
        m_lastTick = now;
        m_elapsed += static_cast<float>(ms) / 1000.0f;
        if (m_elapsed >= m_period) {
            if (m_repeat) {
                // One reduction, not a subtraction per period: after a long freeze the elapsed
                // time can be 2^24 periods or more, where elapsed - period rounds back to elapsed
                // in single precision and a loop would never end.
                m_elapsed = std::fmod(m_elapsed, std::fabs(m_period));
                if (!(m_elapsed >= 0.0f) || !(m_elapsed < std::fabs(m_period))) {
                    m_elapsed = 0.0f; // NaN or a rounding at the edge
                }
                m_firstCycle = false;
            } else {
                m_running = false;
                m_elapsed = m_period;
            }
        }
    }
    return updateInternal(leds, count);
}

void LEDStripEffectBase::start()
{
    m_running = true;
    m_lastTick = time::getUpTime();
}

void LEDStripEffectBase::reset()
{
    m_elapsed = 0.0f;
    m_firstCycle = true;
    resetInternal();
}

void LEDStripEffectBase::fill(color::RGB const& c, color::RGBA* leds, unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i) {
        leds[i] = color::RGBA(c.red, c.green, c.blue, 255);
    }
}

void LEDStripEffectBase::blink(color::RGBA* leds, color::RGB c, unsigned long count, unsigned long blinks,
                               unsigned char maxAlpha, float period, float elapsed)
{
    float const phase = period / (2.0f * static_cast<float>(blinks));
    uint32_t const k = truncToUnsigned(elapsed / phase);
    uint8_t const alpha = (k % 2 == 0) ? maxAlpha : 0;
    for (unsigned long i = 0; i < count; ++i) {
        leds[i] = color::RGBA(c.red, c.green, c.blue, alpha);
    }
}

void LEDStripEffectBase::sinSnakeCircular(color::RGBA* leds, color::RGB c, unsigned long count, unsigned long length,
                                          unsigned char maxAlpha, unsigned char floorAlpha, float period,
                                          float elapsed, bool reverse, bool firstCycle)
{
    if (count == 0) {
        return;
    }
    float const n = static_cast<float>(count);
    float const snake = static_cast<float>(length) / n; // length as a fraction of the zone
    float const step = 1.0f / n;
    float const t = elapsed / period;
    float p = t < 1.0f ? t : 1.0f; // also for NaN
    if (reverse) {
        p = 1.0f - p;
    }
    float const head = firstCycle ? p + snake * p : p + snake;
    float const scale = static_cast<float>(maxAlpha) / 255.0f;
    for (unsigned long i = 0; i < count; ++i) {
        float const x = std::fma(static_cast<float>(i), step, -head);
        float const y = snake > x + 1.0f ? x + 1.0f : x; // the arc wraps around the zone's end
        float v = 0.0f;
        uint8_t floor = floorAlpha;
        if (!(y > 0.0f) && !(snake < -y)) {
            v = std::sin(std::fabs(y / snake) * kPi) * 255.0f;
            floor = 0;
        }
        uint8_t const a = truncToAlpha(scale * v);
        leds[i] = color::RGBA(c.red, c.green, c.blue, a > floor ? a : floor);
    }
}

} // namespace led
} // namespace driver
} // namespace stl
