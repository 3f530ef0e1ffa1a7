// The render thread of the LED strip manager and the strips' brightness with the night window.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/time.h"

namespace qelt {

namespace {

constexpr int kRealTimePriority = 10;     // below the RS485 bus workers (11)
constexpr unsigned int kMinBrightness = 5; // [%] by day and by night

// A number of the night-mode block as an integer in min..max, else `fallback`; a number outside
// the range (a 25th hour, 1e300, NaN) is named in `refused`.
int64_t nightNumber(nlohmann::json const& night, char const* key, int64_t fallback, int64_t min, int64_t max,
                    std::string& refused)
{
    auto const it = night.find(key);
    if (it == night.end() || !it->is_number()) {
        return fallback;
    }
    bool inRange = false;
    int64_t value = 0;
    if (it->is_number_float()) {
        double const v = it->get<double>();
        inRange = v >= static_cast<double>(min) && v < static_cast<double>(max) + 1.0; // also false for NaN
        if (inRange) {
            value = static_cast<int64_t>(v);
        }
    } else if (it->is_number_unsigned()) {
        uint64_t const v = it->get<uint64_t>();
        inRange = max >= 0 && v <= static_cast<uint64_t>(max) && static_cast<int64_t>(v) >= min;
        value = static_cast<int64_t>(v);
    } else {
        int64_t const v = it->get<int64_t>();
        inRange = v >= min && v <= max;
        value = v;
    }
    if (!inRange) {
        refused += refused.empty() ? "" : ", ";
        refused += std::string(key) + " " + it->dump();
        return fallback;
    }
    return value;
}

} // namespace

bool LEDStripManager::start()
{
    if (m_renderer.running()) {
        return true;
    }
    m_renderer.start(&LEDStripManager::worker, this);
    return m_renderer.running();
}

void LEDStripManager::stop()
{
    m_renderer.stop();
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_strips.clear();
    m_identify.clear();
}

bool LEDStripManager::renderPass()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    updateBrightness();
    preprocess();
    apply();
    return _busy();
}

void LEDStripManager::worker(stl::RunnableBase::Params const* params, LEDStripManager* self)
{
    sched_param param{};
    param.sched_priority = kRealTimePriority;
    int const rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc != 0) {
        LOG_WARN("LED Strip thread: real-time scheduling failed (errno={}), using default priority", rc);
    } else {
        LOG_INFO("LED Strip thread running with SCHED_FIFO priority {}", kRealTimePriority);
    }
    LOG_INFO("LED Strip started");
    while (!params->stopRequested.load()) {
        // With nothing to show the thread waits for a selection, an identification or a new
        // configuration instead of drawing the same dark frame 40 times a second.
        if (self->renderPass()) {
            params->sleepFor(kPassIntervalMs);
        } else {
            params->sleep();
        }
    }
    {
        stl::LockGuard<stl::Mutex> lock(self->m_lock);
        self->clear();
        self->apply();
    }
    LOG_INFO("LED Strip stopped");
}

void LEDStripManager::updateBrightness()
{
    unsigned int brightness = m_common.brightnessMax.get();

    // Only the night-mode block is copied, under the configuration lock; it is read after.
    nlohmann::json night;
    {
        ConfigManager::SectionView led = ConfigManager::instance().view("led");
        if (led->is_object()) {
            auto const it = led->find("night_mode");
            if (it != led->end() && it->is_object()) {
                night = *it;
            }
        }
    }
    bool nightMode = false;
    bool inWindow = false;
    if (night.is_object()) {
        auto const enabled = night.find("enabled");
        nightMode = enabled != night.end() && enabled->is_boolean() && enabled->get<bool>();
    }
    if (nightMode) {
        std::string refused;
        // Brightness: a negative one counts as 0 and the strips cap at 100; beyond a million it
        // is no brightness at all.
        int64_t const nightBrightness = nightNumber(night, "brightness", 5, -1000000, 1000000, refused);
        int64_t const start = nightNumber(night, "start_hour", 22, 0, 23, refused) * 60 +
            nightNumber(night, "start_minute", 0, 0, 59, refused);
        int64_t const end = nightNumber(night, "end_hour", 6, 0, 23, refused) * 60 +
            nightNumber(night, "end_minute", 0, 0, 59, refused);
        // Warned once per change of the block, not at every pass (called under the manager's lock).
        static std::string warned;
        if (refused != warned) {
            if (!refused.empty()) {
                LOG_WARN("[LED] night_mode values out of range, defaults used: {}", refused);
            }
            warned = refused;
        }
        stl::time::DateTime const local;
        int64_t const now = local.hours() * 60 + local.minutes();
        // The start minute belongs to the window, the end minute does not.
        inWindow = start > end ? (now >= start || now < end) : (now >= start && now < end);
        if (inWindow) {
            brightness = static_cast<unsigned int>(std::min<int64_t>(std::max<int64_t>(nightBrightness, 0), UINT32_MAX));
        }
    }
    if (brightness < kMinBrightness) {
        brightness = kMinBrightness;
    }
    if (!m_loggedBrightness.hasValue() || m_loggedBrightness->brightness != brightness ||
        m_loggedBrightness->inWindow != inWindow) {
        LOG_INFO("[LED] brightness={} night_mode={} in_window={}", brightness, nightMode, inWindow);
        m_loggedBrightness = LoggedBrightness{brightness, inWindow};
    }
    for (LEDStripDevice& strip : m_strips) {
        strip.brightness(brightness);
    }
}

} // namespace qelt
