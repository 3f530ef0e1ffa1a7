#pragma once
// One LED zone: a range of the device-wide LED frame that shows one persistent (background) effect,
// and a one-shot temporary effect drawn instead of it while it runs.
//
// Equipment (charging points, meters, readers) stores the index of its zone in the manager's zone
// list and selects effects through LEDStripManager; a zone is never touched without the manager's
// lock. The effect instances and the drawing into the frame come with the effect engine.

#include <cstdint>

#include "stl/string.h"

namespace qelt {

// The zone's background effect.
enum class PersistentEffectE : uint32_t {
    None = 0,
    AuthorizationRequired = 1,
    AuthorizationNotRequired = 2,
    Charging = 3,
    ChargingDone = 4,
    VehicleConnected = 5,
    CannotAuthorizeError = 6,
    Init = 7,
    GeneralError = 8,
    EnergymeterOffline = 9,
    RFIDReaderOffline = 10,
    TimerIdle = 11,
    InsufficientCurrent = 12
};

// A one-shot effect shown over the persistent one.
enum class TemporaryEffectE : uint32_t { None = 0, RFIDAccepted = 1, RFIDRejected = 2, Identify = 3 };

// "None", "AuthorizationRequired", ...; called only with values of the enumeration.
stl::String persistentEffectToString(PersistentEffectE const& effect);
// "None", "RFIDAccepted", "RFIDRejected", "Identify".
stl::String temporaryEffectToString(TemporaryEffectE const& effect);

class LEDZone {
public:
    // Both selections None.
    LEDZone(unsigned int ledOffset, unsigned int ledCount, unsigned int zIndex);

    uint32_t ledOffset() const { return m_ledOffset; }
    uint32_t ledCount() const { return m_ledCount; }
    uint32_t zIndex() const { return m_zIndex; }
    PersistentEffectE persistentEffect() const { return m_persistentEffect; }
    TemporaryEffectE temporaryEffect() const { return m_temporaryEffect; }
    // The one device-wide zone that spans every LED; it is shared by design.
    bool builtin() const { return m_builtin; }
    void setBuiltin(bool builtin) { m_builtin = builtin; }

    // Store the selection; starting the effect from its beginning comes with the effect engine.
    void setPersistentEffect(PersistentEffectE effect);
    void setTemporaryEffect(TemporaryEffectE effect);

private:
    PersistentEffectE m_persistentEffect = PersistentEffectE::None;
    TemporaryEffectE m_temporaryEffect = TemporaryEffectE::None;
    uint32_t m_ledOffset = 0; // first LED of the zone in the device-wide frame
    uint32_t m_ledCount = 0;
    uint32_t m_zIndex = 0;    // drawing order, lower drawn first
    bool m_builtin = false;
};

} // namespace qelt
