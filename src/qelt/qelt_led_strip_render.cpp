// The LED configuration section and the render thread of the LED strip manager.
#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/thread.h"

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

void LEDStripManager::renderWorker(stl::RunnableBase::Params const* params, LEDStripManager* /*self*/)
{
    // Frames are composed from the zones' effects once the strips are driven from here; until
    // then the thread keeps the render cadence so start and stop behave as they will.
    while (!params->stopRequested.load()) {
        stl::thread::sleepFor(kFramePeriodMs);
    }
}

} // namespace qelt
