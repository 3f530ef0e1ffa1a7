#include "drivers/board/i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "log/logger.h"
#include "stl/host_path.h"

namespace stl {
namespace driver {
namespace board {

namespace {

class KernelI2CSystem : public I2CSystem {
public:
    int open(char const* path) override { return ::open(path, O_RDWR | O_CLOEXEC); }
    int setSlaveAddress(int fd, unsigned char address) override
    {
        return ::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address));
    }
    ssize_t read(int fd, void* buffer, std::size_t length) override { return ::read(fd, buffer, length); }
    ssize_t write(int fd, void const* buffer, std::size_t length) override { return ::write(fd, buffer, length); }
    int close(int fd) override { return ::close(fd); }
};

std::atomic<I2CSystem*> s_system{nullptr};

} // namespace

I2CSystem& kernelI2CSystem()
{
    static KernelI2CSystem system;
    return system;
}

void setI2CSystem(I2CSystem* system)
{
    s_system.store(system);
}

I2CSystem& i2cSystem()
{
    I2CSystem* system = s_system.load();
    return system != nullptr ? *system : kernelI2CSystem();
}

I2CBus::~I2CBus()
{
    close();
}

ErrorE I2CBus::open(char const* path, unsigned char address)
{
    close();
    std::string const devicePath = path != nullptr ? path : "";
    std::string const hostPath = stl::filesystem::hostPath(devicePath);
    int const fd = i2cSystem().open(hostPath.c_str());
    if (fd < 0) {
        LOG_ERROR("[I2C] open({}) failed: {}", devicePath, std::strerror(errno));
        return ErrorE::ConnectionError;
    }
    if (i2cSystem().setSlaveAddress(fd, address) < 0) {
        LOG_ERROR("[I2C] I2C_SLAVE 0x{:02x} on {} failed: {}", address, devicePath, std::strerror(errno));
        i2cSystem().close(fd);
        return ErrorE::ConnectionError;
    }
    m_fd = fd;
    return ErrorE::Ok;
}

ErrorE I2CBus::read(unsigned char* buffer, std::size_t length)
{
    if (m_fd < 0) {
        return ErrorE::NotInitialized;
    }
    errno = 0;
    ssize_t const count = i2cSystem().read(m_fd, buffer, length);
    if (count < 0 || static_cast<std::size_t>(count) != length) {
        LOG_WARN("[I2C] read {} bytes failed: {}", length, count < 0 ? std::strerror(errno) : "short read");
        return ErrorE::ConnectionError;
    }
    return ErrorE::Ok;
}

ErrorE I2CBus::write(unsigned char const* buffer, std::size_t length)
{
    if (m_fd < 0) {
        return ErrorE::NotInitialized;
    }
    errno = 0;
    ssize_t const count = i2cSystem().write(m_fd, buffer, length);
    if (count < 0 || static_cast<std::size_t>(count) != length) {
        LOG_WARN("[I2C] write {} bytes failed: {}", length, count < 0 ? std::strerror(errno) : "short write");
        return ErrorE::ConnectionError;
    }
    return ErrorE::Ok;
}

void I2CBus::close()
{
    if (m_fd >= 0) {
        i2cSystem().close(m_fd);
        m_fd = -1;
    }
}

} // namespace board
} // namespace driver
} // namespace stl
