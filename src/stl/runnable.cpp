#include "stl/runnable.h"

#include <exception>

#include <cxxabi.h>

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/timer.h"

namespace stl {

namespace {

constexpr int64_t kStartTimeoutMs = 10000;
constexpr int64_t kStartPollMs = 10;
constexpr int64_t kStopWaitMs = 5000;
constexpr int64_t kStopPollMs = 50;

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

    Params m_params;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_workerRunning{false};
    std::atomic<bool> m_startAcknowledged{false};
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
            control->m_params.stopRequested.store(true);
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
        thread::sleepFor(kStartPollMs);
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
    control->m_startAcknowledged.store(true);
    try {
        control->m_invoker->run(&control->m_params);
    } catch (abi::__forced_unwind&) {
        control->m_workerRunning.store(false);
        control->release();
        throw;
    } catch (std::exception const& e) {
        LOG_CRITICAL("Thread {} std exception occured: {}", control->m_name, e.what());
    } catch (...) {
        LOG_CRITICAL("Thread {} exception occured!", control->m_name);
    }
    LOG_INFO("Thread \"{}\" stopped.", control->m_name);
    control->m_workerRunning.store(false);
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
    control->m_params.stopRequested.store(true);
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
    int64_t counted = 0;
    while (running()) {
        if (counted >= milliseconds) {
            return false;
        }
        thread::sleepFor(kStopPollMs);
        counted += kStopPollMs;
    }
    return true;
}

} // namespace stl
