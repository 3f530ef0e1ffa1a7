#include "drivers/board/rs485_manager.h"

#include <gtest/gtest.h>

#include <chrono>

#include "log_capture.h"
#include "rs485_fixture.h"
#include "test_clock.h"
#include "thread_wakeups.h"

namespace {

using rs485test::ScriptedSlave;
using rs485test::letPassesRun;
using rs485test::waitFor;
using stl::driver::board::RS485Channel;
using stl::driver::board::RS485ChannelConfig;
using stl::driver::board::RS485Manager;
using qelt::test::HostRoot;
using qelt::test::LogCapture;
using qelt::test::SerialPty;
using qelt::test::TestClock;

RS485ChannelConfig channel(uint32_t id, std::string const& port)
{
    RS485ChannelConfig config;
    config.channelId = id;
    config.serialPort = port;
    return config;
}

RS485ChannelConfig dummy(uint32_t id, bool enabled)
{
    RS485ChannelConfig config;
    config.channelId = id;
    config.serialPort = "";
    config.dummy = true;
    config.enabled = enabled;
    return config;
}

// Channel settings in data bits become the line coding of the serial port; other values mean 8.
TEST(RS485ChannelTest, CharacterSizeInDataBitsBecomesTheLineCoding)
{
    struct Case {
        uint8_t bits;
        uint32_t coding;
    };
    for (Case const& c : {Case{8, 0}, Case{7, 1}, Case{6, 2}, Case{5, 3}, Case{9, 0}, Case{0, 0}, Case{4, 0}}) {
        RS485ChannelConfig config;
        config.charSize = c.bits;
        config.baudRate = 19200;
        config.parity = 2;
        config.stopBits = 1;
        auto const line = RS485Channel::lineSettings(config);
        EXPECT_EQ(line.charSize, c.coding) << int(c.bits);
        EXPECT_EQ(line.baudRate, 19200u);
        EXPECT_EQ(line.parity, 2u);
        EXPECT_EQ(line.stopBits, 1u);
    }
}

// Channel ids run from 0 to 15.
TEST(RS485ManagerTest, ChannelIdsAboveFifteenAreRefused)
{
    LogCapture log;
    auto& channels = RS485Manager::instance();
    EXPECT_FALSE(channels.initChannel(dummy(16, true)));
    EXPECT_TRUE(log.hasMessage("RS485Manager: Invalid channel ID 16"));
    EXPECT_EQ(channels.getChannel(16), nullptr);
    EXPECT_TRUE(channels.initChannel(dummy(15, true)));
    EXPECT_NE(channels.getChannel(15), nullptr);
    channels.stopAll();
}

// Channel 0 is always the dummy channel: no port, never available, and with enabled false its
// worker serves no slave.
TEST(RS485ManagerTest, ChannelZeroIsADummyThatServesOnlyWhenEnabled)
{
    TestClock clock;
    auto& channels = RS485Manager::instance();
    RS485ChannelConfig config = channel(0, "/dev/ttyUSB0");
    config.enabled = false;
    ASSERT_TRUE(channels.initChannel(config));
    stl::driver::board::RS485* bus = channels.getChannel(0);
    ASSERT_NE(bus, nullptr);
    EXPECT_FALSE(channels.isChannelAvailable(0));
    EXPECT_FALSE(bus->isOpen());
    {
        ScriptedSlave slave(*bus, 100, "a");
        bus->attachSlave(&slave);
        for (int i = 0; i < 3; ++i) {
            clock.advance(stl::time::Millis(100));
            letPassesRun();
        }
        EXPECT_EQ(slave.preSteps.load(), 0);
    }
    EXPECT_TRUE(channels.stopChannel(0));
}

// An enabled dummy channel runs the slave protocol without serial I/O: its slaves' writes fail.
TEST(RS485ManagerTest, EnabledDummyChannelServesSlavesWithoutSerialIo)
{
    TestClock clock;
    LogCapture log;
    auto& channels = RS485Manager::instance();
    ASSERT_TRUE(channels.initChannel(dummy(0, true)));
    stl::driver::board::RS485* bus = channels.getChannel(0);
    ASSERT_NE(bus, nullptr);
    ScriptedSlave slave(*bus, 100, "a");
    std::atomic<size_t> written{99};
    slave.exchange = [&written](ScriptedSlave& s) {
        uint8_t const byte = 1;
        written = s.write(&byte, 1);
        return stl::ErrorE::WriteError;
    };
    bus->attachSlave(&slave);
    // The poll count rises before the exchange has run: wait for the write's own result.
    ASSERT_TRUE(rs485test::advanceUntil(clock, 100, [&] { return written.load() != 99; }));
    EXPECT_EQ(written.load(), 0u);
    EXPECT_TRUE(log.hasMessage("RS485 Channel 0 (DUMMY) started"));
    EXPECT_TRUE(log.hasMessage("RS485 Dummy: Slave configured"));
    EXPECT_FALSE(log.has("RS485: Slave poll returned"));
    channels.stopAll();
    EXPECT_FALSE(slave.attached());
}

// A channel without slaves has nothing to poll: its worker sleeps instead of making a pass every
// 10 ms (about 50 wake-ups in half a second), and the first slave attached wakes it; an enabled
// dummy channel then serves that slave at its interval.
TEST(RS485ManagerTest, ChannelWithoutSlavesSleepsUntilOneIsAttached)
{
    for (bool const enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        TestClock clock;
        auto& channels = RS485Manager::instance();
        auto const before = qelt::test::threadIds();
        ASSERT_TRUE(channels.initChannel(dummy(0, enabled)));
        auto const worker = qelt::test::newThreads(before);
        ASSERT_FALSE(worker.empty());
        ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
        EXPECT_LE(qelt::test::wakeupsDuring(worker, std::chrono::milliseconds(500)), 2);
        {
            stl::driver::board::RS485* bus = channels.getChannel(0);
            ASSERT_NE(bus, nullptr);
            ScriptedSlave slave(*bus, 100, "a");
            bus->attachSlave(&slave);
            if (enabled) {
                EXPECT_TRUE(rs485test::advanceUntil(clock, 100, [&] { return slave.polls.load() >= 1; }));
            }
        } // detached by the worker, which the detach request woke
        channels.stopAll();
    }
}

// A real channel opens its port, is registered with its settings and is available; a second
// start of the same id is refused and leaves the first one running.
TEST(RS485ManagerTest, RealChannelRegistersAndRefusesASecondStart)
{
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    LogCapture log;
    auto& channels = RS485Manager::instance();
    RS485ChannelConfig config = channel(1, "/dev/ttyUSB0");
    config.baudRate = 19200;
    ASSERT_TRUE(channels.initChannel(config));
    stl::driver::board::RS485* first = channels.getChannel(1);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(channels.isChannelAvailable(1));
    EXPECT_TRUE(log.hasMessage("RS485 Channel 1 started on /dev/ttyUSB0"));
    EXPECT_TRUE(log.hasMessage("RS485Manager: Channel 1 initialized"));
    ASSERT_NE(channels.getChannelConfig(1), nullptr);
    EXPECT_EQ(channels.getChannelConfig(1)->baudRate, 19200u);

    config.baudRate = 9600;
    EXPECT_FALSE(channels.initChannel(config));
    EXPECT_TRUE(log.hasMessage("RS485Manager: Channel 1 already initialized"));
    EXPECT_EQ(channels.getChannel(1), first);
    EXPECT_TRUE(channels.isChannelAvailable(1));
    EXPECT_EQ(channels.getChannelConfig(1)->baudRate, 19200u);
    channels.stopAll();
}

// A port that never opens is tried 10 times, 300 ms apart, and leaves nothing registered.
TEST(RS485ManagerTest, PortThatNeverOpensIsTriedTenTimes)
{
    HostRoot root;
    LogCapture log;
    auto& channels = RS485Manager::instance();
    auto const before = std::chrono::steady_clock::now();
    EXPECT_FALSE(channels.initChannel(channel(2, "/dev/ttyUSB3")));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(9 * 300));
    EXPECT_EQ(log.countMessage("Could not open serial port"), 10u);
    EXPECT_TRUE(log.hasMessage("RS485 Channel 2 failed to open /dev/ttyUSB3 after 10 attempts"));
    EXPECT_TRUE(log.hasMessage("RS485Manager: Failed to start channel 2"));
    EXPECT_EQ(channels.getChannel(2), nullptr);
    EXPECT_EQ(channels.getChannelConfig(2), nullptr);
    EXPECT_TRUE(channels.getActiveChannels().empty());
}

// Stopping, removing and listing: ids ascend, unknown ids change nothing silently.
TEST(RS485ManagerTest, StopRemoveAndList)
{
    auto& channels = RS485Manager::instance();
    ASSERT_TRUE(channels.initChannel(dummy(7, true)));
    ASSERT_TRUE(channels.initChannel(dummy(0, true)));
    ASSERT_TRUE(channels.initChannel(dummy(3, false)));
    EXPECT_EQ(channels.getActiveChannels(), (std::vector<uint32_t>{0, 3, 7}));

    LogCapture log;
    EXPECT_FALSE(channels.stopChannel(9));
    channels.removeChannel(9);
    EXPECT_TRUE(log.messages().empty());

    EXPECT_TRUE(channels.stopChannel(3));
    EXPECT_TRUE(log.hasMessage("RS485Manager: Channel 3 stopped"));
    channels.removeChannel(7);
    EXPECT_TRUE(log.hasMessage("RS485Manager: Channel 7 removed"));
    EXPECT_EQ(channels.getActiveChannels(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(channels.getChannelConfig(7), nullptr);
    channels.stopAll();
    EXPECT_TRUE(log.hasMessage("RS485Manager: All channels stopped"));
    EXPECT_TRUE(channels.getActiveChannels().empty());
}

} // namespace
