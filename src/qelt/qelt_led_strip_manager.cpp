#include "qelt/qelt_led_strip_manager.h"

#include "log/logger.h"

namespace qelt {

LEDStripManager& LEDStripManager::instance()
{
    static LEDStripManager manager;
    return manager;
}

void LEDStripManager::setPersistentEffect(unsigned long zoneIndex, PersistentEffectE effect)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto& zones = m_common.ledZones;
    if (zoneIndex >= zones.size()) {
        LOG_ERROR("Cannot set persistent effect {} for zone {}: only {} LED zones configured",
                  static_cast<uint32_t>(effect), zoneIndex, zones.size());
        return;
    }
    LEDZone& zone = zones[zoneIndex];
    if (zone.persistentEffect() == effect) {
        return;
    }
    LOG_INFO("Setting persistent effect {} for {}", static_cast<uint32_t>(effect), zoneIndex);
    zone.setPersistentEffect(effect);
}

void LEDStripManager::setPersistentEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, PersistentEffectE effect)
{
    if (zoneIndex.hasValue()) {
        setPersistentEffect(*zoneIndex, effect);
    }
}

void LEDStripManager::setTemporaryEffect(unsigned long zoneIndex, TemporaryEffectE effect)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto& zones = m_common.ledZones;
    if (zoneIndex >= zones.size()) {
        LOG_ERROR("Cannot set temporary effect {} for zone {}: only {} LED zones configured",
                  static_cast<uint32_t>(effect), zoneIndex, zones.size());
        return;
    }
    LEDZone& zone = zones[zoneIndex];
    if (zone.temporaryEffect() == effect) {
        return;
    }
    LOG_INFO("Setting temporary effect {} for {}", static_cast<uint32_t>(effect), zoneIndex);
    zone.setTemporaryEffect(effect);
}

void LEDStripManager::setTemporaryEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, TemporaryEffectE effect)
{
    if (zoneIndex.hasValue()) {
        setTemporaryEffect(*zoneIndex, effect);
    }
}

LEDStripConfigGet LEDStripManager::get()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    LEDStripConfigGet snapshot;
    snapshot.common = m_common;
    return snapshot;
}

stl::ErrorE LEDStripManager::set(LEDStripConfigSet const& request)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_common = request.common;
    return stl::ErrorE::Ok;
}

} // namespace qelt
