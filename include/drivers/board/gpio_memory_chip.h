#pragma once
// An in-memory GPIO chip for tests and benchmarks: outputs can be read back, input levels and raw
// edge events can be injected, and the edge debounce runs on the process clock (stl::time), so a
// test clock decides when a bouncing input has settled.
//
//     stl::driver::board::MemoryGPIOChip chip(54);     // installed as the chip backend
//     auto line = stl::driver::board::GPIO_reserve(17, true);
//     chip.physical(17);                                // true: inactive with active-low
//     chip.setInput(17, false);                         // reported after 50 ms of the clock
//
// The chip installs itself for its lifetime. Lines requested from it stay valid after it is gone
// (they share its state), so a process-wide line may outlive the test's chip object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/board/gpio_chip.h"

namespace stl {
namespace driver {
namespace board {

class MemoryGPIOChip : public GPIOChipBackend {
public:
    // One output or input change as the wire sees it.
    struct TraceEntry {
        uint16_t pin;
        bool physical; // true: high on the wire
    };

    // A chip of `lines` lines answering for the board's chip path (through the host-path helper).
    explicit MemoryGPIOChip(uint32_t lines);
    ~MemoryGPIOChip() override;
    MemoryGPIOChip(MemoryGPIOChip const&) = delete;
    MemoryGPIOChip& operator=(MemoryGPIOChip const&) = delete;

    UniquePtr<GPIOChip> open(std::string const& path) override;

    // false: opening the chip fails with ENOENT, as on a board without it.
    void setPresent(bool present);
    // true: value writes, reconfigurations and edge waits of the line fail (EIO) from now on.
    void setFailing(uint16_t pin, bool failing);

    bool requested(uint16_t pin) const;
    std::string consumer(uint16_t pin) const;
    GPIOLineSettings settings(uint16_t pin) const;
    // The level on the wire: an output's driven level, an input's injected level.
    bool physical(uint16_t pin) const;
    // Value writes and reconfigurations that reached the chip since the line was requested.
    std::size_t valueWrites(uint16_t pin) const;
    std::size_t reconfigurations(uint16_t pin) const;

    // Sets the wire level of an input; an edge is reported once the level has held for the
    // line's debounce period.
    void setInput(uint16_t pin, bool physicalLevel);
    // Queues an edge event as the kernel would deliver it (after its debounce).
    void queueEvent(uint16_t pin, int type);

    // Records every change of a driven wire level, in order, while on.
    void setTracing(bool on);
    std::vector<TraceEntry> trace() const;
    void clearTrace();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace board
} // namespace driver
} // namespace stl
