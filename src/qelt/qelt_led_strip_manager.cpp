#include "qelt/qelt_led_strip_manager.h"

#include <algorithm>

#include "log/logger.h"

namespace qelt {

namespace {

// Equipment may name a zone the configuration does not have: a station without LEDs has only the
// builtin zone (or, before its configuration is loaded, none at all). Neither is a fault of the
// station, so neither becomes an incident.
void reportMissingZone(char const* kind, uint32_t effect, unsigned long zoneIndex, std::size_t zoneCount)
{
    if (zoneCount == 0) {
        LOG_DEBUG("Cannot set {} effect {} for zone {}: only {} LED zones configured", kind, effect, zoneIndex,
                  zoneCount);
        return;
    }
    LOG_WARN("Cannot set {} effect {} for zone {}: only {} LED zones configured", kind, effect, zoneIndex, zoneCount);
}

} // namespace

LEDStripManager& LEDStripManager::instance()
{
    static LEDStripManager manager;
    return manager;
}

LEDStripManager::~LEDStripManager()
{
    m_renderer.stop();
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
    m_renderer.wake(); // an idle render thread sleeps until there is something to show
}

void LEDStripManager::setPersistentEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, PersistentEffectE effect)
{
    if (zoneIndex.hasValue()) {
        setPersistentEffect(*zoneIndex, effect);
    }
}

void LEDStripManager::_selectTemporary(unsigned long zoneIndex, TemporaryEffectE effect)
{
    LEDZone& zone = m_common.ledZones[zoneIndex];
    if (zone.temporaryEffect() == effect) {
        return; // a one-shot asked for again while it runs is not restarted
    }
    LOG_INFO("Setting temporary effect {} for {}", static_cast<uint32_t>(effect), zoneIndex);
    zone.setTemporaryEffect(effect);
}

void LEDStripManager::setTemporaryEffect(unsigned long zoneIndex, TemporaryEffectE effect)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (zoneIndex >= m_common.ledZones.size()) {
            reportMissingZone("temporary", static_cast<uint32_t>(effect), zoneIndex, m_common.ledZones.size());
            return;
        }
        _selectTemporary(zoneIndex, effect);
    }
    m_renderer.wake();
}

void LEDStripManager::setTemporaryEffectIfZoned(stl::Optional<unsigned int> const& zoneIndex, TemporaryEffectE effect)
{
    if (zoneIndex.hasValue()) {
        setTemporaryEffect(*zoneIndex, effect);
    }
}

stl::ErrorE LEDStripManager::identifyZone(unsigned long zoneIndex)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (zoneIndex >= m_common.ledZones.size()) {
            return stl::ErrorE::ValueOutOfRange;
        }
        _selectTemporary(zoneIndex, TemporaryEffectE::Identify);
    }
    m_renderer.wake();
    return stl::ErrorE::Ok;
}

void LEDStripManager::identify()
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        for (std::size_t i = 0; i < m_common.ledZones.size(); ++i) {
            _selectTemporary(i, TemporaryEffectE::Identify);
        }
    }
    m_renderer.wake();
}

stl::ErrorE LEDStripManager::identifyStrip(unsigned long stripIndex)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (stripIndex >= m_strips.size()) {
            return stl::ErrorE::ValueOutOfRange;
        }
        m_identify.resize(m_strips.size(), 0);
        m_identify[stripIndex] = kIdentifyPasses;
    }
    m_renderer.wake();
    return stl::ErrorE::Ok;
}

bool LEDStripManager::isProtectedZone(LEDStripConfigGet const& snapshot, unsigned long zoneIndex)
{
    return zoneIndex < snapshot.common.ledZones.size() && snapshot.common.ledZones[zoneIndex].builtin();
}

void LEDStripManager::preprocess()
{
    // Each pass starts dark: an LED that no zone writes (a zone without effect, the gaps of the
    // error pattern, LEDs outside every zone) shows what lies below it, or nothing.
    std::fill(m_frame.begin(), m_frame.end(), stl::color::RGBA());
    for (std::size_t index : m_drawOrder) {
        (void)m_common.ledZones[index].update(m_frame.data(), m_frame.size());
    }
}

void LEDStripManager::apply()
{
    std::size_t offset = 0;
    for (std::size_t i = 0; i < m_strips.size(); ++i) {
        LEDStripDevice& strip = m_strips[i];
        LEDStripDeviceConfig const config = strip.get();
        std::size_t const count = config.ledCount.get();
        if (offset + count > m_frame.size()) {
            break; // this strip and every later one lie past the frame
        }
        bool const reverse = config.inverse.get();
        if (i < m_identify.size() && m_identify[i] != 0) {
            uint32_t const counter = m_identify[i];
            bool const white = ((kIdentifyPasses - counter) / 12) % 2 == 0;
            m_identifyRow.assign(count, white ? stl::color::RGBA(255, 255, 255, 255) : stl::color::RGBA());
            (void)strip.apply(m_identifyRow.data(), count, reverse);
            m_identify[i] = counter - 1;
        } else {
            (void)strip.apply(m_frame.data() + offset, count, reverse);
        }
        offset += count;
    }
}

void LEDStripManager::clear()
{
    std::fill(m_frame.begin(), m_frame.end(), stl::color::RGBA());
    // an identifying strip would otherwise get its white row instead of the dark frame
    std::fill(m_identify.begin(), m_identify.end(), 0u);
}

bool LEDStripManager::_busy() const
{
    bool driven = false;
    for (LEDStripDevice const& strip : m_strips) {
        driven = driven || strip.hasDriver();
    }
    if (!driven) {
        return false; // nothing to show anything on
    }
    for (uint32_t counter : m_identify) {
        if (counter != 0) {
            return true;
        }
    }
    for (LEDZone const& zone : m_common.ledZones) {
        if (zone.persistentEffect() != PersistentEffectE::None || zone.temporaryEffect() != TemporaryEffectE::None) {
            return true;
        }
    }
    return false;
}

} // namespace qelt
