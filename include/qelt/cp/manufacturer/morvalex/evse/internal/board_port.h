#pragma once
// INTERNAL to the board link: the few serial-bus operations the EVSE board device uses, behind
// one small interface, until the RS485 slave base and the serial port driver are in the tree.
// Then the device takes its bus through the slave base and this folder goes away; nothing outside
// the board back-end may include it.
//
// The operations mirror those of the serial port and RS485 slave: write, read and the waiting-byte
// count never block; flush drops pending input and output; an adapter that hears its own
// transmission (USB) expects an echo.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelt {
namespace evse_internal {

class BoardPort {
public:
    virtual ~BoardPort() = default;
    // Bytes written (fewer than asked on a failure).
    virtual std::size_t write(unsigned char const* data, std::size_t length) = 0;
    // Bytes read, at most `length`; 0 when nothing is waiting.
    virtual std::size_t read(unsigned char* data, std::size_t length) = 0;
    virtual std::size_t available() const = 0;
    virtual bool isOpen() const = 0;
    virtual void flush() = 0;
    virtual bool expectsEcho() const = 0;
};

// A serial terminal in raw mode, 8N1 at the given rate; expects an echo unless the path is an
// on-board port (/dev/ttyAMA*, /dev/ttyS*).
class SerialBoardPort : public BoardPort {
public:
    SerialBoardPort() = default;
    ~SerialBoardPort() override;
    SerialBoardPort(SerialBoardPort const&) = delete;
    SerialBoardPort& operator=(SerialBoardPort const&) = delete;

    // False (logged) when the terminal cannot be opened or configured.
    bool open(std::string const& path, uint32_t baudRate);
    void close();

    std::size_t write(unsigned char const* data, std::size_t length) override;
    std::size_t read(unsigned char* data, std::size_t length) override;
    std::size_t available() const override;
    bool isOpen() const override { return m_fd >= 0; }
    void flush() override;
    bool expectsEcho() const override { return m_expectsEcho; }

private:
    int m_fd = -1;
    bool m_expectsEcho = true;
};

} // namespace evse_internal
} // namespace qelt
