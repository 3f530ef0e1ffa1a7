#include "drivers/board/rs485.h"

#include <sched.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace board {

RS485::RS485() : Runnable("RS485") {}

RS485::~RS485()
{
    stop();
}

bool RS485::start(std::filesystem::path const& path, UARTConfig const& config)
{
    try {
        if (!UART::open(path, kBusOpenMode, config)) {
            m_started = false;
            LOG_ERROR("Could not open serial port");
            return false;
        }
        m_available.store(true);
        Runnable::start(&RS485::worker, this);
        m_started = true;
        return true;
    } catch (std::exception const& e) {
        LOG_ERROR("RS485 start exception: {}", e.what());
    } catch (...) {
        LOG_ERROR("RS485 start unknown exception");
    }
    m_started = false;
    return false;
}

void RS485::stop()
{
    try {
        RunnableBase::stop();
        if (isOpen()) {
            close();
        }
        m_available.store(false);
        m_started = false;
    } catch (...) {
        LOG_ERROR("RS485 stop exception");
    }
}

std::size_t RS485::slaveCount() const
{
    LockGuard<Mutex> lock(m_slaveSetLock);
    return m_slaves.size();
}

void RS485::attachSlave(RS485SlaveBase* slave)
{
    if (slave == nullptr) {
        LOG_ERROR("RS485: Cannot attach null slave");
        return;
    }
    {
        LockGuard<Mutex> lock(m_slaveSetLock);
        if (!m_slaves.insert(slave).second) {
            LOG_WARN("RS485: Slave already attached");
            return;
        }
        // A slave detached earlier may still be listed as pending; it is attached now.
        m_pendingDetaches.erase(slave);
        slave->m_pollTimer.reset();
        slave->m_attached.store(true);
        slave->m_detachPending.store(false);
        LOG_INFO("RS485: Slave attached (total: {})", m_slaves.size());
    }
    wake(); // a worker without slaves sleeps until now
}

void RS485::detachSlave(RS485SlaveBase* slave)
{
    {
        LockGuard<Mutex> lock(m_slaveSetLock);
        if (slave == nullptr || m_slaves.count(slave) == 0) {
            return;
        }
        slave->m_detachPending.store(true);
        m_pendingDetaches.insert(slave);
        LOG_DEBUG("RS485: Slave marked for detach");
    }
    wake(); // the owner waits for the detach: no need to sleep out the pass pause first
}

void RS485::forgetSlave(RS485SlaveBase* slave)
{
    for (;;) {
        {
            LockGuard<Mutex> lock(m_slaveSetLock);
            if (m_serving != slave) {
                m_slaves.erase(slave);
                m_pendingDetaches.erase(slave);
                return;
            }
        }
        stl::thread::sleepFor(1);
    }
}

void RS485::processPendingDetaches()
{
    LockGuard<Mutex> lock(m_slaveSetLock);
    for (auto it = m_slaves.begin(); it != m_slaves.end();) {
        RS485SlaveBase* slave = *it;
        if (!slave->m_detachPending.load()) {
            ++it;
            continue;
        }
        it = m_slaves.erase(it);
        m_pendingDetaches.erase(slave);
        // The owner may destroy the slave as soon as it reads attached false: that is the
        // worker's last touch of it.
        slave->deinitHardware();
        slave->onDetached();
        slave->markDetached();
        LOG_INFO("RS485: Slave detached (remaining: {})", m_slaves.size());
    }
}

void RS485::detachAllSlavesInternal()
{
    LockGuard<Mutex> lock(m_slaveSetLock);
    while (!m_slaves.empty()) {
        RS485SlaveBase* slave = *m_slaves.begin();
        m_slaves.erase(m_slaves.begin());
        m_pendingDetaches.erase(slave);
        slave->deinitHardware();
        slave->onDetached();
        slave->markDetached();
    }
    m_pendingDetaches.clear();
}

void RS485::serveSlave(RS485SlaveBase* slave, bool dummy)
{
    LockGuard<Mutex> lock(m_busLock);
    if (!slave->m_preStepDone.load()) {
        ErrorE const result = slave->configureHardwarePreStep();
        if (result == ErrorE::Ok) {
            slave->m_preStepDone.store(true);
        } else if (!dummy) {
            LOG_WARN("RS485: Slave pre-step config failed: {}", result);
        }
    } else if (!slave->m_configured.load()) {
        if (!dummy) {
            LOG_DEBUG("RS485: Configuring slave...");
        }
        ErrorE const result = slave->configureHardware();
        if (result == ErrorE::Ok) {
            slave->m_configured.store(true);
            if (dummy) {
                LOG_INFO("RS485 Dummy: Slave configured");
            } else {
                LOG_INFO("RS485: Slave configured");
            }
        } else if (!dummy) {
            LOG_WARN("RS485: Slave config failed: {}", result);
        }
    } else {
        ErrorE const result = slave->poll();
        if (result != ErrorE::Ok && !dummy) {
            LOG_DEBUG("RS485: Slave poll returned: {}", result);
        }
    }
    // The next interval starts before the bus is released: whoever waits on the bus lock for a
    // serve to end finds the slave's timer already running from it.
    LockGuard<Mutex> setLock(m_slaveSetLock);
    slave->m_pollTimer.reset();
}

void RS485::servePass(bool dummy)
{
    processPendingDetaches();
    std::vector<RS485SlaveBase*> due;
    {
        LockGuard<Mutex> lock(m_slaveSetLock);
        for (RS485SlaveBase* slave : m_slaves) {
            if (slave->m_detachPending.load()) {
                continue;
            }
            slave->m_pollTimer.check();
            if (slave->m_pollTimer.isExpired()) {
                due.push_back(slave);
            }
        }
    }
    for (RS485SlaveBase* slave : due) {
        {
            // Only a slave still in the set is alive: a destroyed one has left it.
            LockGuard<Mutex> lock(m_slaveSetLock);
            if (m_slaves.count(slave) == 0 || !slave->m_attached.load() || slave->m_detachPending.load()) {
                continue;
            }
            m_serving = slave;
        }
        serveSlave(slave, dummy);
        {
            LockGuard<Mutex> lock(m_slaveSetLock);
            m_serving = nullptr;
        }
    }
}

void RS485::pauseAfterPass(RunnableBase::Params const* params) const
{
    // An attach between this look and the sleep is not missed: its wake ends the sleep at once.
    if (slaveCount() == 0) {
        params->sleep();
    } else {
        params->sleepFor(kPassPauseMs);
    }
}

void RS485::worker(RunnableBase::Params const* params, RS485* bus)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(bus != nullptr);
    LOG_INFO("RS485 worker started");
    sched_param param{};
    param.sched_priority = kWorkerPriority;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) == 0) {
        LOG_INFO("RS485 worker: SCHED_FIFO priority {}", kWorkerPriority);
    } else {
        LOG_WARN("RS485 worker: real-time scheduling failed (errno={}), using default priority", errno);
    }
    while (!params->stopRequested.load()) {
        bus->servePass(false);
        bus->pauseAfterPass(params);
    }
    bus->detachAllSlavesInternal();
    LOG_INFO("RS485 worker stopped");
}

} // namespace board
} // namespace driver
} // namespace stl
