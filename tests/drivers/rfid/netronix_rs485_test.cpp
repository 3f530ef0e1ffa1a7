#include "drivers/rfid/netronix_rs485.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/rfid/netronix_packet.h"
#include "log_capture.h"
#include "netronix_simulator.h"
#include "serial_pty.h"
#include "test_clock.h"
#include "thread_wakeups.h"

namespace {

using namespace stl::driver::rfid;
using qelt::test::NetronixSimulator;
using Bytes = std::vector<uint8_t>;

// How long a worker that is due may take to act on a loaded machine [ms].
constexpr int kActedMs = 10000;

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

// The four requests of a reader at address 1, CRC-16/XMODEM appended big-endian.
TEST(NetronixPacketTest, RequestsOfAddressOne)
{
    EXPECT_EQ(netronix::createReadCardPacket(1), (Bytes{0x01, 0x05, 0x12, 0xFA, 0xB6}));
    EXPECT_EQ(netronix::createSetTransponderTypePacket(1), (Bytes{0x01, 0x07, 0x02, 0x01, 0x02, 0x86, 0x6F}));
    EXPECT_EQ(netronix::createConfigPacket(1),
              (Bytes{0x01, 0x0B, 0x58, 0x02, 0x14, 0x00, 0x20, 0x02, 0xFF, 0xBC, 0xFE}));
    EXPECT_EQ(netronix::createBuzzerVolumeConfigPacket(1), (Bytes{0x01, 0x06, 0xD8, 0x00, 0x58, 0x9A}));
    // The check value of CRC-16/XMODEM over "123456789".
    uint8_t const check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(netronix::calcCRC(check, sizeof check), 0x31C3);
}

// Read-card answers: a card number gives its text without the most significant byte and leading
// zeros; malformed answers are refused in the documented order without reading past their size.
TEST(NetronixPacketTest, ReadCardAnswers)
{
    using K = netronix::ReadCardAnswer::KindE;
    auto card = [](uint8_t address, Bytes number, uint8_t status = 0xFF, uint8_t command = 0x13, uint8_t size = 13) {
        Bytes packet{address, size, command, 0x00, 0x00};
        packet.insert(packet.end(), number.begin(), number.end());
        packet.push_back(status);
        return NetronixSimulator::withCrc(packet);
    };
    Bytes badCrc = card(1, {1, 2, 3, 4, 5});
    badCrc.back() ^= 0x01;
    Bytes const whole = card(1, {1, 2, 3, 4, 5});
    Bytes noCardBadCrc = NetronixSimulator::withCrc({1, 7, 0x13, 0, 0});
    noCardBadCrc.back() ^= 0xFF;
    struct Case {
        char const* name;
        Bytes answer;
        K kind;
        char const* uid;
    };
    Case const cases[] = {
        {"leading zeros", card(1, {0x78, 0x56, 0x34, 0x12, 0x00}), K::Card, "12345678"},
        {"first byte dropped", card(1, {0x12, 0x34, 0x56, 0x78, 0x9A}), K::Card, "78563412"},
        {"all zero", card(1, {0, 0, 0, 0, 0}), K::Card, "0000000000"},
        {"one digit left", card(1, {0x07, 0, 0, 0, 0xAB}), K::Card, "7"},
        {"no card, CRC not examined", noCardBadCrc, K::NoCard, ""},
        {"bad CRC", badCrc, K::BadCRC, ""},
        {"other address", card(2, {1, 2, 3, 4, 5}), K::BadAddress, ""},
        {"length byte wrong", card(1, {1, 2, 3, 4, 5}, 0xFF, 0x13, 12), K::BadSize, ""},
        {"wrong command", card(1, {1, 2, 3, 4, 5}, 0xFF, 0x12), K::BadCommand, ""},
        {"not successful", card(1, {1, 2, 3, 4, 5}, 0x01), K::NotSuccessful, ""},
        {"empty", {}, K::Ignored, ""},
        {"truncated", Bytes(whole.begin(), whole.begin() + 12), K::Ignored, ""},
        {"too long", Bytes(14, 0x01), K::Ignored, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        netronix::ReadCardAnswer const decoded = netronix::decodeReadCardAnswer(1, c.answer.data(), c.answer.size());
        EXPECT_EQ(decoded.kind, c.kind);
        EXPECT_EQ(decoded.uid, c.uid);
    }
}

struct Events {
    static void onCard(stl::String const& uid, void* user)
    {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->cards.emplace_back(uid.c_str());
    }
    static void onRemoved(void* user)
    {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->removals;
    }
    static void onStatus(RFIDConnectionStateE state, void* user)
    {
        auto* self = static_cast<Events*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->states.push_back(state);
    }
    template <typename Reader>
    void install(Reader& reader)
    {
        reader.cardReadCallback = &Events::onCard;
        reader.cardRemovedCallback = &Events::onRemoved;
        reader.statusCallback = &Events::onStatus;
        reader.callbackUser = this;
    }
    std::vector<std::string> cardList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cards;
    }
    int removalCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return removals;
    }
    std::vector<RFIDConnectionStateE> stateList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    std::mutex mutex;
    std::vector<std::string> cards;
    int removals = 0;
    std::vector<RFIDConnectionStateE> states;
};

struct BusFixture : ::testing::Test {
    BusFixture() { root.link("/dev/ttyUSB0", line.slavePath()); }
    bool startBus() { return bus.start("/dev/ttyUSB0", stl::driver::board::UARTConfig{9600, 0, 0, 0}); }
    qelt::test::HostRoot root;
    qelt::test::SerialPty line;
    stl::driver::board::RS485 bus;
    Events events;
};

// On the bus: configured once with its three packets, then polled; a card is reported in its text
// form on every poll, an empty field as a removal; online is reported once.
TEST_F(BusFixture, CardsAndRemovals)
{
    NetronixSimulator device(line, 0x01);
    device.setCardNumber(Bytes{0x78, 0x56, 0x34, 0x12, 0x00});
    ASSERT_TRUE(startBus());
    qelt::test::LogCapture log(spdlog::level::info);
    NetronixD4R_RS485 reader(bus, stl::time::Millis(200), 0x01);
    EXPECT_EQ(reader.model, ModelE::D4R);
    EXPECT_EQ(reader.connectionState(), RFIDConnectionStateE::Offline);
    events.install(reader);
    ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    EXPECT_TRUE(waitFor([&] { return events.cardList().size() >= 2; }));
    EXPECT_EQ(events.cardList().front(), "12345678");
    device.setCardNumber(std::nullopt);
    EXPECT_TRUE(waitFor([&] { return events.removalCount() >= 2; }));
    bus.stop();

    auto const requests = device.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0], netronix::createConfigPacket(1));
    EXPECT_EQ(requests[1], netronix::createSetTransponderTypePacket(1));
    EXPECT_EQ(requests[2], netronix::createBuzzerVolumeConfigPacket(1));
    EXPECT_EQ(requests[3], netronix::createReadCardPacket(1));
    EXPECT_EQ(events.stateList(), (std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online}));
    EXPECT_TRUE(log.hasMessage("RFID hardware configured"));
    EXPECT_FALSE(log.has("12345678"));
}

// Refused answers are logged and report nothing; the reader stays online.
TEST_F(BusFixture, RefusedAnswersReportNothing)
{
    NetronixSimulator device(line, 0x01);
    Bytes other = NetronixSimulator::withCrc({0x02, 13, 0x13, 0, 0, 1, 2, 3, 4, 5, 0xFF});
    device.setRawAnswer(other);
    ASSERT_TRUE(startBus());
    qelt::test::LogCapture log(spdlog::level::info);
    NetronixNANOUS_RS485 reader(bus, stl::time::Millis(200), 0x01);
    EXPECT_EQ(reader.model, ModelE::NanoUS);
    events.install(reader);
    reader.configureHardwareCustom();
    EXPECT_TRUE(waitFor([&] { return log.has("[rfid] Unexpected packet response id [2 x 1]"); }));
    bus.stop();
    EXPECT_TRUE(events.cardList().empty());
    EXPECT_EQ(events.removalCount(), 0);
    EXPECT_EQ(reader.connectionState(), RFIDConnectionStateE::Online);
}

// A silent reader: online after the write, offline once its 3 s answer time-out of the station clock
// has passed, and the bus worker is free again right after it.
TEST_F(BusFixture, SilentReaderReleasesTheBus)
{
    qelt::test::TestClock clock;
    NetronixSimulator device(line, 0x01);
    device.setSilent(true);
    auto const before = qelt::test::threadIds();
    ASSERT_TRUE(startBus());
    auto const worker = qelt::test::newThreads(before);
    qelt::test::LogCapture log(spdlog::level::info);
    NetronixD4R_RS485 reader(bus, stl::time::Millis(200), 0x01);
    events.install(reader);
    reader.configureHardwareCustom();
    // The worker prepares the slave in one interval and configures it in a later one.
    for (int i = 0; i < 4 && events.stateList().empty(); ++i) {
        clock.advance(stl::time::Millis(250));
        waitFor([&] { return !events.stateList().empty(); }, 1000);
    }
    ASSERT_FALSE(events.stateList().empty());
    EXPECT_EQ(events.stateList().back(), RFIDConnectionStateE::Online);
    // Online is reported as the request goes out, before the answer time-out starts from the
    // clock: the worker rests only once it waits for the answer.
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    clock.advance(stl::time::Millis(2900));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(log.hasMessage("FAIL"));
    clock.advance(stl::time::Millis(200));
    EXPECT_TRUE(waitFor([&] { return log.hasMessage("FAIL"); }, kActedMs));
    EXPECT_TRUE(waitFor([&] { return events.stateList().back() == RFIDConnectionStateE::Offline; }, kActedMs));
    EXPECT_FALSE(reader.configured());
    // The next interval configures again: the worker is not held. It starts that interval before
    // it lets go of the bus, after the failure was logged.
    std::size_t const requests = device.requests().size();
    {
        stl::LockGuard<stl::Mutex> served(bus.busLock());
    }
    clock.advance(stl::time::Millis(250));
    EXPECT_TRUE(waitFor([&] { return device.requests().size() > requests; }, kActedMs));
    clock.advance(stl::time::Millis(3100));
    bus.stop();
}

} // namespace
