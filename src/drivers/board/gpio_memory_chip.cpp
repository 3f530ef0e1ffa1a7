#include "drivers/board/gpio_memory_chip.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "drivers/board/gpio.h"
#include "log/logger.h"
#include "stl/host_path.h"
#include "stl/time.h"

namespace stl {
namespace driver {
namespace board {

namespace {

struct Line {
    bool requested = false;
    std::string consumer;
    GPIOLineSettings settings;
    bool outputActive = false; // logical output value
    bool inputPhysical = false;
    int64_t inputSinceNs = 0;  // [ns] monotonic, last change of the input level
    bool reportedActive = false;
    std::deque<GPIOEdgeEvent> events;
    bool failing = false;
    std::size_t writes = 0;
    std::size_t reconfigurations = 0;

    bool physical() const
    {
        if (settings.direction == GPIODirE::Output) {
            return outputActive != settings.activeLow;
        }
        return inputPhysical;
    }
};

int64_t nowNs()
{
    return stl::time::clockSource().monotonic().value();
}

} // namespace

struct MemoryGPIOChip::State {
    explicit State(uint32_t count) : lines(count) {}

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Line> lines;
    bool present = true;
    bool tracing = false;
    std::vector<TraceEntry> trace;

    // Caller holds the mutex.
    void record(uint16_t pin, bool before)
    {
        bool const after = lines[pin].physical();
        if (tracing && after != before) {
            trace.push_back(TraceEntry{pin, after});
        }
    }

    // Turns a settled input change into an edge event. Caller holds the mutex.
    void settle(uint16_t pin)
    {
        Line& line = lines[pin];
        if (line.settings.direction != GPIODirE::Input) {
            return;
        }
        bool const active = line.inputPhysical != line.settings.activeLow;
        if (active == line.reportedActive) {
            return;
        }
        int64_t const debounceNs = static_cast<int64_t>(line.settings.debounceUs) * 1000;
        if (nowNs() - line.inputSinceNs < debounceNs) {
            return;
        }
        line.reportedActive = active;
        GPIOEdgeE const edge = line.settings.edge;
        bool const wanted = edge == GPIOEdgeE::Both || (edge == GPIOEdgeE::Rising && active) ||
            (edge == GPIOEdgeE::Falling && !active);
        if (wanted) {
            GPIOEdgeEvent event;
            event.type = active ? GPIOEdgeEvent::kRising : GPIOEdgeEvent::kFalling;
            event.timestampNs = static_cast<uint64_t>(nowNs());
            line.events.push_back(event);
        }
    }
};

namespace {

class MemoryLineRequest : public GPIOLineRequest {
public:
    MemoryLineRequest(std::shared_ptr<MemoryGPIOChip::State> state, uint16_t pin) : m_state(std::move(state)), m_pin(pin) {}
    ~MemoryLineRequest() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        Line& line = m_state->lines[m_pin];
        line = Line();
    }

    bool setValue(bool active) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        Line& line = m_state->lines[m_pin];
        if (line.failing) {
            errno = EIO;
            LOG_ERROR("Failed to set value of GPIO {} Error: {}", m_pin, errno);
            return false;
        }
        bool const before = line.physical();
        line.outputActive = active;
        ++line.writes;
        m_state->record(m_pin, before);
        return true;
    }

    bool reconfigure(GPIOLineSettings const& settings) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        Line& line = m_state->lines[m_pin];
        if (line.failing) {
            errno = EIO;
            LOG_ERROR("Failed to reconfigure line of GPIO {} Error: {}", m_pin, errno);
            return false;
        }
        bool const before = line.physical();
        bool const wasInput = line.settings.direction == GPIODirE::Input;
        line.settings = settings;
        ++line.reconfigurations;
        if (settings.direction == GPIODirE::Output) {
            line.outputActive = settings.outputActive;
        } else {
            if (!wasInput) {
                // A line let go floats to its bias.
                line.inputPhysical = settings.pullUp;
                line.inputSinceNs = nowNs();
            }
            line.reportedActive = line.inputPhysical != settings.activeLow;
        }
        m_state->record(m_pin, before);
        return true;
    }

    int waitEdgeEvents(int64_t timeoutNs) override
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        if (m_state->lines[m_pin].failing) {
            errno = EIO;
            return -1;
        }
        m_state->settle(m_pin);
        if (m_state->lines[m_pin].events.empty()) {
            m_state->changed.wait_for(lock, std::chrono::nanoseconds(timeoutNs));
            m_state->settle(m_pin);
        }
        return m_state->lines[m_pin].events.empty() ? 0 : 1;
    }

    int readEdgeEvents(GPIOEdgeEvent* events, std::size_t capacity) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        Line& line = m_state->lines[m_pin];
        std::size_t count = 0;
        while (count < capacity && !line.events.empty()) {
            events[count++] = line.events.front();
            line.events.pop_front();
        }
        return static_cast<int>(count);
    }

private:
    std::shared_ptr<MemoryGPIOChip::State> m_state;
    uint16_t m_pin;
};

class MemoryChipHandle : public GPIOChip {
public:
    explicit MemoryChipHandle(std::shared_ptr<MemoryGPIOChip::State> state) : m_state(std::move(state)) {}

    uint32_t numLines() override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return static_cast<uint32_t>(m_state->lines.size());
    }

    UniquePtr<GPIOLineRequest> requestLine(uint16_t pin, GPIOLineSettings const& settings, char const* consumer) override
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (pin >= m_state->lines.size() || m_state->lines[pin].requested) {
            errno = EBUSY;
            LOG_ERROR("Failed to request GPIO {} Error: {}", pin, errno);
            return UniquePtr<GPIOLineRequest>();
        }
        Line& line = m_state->lines[pin];
        bool const before = line.physical();
        line.requested = true;
        line.consumer = consumer != nullptr ? consumer : "";
        line.settings = settings;
        line.outputActive = false;
        m_state->record(pin, before);
        return UniquePtr<GPIOLineRequest>(makeUnique<MemoryLineRequest>(m_state, pin));
    }

private:
    std::shared_ptr<MemoryGPIOChip::State> m_state;
};

} // namespace

MemoryGPIOChip::MemoryGPIOChip(uint32_t lines) : m_state(std::make_shared<State>(lines))
{
    setGPIOChipBackend(this);
}

MemoryGPIOChip::~MemoryGPIOChip()
{
    if (&gpioChipBackend() == this) {
        setGPIOChipBackend(nullptr);
    }
}

UniquePtr<GPIOChip> MemoryGPIOChip::open(std::string const& path)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->present || path != stl::filesystem::hostPath(std::string(chipName))) {
        errno = ENOENT;
        return UniquePtr<GPIOChip>();
    }
    return UniquePtr<GPIOChip>(makeUnique<MemoryChipHandle>(m_state));
}

void MemoryGPIOChip::setPresent(bool present)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->present = present;
}

void MemoryGPIOChip::setFailing(uint16_t pin, bool failing)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->lines.at(pin).failing = failing;
}

bool MemoryGPIOChip::requested(uint16_t pin) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lines.at(pin).requested;
}

std::string MemoryGPIOChip::consumer(uint16_t pin) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lines.at(pin).consumer;
}

GPIOLineSettings MemoryGPIOChip::settings(uint16_t pin) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lines.at(pin).settings;
}

bool MemoryGPIOChip::physical(uint16_t pin) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lines.at(pin).physical();
}

std::size_t MemoryGPIOChip::valueWrites(uint16_t pin) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lines.at(pin).writes;
}

std::size_t MemoryGPIOChip::reconfigurations(uint16_t pin) const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lines.at(pin).reconfigurations;
}

void MemoryGPIOChip::setInput(uint16_t pin, bool physicalLevel)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        Line& line = m_state->lines.at(pin);
        if (line.inputPhysical != physicalLevel) {
            line.inputPhysical = physicalLevel;
            line.inputSinceNs = nowNs();
        }
    }
    m_state->changed.notify_all();
}

void MemoryGPIOChip::queueEvent(uint16_t pin, int type)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        GPIOEdgeEvent event;
        event.type = type;
        event.timestampNs = static_cast<uint64_t>(nowNs());
        m_state->lines.at(pin).events.push_back(event);
    }
    m_state->changed.notify_all();
}

void MemoryGPIOChip::setTracing(bool on)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->tracing = on;
}

std::vector<MemoryGPIOChip::TraceEntry> MemoryGPIOChip::trace() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->trace;
}

void MemoryGPIOChip::clearTrace()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->trace.clear();
}

} // namespace board
} // namespace driver
} // namespace stl
