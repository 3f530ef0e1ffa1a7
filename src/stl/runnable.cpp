#include "stl/runnable.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <cxxabi.h>

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/timer.h"

namespace stl {

namespace {

constexpr int64_t kStartTimeoutMs = 10000;
constexpr int64_t kStartPollMs = 10; // longest look at the start time-out [ms]
constexpr int64_t kStopWaitMs = 5000;
constexpr int64_t kStopGrainMs = 50; // waits for a worker's end are whole multiples of this [ms]

String displayName(String const& name)
{
    return name.empty() ? String("<unnamed>") : name;
}

} // namespace

// Everything a worker thread touches. Owned by the runnable and, while a worker runs on it, by
// that worker's thread; the last owner deletes it.
class RunnableBase::Control {
public:
    explicit Control(String const& name) : m_name(name) {}

    void retain() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    // Stores the flag and tells whoever waits for a change of the worker's flags.
    void setFlag(std::atomic<bool>& flag, bool value)
    {
        {
            std::lock_guard<std::mutex> lock(m_flagsMutex);
            flag.store(value);
        }
        m_flagsChanged.notify_all();
    }
    // Waits until `flag` reads `value` or `milliseconds` of real time have passed; true when it does.
    bool waitForFlag(std::atomic<bool> const& flag, bool value, int64_t milliseconds)
    {
        std::unique_lock<std::mutex> lock(m_flagsMutex);
        return m_flagsChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                       [&flag, value] { return flag.load() == value; });
    }

    Params m_params;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_workerRunning{false};
    std::atomic<bool> m_startAcknowledged{false};
    std::mutex m_flagsMutex;                 // orders the worker's flag changes with their waiters
    std::condition_variable m_flagsChanged;  // workerRunning or startAcknowledged changed
    String const m_name;          // as shown in log lines
    UniquePtr<Invoker> m_invoker; // set by start() before the thread exists
    Control* m_nextAbandoned = nullptr;

private:
    std::atomic<int> m_refs{1};
};

RunnableBase::RunnableBase(String const& name) : m_control(new Control(displayName(name))), m_name(name) {}

RunnableBase::~RunnableBase()
{
    try {
        Control* control = m_control.load();
        if (control->m_started.load() && m_thread.joinable()) {
            _requestStop(control);
            if (waitForStop(kStopWaitMs)) {
                m_thread.join();
            } else {
                LOG_WARN("RunnableBase destructor: thread {} did not stop in time, detaching", displayName(m_name));
                m_thread.detach();
            }
        }
        control->m_started.store(false);
        control->release();
        while (m_abandoned != nullptr) {
            Control* next = m_abandoned->m_nextAbandoned;
            m_abandoned->release();
            m_abandoned = next;
        }
    } catch (...) {
        STL_ASSERT(false);
    }
}

bool RunnableBase::_started() const
{
    return m_control.load()->m_started.load();
}

bool RunnableBase::running() const
{
    return m_control.load()->m_workerRunning.load();
}

void RunnableBase::_abandonControl()
{
    Control* old = m_control.load();
    old->m_nextAbandoned = m_abandoned;
    m_abandoned = old;
    m_control.store(new Control(displayName(m_name)));
}

void RunnableBase::_start(UniquePtr<Invoker> invoker)
{
    String const name = displayName(m_name);
    STL_ASSERT(invoker);
    STL_ASSERT(!_started());
    STL_ASSERT(!running());

    // No thread uses the block now: the last worker on it was joined, or none ever ran.
    Control* control = m_control.load();
    control->m_startAcknowledged.store(false);
    control->m_params.m_wakeup.waitFor(0); // a wake left from an earlier run is not for this one
    control->m_invoker = std::move(invoker);
    control->retain(); // the thread's share
    try {
        m_thread = Thread(&RunnableBase::_threadBody, control);
    } catch (...) {
        LOG_CRITICAL("Thread {} cannot be started!", name);
        control->release(); // the thread's share: it never ran
        control->m_started.store(false);
        STL_ASSERT(false);
    }
    LOG_INFO("Thread {} created!", name);

    timer::Countdown timeout{time::Millis(kStartTimeoutMs)};
    timeout.reset();
    for (;;) {
        if (control->m_startAcknowledged.load()) {
            return;
        }
        if (timeout.isExpired()) {
            break;
        }
        control->waitForFlag(control->m_startAcknowledged, true, kStartPollMs);
    }
    LOG_ERROR("Thread {} cannot be started (timeout)!", name);
    STL_ASSERT(false);
}

void RunnableBase::_threadBody(Control* control)
{
    STL_ASSERT(control != nullptr);
    LOG_INFO("Thread {} started!", control->m_name);
    STL_ASSERT(control->m_invoker);
    // Acknowledged last: when start() returns, the runnable already counts as started and running.
    control->m_started.store(true);
    control->m_workerRunning.store(true);
    control->setFlag(control->m_startAcknowledged, true);
    try {
        control->m_invoker->run(&control->m_params);
    } catch (abi::__forced_unwind&) {
        control->setFlag(control->m_workerRunning, false);
        control->release();
        throw;
    } catch (std::exception const& e) {
        LOG_CRITICAL("Thread {} std exception occured: {}", control->m_name, e.what());
    } catch (...) {
        LOG_CRITICAL("Thread {} exception occured!", control->m_name);
    }
    LOG_INFO("Thread \"{}\" stopped.", control->m_name);
    control->setFlag(control->m_workerRunning, false);
    control->release();
}

void RunnableBase::stop()
{
    String const name = displayName(m_name);
    LOG_INFO("Stopping thread {}...", name);
    Control* control = m_control.load();
    if (!control->m_started.load()) {
        LOG_DEBUG("Thread {} is not joinable", name);
        return;
    }
    _requestStop(control);
    if (waitForStop(kStopWaitMs)) {
        m_thread.join();
        control->m_started.store(false);
        control->m_params.stopRequested.store(false);
        LOG_INFO("Thread {} stopped successfully", name);
        return;
    }
    LOG_WARN("Thread {} did not stop within {}ms", name, kStopWaitMs);
    if (m_thread.joinable()) {
        LOG_WARN("Detaching thread {} to avoid deadlock", name);
        m_thread.detach();
    }
    _abandonControl();
}

bool RunnableBase::waitForStop(int64_t milliseconds)
{
    // The block stays alive meanwhile: the runnable keeps its share of it until it is destroyed.
    Control* control = m_control.load();
    int64_t const grains = milliseconds > 0 ? (milliseconds + kStopGrainMs - 1) / kStopGrainMs : 0;
    return control->waitForFlag(control->m_workerRunning, false, grains * kStopGrainMs);
}

void RunnableBase::wake()
{
    m_control.load()->m_params.m_wakeup.notify();
}

void RunnableBase::_requestStop(Control* control)
{
    control->m_params.stopRequested.store(true);
    control->m_params.m_wakeup.notify();
}

bool RunnableBase::Params::sleepFor(int64_t milliseconds) const
{
    if (stopRequested.load()) {
        return false;
    }
    m_wakeup.waitFor(milliseconds);
    return !stopRequested.load();
}

bool RunnableBase::Params::sleepUntil(time::TimeValue deadline) const
{
    if (stopRequested.load()) {
        return false;
    }
    m_wakeup.waitUntil(deadline);
    return !stopRequested.load();
}

bool RunnableBase::Params::sleep() const
{
    if (stopRequested.load()) {
        return false;
    }
    m_wakeup.wait();
    return !stopRequested.load();
}

} // namespace stl
