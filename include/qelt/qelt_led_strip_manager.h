#pragma once
// The process-wide owner of the LED zones: every piece of equipment shows its state by selecting an
// effect on the zone it is affiliated with.
//
// Every operation takes the manager's lock for its own run and calls nothing outside this class
// but the logger, so callers may select effects while they hold their own locks. The strips, the
// colours, the configuration section and the render thread come with the rest of the front panel.

#include <cstdint>
#include <vector>

#include "qelt/qelt_led_zone.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/runnable.h"

namespace qelt {

// The common LED settings; a zone's index in the list is the zone index that equipment stores.
struct LEDStripCommonConfig {
    std::vector<LEDZone> ledZones; // in configuration order
};

// Snapshot returned by get().
struct LEDStripConfigGet {
    LEDStripCommonConfig common;
};

// Request passed to set().
struct LEDStripConfigSet {
    LEDStripCommonConfig common;
};

class LEDStripManager {
public:
    // Created on first use.
    static LEDStripManager& instance();

    LEDStripManager(LEDStripManager const&) = delete;
    LEDStripManager& operator=(LEDStripManager const&) = delete;
    virtual ~LEDStripManager() = default;

    // Selects the zone's persistent effect; the effect the zone already shows is not restarted. An
    // index past the zone list changes nothing and logs an error, or only an info line when there
    // are no zones at all (a station without LEDs).
    void setPersistentEffect(unsigned long zoneIndex, PersistentEffectE effect);
    // As setPersistentEffect for a present index; nothing for equipment without a zone.
    void setPersistentEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, PersistentEffectE effect);
    // The same for the one-shot effect.
    void setTemporaryEffect(unsigned long zoneIndex, TemporaryEffectE effect);
    void setTemporaryEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, TemporaryEffectE effect);

    // A copy of the zones with their current selections.
    LEDStripConfigGet get();
    // Replaces the zone list (selections included).
    stl::ErrorE set(LEDStripConfigSet const& request);
    // Whether the snapshot's zone `zoneIndex` exists and is the builtin zone, which equipment
    // shares and which is never edited, deleted or taken over.
    static bool isProtectedZone(LEDStripConfigGet const& snapshot, unsigned long zoneIndex);

    // Reads the "led" section; an empty or missing section is replaced by the defaults and saved.
    // InvalidConfig when the section is not an object.
    stl::ErrorE configLoad();
    // Starts the "LED-Strip" render thread; true once it runs.
    bool start();
    // Stops the render thread.
    void stop();
    // Whether the render thread runs.
    bool running() const { return m_renderer.running(); }

private:
    LEDStripManager() = default;
    static void renderWorker(stl::RunnableBase::Params const* params, LEDStripManager* self);
    // Whether a zone shows an effect, so that a render pass has something to draw.
    bool _hasEffectToRender();

    using Renderer = stl::Runnable<void (*)(stl::RunnableBase::Params const*, LEDStripManager*), LEDStripManager*>;

    stl::Mutex m_lock{stl::String("LEDStripManager")};
    LEDStripCommonConfig m_common;
    Renderer m_renderer{stl::String("LED-Strip")};
};

} // namespace qelt
