#pragma once
// A Linux serial port (termios) used as a raw byte stream: the RS485 buses and the USB serial
// card readers.
//
//     stl::driver::board::UART port;
//     stl::driver::board::UARTConfig line{9600, 0, 0, 0};          // 9600 8N1
//     if (!port.open("/dev/ttyUSB0", stl::driver::board::UART::kBusOpenMode, line)) { ... }
//     port.write(frame, sizeof frame);
//     std::size_t const n = port.read(answer, port.available());
//
// Paths are board paths and go through the host-path helper. Only the on-board UARTs
// ("/dev/ttyAMA*", "/dev/ttyS*") drive the RS485 transceiver direction line (GPIO line 4, shared
// by all of them): high around each write until the transmitter is empty, low for reading. An
// on-board port whose direction line cannot be reserved does not open. USB adapters and
// pseudo-terminals open without the line and never touch it.
//
// Echo: a USB-RS485 adapter hears its own bytes again, so expectsEcho() is true for every path
// that is not an on-board UART, a pseudo-terminal included; a device simulated behind one
// echoes what it receives wherever the driver reads its echo back.
//
// After open the descriptor blocks: a read waits at most 10 s for its first byte, so callers read
// what available() reports. A port whose device went away (EIO, ENXIO, EBADF, ENODEV) is opened
// again under the same path, with the same settings, by the read or write that notices it.
//
// A port has no lock: one worker thread uses it at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <termios.h>

#include "stl/stream/fstream.h"

namespace stl {
namespace driver {
namespace board {

// Line settings.
struct UARTConfig {
    uint32_t baudRate = 0; // [bit/s]
    uint32_t parity = 0;   // 0 none, 1 odd, 2 even
    uint32_t stopBits = 0; // 0 one, 1 two
    uint32_t charSize = 0; // 0 eight bits, 1 seven, 2 six, 3 five
};

// GPIO line of the RS485 transceiver direction (high: transmit), not active-low.
inline constexpr unsigned short kRS485DirectionPin = 4;

class UART : public stream::FStream {
public:
    // Read and write, no controlling terminal, non-blocking while opening.
    static constexpr uint32_t kBusOpenMode = 31;

    // Closed, empty path, settings zero, not configured.
    UART();
    // Closes an open port; the direction line stays reserved for the process.
    ~UART() override;

    using stream::FStream::open;
    // Opens in raw mode with `config`; true when open and configured. Stores path, mode and
    // settings first, so a later device error retries them through reopen() even when this
    // open failed.
    bool open(std::filesystem::path const& path, unsigned int mode, UARTConfig const& config);

    // Switches the direction line to receive, reads; a device-gone error reopens and reads once
    // more. The count read, 0 when nothing was read.
    std::size_t read(void* buffer, std::size_t length) override;
    // Switches to transmit, writes; on-board ports then drain and switch back to receive.
    std::size_t write(void const* buffer, std::size_t length) override;
    // The write loop alone (at most 250 attempts, a device-gone error reopens); the count written.
    std::size_t writeFrame(void const* buffer, std::size_t length);
    // Received bytes waiting; 0 on any failure.
    std::size_t available() const;
    // Discards pending input and output (tcflush TCIOFLUSH); a failure is logged.
    void flush() override;

    // Whether every byte sent is received again: USB-RS485 adapters, not the on-board ports.
    bool expectsEcho() const;
    // Closes and opens again with the stored path, mode and settings; false when never opened.
    // The first failure after a working port is logged as the port's loss (error), the failures
    // that follow at debug level, the success that ends them as "reopened" (info).
    bool reopen();
    // Whether the last reopen failed and none has succeeded since.
    bool lost() const { return m_lost.load(); }
    static bool isDeviceGoneErrno(int err);
    // True for the paths of the on-board UARTs.
    static bool isOnBoardPath(std::filesystem::path const& path);
    // termios speed constant of a baud rate; B0 for rates outside the table.
    static unsigned int speedConstant(uint32_t baudRate);
    // Raw mode with the line settings, into attributes read from the terminal; false (logged)
    // for a value outside its set or a refused speed.
    static bool applyLineSettings(termios& tio, UARTConfig const& config);

    // Direction helpers; ports without the direction line only pause.
    bool transmitterInit();
    void setModeTransmit();
    void setModeReceive();
    void txDrain();

    std::filesystem::path const& devicePath() const { return m_devicePath; }
    UARTConfig const& config() const { return m_config; }
    bool configured() const { return m_configured; }
    // Reopen attempts of all ports of the process.
    static uint32_t reopenCount();

private:
    // open() with the failures of a reopen after a loss logged at debug level when `quiet`.
    bool openPort(std::filesystem::path const& path, unsigned int mode, UARTConfig const& config, bool quiet);
    std::size_t readOnce(void* buffer, std::size_t length);
    bool configureTerminal();

    std::filesystem::path m_devicePath; // board path as passed to open
    uint32_t m_openMode = 0;
    UARTConfig m_config;
    bool m_configured = false;
    bool m_onBoard = false; // drives the direction line
    std::atomic<bool> m_lost{false}; // a reopen failed, none succeeded since
};

} // namespace board
} // namespace driver
} // namespace stl
