#pragma once
// The records of the LED configuration: one strip, the common settings with the zones, and the
// snapshot and change request of the whole configuration ("led" section of the configuration file).
//
// Callers change one item by editing a copy:
//
//     qelt::LEDStripConfigGet const now = qelt::LEDStripManager::instance().get();
//     qelt::LEDStripConfigSet request;
//     request.strips = now.strips;
//     request.common = now.common;
//     request.common.brightnessMax.set(60);
//     qelt::LEDStripManager::instance().set(request);

#include <array>
#include <cstdint>
#include <vector>

#include "qelt/qelt_led_zone.h"
#include "stl/color.h"
#include "stl/parameter.h"

namespace qelt {

enum class LEDHardwareE : uint32_t { Unknown = 0, SK9822 = 1 };

// One strip; its LEDs follow those of the strips before it in the device-wide frame.
struct LEDStripDeviceConfig {
    stl::Parameter<LEDHardwareE> hardware{LEDHardwareE::SK9822}; // "hardware"
    stl::Parameter<uint16_t> gpioData{22};                       // "gpio_data": data line
    stl::Parameter<uint16_t> gpioClk{27};                        // "gpio_clk": clock line
    stl::Parameter<unsigned int> ledCount{29};                   // "led_count"
    stl::Parameter<bool> inverse{false};                         // "inverse": LEDs sent in the opposite order
    stl::Parameter<bool> gpioActiveLow{true};                    // "gpio_active_low": both lines inverted
};

// The state colours, in the order of the configuration's colour keys.
enum class LEDColorE : uint32_t {
    AuthRequired = 0,
    AuthNotRequired,
    Charging,
    ChargingDone,
    EVConnected,
    CannotAuthorizeError,
    Init,
    RFIDRejected,
    RFIDAccepted,
    GeneralError,
    EnergymeterOffline,
    RFIDReaderOffline,
    TimerIdle,
    InsufficientCurrent,
};
inline constexpr std::size_t kLEDColorCount = 14;

// The current colour's key, e.g. "led_color_auth_required"; the default's key adds "_default".
char const* ledColorKey(LEDColorE color);
stl::color::RGB ledColorBuiltin(LEDColorE color);

struct LEDColorPair {
    stl::Parameter<stl::color::RGB> defaultColor; // stored and reported beside the current one
    stl::Parameter<stl::color::RGB> color;        // what the effects show
};

struct LEDStripCommonConfig {
    // Built-in brightness and colours (both of each pair equal), no zones.
    LEDStripCommonConfig();

    stl::Parameter<unsigned int> brightnessMax{100}; // "brightness_max" [%]
    stl::Parameter<bool> brightnessAuto{true};       // "brightness_auto": stored and reported only
    std::array<LEDColorPair, kLEDColorCount> colors;
    std::vector<LEDZone> ledZones; // "led_zone"; a zone's index here is the zone index equipment stores

    LEDColorPair& pair(LEDColorE c) { return colors[static_cast<std::size_t>(c)]; }
    LEDColorPair const& pair(LEDColorE c) const { return colors[static_cast<std::size_t>(c)]; }
};

// Snapshot returned by get().
struct LEDStripConfigGet {
    std::vector<LEDStripDeviceConfig> strips; // in frame order
    LEDStripCommonConfig common;
};

// Request passed to set(); default: no strips and the built-in common settings.
struct LEDStripConfigSet {
    std::vector<LEDStripDeviceConfig> strips;
    LEDStripCommonConfig common;
};

} // namespace qelt
