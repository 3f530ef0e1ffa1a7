#pragma once
// An RS485 bus: one serial port and one real-time "RS485" worker that serves the slaves attached
// to it.
//
//     stl::driver::board::RS485 bus;
//     if (!bus.start("/dev/ttyUSB0", stl::driver::board::UARTConfig{9600, 0, 0, 0})) { ... }
//     bus.attachSlave(&board);
//     {
//         stl::LockGuard<stl::Mutex> lock(bus.busLock());   // several exchanges, worker held off
//         ...
//     }
//     bus.detachSlave(&board);      // done by the worker within one pass; wait for !attached()
//
// Each pass of the worker serves every attached slave whose interval has expired, in the order of
// their addresses, each under the bus lock, then sleeps 10 ms. A slave's next service comes one
// interval after the end of its previous one. A bus without slaves has nothing to poll: its worker
// sleeps until a slave is attached or a stop is requested; a detach request also wakes it, so a
// slave leaves the bus without waiting for the pass pause.
//
// Lock order: slave-set lock, bus lock, a slave's own lock. The worker never talks on the bus
// with the slave-set lock held.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>

#include "drivers/board/rs485_slave_base.h"
#include "drivers/board/uart.h"
#include "stl/atomic.h"
#include "stl/mutex.h"
#include "stl/runnable.h"

namespace stl {
namespace driver {
namespace board {

class RS485 : public UART, public Runnable<void (*)(RunnableBase::Params const*, RS485*), RS485*> {
public:
    // Real-time priority of the bus workers (SCHED_FIFO).
    static constexpr int kWorkerPriority = 11;
    // Pause after each pass while slaves are attached [ms].
    static constexpr int64_t kPassPauseMs = 10;

    // Closed, no slaves, not started, not available.
    RS485();
    // Stops.
    ~RS485() override;

    // Opens the port (read-write, no controlling terminal) and starts the worker; false when the
    // port does not open ("Could not open serial port").
    bool start(std::filesystem::path const& path, UARTConfig const& config);
    // Stops the worker (which detaches every slave), closes the port, clears available.
    void stop();

    void attachSlave(RS485SlaveBase* slave);
    // Marks the slave for the worker to detach; does not wait.
    void detachSlave(RS485SlaveBase* slave);

    // Worker steps, with the slave-set lock taken inside.
    void processPendingDetaches();
    void detachAllSlavesInternal();
    static void worker(RunnableBase::Params const* params, RS485* bus);

    // For slave owners that need several exchanges without the worker in between.
    Mutex& busLock() { return m_busLock; }

    bool started() const { return m_started; }
    // The port opened and the bus is not stopped.
    bool isAvailable() const { return m_available.load(); }
    std::size_t slaveCount() const;

protected:
    // One pass of a worker over the due slaves. `dummy`: the steps of a channel without serial
    // I/O (no failure logs, its own configured line).
    void servePass(bool dummy);
    // The worker's sleep after a pass: the pass pause, or until woken when no slave is attached.
    void pauseAfterPass(RunnableBase::Params const* params) const;

private:
    friend class RS485SlaveBase;

    // Removes a slave that is being destroyed without the worker's help, once the worker is not
    // serving it.
    void forgetSlave(RS485SlaveBase* slave);
    void serveSlave(RS485SlaveBase* slave, bool dummy);

    mutable Mutex m_slaveSetLock{"rs485_slaves"}; // guards the two sets and m_serving
    Mutex m_busLock{"rs485_com"};                 // held for every exchange on the bus
    std::set<RS485SlaveBase*> m_slaves;           // polling order within a pass
    std::set<RS485SlaveBase*> m_pendingDetaches;
    bool m_started = false;
    Atomic<bool> m_available{false};
    RS485SlaveBase* m_serving = nullptr; // the slave the worker is serving right now
};

} // namespace board
} // namespace driver
} // namespace stl
