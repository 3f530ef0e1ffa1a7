#include "drivers/rfid/serial/usb_port_recovery.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "serial_pty.h"
#include "test_clock.h"

namespace fs = std::filesystem;

namespace {

using stl::driver::rfid::USBPortRecovery;

std::vector<std::string> g_incidents;

void recordIncident(std::string const& key, std::string const& type, std::string const& message)
{
    g_incidents.push_back(key + "|" + type + "|" + message);
}

std::string slurp(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A sysfs tree under the scratch root: USB devices, hub ports with "disable", tty links.
struct SysfsFixture : ::testing::Test {
    SysfsFixture()
    {
        sys = fs::path(root.path("/sys"));
        fs::create_directories(sys / "bus/usb/devices");
        fs::create_directories(sys / "class/tty");
        fs::create_directories(root.path("/data/logs"));
        stateFile = fs::path(root.dir()) / "work/rfid_usb_port";
        fs::create_directories(stateFile.parent_path());
        USBPortRecovery::setIncidentReporter(&recordIncident);
        g_incidents.clear();
    }
    ~SysfsFixture() override { USBPortRecovery::setIncidentReporter(nullptr); }

    // A USB device directory below devices/, listed on the bus.
    fs::path device(std::string const& relative, std::string const& vendor, std::string const& product,
                    std::string const& name = "")
    {
        fs::path const dir = sys / "devices" / relative;
        fs::create_directories(dir);
        put(dir / "idVendor", vendor + "\n");
        put(dir / "idProduct", product + "\n");
        put(dir / "product", name + "\n");
        fs::create_directory_symlink(dir, sys / "bus/usb/devices" / dir.filename());
        return dir;
    }
    fs::path port(std::string const& relative)
    {
        fs::path const dir = sys / "devices" / relative;
        put(dir / "disable", "0\n");
        put(dir / "over_current_count", "0\n");
        return dir;
    }
    void tty(std::string const& name, fs::path const& interface)
    {
        fs::create_directories(interface / "tty" / name);
        fs::create_directories(sys / "class/tty" / name);
        fs::create_directory_symlink(interface, sys / "class/tty" / name / "device");
    }
    USBPortRecovery recovery(bool enabled = true)
    {
        USBPortRecovery::Settings settings;
        settings.powerOffMs = 1;
        return USBPortRecovery("/sys", stateFile, "/data/logs/rfid-usb-recovery.log", settings, enabled);
    }
    // A TWN4 on port 4 of hub 1-1.2; returns the hub port.
    fs::path readerOnHub()
    {
        device("pci0/usb1", "1d6b", "0002");
        device("pci0/usb1/1-1", "2109", "2813");
        device("pci0/usb1/1-1/1-1.2", "2109", "2813");
        fs::path const reader = device("pci0/usb1/1-1/1-1.2/1-1.2.4", "09d8", "0420", "TWN4");
        tty("ttyACM0", reader / "1-1.2.4:1.0");
        return port("pci0/usb1/1-1/1-1.2/1-1.2:1.0/1-1.2-port4");
    }
    std::string evidence() const { return slurp(root.path("/data/logs/rfid-usb-recovery.log")); }

    qelt::test::HostRoot root;
    fs::path sys;
    fs::path stateFile;
};

// The hub port of a tty: inside the parent hub's interface for a device behind a hub, inside the
// root hub's interface for a device on a root port; nothing when the port has no "disable".
TEST_F(SysfsFixture, ResolvesHubPorts)
{
    fs::path const hubPort = readerOnHub();
    fs::path const rootDevice = device("pci0/usb3/3-2", "09d8", "0420");
    device("pci0/usb3", "1d6b", "0003");
    tty("ttyACM1", rootDevice / "3-2:1.0");
    fs::path const rootPort = port("pci0/usb3/3-0:1.0/usb3-port2");
    fs::path const bare = device("pci0/usb3/3-1", "09d8", "0420");
    tty("ttyACM2", bare / "3-1:1.0");

    USBPortRecovery const r = recovery();
    EXPECT_EQ(r.resolvePortFromTty("ttyACM0"), fs::canonical(hubPort));
    EXPECT_EQ(r.resolvePortFromTty("ttyACM1"), fs::canonical(rootPort));
    EXPECT_TRUE(r.resolvePortFromTty("ttyACM2").empty()); // usb3-port1 has no "disable"
    EXPECT_TRUE(r.resolvePortFromTty("ttyACM9").empty());
    EXPECT_TRUE(r.resolvePortFromTty("../ttyACM0").empty());
}

// The port is persisted once per change; an unchanged port writes nothing.
TEST_F(SysfsFixture, NoteOnlinePersistsThePortOnce)
{
    fs::path const hubPort = fs::canonical(readerOnHub());
    qelt::test::LogCapture log(spdlog::level::info);
    USBPortRecovery r = recovery();
    r.noteOnline("/dev/ttyACM0");
    EXPECT_EQ(slurp(stateFile), hubPort.string() + "\n");
    r.noteOnline("/dev/ttyACM0");
    EXPECT_EQ(log.countMessage("RFID USB recovery: reader port persisted: " + hubPort.string()), 1u);
    EXPECT_FALSE(fs::exists(stateFile.string() + ".tmp"));

    r.noteOnline("/dev/ttyACM7");
    EXPECT_TRUE(log.hasMessage("RFID USB recovery: could not resolve hub port for /dev/ttyACM7"));

    // Disabled: counters cleared, nothing resolved or written.
    fs::remove(stateFile);
    USBPortRecovery off = recovery(false);
    off.noteOnline("/dev/ttyACM0");
    EXPECT_FALSE(fs::exists(stateFile));
}

// At most one recovery per 5 minutes of the monotonic clock and 3 per offline period; the fourth is
// reported as exhausted once, and noteOnline starts over.
TEST_F(SysfsFixture, RecoveryLimits)
{
    qelt::test::TestClock clock;
    fs::path const hubPort = fs::canonical(readerOnHub());
    USBPortRecovery r = recovery();
    r.noteOnline("/dev/ttyACM0");
    for (int i = 0; i < 25; ++i) {
        r.countFailedReconnect();
    }
    EXPECT_EQ(r.failedReconnects(), 20u);
    EXPECT_TRUE(r.thresholdReached());

    qelt::test::LogCapture log(spdlog::level::info);
    r.maybeRecover();
    EXPECT_EQ(r.recoveries(), 1u);
    EXPECT_EQ(slurp(hubPort / "disable"), "0");
    EXPECT_TRUE(log.hasMessage("RFID USB recovery: power-cycled 1 port(s), attempt 1/3"));
    std::string const record = evidence();
    EXPECT_NE(record.find("=== rfid-usb-recovery 2026-03-09T08:05:03Z attempt 1/3 ===\n"), std::string::npos) << record;
    EXPECT_NE(record.find("failed reconnects: 20\ntarget source: persisted\ntarget port: " + hubPort.string() + "\n"),
              std::string::npos);
    EXPECT_NE(record.find("  1-1.2.4 09d8:0420 TWN4\n"), std::string::npos);
    EXPECT_NE(record.find("ports:\n  1-1.2-port4 disable=0 over_current=0\n\n"), std::string::npos);

    r.maybeRecover(); // at once: nothing
    clock.advance(stl::time::Sec(299));
    r.maybeRecover(); // 299 s: nothing
    EXPECT_EQ(r.recoveries(), 1u);
    clock.advance(stl::time::Sec(2));
    r.maybeRecover();
    EXPECT_EQ(r.recoveries(), 2u);
    clock.advance(stl::time::Sec(301));
    r.maybeRecover();
    EXPECT_EQ(r.recoveries(), 3u);
    clock.advance(stl::time::Sec(301));
    r.maybeRecover();
    clock.advance(stl::time::Sec(301));
    r.maybeRecover();
    EXPECT_EQ(r.recoveries(), 3u);
    EXPECT_TRUE(r.exhausted());
    EXPECT_EQ(log.countMessage("RFID USB recovery exhausted after 3 attempts — manual intervention required"), 1u);
    EXPECT_EQ(g_incidents,
              (std::vector<std::string>{
                  "rfid_usb_recovery|rfid_usb_recovery|RFID USB watchdog power-cycled hub port (attempt 1/3)",
                  "rfid_usb_recovery|rfid_usb_recovery|RFID USB watchdog power-cycled hub port (attempt 2/3)",
                  "rfid_usb_recovery|rfid_usb_recovery|RFID USB watchdog power-cycled hub port (attempt 3/3)",
                  "rfid_usb_recovery|rfid_usb_recovery|RFID USB recovery exhausted - manual intervention required"}));

    r.noteOnline("/dev/ttyACM0");
    EXPECT_EQ(r.recoveries(), 0u);
    EXPECT_EQ(r.failedReconnects(), 0u);
    EXPECT_FALSE(r.exhausted());
}

// A remembered port without "disable" gives way to the childless ports of the FTDI bridge's hub.
TEST_F(SysfsFixture, StalePortFallsBackToTheBridgeHub)
{
    device("pci0/usb1", "1d6b", "0002");
    device("pci0/usb1/1-1", "2109", "2813");
    device("pci0/usb1/1-1/1-1.3", "0403", "6011", "Quad RS232-HS");
    fs::path const p1 = port("pci0/usb1/1-1/1-1:1.0/1-1-port1");
    fs::path const p2 = port("pci0/usb1/1-1/1-1:1.0/1-1-port2");
    port("pci0/usb1/1-1/1-1:1.0/1-1-port3"); // the bridge itself
    fs::create_directories(sys / "devices/pci0/usb1/1-1/1-1:1.0/1-1-port4"); // no "disable"
    fs::path const gone = sys / "devices/pci0/usb2/2-1/2-1:1.0/2-1-port4";
    fs::create_directories(gone);
    put(stateFile, gone.string() + "\n");

    USBPortRecovery const r = recovery();
    USBPortRecovery::Targets const targets = r.targetPorts();
    EXPECT_STREQ(targets.source, "fallback (childless ports on FTDI hub)");
    EXPECT_EQ(targets.ports, (std::vector<fs::path>{fs::canonical(p1), fs::canonical(p2)}));
}

// A remembered port outside the sysfs devices tree is never written to.
TEST_F(SysfsFixture, RememberedPortOutsideSysfsIsIgnored)
{
    fs::path const outside = fs::path(root.dir()) / "elsewhere/port";
    put(outside / "disable", "keep");
    put(stateFile, outside.string() + "\n");
    fs::create_directories(sys / "devices");
    fs::path const linked = sys / "devices/sneaky";
    fs::create_directory_symlink(outside, linked);

    USBPortRecovery r = recovery();
    EXPECT_TRUE(r.targetPorts().ports.empty());
    put(stateFile, linked.string() + "\n");
    EXPECT_TRUE(r.targetPorts().ports.empty());
    r.maybeRecover();
    EXPECT_EQ(slurp(outside / "disable"), "keep");
    EXPECT_EQ(r.recoveries(), 0u);
}

// Without a writable "disable" the first attempt logs once and takes the recovery back; later
// attempts stay quiet (no log, no evidence) until the reader is online again.
TEST_F(SysfsFixture, QuietWithoutWritablePort)
{
    fs::path const hubPort = readerOnHub();
    fs::remove(hubPort / "disable");
    fs::create_directory(hubPort / "disable"); // exists, but cannot be written
    USBPortRecovery r = recovery();
    r.noteOnline("/dev/ttyACM0");
    qelt::test::LogCapture log(spdlog::level::info);
    char const kUdev[] = "RFID USB recovery: cannot write port disable attributes (udev grant or /sys carve-out missing?)";
    r.maybeRecover();
    EXPECT_EQ(r.recoveries(), 0u);
    EXPECT_TRUE(r.quiet());
    std::string const once = evidence();
    EXPECT_NE(once.find("attempt 1/3"), std::string::npos);
    r.maybeRecover();
    r.maybeRecover();
    EXPECT_EQ(log.countMessage(kUdev), 1u);
    EXPECT_EQ(evidence(), once);
    EXPECT_TRUE(g_incidents.empty());
    r.noteOnline("/dev/ttyACM0");
    EXPECT_FALSE(r.quiet());
}

// No port at all: one warning, then quiet.
TEST_F(SysfsFixture, NoTargetPort)
{
    qelt::test::LogCapture log(spdlog::level::info);
    USBPortRecovery r = recovery();
    r.maybeRecover();
    r.maybeRecover();
    EXPECT_EQ(log.countMessage("RFID USB recovery: no target hub port found"), 1u);
    EXPECT_FALSE(r.twn4PresentOnBus());
    readerOnHub();
    EXPECT_TRUE(r.twn4PresentOnBus());
}

} // namespace
