// The LED configuration section and the render thread of the LED strip manager.
#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_led_strip_manager.h"

namespace qelt {

namespace {
constexpr int64_t kFramePeriodMs = 50; // one render pass [ms]
} // namespace

stl::ErrorE LEDStripManager::configLoad()
{
    ConfigManager& config = ConfigManager::instance();
    nlohmann::json section = config.getSection("led");
    if (section.is_null() || (section.is_object() && section.empty())) {
        LOG_WARN("[LEDStripManager] LED config section empty, generating defaults");
        config.setSection("led", config::defaultSection("led"));
        return config.saveIfDirty();
    }
    if (!section.is_object()) {
        LOG_ERROR("[LEDStripManager] LED config section is not an object");
        return stl::ErrorE::InvalidConfig;
    }
    return stl::ErrorE::Ok;
}

bool LEDStripManager::start()
{
    if (m_renderer.running()) {
        return true;
    }
    m_renderer.start(&LEDStripManager::renderWorker, this);
    return m_renderer.running();
}

void LEDStripManager::stop()
{
    m_renderer.stop();
}

void LEDStripManager::renderWorker(stl::RunnableBase::Params const* params, LEDStripManager* self)
{
    // Frames are composed from the zones' effects once the strips are driven from here; until
    // then a pass draws nothing but keeps the render cadence while an effect is shown. Without
    // any effect there is nothing to draw: the thread sleeps until a selection or a new zone list
    // wakes it.
    while (!params->stopRequested.load()) {
        if (!self->_hasEffectToRender()) {
            params->sleep();
            continue;
        }
        params->sleepFor(kFramePeriodMs);
    }
}

} // namespace qelt
