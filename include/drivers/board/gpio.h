#pragma once
// One line of the board's GPIO chip, reserved once and owned by one component: the RS485
// direction line, the LED-strip clock and data lines, the front-panel buttons and their LEDs.
//
//     auto button = stl::driver::board::GPIO_reserve(17, true);   // empty on failure (logged)
//     button->set(stl::driver::board::GPIODirE::Input);
//     button->watch(stl::driver::board::GPIOEdgeE::Both, &onButton, this);
//     ...
//     button->unwatch();
//
// Levels are logical: with active-low set, Low means the wire is high. Every reserved line starts
// as a push-pull output at its inactive level. The edge callback runs on the line's "GPIO"
// worker with the line's lock held: it may drive or switch any line, its own included, but must
// not watch or unwatch its own. The two setters take no lock; one owner thread drives a line at a
// time.

#include <atomic>
#include <cstdint>

#include "drivers/board/gpio_chip.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/runnable.h"

namespace stl {
namespace driver {
namespace board {

// The only chip the system opens (a board path, mapped through the host-path helper).
inline constexpr char chipName[] = "/dev/gpiochip0";
// Consumer label of every line request.
inline constexpr char kGPIOConsumer[] = "DUDIzado-STL";
// Debounce of watched inputs [us].
inline constexpr uint32_t kGPIODebounceUs = 50000;

// Owns the request of one line.
class GPIOHandle {
public:
    GPIOHandle() = default;
    UniquePtr<GPIOLineRequest> request;
};

class GPIO;
using GPIOWatchFn = void (*)(void*, GPIOLvlE);

// Reserves `pin` as an output at its inactive level; empty on every failure (logged).
UniquePtr<GPIO> GPIO_reserve(unsigned short pin, bool activeLow);

class GPIO : public Runnable<void (*)(RunnableBase::Params const*, GPIO*), GPIO*> {
public:
    GPIO(UniquePtr<GPIOHandle> handle, uint16_t pin, bool activeLow);
    // Stops a running worker, then releases the line.
    ~GPIO() override;

    // Drives the line; Invalid answers InvalidArgument, the recorded level answers Ok without a
    // write, a failed write answers ExecutionError.
    ErrorE set(GPIOLvlE level);
    // Switches input and output; the recorded direction answers Ok without a change. Switching
    // to output drives the recorded level at once.
    ErrorE set(GPIODirE direction);
    // Starts the edge worker and makes the line an input with pull-up, the edge and the
    // debounce. InvalidArgument: no callback, edge None, or the line is recorded as an output
    // (the worker then keeps running). Busy: already watching.
    ErrorE watch(GPIOEdgeE edge, GPIOWatchFn callback, void* argument);
    // Ends the watch; OperationNotInProgress when no worker runs.
    ErrorE unwatch();

    bool start();
    void stop();
    static void worker(RunnableBase::Params const* params, GPIO* self);

    uint16_t pin() const { return m_pin; }
    GPIOLvlE level() const { return m_level.load(); }
    GPIODirE direction() const { return m_direction.load(); }
    bool activeLow() const { return m_activeLow; }

private:
    UniquePtr<GPIOHandle> m_handle; // never empty
    uint16_t m_pin;
    // last asked for by watch; changed under the lock, read by the direction setter without it
    std::atomic<GPIOEdgeE> m_edge{GPIOEdgeE::None};
    std::atomic<GPIOLvlE> m_level{GPIOLvlE::Low}; // last written or reported (the worker writes it for inputs)
    std::atomic<GPIODirE> m_direction{GPIODirE::Input}; // last asked for (the reserved line is an output)
    GPIOWatchFn m_callback = nullptr;
    void* m_callbackArg = nullptr;
    bool m_activeLow;
    Mutex m_lock{"GPIO"}; // callback, argument, changes of the edge and the worker's use of the request
    bool m_workerStarted = false; // start() succeeded and no stop() since
};

} // namespace board
} // namespace driver
} // namespace stl
