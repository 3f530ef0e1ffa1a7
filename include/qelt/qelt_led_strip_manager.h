#pragma once
// The process-wide owner of the LED strips, zones and frame. Every piece of equipment shows its
// state by selecting an effect on the zone it is affiliated with; the "LED-Strip" render thread
// draws the zones into the device-wide frame every 25 ms and sends it to the strips.
//
//     auto& leds = qelt::LEDStripManager::instance();
//     leds.configLoad();                                   // the "led" section, at start-up
//     leds.start();                                        // render thread
//     leds.setPersistentEffectIfZoned(zone, qelt::PersistentEffectE::Charging);
//
// Zones, effects, strips, frame and identify counters are touched only under the manager's lock;
// selections from other threads are drawn by the next pass. No operation calls out of the LED
// code while holding the lock except the logger and, in this order after the LED lock, the
// configuration manager (to copy or put a section) and the sync-version counter.
//
// Idle: with no strip driven, or no zone showing an effect and no strip identifying, the render
// thread sends the last (dark) frame and then sleeps until a selection or a new configuration
// wakes it. Every pass starts from a dark frame, so an LED that no zone writes is off.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/led/sk9822.h"
#include "qelt/led/led_strip_config.h"
#include "qelt/qelt_led_zone.h"
#include "stl/color.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/runnable.h"

namespace qelt {

class LEDStripManager {
public:
    // Frames bigger than this are refused.
    static constexpr unsigned long kMaxLeds = 2048;
    // Pause between two render passes [ms].
    static constexpr int64_t kPassIntervalMs = 25;
    // Passes of a strip identification: white, dark, white, dark, white, dark, 12 passes each.
    static constexpr uint32_t kIdentifyPasses = 72;

    // One configured strip and its driver (absent when none could be configured).
    class LEDStripDevice {
    public:
        LEDStripDevice() = default;
        LEDStripDevice(LEDStripDevice&&) = default;
        LEDStripDevice& operator=(LEDStripDevice&&) = default;

        LEDStripDeviceConfig get() const { return m_config; }
        // (Re)configures the strip and its driver; UnsupportedDevice for unknown hardware, the
        // driver's code (logged) when it cannot be configured, in which case an old driver stays.
        stl::ErrorE set(LEDStripDeviceConfig const& config);
        // Sends `count` LEDs; DeviceNotReadyForOperation without a driver.
        stl::ErrorE apply(stl::color::RGBA const* leds, unsigned long count, bool reverse);
        // Global brightness min(percent, 100) / 100; nothing without a driver.
        void brightness(unsigned int percent);
        bool hasDriver() const { return static_cast<bool>(m_driver); }
        // Lets the driver's lines go (the strip stays dark until the next set()).
        void releaseDriver() { m_driver.reset(); }

    private:
        LEDStripDeviceConfig m_config;
        stl::UniquePtr<stl::driver::led::SK9822> m_driver;
    };

    // Created on first use.
    static LEDStripManager& instance();

    LEDStripManager(LEDStripManager const&) = delete;
    LEDStripManager& operator=(LEDStripManager const&) = delete;
    virtual ~LEDStripManager();

    // Selects the zone's persistent effect; the effect the zone already shows is not restarted.
    // An index past the zone list changes nothing and logs a warning (debug while no zone exists).
    void setPersistentEffect(unsigned long zoneIndex, PersistentEffectE effect);
    // As setPersistentEffect for a present index; nothing for equipment without a zone.
    void setPersistentEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, PersistentEffectE effect);
    // The same for the one-shot effect.
    void setTemporaryEffect(unsigned long zoneIndex, TemporaryEffectE effect);
    void setTemporaryEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, TemporaryEffectE effect);
    // Identify on one zone (not restarted when it already runs); ValueOutOfRange past the list.
    stl::ErrorE identifyZone(unsigned long zoneIndex);
    // Identify on every zone.
    void identify();
    // The strip blinks white over the next 72 passes; ValueOutOfRange past the strip list.
    stl::ErrorE identifyStrip(unsigned long stripIndex);

    // A copy of the strips' configurations and the common settings (zones with their effects).
    LEDStripConfigGet get();
    // Applies the whole configuration and saves the "led" section. Ok: in force and saved, every
    // strip driven. A failure changes nothing: InvalidArgument above 2048 LEDs, or the save's code
    // (the previous configuration is put back in force and in the document).
    // `driverResult`: Ok, or the code of the last strip whose driver did not start (no GPIO chip
    // on this machine, say) while the configuration is in force and saved all the same.
    stl::ErrorE set(LEDStripConfigSet const& request, stl::ErrorE& driverResult);
    // As above, and the members of `sectionKeys`' objects "night_mode" and "location" (settings the
    // "led" section keeps beside the manager's own) are written into those objects of the section
    // by the same save: the configuration and those keys are in force and saved, or neither is.
    stl::ErrorE set(LEDStripConfigSet const& request, stl::ErrorE& driverResult, nlohmann::json const& sectionKeys);
    // As above, with a strip whose driver did not start reported as the result: Ok; that code
    // (in force and saved all the same); or the failure that changed nothing.
    stl::ErrorE set(LEDStripConfigSet const& request);
    // Reads and applies the "led" section (an empty one is generated first) and saves it
    // normalised. A strip whose driver cannot be configured is logged once and left dark: the
    // station runs on without it. InvalidConfig for a malformed section (nothing applied).
    stl::ErrorE configLoad();
    // Writes the section from the current state and saves the file.
    stl::ErrorE configSave();

    // Starts the "LED-Strip" render thread; false when it did not start.
    bool start();
    // Stops the render thread (which sends a dark frame), then releases the strips.
    void stop();
    // Whether the render thread runs.
    bool running() const { return m_renderer.running(); }

    // One render pass under the lock: brightness, composition, transmission. The render thread
    // runs it every 25 ms; true while another pass has something to show.
    bool renderPass();

    // Whether the snapshot's zone at `zoneIndex` is the builtin device-wide zone.
    static bool isProtectedZone(LEDStripConfigGet const& snapshot, unsigned long zoneIndex);
    // The note of a change in force whose strip driver did not start: "LED strip driver not
    // started: " and the code's name; empty for Ok.
    static std::string driverWarning(stl::ErrorE driverResult);
    // "unknown", "sk9822".
    static char const* ledHardwareToString(LEDHardwareE hardware);
    // "sk9822" in any letter case gives SK9822; anything else Unknown.
    static LEDHardwareE ledHardwareFromString(char const* text);

private:
    LEDStripManager() = default;
    static void worker(stl::RunnableBase::Params const* params, LEDStripManager* self);

    // Steps of a pass; the caller holds the lock.
    void updateBrightness();
    void preprocess();
    void apply();
    void clear();
    bool _busy() const;

    void _selectTemporary(unsigned long zoneIndex, TemporaryEffectE effect);
    LEDStripConfigGet _get() const;
    // Takes the configuration into force: InvalidArgument above 2048 LEDs, with nothing changed;
    // else Ok. `stripResult`: Ok, or the code of the last strip whose driver failed.
    stl::ErrorE _apply(LEDStripConfigSet const& request, stl::ErrorE& stripResult);
    // _apply, then the save; the result of the first that failed.
    stl::ErrorE _set(LEDStripConfigSet const& request, stl::ErrorE& stripResult);
    stl::ErrorE _loadFromConfigManager();
    // `restoreOnFailure`: a failed save puts the section that was in the document back.
    // `sectionKeys`: as for set().
    stl::ErrorE _saveToConfigManager(bool restoreOnFailure = false, nlohmann::json const* sectionKeys = nullptr);
    stl::ErrorE _configGen();
    // Puts the section in place, keeping the current "night_mode" and "location" with the
    // members of `sectionKeys` written into them, and saves; with `restoreOnFailure` a failed
    // save puts the previous section back in the document.
    stl::ErrorE _putSection(nlohmann::json section, bool restoreOnFailure = false,
                            nlohmann::json const* sectionKeys = nullptr);

    using Renderer = stl::Runnable<void (*)(stl::RunnableBase::Params const*, LEDStripManager*), LEDStripManager*>;

    struct LoggedBrightness {
        unsigned int brightness = 0;
        bool inWindow = false;
    };

    stl::Mutex m_lock{stl::String("LEDStripManager")};
    LEDStripCommonConfig m_common;
    std::vector<LEDStripDevice> m_strips;
    std::vector<stl::color::RGBA> m_frame;   // every LED of all strips, at most 2048
    std::vector<uint32_t> m_identify;        // passes left per strip, 0: not identifying
    std::vector<std::size_t> m_drawOrder;    // zone indices in ascending z, ties in list order
    std::vector<stl::color::RGBA> m_identifyRow; // solid row of an identifying strip
    stl::Optional<LoggedBrightness> m_loggedBrightness; // render thread only
    Renderer m_renderer{stl::String("LED-Strip")};
};

} // namespace qelt
