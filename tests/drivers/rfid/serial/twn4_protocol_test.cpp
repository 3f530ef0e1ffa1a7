#include "drivers/rfid/serial/twn4_protocol.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "serial_pty.h"
#include "twn4_simulator.h"

namespace {

using stl::driver::board::UART;
using stl::driver::board::UARTConfig;
using stl::driver::rfid::TWN4FrameDecoder;
using stl::driver::rfid::TWN4Protocol;
using Bytes = std::vector<uint8_t>;

struct PortFixture : ::testing::Test {
    PortFixture()
    {
        root.link("/dev/ttyACM0", pty.slavePath());
        EXPECT_TRUE(port.open("/dev/ttyACM0", UART::kBusOpenMode, UARTConfig{9600, 0, 0, 0}));
    }
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    UART port;
    TWN4Protocol protocol{port};
};

// Feeds bytes until the decoder ends; the result of the last byte fed and how many were taken.
std::pair<TWN4FrameDecoder::ResultE, std::size_t> decode(TWN4FrameDecoder& decoder, Bytes const& bytes)
{
    TWN4FrameDecoder::ResultE last = TWN4FrameDecoder::ResultE::NeedMore;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        last = decoder.feed(bytes[i]);
        if (last != TWN4FrameDecoder::ResultE::NeedMore && last != TWN4FrameDecoder::ResultE::Stray) {
            return {last, i + 1};
        }
    }
    return {last, bytes.size()};
}

// Every command goes out as STX, big-endian length, payload and the XOR of length and payload.
TEST_F(PortFixture, CommandFramesOnTheWire)
{
    struct Case {
        char const* name;
        std::function<void()> send;
        Bytes wire;
    };
    uint8_t const block[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    Case const cases[] = {
        {"searchTag", [&] { uint8_t t; Bytes u; protocol.searchTag(t, u); }, {0x02, 0x00, 0x02, 0x01, 0x00, 0x03}},
        {"getVersionString", [&] { stl::String v; protocol.getVersionString(v); }, {0x02, 0x00, 0x02, 0x00, 0x04, 0x06}},
        {"setBeeperVolume 100", [&] { protocol.setBeeperVolume(100); }, {0x02, 0x00, 0x03, 0x04, 0x07, 0x64, 0x64}},
        {"setBeeperVolume 255", [&] { protocol.setBeeperVolume(255); }, {0x02, 0x00, 0x03, 0x04, 0x07, 0x64, 0x64}},
        {"systemReset", [&] { protocol.systemReset(); }, {0x02, 0x00, 0x02, 0x00, 0x00, 0x02}},
        {"writeBootloaderBlock", [&] { protocol.writeBootloaderBlock(0x01020304, block, 4); },
         {0x02, 0x00, 0x0A, 0x00, 0x03, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB, 0xCC, 0xDD,
          static_cast<uint8_t>(0x00 ^ 0x0A ^ 0x00 ^ 0x03 ^ 0x04 ^ 0x03 ^ 0x02 ^ 0x01 ^ 0xAA ^ 0xBB ^ 0xCC ^ 0xDD)}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread device([&] {
            Bytes const got = pty.receive(c.wire.size(), 1000);
            EXPECT_EQ(got, c.wire);
            pty.send(qelt::test::TWN4Simulator::frame({0x00}));
        });
        c.send();
        device.join();
        pty.drain(20);
        port.flush();
    }
}

// A boot-loader block at address 256 with 256 data bytes is a 262-byte payload 00 03 00 01 00 00 ...
TEST_F(PortFixture, BootloaderBlockPayload)
{
    Bytes data(256, 0x5A);
    std::thread device([&] {
        Bytes const got = pty.receive(4 + 262, 2000);
        ASSERT_EQ(got.size(), 266u);
        EXPECT_EQ(got[1], 0x01);
        EXPECT_EQ(got[2], 0x06);
        EXPECT_EQ(Bytes(got.begin() + 3, got.begin() + 9), (Bytes{0x00, 0x03, 0x00, 0x01, 0x00, 0x00}));
        pty.send(qelt::test::TWN4Simulator::frame({0x01}));
    });
    EXPECT_TRUE(protocol.writeBootloaderBlock(256, data.data(), data.size()));
    device.join();
}

// Answer frames the decoder must refuse or wait on, none of them crashing it.
TEST(TWN4FrameDecoderTest, RefusesMalformedFrames)
{
    using R = TWN4FrameDecoder::ResultE;
    struct Case {
        char const* name;
        Bytes bytes;
        R result;
        Bytes payload;
    };
    Bytes const good = qelt::test::TWN4Simulator::frame({0x07, 0x11, 0x22});
    Bytes badCheck = good;
    badCheck.back() ^= 0x01;
    Bytes truncated(good.begin(), good.end() - 2);
    Bytes noisy{0x0D, 0x0A, 0xFF};
    noisy.insert(noisy.end(), good.begin(), good.end());
    Case const cases[] = {
        {"good", good, R::Complete, {0x07, 0x11, 0x22}},
        {"bad check byte", badCheck, R::CheckMismatch, {}},
        {"length 4097", {0x02, 0x10, 0x01, 0x00, 0x00}, R::TooLong, {}},
        {"length 65535", {0x02, 0xFF, 0xFF}, R::TooLong, {}},
        {"length 4096 accepted", {0x02, 0x10, 0x00, 0x00}, R::NeedMore, {}},
        {"stray bytes before start", noisy, R::Complete, {0x07, 0x11, 0x22}},
        {"only stray bytes", {0x00, 0x03, 0x0D}, R::Stray, {}},
        {"truncated payload", truncated, R::NeedMore, {}},
        {"truncated length", {0x02, 0x00}, R::NeedMore, {}},
        {"empty payload", {0x02, 0x00, 0x00, 0x00}, R::Complete, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TWN4FrameDecoder decoder;
        auto const [result, taken] = decode(decoder, c.bytes);
        EXPECT_EQ(result, c.result);
        if (result == R::Complete || result == R::CheckMismatch) {
            EXPECT_EQ(decoder.payload(), c.payload);
        }
        if (result == R::TooLong) {
            // Refused on the length alone: nothing after the length bytes is taken.
            EXPECT_EQ(taken, 3u);
        }
    }
}

// Stray bytes before the answer are dropped, each logged once, and the answer is still read.
TEST_F(PortFixture, StrayBytesBeforeAnswer)
{
    qelt::test::LogCapture log(spdlog::level::trace);
    Bytes answer{0x0D, 0x0A};
    Bytes const frame = qelt::test::TWN4Simulator::frame({0x41, 0x42});
    answer.insert(answer.end(), frame.begin(), frame.end());
    pty.send(answer);
    Bytes got;
    ASSERT_TRUE(protocol.readResponse(got, 1000));
    EXPECT_EQ(got, (Bytes{0x41, 0x42}));
    EXPECT_EQ(log.countMessage("TWN4: discarding unexpected byte 0x0D before STX"), 1u);
    EXPECT_EQ(log.countMessage("TWN4: discarding unexpected byte 0x0A before STX"), 1u);
}

// Refused answers over the port: the call fails, the answer stays empty, the reason is logged.
TEST_F(PortFixture, RefusedAnswersOverThePort)
{
    struct Case {
        char const* name;
        Bytes wire;
        char const* log;
    };
    Bytes badCheck = qelt::test::TWN4Simulator::frame({0x01, 0x02});
    badCheck.back() ^= 0xFF;
    Case const cases[] = {
        {"bad check byte", badCheck, "TWN4: BCC mismatch, expected 0x01 got 0xFE"},
        {"length 4097", {0x02, 0x10, 0x01, 0xAA, 0xBB}, "TWN4: response DATA length 4097 exceeds maximum"},
        {"truncated", {0x02, 0x00, 0x05, 0x01}, "TWN4: timeout reading DATA+BCC, got 1/6"},
        {"nothing", {}, "TWN4: timeout waiting for STX"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qelt::test::LogCapture log(spdlog::level::trace);
        pty.send(c.wire);
        Bytes got{0xEE};
        EXPECT_FALSE(protocol.readResponse(got, 150));
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(log.hasMessage(c.log)) << log.text();
        pty.drain(10);
        port.flush();
    }
}

// A search answered with a single byte means no card: false, without a log line above trace.
TEST_F(PortFixture, SearchWithoutCard)
{
    qelt::test::TWN4Simulator reader(pty);
    qelt::test::LogCapture log(spdlog::level::debug);
    uint8_t type = 0;
    Bytes uid;
    bool answered = false;
    EXPECT_FALSE(protocol.searchTag(type, uid, &answered));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(log.text().empty()) << log.text();

    reader.setCard(4, {0x04, 0xA1});
    EXPECT_TRUE(protocol.searchTag(type, uid, &answered));
    EXPECT_EQ(type, 4);
    EXPECT_EQ(uid, (Bytes{0x04, 0xA1}));
}

// The APDU answer is the reader's payload whole; a closed port fails without writing.
TEST_F(PortFixture, ApduAndClosedPort)
{
    {
        qelt::test::TWN4Simulator reader(pty);
        Bytes answer;
        ASSERT_TRUE(protocol.exchangeAPDU({0x90, 0x60, 0x00}, answer));
        EXPECT_EQ(answer, (Bytes{0x00, 0x60, 0x90, 0x90, 0x00}));
    }
    port.close();
    qelt::test::LogCapture log(spdlog::level::trace);
    EXPECT_FALSE(protocol.sendCommand({0x00, 0x04}));
    EXPECT_TRUE(log.hasMessage("TWN4: UART not open"));
}

} // namespace
