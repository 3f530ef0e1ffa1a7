#pragma once
// One LED zone: a range of the device-wide LED frame that shows one persistent (background) effect,
// and a one-shot temporary effect drawn instead of it while it runs.
//
// Equipment (charging points, meters, readers) stores the index of its zone in the manager's zone
// list and selects effects through LEDStripManager; a zone is never touched without the manager's
// lock. A copied zone continues its effects where the source was.
//
// The zone's direction is the reverse flag of the ten effects that follow it (AuthRequired,
// AuthNotRequired, Charging, ChargingDone, both GeneralError instances, Init, RFIDRejected,
// RFIDAccepted, EnergymeterOffline); the other five always run forward.

#include <cstdint>

#include "qelt/led/led_effects.h"
#include "stl/color.h"
#include "stl/error.h"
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
    // Both selections None, not builtin, forward, every effect idle with its period and repetition.
    LEDZone(unsigned int ledOffset, unsigned int ledCount, unsigned int zIndex);

    uint32_t ledOffset() const { return m_ledOffset; }
    uint32_t ledCount() const { return m_ledCount; }
    uint32_t zIndex() const { return m_zIndex; }
    PersistentEffectE persistentEffect() const { return m_persistentEffect; }
    TemporaryEffectE temporaryEffect() const { return m_temporaryEffect; }
    bool builtin() const { return m_builtin; }
    void setBuiltin(bool builtin) { m_builtin = builtin; }
    void setGeometry(uint32_t ledOffset, uint32_t ledCount, uint32_t zIndex);

    // Backward sets the reverse flag of the effects that follow the direction; read back from Charging.
    void setBackward(bool backward);
    bool backward() const { return m_charging.reverse(); }

    // Stores the selection; any value but None restarts its effect from its first cycle.
    void setPersistentEffect(PersistentEffectE effect);
    void setTemporaryEffect(TemporaryEffectE effect);

    // The instance that shows a value; nullptr for None. Identify keeps white whatever is set.
    stl::driver::led::LEDStripEffectBase* effect(PersistentEffectE effect);
    stl::driver::led::LEDStripEffectBase* effect(TemporaryEffectE effect);
    stl::driver::led::LEDStripEffectBase const* effect(PersistentEffectE value) const;
    stl::driver::led::LEDStripEffectBase const* effect(TemporaryEffectE value) const;
    void setEffectColor(PersistentEffectE effect, stl::color::RGB const& color);
    void setEffectColor(TemporaryEffectE effect, stl::color::RGB const& color);

    // Draws the zone into the frame of `frameSize` LEDs: a running temporary effect, else the
    // persistent one; a selection whose effect ended goes back to None. Overflow, without drawing
    // or advancing anything, when the zone reaches past the frame.
    stl::ErrorE update(stl::color::RGBA* frame, unsigned long frameSize);

private:
    PersistentEffectE m_persistentEffect = PersistentEffectE::None;
    TemporaryEffectE m_temporaryEffect = TemporaryEffectE::None;
    uint32_t m_ledOffset = 0; // first LED of the zone in the device-wide frame
    uint32_t m_ledCount = 0;
    uint32_t m_zIndex = 0;    // drawing order, lower drawn first
    bool m_builtin = false;   // the device-wide zone over every LED

    effects::LEDEffectAuthRequired m_authRequired;
    effects::LEDEffectAuthNotRequired m_authNotRequired;
    effects::LEDEffectCharging m_charging;
    effects::LEDEffectChargingDone m_chargingDone;
    effects::LEDEffectEVConnected m_evConnected;
    effects::LEDEffectGeneralError m_cannotAuthorize;
    effects::LEDEffectInit m_init;
    effects::LEDEffectRFIDRejected m_rfidRejected;
    effects::LEDEffectRFIDAccepted m_rfidAccepted;
    effects::LEDEffectIdentify m_identify;
    effects::LEDEffectGeneralError m_generalError;
    effects::LEDEffectEnergymeterOffline m_energymeterOffline;
    effects::LEDEffectRFIDOffline m_rfidOffline;
    effects::LEDEffectFreeCharging m_freeCharging;
    effects::LEDEffectInsufficientCurrent m_insufficientCurrent;
};

} // namespace qelt
