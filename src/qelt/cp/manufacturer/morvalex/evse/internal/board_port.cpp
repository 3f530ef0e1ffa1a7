#include "qelt/cp/manufacturer/morvalex/evse/internal/board_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "log/logger.h"

namespace qelt {
namespace evse_internal {

namespace {

speed_t speedOf(uint32_t baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

bool startsWith(std::string const& text, char const* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

SerialBoardPort::~SerialBoardPort()
{
    close();
}

bool SerialBoardPort::open(std::string const& path, uint32_t baudRate)
{
    close();
    int const fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("[EVSE] Cannot open board port {} (errno={})", path, errno);
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        LOG_ERROR("[EVSE] Board port {} is not a terminal (errno={})", path, errno);
        ::close(fd);
        return false;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, speedOf(baudRate));
    ::cfsetospeed(&tio, speedOf(baudRate));
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        LOG_ERROR("[EVSE] Cannot configure board port {} (errno={})", path, errno);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_expectsEcho = !startsWith(path, "/dev/ttyAMA") && !startsWith(path, "/dev/ttyS");
    return true;
}

void SerialBoardPort::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::size_t SerialBoardPort::write(unsigned char const* data, std::size_t length)
{
    std::size_t done = 0;
    for (int attempt = 0; attempt < 250 && done < length && m_fd >= 0; ++attempt) {
        ssize_t const n = ::write(m_fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        } else {
            ::usleep(1000);
        }
    }
    return done;
}

std::size_t SerialBoardPort::read(unsigned char* data, std::size_t length)
{
    if (m_fd < 0 || length == 0) {
        return 0;
    }
    ssize_t const n = ::read(m_fd, data, length);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t SerialBoardPort::available() const
{
    int count = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

void SerialBoardPort::flush()
{
    if (m_fd >= 0) {
        ::tcflush(m_fd, TCIOFLUSH);
    }
}

} // namespace evse_internal
} // namespace qelt
