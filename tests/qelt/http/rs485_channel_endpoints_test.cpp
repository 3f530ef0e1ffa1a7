// The RS485 channel routes against the real channel registry with real channels on
// pseudo-terminals: the serial-port check, add, edit and remove with the file written back, and
// the serial-port scan against a scratch /dev.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/board/rs485_channel.h"
#include "drivers/board/rs485_manager.h"
#include "http_endpoint_fixture.h"
#include "qelt/http/rs485_serial_port_check.h"
#include "support/serial_pty.h"

namespace {

using nlohmann::json;
using stl::driver::board::RS485Manager;

class RS485ChannelEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        HttpEndpointTest::TearDown();
        RS485Manager::instance().stopAll();
    }
    json fileChannels() const
    {
        json const section = fileSection("rs485");
        return section.is_object() ? section.value("channels", json()) : json();
    }
    // The list entry of a channel; null when not listed.
    json listed(uint32_t id)
    {
        json const list = get("/rs485/channels").json;
        for (json const& entry : list.at("channels")) {
            if (entry.at("id") == id) {
                return entry;
            }
        }
        return json();
    }
};

// The kernel's driver table decides what a serial line is: serial drivers and pty slaves only.
TEST(RS485SerialPortCheck, DriverTable)
{
    std::string const drivers = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                                "/dev/ptmx            /dev/ptmx       5       2 system\n"
                                "serial_8250          /dev/ttyS       4      64-95 serial\n"
                                "usbserial            /dev/ttyUSB   188 0-511 serial\n"
                                "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
                                "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
                                "ttyAMA               /dev/ttyAMA   204 64 serial\n";
    struct Case {
        uint32_t major;
        uint32_t minor;
        bool accepted;
    };
    Case const cases[] = {
        {4, 64, true},   {4, 95, true},     {4, 96, false},  {4, 63, false}, {188, 0, true}, {136, 7, true},
        {128, 7, false}, {5, 2, false},     {5, 0, false},   {204, 64, true}, {204, 65, false}, {1, 3, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(qelt::http::ttyDriversAcceptSerial(drivers, c.major, c.minor), c.accepted)
            << c.major << ":" << c.minor;
    }
    EXPECT_FALSE(qelt::http::ttyDriversAcceptSerial("garbage\n4 4 x y serial\n", 4, 64));
}

// Only a serial line under /dev names a port: a pty counts; other devices, files, escapes and
// paths outside /dev do not.
TEST(RS485SerialPortCheck, Paths)
{
    qelt::test::SerialPty pty;
    EXPECT_TRUE(qelt::http::isSerialLineDevice(pty.slavePath()));
    for (char const* path : {"/dev/null", "/dev/ptmx", "/dev/pts/../null", "/etc/passwd", "relative/tty", "",
                             "/dev/does-not-exist", "/dev"}) {
        EXPECT_FALSE(qelt::http::isSerialLineDevice(path)) << path;
    }
}

// A station whose registry holds no channel lists the dummy placeholder first and counts it.
TEST_F(RS485ChannelEndpoints, ListPlaceholder)
{
    auto const r = get("/rs485/channels");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, (json{{"channels",
                             {{{"id", 0},
                               {"is_dummy", true},
                               {"name", "Dummy (Development)"},
                               {"serial_port", ""},
                               {"baud_rate", 0},
                               {"parity", "none"},
                               {"stop_bits", 1},
                               {"char_size", 8},
                               {"enabled", true}}}},
                            {"count", 1}}));
}

// Add's answers, checked before anything starts; a real channel on a pty is started, listed and
// written to the file as codes.
TEST_F(RS485ChannelEndpoints, AddTable)
{
    qelt::test::SerialPty pty;
    std::string const port = pty.slavePath();
    struct Case {
        json body;
        int status;
        json answer;
    };
    json const invalidId = {{"ok", false}, {"error", "Invalid channel_id (must be 1-15)"}};
    json const invalidPort = {{"ok", false}, {"error", "Invalid serial_port (must be a serial device under /dev)"}};
    Case const cases[] = {
        {{{"serial_port", port}}, 400, invalidId},
        {{{"channel_id", 0}, {"serial_port", port}}, 400, invalidId},
        {{{"channel_id", 16}, {"serial_port", port}}, 400, invalidId},
        {{{"channel_id", -1}, {"serial_port", port}}, 400, invalidId},
        {{{"channel_id", 2}, {"serial_port", "/dev/null"}}, 400, invalidPort},
        {{{"channel_id", 2}, {"serial_port", "/dev/../etc/passwd"}}, 400, invalidPort},
        {{{"channel_id", 2}, {"serial_port", "/tmp/not-a-port"}}, 400, invalidPort},
        // the default port of a new record is not a serial line on this machine
        {{{"channel_id", 2}}, 400, invalidPort},
        {{{"channel_id", 2}, {"serial_port", port}, {"parity", "Even"}, {"stop_bits", "2"}, {"baud_rate", 19200}},
         200, {{"ok", true}}},
        {{{"channel_id", 2}, {"serial_port", port}}, 400, {{"ok", false}, {"error", "Channel already exists"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto const r = post("/rs485/channel/add", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json, c.answer);
    }
    EXPECT_EQ(listed(2), (json{{"id", 2},
                               {"is_dummy", false},
                               {"name", "Channel 2"},
                               {"serial_port", port},
                               {"baud_rate", 19200},
                               {"parity", "none"},
                               {"stop_bits", 1},
                               {"char_size", 8},
                               {"enabled", true}}));
    EXPECT_EQ(fileChannels(), (json::array({{{"channel_id", 2},
                                             {"serial_port", port},
                                             {"baud_rate", 19200},
                                             {"parity", 0},
                                             {"stop_bits", 0},
                                             {"char_size", 8},
                                             {"enabled", true}}})));
    auto const malformed = postText("/rs485/channel/add", "{");
    EXPECT_EQ(malformed.status, 500);
    EXPECT_EQ(malformed.json.at("ok"), false);
    EXPECT_TRUE(malformed.json.at("error").is_string());
}

// An edit changes only what the body names; one that cannot start brings the previous channel
// back and leaves the file as it was.
TEST_F(RS485ChannelEndpoints, EditKeepsWhatTheBodyLeavesOut)
{
    qelt::test::SerialPty pty;
    qelt::test::SerialPty other;
    ASSERT_EQ(post("/rs485/channel/add", {{"channel_id", 3}, {"serial_port", pty.slavePath()}}).status, 200);
    json const added = listed(3);
    json const addedFile = fileChannels();

    // parity code 5 is no line setting the serial driver can apply
    auto r = post("/rs485/channel/edit", {{"channel_id", 3}, {"serial_port", other.slavePath()}, {"parity", 5}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, (json{{"ok", false}, {"error", "Failed to re-initialize channel with new config"}}));
    EXPECT_EQ(listed(3), added);
    EXPECT_TRUE(RS485Manager::instance().isChannelAvailable(3));
    EXPECT_EQ(fileChannels(), addedFile);

    r = post("/rs485/channel/edit", {{"channel_id", 3}, {"baud_rate", 115200}, {"parity", "even"}});
    EXPECT_EQ(r.status, 200) << r.body;
    json const entry = listed(3);
    EXPECT_EQ(entry.at("serial_port"), pty.slavePath());
    EXPECT_EQ(entry.at("parity"), "even");
    EXPECT_EQ(entry.at("baud_rate"), 115200);
    EXPECT_EQ(entry.at("stop_bits"), 1);
    json const saved = fileChannels();
    EXPECT_EQ(saved[0].at("parity"), 2);
    EXPECT_EQ(saved[0].at("baud_rate"), 115200);

    struct Case {
        json body;
        int status;
        json answer;
    };
    Case const cases[] = {
        {{{"channel_id", 16}}, 400, {{"ok", false}, {"error", "Invalid channel_id (must be 1-15)"}}},
        {{{"channel_id", 4}}, 404, {{"ok", false}, {"error", "Channel not found"}}},
        {{{"channel_id", 3}, {"serial_port", "/dev/zero"}}, 400,
         {{"ok", false}, {"error", "Invalid serial_port (must be a serial device under /dev)"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body.dump());
        r = post("/rs485/channel/edit", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json, c.answer);
    }
    EXPECT_EQ(listed(3), entry);
}

// Remove's answers; the write-back keeps a stored channel that does not run and drops the removed one.
TEST_F(RS485ChannelEndpoints, RemoveAndWriteBack)
{
    json const notRunning = {{"channel_id", 7},   {"serial_port", "/dev/ttyUSB7"}, {"baud_rate", 9600},
                             {"parity", 0},       {"stop_bits", 0},               {"char_size", 8},
                             {"enabled", true}};
    {
        auto section = qelt::ConfigManager::instance().edit("rs485");
        (*section)["channels"] = json::array({notRunning});
        (*section)["other"] = "kept";
        ASSERT_EQ(section.save(), stl::ErrorE::Ok);
    }
    qelt::test::SerialPty pty;
    ASSERT_EQ(post("/rs485/channel/add", {{"channel_id", 5}, {"serial_port", pty.slavePath()}}).status, 200);
    json channels = fileChannels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].at("channel_id"), 5);
    EXPECT_EQ(channels[1], notRunning);
    EXPECT_EQ(fileSection("rs485").at("other"), "kept");

    struct Case {
        json body;
        int status;
        json answer;
    };
    Case const cases[] = {
        {json::object(), 400, {{"ok", false}, {"error", "Cannot remove dummy channel (channel 0)"}}},
        {{{"channel_id", 20}}, 404, {{"ok", false}, {"error", "Channel not found"}}},
        {{{"channel_id", 5}}, 200, {{"ok", true}}},
        {{{"channel_id", 5}}, 404, {{"ok", false}, {"error", "Channel not found"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto const r = post("/rs485/channel/remove", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json, c.answer);
    }
    EXPECT_EQ(fileChannels(), json::array({notRunning}));
    EXPECT_EQ(listed(5), json());
}

// The scan lists the by-id links, then ttyS0..7, then ttyAMA0..15 that exist, as board paths.
TEST_F(RS485ChannelEndpoints, SerialPortScanOfAScratchDev)
{
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    root.link("/dev/serial/by-id/usb-FTDI_Quad-if00", pty.slavePath());
    root.link("/dev/ttyS3", pty.slavePath());
    root.link("/dev/ttyS9", pty.slavePath());   // beyond ttyS7: not scanned
    root.link("/dev/ttyAMA15", pty.slavePath());
    root.link("/dev/ttyAMA2", "/nonexistent");  // dangling: does not exist
    std::filesystem::create_directories(root.path("/dev/serial/by-id"));
    qelt::test::writeFile(root.path("/dev/serial/by-id/.hidden"), "");
    auto const r = get("/rs485/serial-ports");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, (json{{"ports", {"/dev/serial/by-id/usb-FTDI_Quad-if00", "/dev/ttyS3", "/dev/ttyAMA15"}}}));
}

} // namespace
