#include "qelt/qelt_rs485_service.h"

#include <termios.h>

#include <gtest/gtest.h>

#include "../drivers/board/rs485_fixture.h"
#include "drivers/board/rs485_manager.h"
#include "log_capture.h"
#include "qelt/config_manager.h"
#include "station_scratch.h"
#include "test_clock.h"

namespace {

using nlohmann::json;
using qelt::RS485ChannelConfig;
using qelt::RS485Service;
using stl::driver::board::RS485Manager;
using qelt::test::HostRoot;
using qelt::test::LogCapture;
using qelt::test::ScratchStation;
using qelt::test::SerialPty;

class RS485ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }
    void TearDown() override { service().stop(); }

    static RS485Service& service() { return stl::Singleton<RS485Service>::instance(); }
    static void configure(json const& channels) { qelt::ConfigManager::instance().setSection("rs485", {{"channels", channels}}); }

    ScratchStation station{false};
    HostRoot root;
};

// Each key is taken only with exactly its JSON type; unsigned numbers are narrowed to the field.
TEST(RS485ChannelConfigTest, KeysAreReadOnlyWithTheirExactType)
{
    struct Case {
        json input;
        uint32_t baud;
        uint8_t charSize;
        bool enabled;
        bool dummy;
    };
    std::vector<Case> const cases = {
        {{{"baud_rate", 19200}}, 19200, 8, true, false},
        {{{"baud_rate", "19200"}}, 9600, 8, true, false},
        {{{"baud_rate", 19200.0}}, 9600, 8, true, false},
        {{{"baud_rate", -19200}}, 9600, 8, true, false},
        {{{"char_size", 7}}, 9600, 7, true, false},
        {{{"char_size", 264}}, 9600, 8, true, false},
        {{{"enabled", false}, {"is_dummy", true}}, 9600, 8, false, true},
        {{{"enabled", 0}, {"is_dummy", "true"}}, 9600, 8, true, false},
        {json::parse(R"({"baud_rate": 38400, "char_size": 264})"), 38400, 8, true, false},
        {json::parse(R"({"baud_rate": 38400.5, "char_size": -7})"), 9600, 8, true, false},
    };
    for (Case const& c : cases) {
        RS485ChannelConfig config;
        EXPECT_EQ(config.deserialize(c.input), stl::ErrorE::Ok) << c.input.dump();
        EXPECT_EQ(config.baudRate, c.baud) << c.input.dump();
        EXPECT_EQ(config.charSize, c.charSize) << c.input.dump();
        EXPECT_EQ(config.enabled, c.enabled) << c.input.dump();
        EXPECT_EQ(config.dummy, c.dummy) << c.input.dump();
    }
    RS485ChannelConfig config;
    EXPECT_EQ(config.deserialize(json::array({1, 2})), stl::ErrorE::ParserError);
    EXPECT_EQ(config.deserialize(json("x")), stl::ErrorE::ParserError);
    EXPECT_EQ(config.deserialize({{"channel_id", 4294967298ull}, {"serial_port", "/dev/ttyUSB2"}}), stl::ErrorE::Ok);
    EXPECT_EQ(config.channelId, 2u); // narrowed to 32 bits
    EXPECT_EQ(config.serialPort, "/dev/ttyUSB2");
}

// Without an "rs485" section only the dummy channel runs.
TEST_F(RS485ServiceTest, NoSectionStartsTheDummyChannelOnly)
{
    LogCapture log;
    EXPECT_TRUE(service().start());
    EXPECT_TRUE(log.hasMessage(
        "RS485 service started (default channel: unavailable, dummy channel: available, total channels: 1)"));
    EXPECT_EQ(RS485Manager::instance().getActiveChannels(), (std::vector<uint32_t>{0}));
    EXPECT_FALSE(service().available());
    EXPECT_TRUE(service().start());
    EXPECT_TRUE(log.hasMessage("RS485 service already running"));
}

// A channel on a serial port starts at 9600 baud, 8N1 by default; its slaves are prepared,
// configured and polled; stopping the service empties the registry.
TEST_F(RS485ServiceTest, ConfiguredChannelStartsAndServesSlaves)
{
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    configure(json::array({{{"channel_id", 1}, {"serial_port", "/dev/ttyUSB0"}}}));
    LogCapture log;
    ASSERT_TRUE(service().start());
    EXPECT_TRUE(service().available());
    EXPECT_TRUE(log.hasMessage("RS485: Loaded channel 1 from config.json (port: /dev/ttyUSB0)"));
    EXPECT_TRUE(log.hasMessage(
        "RS485 service started (default channel: available, dummy channel: available, total channels: 2)"));
    stl::driver::board::RS485ChannelConfig const* stored = RS485Manager::instance().getChannelConfig(1);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->baudRate, 9600u);
    EXPECT_EQ(stored->parity, 0u);
    EXPECT_EQ(stored->stopBits, 0u);
    EXPECT_EQ(stored->charSize, 8);
    stl::driver::board::RS485* bus = RS485Manager::instance().getChannel(1);
    ASSERT_NE(bus, nullptr);
    termios tio{};
    ASSERT_EQ(::tcgetattr(bus->fd(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);

    {
        rs485test::EchoPlusDevice echo(device);
        rs485test::ScriptedSlave slave(*bus, 20, "a"); // on the real clock
        slave.exchange = [](rs485test::ScriptedSlave& s) { return rs485test::askOnce(s, 0x05); };
        bus->attachSlave(&slave);
        ASSERT_TRUE(rs485test::waitFor([&] { return slave.polls.load() >= 2; }));
        EXPECT_EQ(slave.preSteps.load(), 1);
        EXPECT_EQ(slave.configures.load(), 1);
        EXPECT_GE(echo.requests.load(), 1);
    }

    service().stop();
    EXPECT_TRUE(log.hasMessage("RS485 service stopped"));
    EXPECT_TRUE(RS485Manager::instance().getActiveChannels().empty());
    EXPECT_FALSE(service().available());
}

// Bad records cost only themselves: id 0 is skipped silently, an invalid id, a record without a
// port and one that is not an object are logged; a later record with the same id replaces an
// earlier one.
TEST_F(RS485ServiceTest, BadRecordsAreSkippedAndDuplicatesReplaced)
{
    SerialPty first;
    SerialPty second;
    root.link("/dev/ttyUSB0", first.slavePath());
    root.link("/dev/ttyUSB1", second.slavePath());
    configure(json::array({
        {{"channel_id", 0}, {"serial_port", "/dev/ttyUSB0"}},
        {{"channel_id", 20}, {"serial_port", "/dev/ttyUSB0"}},
        {{"channel_id", 3}},
        "not an object",
        {{"channel_id", 2}, {"serial_port", "/dev/ttyUSB0"}},
        {{"channel_id", 2}, {"serial_port", "/dev/ttyUSB1"}, {"char_size", 7}},
    }));
    LogCapture log;
    ASSERT_TRUE(service().start());
    EXPECT_TRUE(log.hasMessage("RS485Manager: Invalid channel ID 20"));
    EXPECT_TRUE(log.hasMessage("RS485: Failed to init channel 20 from config.json"));
    EXPECT_TRUE(log.has("RS485: channel 3 has no serial_port configured — skipping."));
    EXPECT_TRUE(log.hasMessage("RS485: Failed to deserialize channel config from config.json"));
    EXPECT_TRUE(log.hasMessage("RS485Manager: Channel 2 removed"));
    EXPECT_FALSE(log.has("Channel 0 removed"));
    EXPECT_EQ(RS485Manager::instance().getActiveChannels(), (std::vector<uint32_t>{0, 2}));
    ASSERT_NE(RS485Manager::instance().getChannelConfig(2), nullptr);
    EXPECT_EQ(RS485Manager::instance().getChannelConfig(2)->serialPort, "/dev/ttyUSB1");
    EXPECT_EQ(RS485Manager::instance().getChannelConfig(2)->charSize, 7);
    EXPECT_FALSE(RS485Manager::instance().getChannel(0)->isAvailable());
}

// Availability is the service's: a channel 1 started by someone else does not make it available.
TEST_F(RS485ServiceTest, NotAvailableBeforeStart)
{
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    stl::driver::board::RS485ChannelConfig config;
    config.serialPort = "/dev/ttyUSB0";
    ASSERT_TRUE(RS485Manager::instance().initChannel(config));
    EXPECT_TRUE(RS485Manager::instance().isChannelAvailable(1));
    EXPECT_FALSE(service().available());
    RS485Manager::instance().stopAll();
}

} // namespace
