#pragma once
// The timed effects a zone shows: one class per state of the equipment, each drawing one pattern
// of the effect base in its own colour. A zone holds one instance of each (two of the error fill)
// and sets their period, repetition, colour and direction.
//
//     Pattern        effects
//     fill           AuthRequired, AuthNotRequired, ChargingDone, EVConnected, EnergymeterOffline, RFIDOffline
//     snake          Charging, Init, FreeCharging (half the slice long, floor alpha 9)
//     error fill     GeneralError
//     blink          RFIDAccepted (2), RFIDRejected (3), Identify (3), InsufficientCurrent (1)

#include "drivers/led/led_strip_effect_base.h"

namespace qelt {
namespace effects {

using stl::driver::led::LEDStripEffectBase;

#define QELT_LED_EFFECT(Name)                                                            \
    class Name : public LEDStripEffectBase {                                             \
    protected:                                                                           \
        stl::ErrorE updateInternal(stl::color::RGBA* leds, unsigned long count) override; \
        void resetInternal() override {}                                                 \
    };

QELT_LED_EFFECT(LEDEffectAuthRequired)
QELT_LED_EFFECT(LEDEffectAuthNotRequired)
QELT_LED_EFFECT(LEDEffectCharging)
QELT_LED_EFFECT(LEDEffectChargingDone)
QELT_LED_EFFECT(LEDEffectEVConnected)
// On a 34-LED slice only four groups of four LEDs (3-6, 11-14, 22-25, 30-33) are lit and the
// others are left as they are; any other slice is filled.
QELT_LED_EFFECT(LEDEffectGeneralError)
QELT_LED_EFFECT(LEDEffectInit)
QELT_LED_EFFECT(LEDEffectEnergymeterOffline)
QELT_LED_EFFECT(LEDEffectRFIDOffline)
QELT_LED_EFFECT(LEDEffectFreeCharging)
QELT_LED_EFFECT(LEDEffectInsufficientCurrent)
QELT_LED_EFFECT(LEDEffectRFIDAccepted)
QELT_LED_EFFECT(LEDEffectRFIDRejected)
QELT_LED_EFFECT(LEDEffectIdentify)

#undef QELT_LED_EFFECT

} // namespace effects
} // namespace qelt
