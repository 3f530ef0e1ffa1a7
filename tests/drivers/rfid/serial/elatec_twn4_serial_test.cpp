#include "drivers/rfid/serial/elatec_twn4_serial.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "serial_pty.h"
#include "test_clock.h"
#include "thread_wakeups.h"
#include "twn4_simulator.h"

namespace {

using stl::driver::rfid::ElatecTWN4_Serial;
using stl::driver::rfid::RFIDConnectionStateE;
using qelt::test::TWN4Simulator;

bool waitFor(std::function<bool()> const& done, int ms = 3000)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the reader reported through its callbacks, from any thread.
struct Recorder {
    static void onCard(stl::String const& uid, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->cards.emplace_back(uid.c_str());
    }
    static void onStatus(RFIDConnectionStateE state, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->states.push_back(state);
    }
    void install(ElatecTWN4_Serial& reader)
    {
        reader.cardReadCallback = &Recorder::onCard;
        reader.statusCallback = &Recorder::onStatus;
        reader.callbackUser = this;
    }
    std::vector<std::string> cardList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cards;
    }
    std::vector<RFIDConnectionStateE> stateList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    bool hasCard(std::string const& uid)
    {
        auto const list = cardList();
        return std::find(list.begin(), list.end(), uid) != list.end();
    }
    std::mutex mutex;
    std::vector<std::string> cards;
    std::vector<RFIDConnectionStateE> states;
};

struct ReaderFixture : ::testing::Test {
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    Recorder recorder;
};

// Framed protocol: each search answer becomes the UID text of its tag type, reported on every read;
// the UID never appears whole in the log.
TEST_F(ReaderFixture, FramedCardsInTheirTextForms)
{
    root.link("/dev/ttyACM0", pty.slavePath());
    TWN4Simulator device(pty);
    qelt::test::LogCapture log(spdlog::level::info);
    ElatecTWN4_Serial reader("/dev/ttyACM0");
    recorder.install(reader);
    ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    EXPECT_FALSE(reader.asciiMode());
    EXPECT_EQ(reader.firmwareVersion(), "TWN4/B1.08/CCL4.03/PRS1.04");
    // Answered the version: online at once.
    EXPECT_EQ(reader.connectionState(), RFIDConnectionStateE::Online);

    struct Case {
        uint8_t tagType;
        std::vector<uint8_t> uid;
        char const* text;
    };
    Case const cases[] = {
        {4, {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, "DF:04A1B2C3D4E5F6"},
        {7, {0xE0, 0x04, 0x01, 0x50, 0x12, 0x34, 0x56, 0x78}, "V:E004015012345678"},
        {0x80, {0x1a, 0x2b, 0x3c, 0x4d}, "1A2B3C4D"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        device.setCard(c.tagType, c.uid);
        EXPECT_TRUE(waitFor([&] { return recorder.hasCard(c.text); }));
    }
    // A card left in the field is reported again on the next reads.
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.cards.clear();
    }
    EXPECT_TRUE(waitFor([&] { return recorder.cardList().size() >= 2; }));
    reader.deinitHardwareCustom();
    EXPECT_FALSE(log.has("04A1B2C3D4E5F6"));
    EXPECT_FALSE(log.has("1A2B3C4D"));
}

// The beeper gets the speaker volume, capped at 100, at configuration and at once afterwards.
TEST_F(ReaderFixture, SpeakerVolume)
{
    root.link("/dev/ttyUSB1", pty.slavePath());
    TWN4Simulator device(pty);
    ElatecTWN4_Serial reader("/dev/ttyUSB1");
    reader.setSpeakerVolume(150);
    EXPECT_EQ(reader.speakerVolume(), 100u);
    EXPECT_EQ(device.commandCount({0x04, 0x07}), 0u); // not started: nothing sent
    ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    EXPECT_EQ(device.beeperVolume(), 100);
    reader.setSpeakerVolume(30);
    EXPECT_TRUE(waitFor([&] { return device.beeperVolume() == 30; }));
    reader.deinitHardwareCustom();
}

// A reader that does not answer the version query is read in ASCII line mode: only lines of 8 to 20
// hex digits (even count) are cards, upper-cased; it is online only once the worker read its port.
TEST_F(ReaderFixture, AsciiLines)
{
    root.link("/dev/ttyACM0", pty.slavePath());
    TWN4Simulator device(pty, TWN4Simulator::ModeE::Ascii);
    ElatecTWN4_Serial reader("/dev/ttyACM0");
    recorder.install(reader);
    ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    EXPECT_TRUE(reader.asciiMode());
    EXPECT_TRUE(recorder.stateList().empty());
    EXPECT_TRUE(waitFor([&] { return !recorder.stateList().empty(); }));
    EXPECT_EQ(recorder.stateList().front(), RFIDConnectionStateE::Online);

    device.typeLine("0a1b2c3d\r\n");
    EXPECT_TRUE(waitFor([&] { return recorder.hasCard("0A1B2C3D"); }));
    std::string const refused[] = {
        std::string(22, 'A') + "\r",          // 11 bytes: too long
        "1234567\r",                          // odd count, too short
        "12 34 56 78\r",                      // each blank empties the buffer
        std::string(40, 'b') + "\r",          // buffer stops at 32 digits, then too long
        "12345678x\r",                        // a stray character empties the buffer
    };
    for (std::string const& line : refused) {
        device.typeLine(line);
    }
    device.typeLine("deadbeef01\n");
    EXPECT_TRUE(waitFor([&] { return recorder.hasCard("DEADBEEF01"); }));
    EXPECT_EQ(recorder.cardList(), (std::vector<std::string>{"0A1B2C3D", "DEADBEEF01"}));
    reader.deinitHardwareCustom();
}

// Search mode without any device: all 32 names are tried, the worker still starts, configuration
// succeeds but nothing claims the reader online.
TEST_F(ReaderFixture, SearchModeWithoutDevice)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    ElatecTWN4_Serial reader("/dev/ttyACM0");
    recorder.install(reader);
    EXPECT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    EXPECT_TRUE(reader.running());
    EXPECT_TRUE(reader.searchMode());
    EXPECT_TRUE(log.hasMessage("Could not open serial port /dev/ttyACM0"));
    EXPECT_TRUE(log.hasMessage("Could not open serial port /dev/ttyACM31"));
    EXPECT_TRUE(log.hasMessage("RFID: could not open serial port, worker will retry via reconnect"));
    EXPECT_EQ(reader.portPath(), "/dev/ttyACM31");
    EXPECT_EQ(reader.connectionState(), RFIDConnectionStateE::Offline);
    EXPECT_TRUE(recorder.stateList().empty());
    reader.deinitHardwareCustom();
    EXPECT_FALSE(reader.running());
}

// In search mode the first existing name that opens is taken.
TEST_F(ReaderFixture, SearchModeFindsTheDevice)
{
    root.link("/dev/ttyACM3", pty.slavePath());
    TWN4Simulator device(pty);
    ElatecTWN4_Serial reader("/dev/ttyACM0");
    ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    EXPECT_EQ(reader.portPath(), "/dev/ttyACM3");
    EXPECT_FALSE(reader.asciiMode());
    reader.deinitHardwareCustom();
}

// Ten failed updates give one reconnect, after 3 s of the station clock; a fixed path is reopened
// alone and the USB recovery stays out of it even on a recovery platform.
TEST_F(ReaderFixture, TenFailuresOneReconnectAfterThreeSeconds)
{
    std::string const platform = root.path("/etc/qelt/platform");
    std::filesystem::create_directories(std::filesystem::path(platform).parent_path());
    std::ofstream(platform) << "cm5\n";
    qelt::test::TestClock clock;
    qelt::test::LogCapture log(spdlog::level::debug);
    ElatecTWN4_Serial reader("/dev/ttyUSB3");
    EXPECT_TRUE(reader.portRecovery().enabled());
    auto const before = qelt::test::threadIds();
    ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    auto const worker = qelt::test::newThreads(before);

    char const kTenFailures[] = "RFID: 10 consecutive failures, attempting reconnect";
    char const kReconnect[] = "RFID: attempting reconnect...";
    // One update per interval of the station clock.
    for (int i = 0; i < 40 && !log.hasMessage(kTenFailures); ++i) {
        clock.advance(stl::time::Millis(300));
        waitFor([] { return false; }, 110);
    }
    ASSERT_TRUE(log.hasMessage(kTenFailures));
    // The 3 s start from the clock after that line: the worker rests only once they run.
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    waitFor([] { return false; }, 100);
    EXPECT_FALSE(log.hasMessage(kReconnect));
    clock.advance(stl::time::Millis(2900));
    waitFor([] { return false; }, 100);
    EXPECT_FALSE(log.hasMessage(kReconnect));
    clock.advance(stl::time::Millis(150));
    EXPECT_TRUE(waitFor([&] { return log.hasMessage(kReconnect); }));
    EXPECT_TRUE(waitFor([&] { return log.hasMessage("RFID: reconnect failed, will retry later"); }));
    EXPECT_EQ(log.countMessage(kReconnect), 1u);
    EXPECT_EQ(log.countMessage(kTenFailures), 1u);
    reader.deinitHardwareCustom();
    EXPECT_FALSE(log.has("Could not open serial port /dev/ttyACM"));
    EXPECT_FALSE(log.has("RFID USB recovery"));
}

// A reader seen online and then unplugged is reported offline once with the reason.
TEST_F(ReaderFixture, UnpluggedReaderGoesOffline)
{
    root.link("/dev/ttyUSB0", pty.slavePath());
    qelt::test::LogCapture log(spdlog::level::info);
    ElatecTWN4_Serial reader("/dev/ttyUSB0");
    recorder.install(reader);
    {
        TWN4Simulator device(pty);
        ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
        ASSERT_TRUE(waitFor([&] { return log.hasMessage("RFID reader ONLINE"); }));
    }
    root.unlink("/dev/ttyUSB0");
    EXPECT_TRUE(waitFor([&] { return log.hasMessage("RFID reader OFFLINE (serial path gone)"); }));
    EXPECT_EQ(reader.connectionState(), RFIDConnectionStateE::Offline);
    reader.deinitHardwareCustom();
    auto const states = recorder.stateList();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.back(), RFIDConnectionStateE::Offline);
}

} // namespace
