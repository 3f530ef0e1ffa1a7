#include "qelt/qelt_led_strip_manager.h"

#include "log/logger.h"

namespace qelt {

namespace {

// A station built without LEDs has no zones at all: that is how it is made, not a fault. A zone
// index past a list that does hold zones is a configuration that names a zone the strip lacks.
void reportMissingZone(char const* kind, uint32_t effect, unsigned long zoneIndex, std::size_t zoneCount)
{
    if (zoneCount == 0) {
        LOG_INFO("Cannot set {} effect {} for zone {}: only {} LED zones configured", kind, effect, zoneIndex,
                 zoneCount);
        return;
    }
    LOG_ERROR("Cannot set {} effect {} for zone {}: only {} LED zones configured", kind, effect, zoneIndex,
              zoneCount);
}

} // namespace

LEDStripManager& LEDStripManager::instance()
{
    static LEDStripManager manager;
    return manager;
}

void LEDStripManager::setPersistentEffect(unsigned long zoneIndex, PersistentEffectE effect)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        auto& zones = m_common.ledZones;
        if (zoneIndex >= zones.size()) {
            reportMissingZone("persistent", static_cast<uint32_t>(effect), zoneIndex, zones.size());
            return;
        }
        LEDZone& zone = zones[zoneIndex];
        if (zone.persistentEffect() == effect) {
            return;
        }
        LOG_INFO("Setting persistent effect {} for {}", static_cast<uint32_t>(effect), zoneIndex);
        zone.setPersistentEffect(effect);
    }
    m_renderer.wake(); // an idle render thread sleeps until an effect appears
}

void LEDStripManager::setPersistentEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, PersistentEffectE effect)
{
    if (zoneIndex.hasValue()) {
        setPersistentEffect(*zoneIndex, effect);
    }
}

void LEDStripManager::setTemporaryEffect(unsigned long zoneIndex, TemporaryEffectE effect)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        auto& zones = m_common.ledZones;
        if (zoneIndex >= zones.size()) {
            reportMissingZone("temporary", static_cast<uint32_t>(effect), zoneIndex, zones.size());
            return;
        }
        LEDZone& zone = zones[zoneIndex];
        if (zone.temporaryEffect() == effect) {
            return;
        }
        LOG_INFO("Setting temporary effect {} for {}", static_cast<uint32_t>(effect), zoneIndex);
        zone.setTemporaryEffect(effect);
    }
    m_renderer.wake();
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
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_common = request.common;
    }
    m_renderer.wake(); // the new zones may carry effects
    return stl::ErrorE::Ok;
}

bool LEDStripManager::isProtectedZone(LEDStripConfigGet const& snapshot, unsigned long zoneIndex)
{
    std::vector<LEDZone> const& zones = snapshot.common.ledZones;
    return zoneIndex < zones.size() && zones[zoneIndex].builtin();
}

bool LEDStripManager::_hasEffectToRender()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (LEDZone const& zone : m_common.ledZones) {
        if (zone.persistentEffect() != PersistentEffectE::None || zone.temporaryEffect() != TemporaryEffectE::None) {
            return true;
        }
    }
    return false;
}

} // namespace qelt
