#include "drivers/energymeter/rs485/energymeter_rs485_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "../meter_peers.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "log_capture.h"
#include "drivers/board/rs485_fixture.h"
#include "support/thread_wakeups.h"

namespace {

using metertest::Bytes;
using metertest::ModbusSlave;
using metertest::ScriptedDevice;
using metertest::readAnswer;
using metertest::withCrc;
using qelt::test::LogCapture;
using stl::ErrorE;
using stl::driver::energymeter::ConnectionStateE;
using stl::driver::energymeter::EastronSDM630_RS485;
using stl::driver::energymeter::ModbusFunctionE;
using stl::driver::energymeter::UsageE;
using stl::driver::energymeter::modbusRtuCrc16;
namespace modbus = stl::driver::energymeter::modbus;

constexpr int64_t kShortTimeoutMs = 100;
// Slack on top of the time-out and the 5 ms receive step, for the time this thread ran late
// without waiting for a processor (a timer's own lateness) [ms].
constexpr int64_t kSlackMs = 60;
// The time-out of a read the device answers: as long as a loaded machine may take to give the
// device's thread its turn; its answer ends the wait at once [ms].
constexpr int64_t kAnsweredTimeoutMs = 5000;

// How long a step on this thread took [ms], and the part of it that this thread spent ready to run
// but waiting for a processor: the machine's load, which no time-out of the code can help.
struct Held {
    int64_t ms = 0;
    int64_t waitedMs = 0;
    int64_t ownMs() const { return ms - waitedMs; }
};

template <typename F>
Held timed(F&& step)
{
    auto const start = std::chrono::steady_clock::now();
    auto const waitedBefore = qelt::test::processorWait();
    step();
    Held held;
    held.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    held.waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(qelt::test::processorWait() - waitedBefore).count();
    return held;
}

class ModbusMasterTest : public metertest::MeterBusTest {
protected:
    void SetUp() override
    {
        MeterBusTest::SetUp();
        meter = std::make_unique<EastronSDM630_RS485>(bus, 1, stl::time::Millis(1000), UsageE::EnetMonitor);
        wire(*meter);
    }
    void TearDown() override
    {
        meter.reset();
        MeterBusTest::TearDown();
    }

    ErrorE read(ModbusFunctionE fn, uint16_t first, uint16_t count, uint16_t* out)
    {
        return onBus([&] { return meter->readRegisters(fn, first, count, out); });
    }
    // One input-register read of two registers.
    ErrorE readInput()
    {
        uint16_t regs[2] = {0xAAAA, 0xAAAA};
        return read(ModbusFunctionE::ReadInputRegisters, 0, 2, regs);
    }
    // The same, and how long it held the bus.
    ErrorE timedRead(Held& held)
    {
        ErrorE result = ErrorE::UnknownError;
        held = timed([&] { result = readInput(); });
        return result;
    }
    // The same read of a device that answers, whatever the meter's time-out for a missing answer.
    ErrorE answeredRead()
    {
        stl::time::Millis const missing = meter->responseTimeout();
        meter->setResponseTimeout(stl::time::Millis(kAnsweredTimeoutMs));
        ErrorE const result = readInput();
        meter->setResponseTimeout(missing);
        return result;
    }

    std::unique_ptr<EastronSDM630_RS485> meter;
};

// CRC-16/MODBUS of "123456789" is the catalogued check value 0x4B37.
TEST(ModbusCrcTest, CheckValueOfTheCatalogue)
{
    unsigned char const text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(modbusRtuCrc16(text, sizeof text), 0x4B37);
}

// Two registers hold a float high word first: 0x4365 0x8000 is 229.5.
TEST(ModbusCrcTest, FloatWordOrderIsHighFirst)
{
    EXPECT_FLOAT_EQ(modbus::decodeFloat(0x4365, 0x8000), 229.5f);
    EXPECT_NE(modbus::decodeFloat(0x8000, 0x4365), 229.5f);
}

// A read of two input registers at 0 from slave 1 is 01 04 00 00 00 02 71 CB on the wire.
TEST_F(ModbusMasterTest, RequestFrameOnTheWire)
{
    ScriptedDevice fake(device, [](Bytes const& req) { return readAnswer(req, {0x4365, 0x8000}); });
    float value = 0.0f;
    ASSERT_EQ(onBus([&] { return meter->readFloat(0, value); }), ErrorE::Ok);
    EXPECT_FLOAT_EQ(value, 229.5f);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0], (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x02, 0x71, 0xCB}));
}

// Counts outside 1..125 are refused without bus traffic and without counting an error; 125 is
// read in one exchange from the independent slave.
TEST_F(ModbusMasterTest, RegisterCountLimits)
{
    ModbusSlave slave(device, 1);
    for (int i = 0; i < 125; ++i) {
        slave.setInput(i, static_cast<uint16_t>(0x1000 + i));
    }
    uint16_t regs[126] = {};
    EXPECT_EQ(read(ModbusFunctionE::ReadInputRegisters, 0, 0, regs), ErrorE::InvalidArgument);
    EXPECT_EQ(read(ModbusFunctionE::ReadInputRegisters, 0, 126, regs), ErrorE::InvalidArgument);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slave.requests(), 0);
    EXPECT_EQ(meter->consecutiveErrors(), 0u);
    EXPECT_EQ(regs[0], 0);

    ASSERT_EQ(read(ModbusFunctionE::ReadInputRegisters, 0, 125, regs), ErrorE::Ok);
    EXPECT_EQ(slave.requests(), 1);
    EXPECT_EQ(regs[0], 0x1000);
    EXPECT_EQ(regs[124], 0x1000 + 124);
    EXPECT_EQ(regs[125], 0); // beyond the count: untouched
}

// Bad answers: each is refused with its error, counted once, leaves the output untouched and
// never holds the bus longer than the response time-out plus one receive step.
TEST_F(ModbusMasterTest, BadAnswersAreRefusedWithinTheTimeout)
{
    struct Case {
        char const* name;
        std::function<Bytes(Bytes const&)> answer;
        ErrorE expected;
        char const* logged; // part of the warning, or nullptr
        bool waitsFullTimeout;
    };
    auto good = [](Bytes const& req) { return readAnswer(req, {0x4365, 0x8000}); };
    Case const cases[] = {
        {"no answer", [](Bytes const&) { return Bytes{}; }, ErrorE::Timeout, nullptr, true},
        {"three bytes of garbage", [](Bytes const&) { return Bytes{0xFF, 0x00, 0x12}; }, ErrorE::Timeout, nullptr, true},
        {"exception 0x84 code 2", [](Bytes const&) { return withCrc({0x01, 0x84, 0x02}); }, ErrorE::ProtocolError,
         "RS485 EM: Modbus exception: function=0x84 code=0x2", true},
        {"wrong slave id",
         [](Bytes const& req) {
             Bytes r = req;
             r[0] = 0x02;
             return readAnswer(r, {0x4365, 0x8000});
         },
         ErrorE::ProtocolError, "RS485 EM: Wrong slave ID in response (2 vs 1)", false},
        {"wrong function",
         [](Bytes const& req) {
             Bytes r = req;
             r[1] = 0x03;
             return readAnswer(r, {0x4365, 0x8000});
         },
         ErrorE::ProtocolError, "RS485 EM: Wrong function in response", false},
        {"wrong byte count", [](Bytes const& req) { return readAnswer(req, {0x4365}); }, ErrorE::ProtocolError,
         "RS485 EM: Wrong byte count in response (2 vs 4)", true},
        {"answer cut short",
         [good](Bytes const& req) {
             Bytes r = good(req);
             r.resize(7);
             return r;
         },
         ErrorE::ReadError, "RS485 EM: Incomplete response", true},
        {"one flipped data bit",
         [good](Bytes const& req) {
             Bytes r = good(req);
             r[4] ^= 0x01;
             return r;
         },
         ErrorE::CRCError, "RS485 EM: CRC mismatch", false},
        {"full-length garbage", [](Bytes const&) { return Bytes(9, 0x55); }, ErrorE::ProtocolError,
         "RS485 EM: Wrong slave ID in response (85 vs 1)", false},
        {"endless talker", [](Bytes const&) { return Bytes(600, 0x01); }, ErrorE::ProtocolError,
         "RS485 EM: Wrong function in response", false},
        {"answer after the time-out",
         [good](Bytes const& req) {
             std::this_thread::sleep_for(std::chrono::milliseconds(kShortTimeoutMs + 150));
             return good(req);
         },
         ErrorE::Timeout, nullptr, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        meter.reset();
        device.drain(20);
        meter = std::make_unique<EastronSDM630_RS485>(bus, 1, stl::time::Millis(1000), UsageE::EnetMonitor);
        meter->setResponseTimeout(stl::time::Millis(kShortTimeoutMs));
        {
            ScriptedDevice fake(device, c.answer);
            LogCapture log;
            uint16_t regs[2] = {0xAAAA, 0xAAAA};
            ErrorE result = ErrorE::UnknownError;
            Held const held = timed([&] { result = read(ModbusFunctionE::ReadInputRegisters, 0, 2, regs); });
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(meter->consecutiveErrors(), 1u);
            EXPECT_EQ(regs[0], 0xAAAA);
            EXPECT_EQ(regs[1], 0xAAAA);
            EXPECT_LE(held.ownMs(), kShortTimeoutMs + meter->kReceiveStepMs + kSlackMs) << held.ms << " ms in all";
            if (c.waitsFullTimeout) {
                EXPECT_GE(held.ms, kShortTimeoutMs);
            }
            if (c.logged != nullptr) {
                EXPECT_TRUE(log.has(c.logged)) << log.text();
            }
        }
    }
}

// The default time-out is 500 ms: an exception answer is recognised only once it has passed.
TEST_F(ModbusMasterTest, ExceptionAnswerTakesTheDefaultTimeout)
{
    ScriptedDevice fake(device, [](Bytes const&) { return withCrc({0x01, 0x84, 0x02}); });
    EXPECT_EQ(meter->responseTimeout().value(), 500);
    Held held;
    EXPECT_EQ(timedRead(held), ErrorE::ProtocolError);
    EXPECT_GE(held.ms, 500);
    EXPECT_LE(held.ownMs(), 500 + meter->kReceiveStepMs + kSlackMs) << held.ms << " ms in all";
}

// The independent slave's own exception (illegal data address) is refused as a protocol error.
TEST_F(ModbusMasterTest, ExceptionFromTheIndependentSlave)
{
    ModbusSlave slave(device, 1);
    meter->setResponseTimeout(stl::time::Millis(kShortTimeoutMs));
    LogCapture log;
    uint16_t regs[2] = {};
    EXPECT_EQ(read(ModbusFunctionE::ReadInputRegisters, ModbusSlave::kInputCount, 2, regs), ErrorE::ProtocolError);
    EXPECT_TRUE(log.has("RS485 EM: Modbus exception: function=0x84 code=0x2")) << log.text();
}

// Bytes left from before a request are dropped; bytes behind a complete answer stay on the bus
// until the next exchange drops them.
TEST_F(ModbusMasterTest, StaleAndTrailingBytes)
{
    std::atomic<int> n{0};
    ScriptedDevice fake(device, [&n](Bytes const& req) {
        Bytes r = readAnswer(req, {0x4365, static_cast<uint16_t>(0x8000 + n++)});
        r.insert(r.end(), {0xDE, 0xAD, 0xBE});
        return r;
    });
    device.send({0x01, 0x04, 0x04, 0x11});
    ASSERT_TRUE(rs485test::waitFor([&] { return meter->available() == 4; }));
    uint16_t regs[2] = {};
    ASSERT_EQ(read(ModbusFunctionE::ReadInputRegisters, 0, 2, regs), ErrorE::Ok);
    EXPECT_EQ(regs[1], 0x8000);
    ASSERT_TRUE(rs485test::waitFor([&] { return meter->available() == 3; }));
    ASSERT_EQ(read(ModbusFunctionE::ReadInputRegisters, 0, 2, regs), ErrorE::Ok);
    EXPECT_EQ(regs[1], 0x8001);
}

// The fifth failure in a row turns the meter offline with one report; further failures report
// nothing; one success turns it online with one report.
TEST_F(ModbusMasterTest, OfflineAfterFiveFailuresOnlineAfterOneSuccess)
{
    std::atomic<bool> answering{true};
    ScriptedDevice fake(device, [&](Bytes const& req) {
        return answering ? readAnswer(req, {0x4365, 0x8000}) : Bytes{};
    });
    meter->setResponseTimeout(stl::time::Millis(20));
    LogCapture log;
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Offline);
    ASSERT_EQ(answeredRead(), ErrorE::Ok);
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(calls.snapshot()[0].state, ConnectionStateE::Online);
    EXPECT_EQ(calls.snapshot()[0].measurement, stl::driver::energymeter::Measurement());
    EXPECT_TRUE(log.hasMessage("RS485 EM [id=1]: device ONLINE"));

    answering = false;
    for (uint32_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(readInput(), ErrorE::Timeout);
        EXPECT_EQ(meter->consecutiveErrors(), i);
    }
    EXPECT_EQ(calls.count(), 1u);
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
    EXPECT_EQ(readInput(), ErrorE::Timeout);
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Offline);
    ASSERT_EQ(calls.count(), 2u);
    EXPECT_EQ(calls.snapshot()[1].state, ConnectionStateE::Offline);
    EXPECT_TRUE(log.hasMessage("RS485 EM [id=1]: device OFFLINE after 5 consecutive errors"));
    EXPECT_EQ(readInput(), ErrorE::Timeout);
    EXPECT_EQ(readInput(), ErrorE::Timeout);
    EXPECT_EQ(meter->consecutiveErrors(), 7u);
    EXPECT_EQ(calls.count(), 2u);

    answering = true;
    EXPECT_EQ(answeredRead(), ErrorE::Ok);
    EXPECT_EQ(meter->consecutiveErrors(), 0u);
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
    ASSERT_EQ(calls.count(), 3u);
    EXPECT_EQ(calls.snapshot()[2].state, ConnectionStateE::Online);
    EXPECT_EQ(log.countMessage("RS485 EM [id=1]: device ONLINE"), 2u);
}

// A pulled USB adapter refuses every request: each refusal counts like a missing answer, so the
// meter goes offline after five of them with one report instead of staying online with its last
// reading. The port's loss is one error line however many requests follow; plugged in again, the
// port says "reopened" and the next answer brings the meter back.
TEST_F(ModbusMasterTest, PulledAdapterTurnsTheMeterOfflineWithOneErrorLine)
{
    meter->setResponseTimeout(stl::time::Millis(20));
    auto answering = [](Bytes const& req) { return readAnswer(req, {0x4365, 0x8000}); };
    {
        ScriptedDevice fake(device, answering);
        ASSERT_EQ(answeredRead(), ErrorE::Ok);
    }
    ASSERT_EQ(meter->connectionState(), ConnectionStateE::Online);
    ASSERT_EQ(calls.count(), 1u);

    LogCapture log(spdlog::level::debug);
    device.hangUp();
    root.unlink("/dev/ttyUSB0");
    for (uint32_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(readInput(), ErrorE::WriteError);
        EXPECT_EQ(meter->consecutiveErrors(), i);
        EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
    }
    EXPECT_EQ(calls.count(), 1u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(readInput(), ErrorE::WriteError);
    }
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Offline);
    ASSERT_EQ(calls.count(), 2u);
    EXPECT_EQ(calls.snapshot()[1].state, ConnectionStateE::Offline);
    EXPECT_TRUE(log.hasMessage("RS485 EM [id=1]: device OFFLINE after 5 consecutive errors"));
    std::vector<std::string> errors;
    for (LogCapture::Entry const& entry : log.entries()) {
        if (entry.level >= spdlog::level::err) {
            errors.push_back(entry.message);
        }
    }
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_EQ(errors[0], "UART \"/dev/ttyUSB0\" lost: the device cannot be opened again");

    device.plugIn();
    root.link("/dev/ttyUSB0", device.slavePath());
    ScriptedDevice fake(device, answering);
    EXPECT_EQ(answeredRead(), ErrorE::Ok);
    EXPECT_EQ(log.countMessage("UART \"/dev/ttyUSB0\" reopened"), 1u);
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
    EXPECT_EQ(calls.count(), 3u);
}

} // namespace
