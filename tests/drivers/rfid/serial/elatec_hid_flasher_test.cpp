#include "drivers/rfid/serial/elatec_hid_flasher.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "serial_pty.h"

namespace fs = std::filesystem;

namespace {

using stl::driver::rfid::ElatecHidFlasher;
using stl::driver::rfid::ElatecHidFlashStatus;

struct BusFixture : ::testing::Test {
    // A USB device of the reader's vendor with `product`, listed on the bus as `name`.
    fs::path device(std::string const& name, std::string const& product)
    {
        fs::path const dir = fs::path(root.path("/sys/devices/pci0/usb1")) / name;
        fs::create_directories(dir);
        std::ofstream(dir / "idVendor") << "09d8\n";
        std::ofstream(dir / "idProduct") << product << "\n";
        fs::path const bus(root.path("/sys/bus/usb/devices"));
        fs::create_directories(bus);
        fs::create_directory_symlink(dir, bus / name);
        return dir;
    }
    void remove(std::string const& name)
    {
        fs::remove(fs::path(root.path("/sys/bus/usb/devices")) / name);
        fs::remove_all(fs::path(root.path("/sys/devices/pci0/usb1")) / name);
    }
    qelt::test::HostRoot root;
    ElatecHidFlasher& flasher = ElatecHidFlasher::instance();
};

// Keyboard mode with a hidraw node: found (state 1); a device that refuses the feature report ends
// in state 7, and the next check pass finds the keyboard again; once it is gone the flasher is idle.
TEST_F(BusFixture, KeyboardReaderAndFailedReport)
{
    fs::path const dir = device("1-1", "0410");
    fs::create_directories(dir / "1-1:1.0/0003:09D8:0410.0001/hidraw/hidraw3");
    // A plain file: the feature-report ioctl fails as on a device that does not take it.
    fs::create_directories(root.path("/dev"));
    std::ofstream(root.path("/dev/hidraw3")) << "";
    qelt::test::LogCapture log(spdlog::level::info);

    flasher.scan();
    ElatecHidFlashStatus status = flasher.status();
    EXPECT_EQ(status.state, 1u);
    EXPECT_EQ(status.product, "0410");
    EXPECT_EQ(status.hidrawPath, "/dev/hidraw3");
    EXPECT_EQ(status.message, "TWN4 HID keyboard detected — CDC firmware flash needed");
    EXPECT_TRUE(log.hasMessage("[ElatecFlasher] TWN4 HID keyboard detected at /sys/bus/usb/devices/1-1, hidraw=/dev/hidraw3"));

    flasher.startFlash();
    status = flasher.status();
    EXPECT_EQ(status.state, 7u);
    EXPECT_EQ(status.message, "Failed to enter config mode");
    EXPECT_TRUE(log.has("[ElatecFlasher] Config mode SET_REPORT failed: errno="));
    EXPECT_EQ(status.serialize(), (nlohmann::json{{"state", 7}, {"message", "Failed to enter config mode"}, {"progress", 0}}));

    flasher.scan();
    EXPECT_EQ(flasher.status().state, 1u);
    remove("1-1");
    flasher.scan();
    EXPECT_EQ(flasher.status().state, 0u);
    EXPECT_EQ(flasher.status().message, "");
    flasher.startFlash();
    EXPECT_TRUE(log.hasMessage("[ElatecFlasher] Cannot start flash — state is 0"));
}

// Keyboard mode without a hidraw node: state 7 with its message, retried on the next pass.
TEST_F(BusFixture, KeyboardWithoutHidraw)
{
    device("1-2", "0410");
    flasher.scan();
    ASSERT_EQ(flasher.status().state, 1u);
    flasher.startFlash();
    EXPECT_EQ(flasher.status().state, 7u);
    EXPECT_EQ(flasher.status().message, "No hidraw device found for TWN4");
    flasher.scan();
    EXPECT_EQ(flasher.status().state, 1u);
}

// Serial mode is idle with its tty; a boot-loader identity while idle changes nothing; a link
// inside the device tree is not followed.
TEST_F(BusFixture, SerialAndBootloaderIdentities)
{
    fs::path const serial = device("1-3", "0420");
    fs::create_directories(serial / "1-3:1.0/tty/ttyACM2");
    fs::create_directories(root.path("/elsewhere/ttyACM9"));
    fs::create_directory_symlink(root.path("/elsewhere"), serial / "0-link");
    flasher.scan();
    ElatecHidFlashStatus status = flasher.status();
    EXPECT_EQ(status.state, 0u);
    EXPECT_EQ(status.message, "TWN4 CDC reader detected");
    EXPECT_EQ(status.ttyPath, "/dev/ttyACM2");
    remove("1-3");

    device("1-4", "0310");
    flasher.scan();
    EXPECT_EQ(flasher.status().state, 0u);
    EXPECT_EQ(flasher.status().message, "TWN4 CDC reader detected");
}

} // namespace
