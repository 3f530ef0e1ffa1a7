#include "drivers/board/gpio.h"

#include <cerrno>
#include <exception>

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/host_path.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace board {

namespace {

constexpr std::size_t kEventBufferSize = 16;
constexpr int64_t kEdgeWaitNs = 10000000; // [ns]
constexpr int64_t kWorkerPauseMs = 10;    // [ms]

// One complete set of settings applied to an existing request.
ErrorE reconfigureLine(GPIOLineRequest* request, unsigned short pin, GPIOLvlE level, GPIODirE direction,
                       GPIOEdgeE edge, bool activeLow)
{
    if (direction == GPIODirE::Output && edge != GPIOEdgeE::None) {
        LOG_ERROR("Edge detection can be set only for input GPIOs");
        return ErrorE::InvalidArgument;
    }
    GPIOLineSettings settings;
    settings.monotonicClock = true;
    settings.direction = direction;
    settings.outputActive = level == GPIOLvlE::High;
    settings.activeLow = activeLow;
    settings.pushPull = true;
    if (direction == GPIODirE::Input) {
        settings.pullUp = true;
        switch (edge) {
        case GPIOEdgeE::Rising:
        case GPIOEdgeE::Falling:
        case GPIOEdgeE::Both:
            settings.edge = edge;
            settings.debounceUs = kGPIODebounceUs;
            break;
        default:
            settings.edge = GPIOEdgeE::None;
            break;
        }
    }
    if (!request->reconfigure(settings)) {
        return ErrorE::ExecutionError;
    }
    LOG_INFO("GPIO {} reconfigured", pin);
    return ErrorE::Ok;
}

} // namespace

UniquePtr<GPIO> GPIO_reserve(unsigned short pin, bool activeLow)
{
    std::string const path = stl::filesystem::hostPath(std::string(chipName));
    UniquePtr<GPIOChip> chip = gpioChipBackend().open(path);
    if (!chip) {
        LOG_ERROR("Failed to open GPIO chip {}", chipName);
        return UniquePtr<GPIO>();
    }
    UniquePtr<GPIOHandle> handle = makeUnique<GPIOHandle>();
    errno = 0;
    uint32_t const lines = chip->numLines();
    if (pin >= lines) {
        LOG_ERROR("Invalid GPIO pin {} Error: {}", pin, errno);
        return UniquePtr<GPIO>();
    }
    GPIOLineSettings settings;
    settings.direction = GPIODirE::Output;
    settings.activeLow = activeLow;
    handle->request = chip->requestLine(pin, settings, kGPIOConsumer);
    if (!handle->request) {
        return UniquePtr<GPIO>();
    }
    if (!handle->request->setValue(false)) {
        return UniquePtr<GPIO>();
    }
    LOG_INFO("GPIO {} reserved (active_low={})", pin, activeLow);
    return makeUnique<GPIO>(std::move(handle), pin, activeLow);
}

GPIO::GPIO(UniquePtr<GPIOHandle> handle, uint16_t pin, bool activeLow)
    : Runnable("GPIO"), m_handle(std::move(handle)), m_pin(pin), m_activeLow(activeLow)
{
    STL_ASSERT(m_handle && m_handle->request);
}

GPIO::~GPIO()
{
    if (running() || m_workerStarted) {
        stop();
    }
    m_handle.reset();
}

ErrorE GPIO::set(GPIOLvlE level)
{
    if (level == GPIOLvlE::Invalid) {
        return ErrorE::InvalidArgument;
    }
    if (level == m_level.load()) {
        return ErrorE::Ok;
    }
    if (!m_handle->request->setValue(level == GPIOLvlE::High)) {
        return ErrorE::ExecutionError;
    }
    m_level = level;
    return ErrorE::Ok;
}

ErrorE GPIO::set(GPIODirE direction)
{
    if (direction == m_direction.load()) {
        return ErrorE::Ok;
    }
    m_direction = direction;
    // No lock: the edge callback runs with the line's lock held and may call this setter.
    return reconfigureLine(m_handle->request.get(), m_pin, m_level.load(), direction, m_edge.load(), m_activeLow);
}

ErrorE GPIO::watch(GPIOEdgeE edge, GPIOWatchFn callback, void* argument)
{
    if (callback == nullptr) {
        LOG_ERROR("Invalid GPIO watch func");
        return ErrorE::InvalidArgument;
    }
    if (edge == GPIOEdgeE::None) {
        LOG_ERROR("Invalid GPIO edge mode");
        return ErrorE::InvalidArgument;
    }
    if (running()) {
        LOG_ERROR("GPIO watch already in progress for GPIO {} Error: {}", m_pin, errno);
        return ErrorE::Busy;
    }
    // A worker that ended by itself still counts as started until it is joined.
    if (m_workerStarted) {
        stop();
    }
    {
        LockGuard<Mutex> lock(m_lock);
        m_callback = callback;
        m_callbackArg = argument;
    }
    if (!start()) {
        LOG_ERROR("Failed to start worker for GPIO {} Error: {}", m_pin, errno);
        return ErrorE::ExecutionError;
    }
    LockGuard<Mutex> lock(m_lock);
    m_edge = edge;
    return reconfigureLine(m_handle->request.get(), m_pin, m_level.load(), m_direction.load(), edge, m_activeLow);
}

ErrorE GPIO::unwatch()
{
    if (!running()) {
        return ErrorE::OperationNotInProgress;
    }
    stop();
    LockGuard<Mutex> lock(m_lock);
    m_callback = nullptr;
    m_callbackArg = nullptr;
    return ErrorE::Ok;
}

bool GPIO::start()
{
    try {
        Runnable::start(&GPIO::worker, this);
        m_workerStarted = true;
        return true;
    } catch (...) {
        LOG_CRITICAL("Unknown exception");
        return false;
    }
}

void GPIO::stop()
{
    RunnableBase::stop();
    m_workerStarted = false;
}

void GPIO::worker(RunnableBase::Params const* params, GPIO* self)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(self != nullptr);
    LOG_INFO("GPIO {} worker started", self->m_pin);
    GPIOEdgeEvent events[kEventBufferSize];
    while (!params->stopRequested.load()) {
        {
            LockGuard<Mutex> lock(self->m_lock);
            GPIOLineRequest* request = self->m_handle->request.get();
            int const waited = request->waitEdgeEvents(kEdgeWaitNs);
            if (waited < 0) {
                LOG_ERROR("Failed to wait for edge events of GPIO {}", self->m_pin);
                return;
            }
            if (waited > 0) {
                int const count = request->readEdgeEvents(events, kEventBufferSize);
                if (count < 0) {
                    LOG_ERROR("Failed to read edge events for GPIO {} Error: {}", self->m_pin, errno);
                }
                for (int i = 0; i < count; ++i) {
                    if (events[i].type == GPIOEdgeEvent::kRising) {
                        self->m_level = GPIOLvlE::High;
                    } else if (events[i].type == GPIOEdgeEvent::kFalling) {
                        self->m_level = GPIOLvlE::Low;
                    } else {
                        LOG_ERROR("Unknown edge event type: {} for GPIO {}", events[i].type, self->m_pin);
                    }
                    if (self->m_callback != nullptr) {
                        self->m_callback(self->m_callbackArg, self->m_level.load());
                    }
                }
            }
        }
        stl::thread::sleepFor(kWorkerPauseMs);
    }
    LOG_WARN("GPIO {} worker stopped", self->m_pin);
}

} // namespace board
} // namespace driver
} // namespace stl
