#include "drivers/board/uart.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "drivers/board/gpio.h"
#include "log/logger.h"
#include "stl/host_path.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace board {

// The RS485 direction line, shared by every on-board port; reserved by the first on-board open
// that succeeds in reserving it and kept until the process ends.
UniquePtr<GPIO> g_uartGPIO;

namespace {

// Guards g_uartGPIO and its level: several bus workers may switch it at once.
std::mutex& directionLock()
{
    static std::mutex lock;
    return lock;
}

std::atomic<uint32_t> s_reopenCount{0};

constexpr int kWriteAttempts = 250;
constexpr int kDrainPolls = 200;
constexpr int64_t kSwitchPauseMs = 1; // [ms] direction switch and settle pauses

struct SpeedEntry {
    uint32_t baud;
    speed_t constant;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool startsWith(std::string const& text, char const* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

UART::UART() = default;

UART::~UART()
{
    if (isOpen()) {
        close();
    }
}

bool UART::isDeviceGoneErrno(int err)
{
    return err == EIO || err == ENXIO || err == EBADF || err == ENODEV;
}

bool UART::isOnBoardPath(std::filesystem::path const& path)
{
    std::string const text = path.string();
    return startsWith(text, "/dev/ttyAMA") || startsWith(text, "/dev/ttyS");
}

unsigned int UART::speedConstant(uint32_t baudRate)
{
    for (SpeedEntry const& entry : kSpeeds) {
        if (entry.baud == baudRate) {
            return entry.constant;
        }
    }
    return B0;
}

uint32_t UART::reopenCount()
{
    return s_reopenCount.load();
}

bool UART::expectsEcho() const
{
    return !isOnBoardPath(m_devicePath);
}

bool UART::transmitterInit()
{
    std::lock_guard<std::mutex> lock(directionLock());
    if (!g_uartGPIO) {
        return false;
    }
    g_uartGPIO->set(GPIODirE::Output);
    stl::thread::sleepFor(kSwitchPauseMs);
    return true;
}

void UART::setModeTransmit()
{
    if (m_onBoard) {
        std::lock_guard<std::mutex> lock(directionLock());
        if (g_uartGPIO) {
            g_uartGPIO->set(GPIOLvlE::High);
        }
    }
    stl::thread::sleepFor(kSwitchPauseMs);
}

void UART::setModeReceive()
{
    if (m_onBoard) {
        std::lock_guard<std::mutex> lock(directionLock());
        if (g_uartGPIO) {
            g_uartGPIO->set(GPIOLvlE::Low);
        }
    }
    stl::thread::sleepFor(kSwitchPauseMs);
}

void UART::txDrain()
{
    int const descriptor = fd();
    if (descriptor < 0) {
        return;
    }
    ::tcdrain(descriptor);
    for (int i = 0; i < kDrainPolls; ++i) {
        unsigned int lsr = 0;
        if (::ioctl(descriptor, TIOCSERGETLSR, &lsr) < 0 || (lsr & TIOCSER_TEMT) != 0) {
            return;
        }
        stl::thread::sleepFor(kSwitchPauseMs);
    }
}

bool UART::open(std::filesystem::path const& path, unsigned int mode, UARTConfig const& config)
{
    bool const opened = openPort(path, mode, config, false);
    if (opened) {
        m_lost.store(false);
    }
    return opened;
}

bool UART::openPort(std::filesystem::path const& path, unsigned int mode, UARTConfig const& config, bool quiet)
{
    std::filesystem::path const target = path; // `path` may be our own stored path
    if (quiet) {
        LOG_DEBUG("Opening UART {}", target.string());
    } else {
        LOG_INFO("Opening UART {}", target.string());
    }
    m_devicePath = target;
    m_openMode = mode;
    m_config = config;
    m_configured = true;
    m_onBoard = isOnBoardPath(target);

    if (m_onBoard) {
        {
            std::lock_guard<std::mutex> lock(directionLock());
            if (!g_uartGPIO) {
                g_uartGPIO = GPIO_reserve(kRS485DirectionPin, false);
            }
        }
        if (!transmitterInit()) {
            LOG_ERROR("UART transmitter init failed");
            return false;
        }
    }

    if (quiet) {
        if (!stream::FStream::tryOpen(stl::filesystem::hostPath(target), mode)) {
            LOG_DEBUG("UART {} still cannot be opened: errno={}", target.string(), errno);
            return false;
        }
    } else if (!stream::FStream::open(stl::filesystem::hostPath(target), mode)) {
        LOG_ERROR("UART FStream open failed");
        return false;
    }
    int const descriptor = fd();
    // Nothing the station starts inherits a bus.
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    if (::fcntl(descriptor, F_SETFL, O_RDWR) < 0) {
        LOG_WARN("UART fcntl(F_SETFL, O_RDWR) failed errno={} — continuing", errno);
    }
    if (!configureTerminal()) {
        close();
        return false;
    }

    int lines = 0;
    if (::ioctl(descriptor, TIOCMGET, &lines) < 0) {
        LOG_WARN("UART TIOCMGET failed errno={} — continuing (likely USB-serial)", errno);
    } else {
        lines |= TIOCM_DTR | TIOCM_RTS;
        if (::ioctl(descriptor, TIOCMSET, &lines) < 0) {
            LOG_WARN("UART TIOCMSET failed errno={} — continuing", errno);
        }
    }

    stl::thread::sleepFor(kSwitchPauseMs);
    if (fd() == -1) {
        LOG_ERROR("UART open failed: fd is invalid");
        return false;
    }
    LOG_INFO("UART opened successfully (fd={})", fd());
    return true;
}

bool UART::applyLineSettings(termios& tio, UARTConfig const& config)
{
    if (config.charSize > 3 || config.parity > 2 || config.stopBits > 1) {
        LOG_ERROR("UART invalid line settings (char size {}, parity {}, stop bits {})", config.charSize,
                  config.parity, config.stopBits);
        return false;
    }
    speed_t const speed = static_cast<speed_t>(speedConstant(config.baudRate));
    ::cfmakeraw(&tio);
    if (::cfsetispeed(&tio, speed) < 0) {
        LOG_ERROR("UART cfsetispeed({}) failed errno={}", config.baudRate, errno);
        return false;
    }
    if (::cfsetospeed(&tio, speed) < 0) {
        LOG_ERROR("UART cfsetospeed({}) failed errno={}", config.baudRate, errno);
        return false;
    }

    static constexpr tcflag_t kSizes[] = {CS8, CS7, CS6, CS5};
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    tio.c_cflag |= kSizes[config.charSize];
    switch (config.parity) {
    case 1:
        tio.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~static_cast<tcflag_t>(PARODD);
        break;
    default:
        tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        break;
    }
    if (config.stopBits == 1) {
        tio.c_cflag |= CSTOPB;
    } else {
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 100; // [0.1 s] a read waits at most 10 s for its first byte

    return true;
}

bool UART::configureTerminal()
{
    int const descriptor = fd();
    termios tio{};
    if (::tcgetattr(descriptor, &tio) < 0) {
        int const err = errno;
        if (isDeviceGoneErrno(err)) {
            LOG_WARN("UART tcgetattr transient device error errno={} — will reopen", err);
        } else {
            LOG_ERROR("UART tcgetattr failed errno={}", err);
        }
        return false;
    }
    if (!applyLineSettings(tio, m_config)) {
        return false;
    }
    if (::tcsetattr(descriptor, TCSANOW, &tio) < 0) {
        LOG_ERROR("UART tcsetattr failed errno={}", errno);
        return false;
    }
    return true;
}

std::size_t UART::readOnce(void* buffer, std::size_t length)
{
    int const descriptor = fd();
    if (descriptor < 0) {
        errno = EBADF;
        return 0;
    }
    errno = 0;
    ssize_t const count = ::read(descriptor, buffer, length);
    if (count > 0) {
        return static_cast<std::size_t>(count);
    }
    if (count == 0 && length > 0) {
        // A terminal that was hung up (device unplugged) reads as end of file without an error;
        // its control calls still fail, so ask one to tell that from a read time-out.
        int waiting = 0;
        errno = 0;
        if (::ioctl(descriptor, FIONREAD, &waiting) == 0) {
            errno = 0;
        }
    }
    return 0;
}

std::size_t UART::read(void* buffer, std::size_t length)
{
    setModeReceive();
    std::size_t const count = readOnce(buffer, length);
    if (count == 0 && length > 0 && isDeviceGoneErrno(errno)) {
        if (!reopen()) {
            return 0;
        }
        setModeReceive();
        return readOnce(buffer, length);
    }
    return count;
}

std::size_t UART::writeFrame(void const* buffer, std::size_t length)
{
    if (length == 0) {
        return 0;
    }
    unsigned char const* bytes = static_cast<unsigned char const*>(buffer);
    std::size_t written = 0;
    for (int attempt = 0; attempt < kWriteAttempts && written < length; ++attempt) {
        int const descriptor = fd();
        ssize_t count = -1;
        errno = 0;
        if (descriptor < 0) {
            errno = EBADF;
        } else {
            count = ::write(descriptor, bytes + written, length - written);
        }
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        int const err = errno;
        if (isDeviceGoneErrno(err)) {
            if (!reopen()) {
                break;
            }
            setModeTransmit();
            continue;
        }
        if (err == EAGAIN) {
            stl::thread::sleepFor(kSwitchPauseMs);
            continue;
        }
        break;
    }
    return written;
}

std::size_t UART::write(void const* buffer, std::size_t length)
{
    setModeTransmit();
    std::size_t const written = writeFrame(buffer, length);
    if (m_onBoard && length > 0 && written == length) {
        txDrain();
        setModeReceive();
    }
    return written;
}

std::size_t UART::available() const
{
    int const descriptor = fd();
    if (descriptor < 0) {
        return 0;
    }
    int count = 0;
    if (::ioctl(descriptor, FIONREAD, &count) < 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

void UART::flush()
{
    int const descriptor = fd();
    if (descriptor >= 0 && ::tcflush(descriptor, TCIOFLUSH) < 0) {
        LOG_WARN("UART tcflush failed errno={}", errno);
    }
}

bool UART::reopen()
{
    if (!m_configured) {
        return false;
    }
    uint32_t const before = s_reopenCount.fetch_add(1);
    if (before % 32 == 0) {
        LOG_WARN("UART reopen: re-resolving \"{}\" after device error (count={})", m_devicePath.string(), before + 1);
    }
    close();
    std::filesystem::path const path = m_devicePath;
    // A pulled adapter fails every reopen until it is back: its loss is one error line, the
    // attempts while it stays away are debug lines.
    bool const wasLost = m_lost.load();
    bool const opened = openPort(path, m_openMode, m_config, true);
    if (opened && wasLost) {
        LOG_INFO("UART \"{}\" reopened", path.string());
        m_lost.store(false);
    } else if (!opened && !wasLost) {
        LOG_ERROR("UART \"{}\" lost: the device cannot be opened again", path.string());
        m_lost.store(true);
    }
    return opened;
}

} // namespace board
} // namespace driver
} // namespace stl
