#pragma once
// One Linux I2C character device (such as "/dev/i2c-0", a board path mapped through the
// host-path helper) bound to one 7-bit slave address.
//
//     stl::driver::board::I2CBus bus;
//     if (bus.open("/dev/i2c-0", 0x70) == stl::ErrorE::Ok) { bus.write(command, 2); ... }
//
// The system calls go through I2CSystem, so tests can put a device model behind the path.
// No lock: one bus object is used by one thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "stl/error.h"

namespace stl {
namespace driver {
namespace board {

// The system calls of an I2C character device; each answers as its POSIX call (-1 with errno).
class I2CSystem {
public:
    virtual ~I2CSystem() = default;
    virtual int open(char const* path) = 0; // read-write, close-on-exec
    virtual int setSlaveAddress(int fd, unsigned char address) = 0; // ioctl I2C_SLAVE
    virtual ssize_t read(int fd, void* buffer, std::size_t length) = 0;
    virtual ssize_t write(int fd, void const* buffer, std::size_t length) = 0;
    virtual int close(int fd) = 0;
};

// The kernel's i2c-dev: the system unless another one is installed.
I2CSystem& kernelI2CSystem();
// nullptr installs the kernel's again; the caller keeps `system` alive while installed.
void setI2CSystem(I2CSystem* system);
I2CSystem& i2cSystem();

class I2CBus {
public:
    I2CBus() = default;
    I2CBus(I2CBus const&) = delete;
    I2CBus& operator=(I2CBus const&) = delete;
    ~I2CBus();

    // Ok or ConnectionError; a descriptor still open is closed first.
    ErrorE open(char const* path, unsigned char address);
    // Ok when exactly `length` bytes were transferred; NotInitialized when closed; ConnectionError.
    ErrorE read(unsigned char* buffer, std::size_t length);
    ErrorE write(unsigned char const* buffer, std::size_t length);
    void close();
    bool isOpen() const { return m_fd >= 0; }

private:
    int32_t m_fd = -1;
};

} // namespace board
} // namespace driver
} // namespace stl
