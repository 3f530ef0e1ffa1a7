#include "drivers/board/rs485_slave_base.h"

#include <atomic>

#include "drivers/board/rs485.h"
#include "log/logger.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace board {

namespace {

std::atomic<uint32_t> s_failCount{0};

// Counts one failed write; true when it is to be logged (the 1st, 65th, 129th ...).
bool countFailure(uint32_t& count)
{
    uint32_t const before = s_failCount.fetch_add(1);
    count = before + 1;
    return before % 64 == 0;
}

constexpr int64_t kDetachPollMs = 10; // [ms]

} // namespace

RS485SlaveBase::RS485SlaveBase(RS485& bus, stl::time::Millis const& pollInterval) : m_bus(&bus), m_pollTimer(pollInterval)
{
}

RS485SlaveBase::~RS485SlaveBase()
{
    if (!m_attached.load() || m_bus == nullptr) {
        return;
    }
    m_bus->detachSlave(this);
    int64_t waited = 0;
    while (m_attached.load() && m_bus->running() && waited < kDetachWaitMs) {
        stl::thread::sleepFor(kDetachPollMs);
        waited += kDetachPollMs;
    }
    if (m_attached.load()) {
        // Without this the bus would keep a pointer to a destroyed slave.
        if (m_bus->running()) {
            LOG_ERROR("RS485: Slave still attached after {} ms, removing it from the bus", waited);
        } else {
            LOG_WARN("RS485: Slave destroyed on a bus without a running worker, removing it from the bus");
        }
        m_bus->forgetSlave(this);
        markDetached();
    }
}

ErrorE RS485SlaveBase::configureHardware()
{
    return ErrorE::Ok;
}

ErrorE RS485SlaveBase::configureHardwarePreStep()
{
    return ErrorE::Ok;
}

void RS485SlaveBase::deinitHardware() {}

void RS485SlaveBase::onDetached() {}

std::size_t RS485SlaveBase::write(void const* buffer, std::size_t length)
{
    uint32_t count = 0;
    if (m_bus == nullptr) {
        if (countFailure(count)) {
            LOG_ERROR("RS485 slave write: m_bus is NULL (count={})", count);
        }
        return 0;
    }
    // A started bus whose port closed after a failed reopen still writes: the write's device
    // error reopens the port, so a device that came back is found again.
    if (!m_bus->isOpen() && !m_bus->isAvailable()) {
        if (countFailure(count)) {
            LOG_ERROR("RS485 slave write: bus not open (available={}, count={})", m_bus->isAvailable(), count);
        }
        return 0;
    }
    std::size_t const written = m_bus->write(buffer, length);
    if (written != length) {
        if (m_bus->lost()) {
            // The port has reported its loss once; every write fails until it is back.
            LOG_DEBUG("RS485 slave write: short write {}/{}, port lost", written, length);
        } else if (countFailure(count)) {
            LOG_ERROR("RS485 slave write: short write {}/{} (count={})", written, length, count);
        }
    }
    return written;
}

std::size_t RS485SlaveBase::read(void* buffer, std::size_t length)
{
    if (m_bus == nullptr || !m_bus->isOpen()) {
        return 0;
    }
    return m_bus->read(buffer, length);
}

std::size_t RS485SlaveBase::available() const
{
    if (m_bus == nullptr || !m_bus->isOpen()) {
        return 0;
    }
    return m_bus->available();
}

void RS485SlaveBase::setOnline(bool online)
{
    LockGuard<Mutex> lock(m_lock);
    m_online = online;
}

bool RS485SlaveBase::online() const
{
    LockGuard<Mutex> lock(m_lock);
    return m_online;
}

void RS485SlaveBase::markDetached()
{
    // Attached last: an owner waiting for it may destroy the slave at once.
    m_detachPending.store(false);
    m_attached.store(false);
}

uint32_t RS485SlaveBase::writeFailureCount()
{
    return s_failCount.load();
}

} // namespace board
} // namespace driver
} // namespace stl
