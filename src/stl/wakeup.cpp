#include "stl/wakeup.h"

#include <algorithm>
#include <chrono>

namespace stl {

void Wakeup::notify()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = true;
    }
    m_changed.notify_all();
}

bool Wakeup::waitFor(int64_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (milliseconds > 0) {
        m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_pending; });
    }
    bool const notified = m_pending;
    m_pending = false;
    return notified;
}

bool Wakeup::waitUntil(time::TimeValue deadline)
{
    // The system clock runs with real time, so one wait reaches the deadline; a replaced clock
    // moves when its owner moves it, so it is looked at again and again.
    bool const systemClock = &time::clockSource() == &time::SystemClock::instance();
    for (;;) {
        int64_t const leftMs = time::Millis(deadline - time::Millis(time::getUpTime())).value();
        if (leftMs <= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            bool const notified = m_pending;
            m_pending = false;
            return notified;
        }
        if (waitFor(systemClock ? leftMs : std::min(leftMs, kReplacedClockPollMs))) {
            return true;
        }
    }
}

void Wakeup::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_pending; });
    m_pending = false;
}

} // namespace stl
