#include "qelt/qelt_led_zone.h"

#include <array>

#include "log/logger.h"

namespace qelt {

using stl::driver::led::LEDStripEffectBase;

namespace {

std::array<char const*, 13> const kPersistentNames{{"None", "AuthorizationRequired", "AuthorizationNotRequired",
                                                     "Charging", "ChargingDone", "VehicleConnected",
                                                     "CannotAuthorizeError", "Init", "GeneralError",
                                                     "EnergymeterOffline", "RFIDReaderOffline", "TimerIdle",
                                                     "InsufficientCurrent"}};
std::array<char const*, 4> const kTemporaryNames{{"None", "RFIDAccepted", "RFIDRejected", "Identify"}};

void configure(LEDStripEffectBase& effect, float period, bool repeat)
{
    effect.setPeriod(period);
    effect.setRepeat(repeat);
}

void restart(LEDStripEffectBase* effect)
{
    if (effect != nullptr) {
        effect->reset();
        effect->start();
    }
}

} // namespace

stl::String persistentEffectToString(PersistentEffectE const& effect)
{
    auto const index = static_cast<uint32_t>(effect);
    return stl::String(index < kPersistentNames.size() ? kPersistentNames[index] : kPersistentNames[0]);
}

stl::String temporaryEffectToString(TemporaryEffectE const& effect)
{
    auto const index = static_cast<uint32_t>(effect);
    return stl::String(index < kTemporaryNames.size() ? kTemporaryNames[index] : kTemporaryNames[0]);
}

LEDZone::LEDZone(unsigned int ledOffset, unsigned int ledCount, unsigned int zIndex)
    : m_ledOffset(ledOffset), m_ledCount(ledCount), m_zIndex(zIndex)
{
    configure(m_authRequired, 1.0f, true);
    configure(m_authNotRequired, 1.0f, true);
    configure(m_charging, 2.5f, true);
    configure(m_chargingDone, 2.0f, true);
    configure(m_evConnected, 1.0f, true);
    configure(m_cannotAuthorize, 1.0f, true);
    configure(m_init, 3.5f, true);
    configure(m_rfidRejected, 0.6f, false);
    configure(m_rfidAccepted, 0.4f, false);
    configure(m_identify, 1.8f, false);
    configure(m_generalError, 2.0f, true);
    configure(m_energymeterOffline, 1.0f, true);
    configure(m_rfidOffline, 1.0f, true);
    configure(m_freeCharging, 2.5f, true);
    configure(m_insufficientCurrent, 1.0f, true);
    m_identify.setColor(stl::color::RGB(255, 255, 255));
}

void LEDZone::setGeometry(uint32_t ledOffset, uint32_t ledCount, uint32_t zIndex)
{
    m_ledOffset = ledOffset;
    m_ledCount = ledCount;
    m_zIndex = zIndex;
}

void LEDZone::setBackward(bool backward)
{
    for (LEDStripEffectBase* e : {static_cast<LEDStripEffectBase*>(&m_authRequired),
                                  static_cast<LEDStripEffectBase*>(&m_authNotRequired),
                                  static_cast<LEDStripEffectBase*>(&m_charging),
                                  static_cast<LEDStripEffectBase*>(&m_chargingDone),
                                  static_cast<LEDStripEffectBase*>(&m_cannotAuthorize),
                                  static_cast<LEDStripEffectBase*>(&m_generalError),
                                  static_cast<LEDStripEffectBase*>(&m_init),
                                  static_cast<LEDStripEffectBase*>(&m_rfidRejected),
                                  static_cast<LEDStripEffectBase*>(&m_rfidAccepted),
                                  static_cast<LEDStripEffectBase*>(&m_energymeterOffline)}) {
        e->setReverse(backward);
    }
}

void LEDZone::setPersistentEffect(PersistentEffectE value)
{
    m_persistentEffect = value;
    restart(effect(value));
}

void LEDZone::setTemporaryEffect(TemporaryEffectE value)
{
    m_temporaryEffect = value;
    restart(effect(value));
}

LEDStripEffectBase* LEDZone::effect(PersistentEffectE value)
{
    return const_cast<LEDStripEffectBase*>(static_cast<LEDZone const*>(this)->effect(value));
}

LEDStripEffectBase* LEDZone::effect(TemporaryEffectE value)
{
    return const_cast<LEDStripEffectBase*>(static_cast<LEDZone const*>(this)->effect(value));
}

LEDStripEffectBase const* LEDZone::effect(PersistentEffectE value) const
{
    switch (value) {
    case PersistentEffectE::AuthorizationRequired:
        return &m_authRequired;
    case PersistentEffectE::AuthorizationNotRequired:
        return &m_authNotRequired;
    case PersistentEffectE::Charging:
        return &m_charging;
    case PersistentEffectE::ChargingDone:
        return &m_chargingDone;
    case PersistentEffectE::VehicleConnected:
        return &m_evConnected;
    case PersistentEffectE::CannotAuthorizeError:
        return &m_cannotAuthorize;
    case PersistentEffectE::Init:
        return &m_init;
    case PersistentEffectE::GeneralError:
        return &m_generalError;
    case PersistentEffectE::EnergymeterOffline:
        return &m_energymeterOffline;
    case PersistentEffectE::RFIDReaderOffline:
        return &m_rfidOffline;
    case PersistentEffectE::TimerIdle:
        return &m_freeCharging;
    case PersistentEffectE::InsufficientCurrent:
        return &m_insufficientCurrent;
    case PersistentEffectE::None:
        break;
    }
    return nullptr;
}

LEDStripEffectBase const* LEDZone::effect(TemporaryEffectE value) const
{
    switch (value) {
    case TemporaryEffectE::RFIDAccepted:
        return &m_rfidAccepted;
    case TemporaryEffectE::RFIDRejected:
        return &m_rfidRejected;
    case TemporaryEffectE::Identify:
        return &m_identify;
    case TemporaryEffectE::None:
        break;
    }
    return nullptr;
}

void LEDZone::setEffectColor(PersistentEffectE value, stl::color::RGB const& color)
{
    if (LEDStripEffectBase* e = effect(value)) {
        e->setColor(color);
    }
}

void LEDZone::setEffectColor(TemporaryEffectE value, stl::color::RGB const& color)
{
    if (value == TemporaryEffectE::Identify) {
        return; // identification is always white
    }
    if (LEDStripEffectBase* e = effect(value)) {
        e->setColor(color);
    }
}

stl::ErrorE LEDZone::update(stl::color::RGBA* frame, unsigned long frameSize)
{
    uint64_t const end = static_cast<uint64_t>(m_ledOffset) + m_ledCount;
    if (end > frameSize) {
        return stl::ErrorE::Overflow;
    }
    stl::color::RGBA* const slice = frame + m_ledOffset;
    if (m_temporaryEffect != TemporaryEffectE::None) {
        LEDStripEffectBase* const temporary = effect(m_temporaryEffect);
        if (temporary != nullptr && temporary->running()) {
            return temporary->update(slice, m_ledCount);
        }
        LOG_DEBUG("Effect {} ended", temporaryEffectToString(m_temporaryEffect));
        m_temporaryEffect = TemporaryEffectE::None;
    }
    if (m_persistentEffect == PersistentEffectE::None) {
        return stl::ErrorE::Ok;
    }
    LEDStripEffectBase* const persistent = effect(m_persistentEffect);
    if (persistent != nullptr && persistent->running()) {
        return persistent->update(slice, m_ledCount);
    }
    LOG_DEBUG("Effect {} ended", persistentEffectToString(m_persistentEffect));
    m_persistentEffect = PersistentEffectE::None;
    return stl::ErrorE::Ok;
}

} // namespace qelt
