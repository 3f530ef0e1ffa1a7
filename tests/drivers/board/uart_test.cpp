#include "drivers/board/uart.h"

#include <fcntl.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "drivers/board/gpio_memory_chip.h"
#include "log_capture.h"
#include "serial_pty.h"
#include "wait_until.h"

namespace {

using stl::driver::board::MemoryGPIOChip;
using stl::driver::board::UART;
using stl::driver::board::UARTConfig;
using qelt::test::HostRoot;
using qelt::test::LogCapture;
using qelt::test::SerialPty;

constexpr unsigned short kDirPin = 4;
UARTConfig const k9600_8N1{9600, 0, 0, 0};

std::vector<uint8_t> bytes(std::string const& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// True once `count` bytes the device sent wait at the port: the terminal layer hands them on from
// a kernel worker of its own, which a loaded machine may run late.
bool waitForWaiting(UART& port, std::size_t count)
{
    return qelt::test::waitUntil([&port, count] { return port.available() >= count; });
}

struct LineCase {
    UARTConfig config;
    speed_t speed;
    tcflag_t size;
    bool parenb;
    bool parodd;
    bool cstopb;
};

// The line settings become the termios flags of the speed table and the codings.
TEST(UartTest, LineSettingsBecomeTermiosFlags)
{
    std::vector<LineCase> const cases = {
        {{9600, 0, 0, 0}, B9600, CS8, false, false, false},
        {{9600, 2, 0, 0}, B9600, CS8, true, false, false},
        {{9600, 1, 0, 0}, B9600, CS8, true, true, false},
        {{19200, 0, 1, 1}, B19200, CS7, false, false, true},
        {{115200, 0, 0, 2}, B115200, CS6, false, false, false},
        {{4000000, 0, 0, 3}, B4000000, CS5, false, false, false},
        {{12345, 0, 0, 0}, B0, CS8, false, false, false},
    };
    for (LineCase const& c : cases) {
        termios tio{};
        tio.c_cflag = PARENB | PARODD | CSTOPB | CRTSCTS | CS5; // what a previous user left
        tio.c_lflag = ISIG | ICANON | ECHO | ECHOE;
        tio.c_oflag = OPOST;
        ASSERT_TRUE(UART::applyLineSettings(tio, c.config)) << c.config.baudRate;
        EXPECT_EQ(::cfgetospeed(&tio), c.speed) << c.config.baudRate;
        EXPECT_EQ(::cfgetispeed(&tio), c.speed) << c.config.baudRate;
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size) << c.config.charSize;
        EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parenb) << c.config.parity;
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parodd) << c.config.parity;
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.cstopb) << c.config.stopBits;
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
        EXPECT_NE(tio.c_cflag & CREAD, 0u);
        EXPECT_EQ(tio.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 100); // 10 s for the first byte
    }
}

// The settings reach the terminal itself (a pseudo-terminal keeps speed, raw mode and timing;
// it forces eight bits without parity).
TEST(UartTest, OpenAppliesTheSettingsToTheTerminal)
{
    SerialPty device;
    UART port;
    ASSERT_TRUE(port.open(device.slavePath(), UART::kBusOpenMode, UARTConfig{19200, 0, 1, 0}));
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 100);
    EXPECT_NE(::fcntl(port.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0); // reads and writes block
}

// A character size, parity or stop-bit value outside its set closes the port again.
TEST(UartTest, LineSettingsOutsideTheirSetsFailTheOpen)
{
    for (UARTConfig const& bad : {UARTConfig{9600, 0, 0, 4}, UARTConfig{9600, 3, 0, 0}, UARTConfig{9600, 0, 2, 0}}) {
        SerialPty device;
        UART port;
        EXPECT_FALSE(port.open(device.slavePath(), UART::kBusOpenMode, bad));
        EXPECT_FALSE(port.isOpen());
        EXPECT_TRUE(port.configured());
    }
}

// Bytes written reach the device unchanged (raw mode) and the device's answer is counted as
// waiting and read back.
TEST(UartTest, BytesTravelBothWaysInRawMode)
{
    SerialPty device;
    UART port;
    ASSERT_TRUE(port.open(device.slavePath(), UART::kBusOpenMode, k9600_8N1));
    std::vector<uint8_t> const frame = {0x01, 0x0A, 0x0D, 0x03, 0x7F, 0xFF, 0x00, 0x11, 0x13};
    EXPECT_EQ(port.write(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(device.receive(frame.size(), 1000), frame);

    device.send(bytes("\r\nok\x04"));
    ASSERT_TRUE(waitForWaiting(port, 5));
    ASSERT_EQ(port.available(), 5u);
    uint8_t answer[8] = {};
    EXPECT_EQ(port.read(answer, 5), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 5), "\r\nok\x04");

    // flush discards what the device sent and nobody read.
    device.send(bytes("stale"));
    ASSERT_TRUE(waitForWaiting(port, 5));
    port.flush();
    EXPECT_EQ(port.available(), 0u);
}

// USB adapters hear their own bytes again; the on-board UARTs do not.
TEST(UartTest, EchoIsExpectedOnUsbAdaptersOnly)
{
    struct Case {
        char const* path;
        bool echo;
        bool onBoard;
    };
    for (Case const& c : {Case{"/dev/ttyAMA0", false, true}, Case{"/dev/ttyS0", false, true},
                          Case{"/dev/ttyUSB0", true, false}, Case{"/dev/ttyACM0", true, false}}) {
        UART port;
        port.open(c.path, UART::kBusOpenMode, k9600_8N1); // the path need not exist
        EXPECT_EQ(port.expectsEcho(), c.echo) << c.path;
        EXPECT_EQ(UART::isOnBoardPath(c.path), c.onBoard) << c.path;
    }
}

// Device-gone errors are the four the kernel reports for a vanished device.
TEST(UartTest, DeviceGoneErrnoValues)
{
    for (int err : {EIO, ENXIO, EBADF, ENODEV}) {
        EXPECT_TRUE(UART::isDeviceGoneErrno(err)) << err;
    }
    for (int err : {0, EAGAIN, EINTR, ENOENT, EACCES}) {
        EXPECT_FALSE(UART::isDeviceGoneErrno(err)) << err;
    }
}

// An on-board port keys the transceiver for its write and returns to receive once drained.
TEST(UartTest, OnBoardWriteTogglesTheDirectionLine)
{
    MemoryGPIOChip chip(32);
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyAMA0", device.slavePath());
    UART port;
    ASSERT_TRUE(port.open("/dev/ttyAMA0", UART::kBusOpenMode, k9600_8N1));
    ASSERT_TRUE(chip.requested(kDirPin));
    EXPECT_EQ(chip.settings(kDirPin).direction, stl::driver::board::GPIODirE::Output);
    EXPECT_FALSE(chip.physical(kDirPin)); // receive

    chip.setTracing(true);
    uint8_t const frame[] = {0x55, 0xAA};
    EXPECT_EQ(port.write(frame, sizeof frame), 2u);
    std::vector<MemoryGPIOChip::TraceEntry> const trace = chip.trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_TRUE(trace[0].physical);  // transmit for the write
    EXPECT_FALSE(trace[1].physical); // receive after the drain
    EXPECT_EQ(device.receive(2, 1000).size(), 2u);

    // Nothing to write: the line is keyed and left high; the next read sets it low.
    chip.clearTrace();
    EXPECT_EQ(port.write(frame, 0), 0u);
    EXPECT_TRUE(chip.physical(kDirPin));
    device.send({0x42});
    ASSERT_TRUE(waitForWaiting(port, 1));
    uint8_t in = 0;
    EXPECT_EQ(port.read(&in, 1), 1u);
    EXPECT_FALSE(chip.physical(kDirPin));
}

// A USB adapter or a pseudo-terminal opens without the direction line and never drives it, so a
// reader on USB cannot hold the shared transceiver in transmit.
TEST(UartTest, UsbPortsNeverTouchTheDirectionLine)
{
    MemoryGPIOChip chip(32);
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    UART port;
    ASSERT_TRUE(port.open("/dev/ttyUSB0", UART::kBusOpenMode, k9600_8N1));
    EXPECT_FALSE(chip.requested(kDirPin));
    uint8_t const frame[] = {0x01};
    EXPECT_EQ(port.write(frame, 1), 1u);
    EXPECT_EQ(port.write(frame, 0), 0u);
    EXPECT_FALSE(chip.requested(kDirPin));

    // An on-board port opened later reserves it and finds it low (receive).
    SerialPty onBoard;
    root.link("/dev/ttyS1", onBoard.slavePath());
    UART bus;
    ASSERT_TRUE(bus.open("/dev/ttyS1", UART::kBusOpenMode, k9600_8N1));
    EXPECT_TRUE(chip.requested(kDirPin));
    EXPECT_EQ(port.write(frame, 1), 1u);
    EXPECT_FALSE(chip.physical(kDirPin));
}

// An on-board port whose direction line cannot be reserved does not open; the next open tries
// to reserve the line again.
TEST(UartTest, OnBoardPortWithoutDirectionLineFailsAndRetriesTheReservation)
{
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyAMA0", device.slavePath());
    LogCapture log;
    {
        UART port;
        EXPECT_FALSE(port.open("/dev/ttyAMA0", UART::kBusOpenMode, k9600_8N1));
        EXPECT_FALSE(port.isOpen());
        EXPECT_TRUE(log.hasMessage("UART transmitter init failed"));
        EXPECT_TRUE(log.has("Failed to open GPIO chip /dev/gpiochip0"));
    }
    MemoryGPIOChip chip(32);
    UART port;
    EXPECT_TRUE(port.open("/dev/ttyAMA0", UART::kBusOpenMode, k9600_8N1));
    EXPECT_TRUE(chip.requested(kDirPin));
}

// A USB adapter unplugged and plugged in again under the same path: the write that meets the
// dead descriptor reopens the path and goes on on the new device.
TEST(UartTest, WriteReopensADeviceThatCameBack)
{
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    UART port;
    ASSERT_TRUE(port.open("/dev/ttyUSB0", UART::kBusOpenMode, k9600_8N1));

    device.hangUp();
    device.plugIn();
    root.link("/dev/ttyUSB0", device.slavePath());
    LogCapture log;
    uint32_t const before = UART::reopenCount();
    uint8_t const frame[] = {0x10, 0x20, 0x30};
    EXPECT_EQ(port.write(frame, sizeof frame), 3u);
    EXPECT_EQ(device.receive(3, 1000), std::vector<uint8_t>(frame, frame + 3));
    EXPECT_EQ(UART::reopenCount(), before + 1);
    EXPECT_TRUE(log.has("UART reopen: re-resolving \"/dev/ttyUSB0\" after device error (count=1)"));
}

// Unplugged for good: the write ends short after one failed reopen and does not spin.
TEST(UartTest, WriteEndsShortWhenTheDeviceStaysAway)
{
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    UART port;
    ASSERT_TRUE(port.open("/dev/ttyUSB0", UART::kBusOpenMode, k9600_8N1));
    device.hangUp();
    root.unlink("/dev/ttyUSB0");
    uint32_t const before = UART::reopenCount();
    uint8_t const frame[] = {0x10, 0x20};
    EXPECT_EQ(port.write(frame, sizeof frame), 0u);
    EXPECT_EQ(UART::reopenCount(), before + 1);
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.available(), 0u);
}

// A pulled adapter is one error line, however many writes meet it; the attempts while it stays
// away log no error, and the write that finds it back logs "reopened" once.
TEST(UartTest, LossIsOneErrorLineUntilThePortIsBack)
{
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    UART port;
    ASSERT_TRUE(port.open("/dev/ttyUSB0", UART::kBusOpenMode, k9600_8N1));
    device.hangUp();
    root.unlink("/dev/ttyUSB0");
    LogCapture log(spdlog::level::debug);
    uint8_t const frame[] = {0x10, 0x20};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(port.write(frame, sizeof frame), 0u);
    }
    EXPECT_TRUE(port.lost());
    std::size_t errors = 0;
    for (LogCapture::Entry const& entry : log.entries()) {
        errors += entry.level >= spdlog::level::err ? 1 : 0;
    }
    EXPECT_EQ(errors, 1u) << log.text();
    EXPECT_EQ(log.countMessage("UART \"/dev/ttyUSB0\" lost: the device cannot be opened again"), 1u);

    device.plugIn();
    root.link("/dev/ttyUSB0", device.slavePath());
    EXPECT_EQ(port.write(frame, sizeof frame), 2u);
    EXPECT_EQ(device.receive(2, 1000), std::vector<uint8_t>(frame, frame + 2));
    EXPECT_FALSE(port.lost());
    EXPECT_EQ(log.countMessage("UART \"/dev/ttyUSB0\" reopened"), 1u);
    EXPECT_EQ(port.write(frame, sizeof frame), 2u);
    EXPECT_EQ(log.countMessage("UART \"/dev/ttyUSB0\" reopened"), 1u);
}

// A hung-up terminal reads as end of file; the read still notices the device went away and
// reads from the device that came back under the same path.
TEST(UartTest, ReadReopensAHungUpDevice)
{
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    UART port;
    ASSERT_TRUE(port.open("/dev/ttyUSB0", UART::kBusOpenMode, k9600_8N1));
    device.hangUp();
    device.plugIn();
    root.link("/dev/ttyUSB0", device.slavePath());
    device.send({0x99});
    uint32_t const before = UART::reopenCount();
    uint8_t in[4] = {};
    EXPECT_EQ(port.read(in, 1), 1u);
    EXPECT_EQ(in[0], 0x99);
    EXPECT_EQ(UART::reopenCount(), before + 1);

    // A closed descriptor (EBADF) is a device-gone error as well.
    port.close();
    EXPECT_EQ(port.available(), 0u);
    device.send({0x77});
    EXPECT_EQ(port.read(in, 1), 1u);
    EXPECT_EQ(in[0], 0x77);
}

// Reopens are logged on the 1st, 33rd, 65th ... attempt of the process.
TEST(UartTest, ReopenIsLoggedEveryThirtySecondAttempt)
{
    HostRoot root;
    UART port;
    EXPECT_FALSE(port.reopen()); // never opened: nothing to reopen
    EXPECT_EQ(UART::reopenCount(), 0u);
    EXPECT_FALSE(port.open("/dev/ttyUSB7", UART::kBusOpenMode, k9600_8N1));
    LogCapture log;
    for (int i = 0; i < 65; ++i) {
        EXPECT_FALSE(port.reopen());
    }
    EXPECT_EQ(log.count("UART reopen: re-resolving"), 3u);
    EXPECT_TRUE(log.has("(count=1)"));
    EXPECT_TRUE(log.has("(count=33)"));
    EXPECT_TRUE(log.has("(count=65)"));
}

// A port that was never opened reads and counts nothing and tries no reopen.
TEST(UartTest, UnconfiguredPortAnswersNothing)
{
    UART port;
    uint8_t in[2];
    EXPECT_EQ(port.available(), 0u);
    EXPECT_EQ(port.read(in, 2), 0u);
    EXPECT_EQ(port.write(in, 2), 0u);
    EXPECT_EQ(UART::reopenCount(), 0u);
}

} // namespace
