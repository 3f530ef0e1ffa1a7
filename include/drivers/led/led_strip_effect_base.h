#pragma once
// A timed LED effect: draws a slice of the device-wide RGBA frame once per render pass and keeps
// its own time on the monotonic uptime clock.
//
//     effect.reset();                    // elapsed 0, first cycle
//     effect.start();                    // time runs from now
//     effect.update(frame + offset, 29); // every pass: advance, then draw
//
// The alpha byte of a frame entry is the LED's intensity (0 dark, 255 full). Time advances only
// while update() is called: an effect that is not drawn for a while catches up at its next
// update, wrapping by whole periods. Effects are held by value inside their zone and never
// deleted through a base pointer, hence no virtual destructor. Patterns allocate nothing.

#include <cstdint>

#include "stl/color.h"
#include "stl/error.h"
#include "stl/time.h"

namespace stl {
namespace driver {
namespace led {

class LEDStripEffectBase {
public:
    LEDStripEffectBase() = default;
    LEDStripEffectBase(LEDStripEffectBase const&) = default;
    LEDStripEffectBase& operator=(LEDStripEffectBase const&) = default;

    // Advances the time while running, then draws `count` LEDs from `leds` (also when not
    // running: a one-shot that just ended is drawn once more at elapsed = period). InvalidArgument
    // without drawing for a zero period.
    ErrorE update(color::RGBA* leds, unsigned long count);
    // Time runs from now; the elapsed time is kept.
    void start();
    // Elapsed 0, first cycle again, then the class's own reset.
    void reset();

    bool running() const { return m_running; }
    bool repeat() const { return m_repeat; }
    float period() const { return m_period; }
    float elapsed() const { return m_elapsed; }
    bool reverse() const { return m_reverse; }
    bool firstCycle() const { return m_firstCycle; }
    color::RGB const& color() const { return m_color; }

    // Written by the owning zone.
    void setRepeat(bool repeat) { m_repeat = repeat; }
    void setPeriod(float period) { m_period = period; } // [s], never 0
    void setReverse(bool reverse) { m_reverse = reverse; }
    void setColor(color::RGB const& c) { m_color = c; }

    // Every LED gets the colour at alpha 255.
    static void fill(color::RGB const& c, color::RGBA* leds, unsigned long count);
    // All LEDs one alpha: `maxAlpha` in the even phases of period / (2 x blinks), 0 in the odd
    // ones, so a period starts with an on-phase and is on again at elapsed = period.
    static void blink(color::RGBA* leds, color::RGB c, unsigned long count, unsigned long blinks,
                      unsigned char maxAlpha, float period, float elapsed);
    // A bright arc with a sine profile, `length` LEDs long, that travels once around the slice per
    // period over a background at `floorAlpha`. Forward it moves toward higher indices; in the
    // first cycle it slides in from LED 0.
    static void sinSnakeCircular(color::RGBA* leds, color::RGB c, unsigned long count, unsigned long length,
                                 unsigned char maxAlpha, unsigned char floorAlpha, float period, float elapsed,
                                 bool reverse, bool firstCycle);

protected:
    // Draws the class's pattern; Ok.
    virtual ErrorE updateInternal(color::RGBA* leds, unsigned long count) = 0;
    // The class's own part of reset().
    virtual void resetInternal() = 0;

private:
    bool m_running = false;
    bool m_repeat = false;         // at the end of a period start the next instead of stopping
    float m_period = 1.0f;         // [s]
    float m_elapsed = 0.0f;        // [s] into the current period
    time::TimeValue m_lastTick;    // uptime of the last advance
    bool m_reverse = false;        // direction of the snake
    color::RGB m_color{255, 255, 255};
    bool m_firstCycle = true;      // until the first period after a reset is complete
};

} // namespace led
} // namespace driver
} // namespace stl
