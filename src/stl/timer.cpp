#include "stl/timer.h"

namespace stl::timer {

Countdown::Countdown(time::TimeValue duration) : m_duration(duration) {}

void Countdown::reset()
{
    m_startTime = time::getUpTime();
    m_markTime = m_startTime;
    m_running = true;
}

void Countdown::check() const
{
    if (!m_running) {
        return;
    }
    m_elapsed = time::getUpTime() - m_startTime;
    if (m_elapsed >= m_duration) {
        m_running = false;
        m_expired = true;
    }
}

void Countdown::stop()
{
    m_markTime = time::getUpTime();
    m_elapsed = m_markTime - m_startTime;
    m_running = false;
}

bool Countdown::isRunning() const
{
    check();
    return m_running;
}

bool Countdown::isExpired() const
{
    check();
    bool const expired = m_expired;
    m_expired = false;
    return expired;
}

} // namespace stl::timer
