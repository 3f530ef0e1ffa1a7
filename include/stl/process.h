#pragma once
// The process itself: its id, its end and the panic stop.

#include <cstdint>

namespace stl::proces {

int32_t getPid();

// Ends the process through the ordinary exit path (static objects are destroyed) with exit
// status `status & 0xFF`: terminate(-1) exits with 255.
[[noreturn]] void terminate(int32_t status);

// Writes "*** SYSTEM PANICKED! ***" and a line end to stl::cout, then sleeps for ever.
[[noreturn]] void panic();

} // namespace stl::proces
