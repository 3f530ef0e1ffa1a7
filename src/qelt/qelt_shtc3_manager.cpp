#include "qelt/qelt_shtc3_manager.h"

#include <exception>
#include <filesystem>

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/host_path.h"
#include "stl/time.h"

namespace qelt {

SHTC3Manager& SHTC3Manager::instance()
{
    static SHTC3Manager manager;
    return manager;
}

SHTC3Manager::SHTC3Manager() : Runnable(stl::String("")) {}

SHTC3Manager::~SHTC3Manager()
{
    RunnableBase::stop();
    m_sensor.deinit();
}

bool SHTC3Manager::start()
{
    try {
        Runnable::start(&SHTC3Manager::worker, this);
    } catch (...) {
        LOG_ERROR("[SHTC3] failed to start poll thread");
        return false;
    }
    return true;
}

void SHTC3Manager::stop()
{
    RunnableBase::stop();
    if (!running()) {
        m_sensor.deinit();
    }
}

SHTC3Reading SHTC3Manager::reading() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_reading;
}

void SHTC3Manager::_poll()
{
    std::string const bus = stl::filesystem::hostPath(kBusPath);
    if (!m_sensor.isOpen()) {
        std::error_code error;
        bool initialised = false;
        if (!std::filesystem::exists(bus, error)) {
            if (!m_busAbsentLogged) {
                LOG_INFO("[SHTC3] I2C bus {} not present; ambient/humidity sensor disabled", kBusPath);
                m_busAbsentLogged = true;
            }
        } else {
            initialised = m_sensor.init(bus.c_str(), kAddress) == stl::ErrorE::Ok;
        }
        if (!initialised) {
            stl::LockGuard<stl::Mutex> lock(m_lock);
            m_reading.present = false;
            m_reading.valid = false;
            return;
        }
    }
    float temperature = 0.0f;
    float humidity = 0.0f;
    bool const measured = m_sensor.measure(temperature, humidity) == stl::ErrorE::Ok;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_reading.present = true;
        m_reading.valid = measured;
        if (measured) {
            m_reading.temperatureC = temperature;
            m_reading.humidityPercent = humidity;
            m_reading.timestampMs = stl::time::getUTCTimestamp().value();
        }
    }
    if (!measured) {
        m_sensor.deinit(); // the next cycle initialises the sensor again
    }
}

void SHTC3Manager::worker(stl::RunnableBase::Params const* params, SHTC3Manager* self)
{
    STL_ASSERT(self != nullptr);
    if (params == nullptr) {
        return;
    }
    LOG_INFO("[SHTC3] poll thread started (bus {} addr 0x{:02x})", kBusPath, kAddress);
    while (!params->stopRequested.load()) {
        // A cycle is due every 5 s from the start of the previous one, on the station's monotonic
        // clock; a stop ends the pause at once.
        stl::time::TimeValue const due = stl::time::getUpTime() + stl::time::Millis(int64_t{kPollSleeps} * kPollSleepMs);
        self->_poll();
        (void)params->sleepUntil(due);
    }
    LOG_INFO("[SHTC3] poll thread stopped");
}

} // namespace qelt
