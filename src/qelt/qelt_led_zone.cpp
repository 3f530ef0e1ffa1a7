#include "qelt/qelt_led_zone.h"

#include <array>

namespace qelt {

namespace {

std::array<char const*, 13> const kPersistentNames{{"None", "AuthorizationRequired", "AuthorizationNotRequired",
                                                     "Charging", "ChargingDone", "VehicleConnected",
                                                     "CannotAuthorizeError", "Init", "GeneralError",
                                                     "EnergymeterOffline", "RFIDReaderOffline", "TimerIdle",
                                                     "InsufficientCurrent"}};
std::array<char const*, 4> const kTemporaryNames{{"None", "RFIDAccepted", "RFIDRejected", "Identify"}};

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
}

void LEDZone::setPersistentEffect(PersistentEffectE effect)
{
    m_persistentEffect = effect;
}

void LEDZone::setTemporaryEffect(TemporaryEffectE effect)
{
    m_temporaryEffect = effect;
}

} // namespace qelt
