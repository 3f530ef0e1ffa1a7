#pragma once
// Which paths may name an RS485 channel's serial port, and the board's serial ports.

#include <cstdint>
#include <string>
#include <vector>

namespace qelt::http {

// A board path under "/dev/" without "." or ".." components that names (links followed) a
// character device whose driver the kernel lists in "/proc/tty/drivers" as a serial line or a
// pseudo-terminal slave. Both are read through the host-path helper.
bool isSerialLineDevice(std::string const& boardPath);

// Whether a "/proc/tty/drivers" text lists device (major, minor) under a driver of type "serial"
// or "pty:slave". Lines: name, device prefix, major, minor or first-last, type.
bool ttyDriversAcceptSerial(std::string const& drivers, uint32_t major, uint32_t minor);

// "/dev/serial/by-id/" entries (names not beginning with ".", directory order), then "/dev/ttyS0"
// .. "/dev/ttyS7" and "/dev/ttyAMA0" .. "/dev/ttyAMA15" that exist (links followed); board paths.
std::vector<std::string> scanSerialPorts();

} // namespace qelt::http
