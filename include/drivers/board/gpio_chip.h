#pragma once
// The GPIO character device as the GPIO lines see it: a chip with a number of lines, from which
// one line at a time is requested and then driven, reconfigured and watched for edges.
//
// The station opens its chip through the process-wide GPIOChipBackend: libgpiod 2 on the board,
// an in-memory chip (gpio_memory_chip.h) in tests and benchmarks:
//
//     auto chip = stl::driver::board::MemoryGPIOChip::install(54);   // until `chip` goes away
//     auto line = stl::driver::board::GPIO_reserve(4, false);
//     chip->physical(4);                                               // false: inactive
//
// The requests speak logical levels: with active-low set, active means physically low.

#include <cstddef>
#include <cstdint>
#include <string>

#include "stl/memory.h"

namespace stl {
namespace driver {
namespace board {

enum class GPIOLvlE : uint32_t { Low = 0, High = 1, Invalid = 2 };
enum class GPIODirE : uint32_t { Input = 0, Output = 1 };
enum class GPIOEdgeE : uint32_t { None = 0, Rising = 1, Falling = 2, Both = 3 };

// One complete set of settings of a requested line.
struct GPIOLineSettings {
    GPIODirE direction = GPIODirE::Output;
    bool outputActive = false; // outputs only
    bool activeLow = false;
    bool pushPull = false;      // drive push-pull (outputs as the lines set it)
    bool pullUp = false;        // inputs only
    GPIOEdgeE edge = GPIOEdgeE::None;
    uint32_t debounceUs = 0;    // [us], inputs with an edge only
    bool monotonicClock = false; // event time stamps from the monotonic clock
};

struct GPIOEdgeEvent {
    // The libgpiod event types; anything else arrives as its raw number.
    static constexpr int kRising = 1;
    static constexpr int kFalling = 2;
    int type = 0;
    uint64_t timestampNs = 0; // [ns]
};

// A requested line; released when destroyed.
class GPIOLineRequest {
public:
    virtual ~GPIOLineRequest() = default;
    // Each logs its own failure with the pin and answers false.
    virtual bool setValue(bool active) = 0;
    virtual bool reconfigure(GPIOLineSettings const& settings) = 0;
    // 1: events pending, 0: none within the time-out, -1: error.
    virtual int waitEdgeEvents(int64_t timeoutNs) = 0;
    // Up to `capacity` pending events into `events`; the count, or -1 on an error.
    virtual int readEdgeEvents(GPIOEdgeEvent* events, std::size_t capacity) = 0;
};

// An open chip; closing it leaves requested lines valid.
class GPIOChip {
public:
    virtual ~GPIOChip() = default;
    // Number of lines; 0 when the chip cannot tell (errno set).
    virtual uint32_t numLines() = 0;
    // Requests one line with its settings; empty on failure (logged with the pin).
    virtual UniquePtr<GPIOLineRequest> requestLine(uint16_t pin, GPIOLineSettings const& settings,
                                                   char const* consumer) = 0;
};

class GPIOChipBackend {
public:
    virtual ~GPIOChipBackend() = default;
    // Opens the chip at `path` (the host path); empty on failure with errno set.
    virtual UniquePtr<GPIOChip> open(std::string const& path) = 0;
};

// libgpiod 2: the backend unless another one is installed.
GPIOChipBackend& gpiodBackend();
// The backend in force; nullptr installs libgpiod again. The caller keeps `backend` alive while
// it is installed and swaps it only while no line is being reserved.
void setGPIOChipBackend(GPIOChipBackend* backend);
GPIOChipBackend& gpioChipBackend();

} // namespace board
} // namespace driver
} // namespace stl
