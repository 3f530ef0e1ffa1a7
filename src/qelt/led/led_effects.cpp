#include "qelt/led/led_effects.h"

namespace qelt {
namespace effects {

namespace {

constexpr unsigned char kFullAlpha = 255;
constexpr unsigned char kSnakeFloorAlpha = 9; // the dim background around the arc

stl::ErrorE fillSlice(LEDStripEffectBase const& effect, stl::color::RGBA* leds, unsigned long count)
{
    LEDStripEffectBase::fill(effect.color(), leds, count);
    return stl::ErrorE::Ok;
}

stl::ErrorE snake(LEDStripEffectBase const& effect, stl::color::RGBA* leds, unsigned long count)
{
    LEDStripEffectBase::sinSnakeCircular(leds, effect.color(), count, count / 2, kFullAlpha, kSnakeFloorAlpha,
                                         effect.period(), effect.elapsed(), effect.reverse(), effect.firstCycle());
    return stl::ErrorE::Ok;
}

stl::ErrorE blinks(LEDStripEffectBase const& effect, stl::color::RGBA* leds, unsigned long count, unsigned long n)
{
    LEDStripEffectBase::blink(leds, effect.color(), count, n, kFullAlpha, effect.period(), effect.elapsed());
    return stl::ErrorE::Ok;
}

} // namespace

stl::ErrorE LEDEffectAuthRequired::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return fillSlice(*this, leds, count);
}

stl::ErrorE LEDEffectAuthNotRequired::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return fillSlice(*this, leds, count);
}

stl::ErrorE LEDEffectCharging::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return snake(*this, leds, count);
}

stl::ErrorE LEDEffectChargingDone::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return fillSlice(*this, leds, count);
}

stl::ErrorE LEDEffectEVConnected::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return fillSlice(*this, leds, count);
}

stl::ErrorE LEDEffectGeneralError::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    if (count != 34) {
        return fillSlice(*this, leds, count);
    }
    for (unsigned long first : {3ul, 11ul, 22ul, 30ul}) {
        fill(color(), leds + first, 4);
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE LEDEffectInit::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return snake(*this, leds, count);
}

stl::ErrorE LEDEffectEnergymeterOffline::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return fillSlice(*this, leds, count);
}

stl::ErrorE LEDEffectRFIDOffline::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return fillSlice(*this, leds, count);
}

stl::ErrorE LEDEffectFreeCharging::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return snake(*this, leds, count);
}

stl::ErrorE LEDEffectInsufficientCurrent::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return blinks(*this, leds, count, 1);
}

stl::ErrorE LEDEffectRFIDAccepted::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return blinks(*this, leds, count, 2);
}

stl::ErrorE LEDEffectRFIDRejected::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return blinks(*this, leds, count, 3);
}

stl::ErrorE LEDEffectIdentify::updateInternal(stl::color::RGBA* leds, unsigned long count)
{
    return blinks(*this, leds, count, 3);
}

} // namespace effects
} // namespace qelt
