#pragma once
// Start-up of the platform library.

namespace stl {

// Starts the network and TLS layer: 0 on success, 1 (after an error log line) otherwise.
// The process entry calls it once, after the logger is set up.
int init();

} // namespace stl
