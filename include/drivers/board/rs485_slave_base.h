#pragma once
// A device on an RS485 bus: an EVSE controller board, a Modbus RTU meter, a card reader.
//
//     class Meter : public stl::driver::board::RS485SlaveBase {
//     public:
//         explicit Meter(stl::driver::board::RS485& bus) : RS485SlaveBase(bus, stl::time::Millis(1000)) {}
//         stl::ErrorE poll() override { ... write(request, n); ... read(answer, available()); ... }
//     };
//     bus.attachSlave(&meter);
//
// The bus worker prepares a slave once (configureHardwarePreStep), configures it until that
// succeeds (configureHardware) and then polls it whenever its own interval has expired, always
// with the bus lock held. A failed step is retried one interval later.
//
// Detaching calls deinitHardware and then onDetached, and only then clears attached(): once an
// owner reads attached() false the worker no longer touches the slave.
//
// Destruction: the base destructor asks the worker to detach the slave and waits for it, at most
// kDetachWaitMs; a bus without a running worker can never detach it, so the slave then leaves
// the bus at once. The worker may be calling the slave's virtual operations until it is detached:
// an owner detaches (detachSlave, then waits for attached() to turn false) before the derived
// part of its slave is destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/time.h"
#include "stl/timer.h"

namespace stl {
namespace driver {
namespace board {

class RS485;

class RS485SlaveBase {
public:
    // Longest wait of the destructor for the bus worker to detach the slave [ms].
    static constexpr int64_t kDetachWaitMs = 5000;

    // Bound to `bus` (not owned) with its poll interval; not attached, all flags false.
    RS485SlaveBase(RS485& bus, stl::time::Millis const& pollInterval);
    RS485SlaveBase(RS485SlaveBase const&) = delete;
    RS485SlaveBase& operator=(RS485SlaveBase const&) = delete;
    virtual ~RS485SlaveBase();

    // One exchange with the device.
    virtual ErrorE poll() = 0;
    // Until Ok, once per interval, after the pre-step.
    virtual ErrorE configureHardware();
    // Until Ok, once per interval, before anything else.
    virtual ErrorE configureHardwarePreStep();
    // On detach, before onDetached; with the bus's slave-set lock held (must not attach or detach).
    virtual void deinitHardware();
    virtual void onDetached();

    // Through the bus's port. A missing or closed bus: read and available answer 0 silently,
    // write answers 0 and counts the failure (logged on the 1st, 65th, 129th ... of the process).
    // A started bus whose port closed after a failed reopen is still written to: that write
    // reopens the port, so a device that came back is used again.
    std::size_t write(void const* buffer, std::size_t length);
    std::size_t read(void* buffer, std::size_t length);
    std::size_t available() const;

    void setOnline(bool online);
    bool online() const;
    // Clears detach pending, then attached.
    void markDetached();

    RS485* bus() const { return m_bus; }
    bool attached() const { return m_attached.load(); }
    bool detachPending() const { return m_detachPending.load(); }
    bool preStepDone() const { return m_preStepDone.load(); }
    bool configured() const { return m_configured.load(); }

    // Failed slave writes of the process, all slaves and all kinds.
    static uint32_t writeFailureCount();

private:
    friend class RS485;

    RS485* m_bus;
    stl::timer::Countdown m_pollTimer; // over the poll interval; read and restarted under the slave-set lock
    mutable Mutex m_lock{"rs485_slave"}; // guards m_online
    Atomic<bool> m_attached{false};      // in its bus's slave set
    Atomic<bool> m_detachPending{false}; // from detachSlave until the worker removed it
    bool m_online = false;
    std::atomic<bool> m_preStepDone{false}; // never cleared
    std::atomic<bool> m_configured{false};  // never cleared
};

} // namespace board
} // namespace driver
} // namespace stl
