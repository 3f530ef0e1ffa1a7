#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/board/gpio_memory_chip.h"
#include "evse_board_sim.h"
#include "log_capture.h"
#include "qelt/cp/evse_comm_capture.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_frame_dump.h"
#include "serial_pty.h"

namespace {

using namespace qelt;
using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEVStrReqE;
using Sim = qelt::test::EvseBoardSim;
using Fault = Sim::Fault;
using Lock = EVSE::EVSEDevice::ProtocolLockE;

using stl::driver::board::RS485;
using stl::driver::board::UART;
using stl::driver::board::UARTConfig;

UARTConfig const kLine{115200, 0, 0, 0};

// The device's bus is open but its worker is not started: the test thread drives the device.
class EvseDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_bus.open(m_sim.path(), UART::kBusOpenMode, kLine));
        m_config.evseId.set(1);
        m_config.internalId.set(cp::InternalId(42));
        m_device = std::make_unique<EVSE::EVSEDevice>(m_bus, stl::time::Millis(1000), m_config);
    }

    // The vendor-string codes the board was asked for, in order.
    std::vector<unsigned> askedCodes() const
    {
        std::vector<unsigned> codes;
        for (auto const& r : m_sim.requests()) {
            if (r[0] == 0x44 && r[1] == 0xCC) {
                codes.push_back(r[8] | (r[9] << 8));
            }
        }
        return codes;
    }

    // The command letters of the main control requests, in order.
    std::string letters() const
    {
        std::string out;
        for (auto const& r : m_sim.requests()) {
            if (r[1] == 0xDD) {
                out += static_cast<char>(r[0]);
            }
        }
        return out;
    }

    // Firmware is read by configureHardware; for exchanges alone set it through the board's answer.
    void identify(std::string const& fw)
    {
        m_sim.setFirmware(1, fw);
        ASSERT_EQ(m_device->configureHardware(), stl::ErrorE::Ok);
        m_sim.clearRequests();
    }

    Sim m_sim;
    RS485 m_bus;
    EVSEInternalConfig m_config;
    std::unique_ptr<EVSE::EVSEDevice> m_device;
};

// Identification reads the vendor strings the firmware knows: phases from 7.7.0, communication
// types (U1 then U3) from 7.9.5, photovoltaic mode from 7.23.3, then the vendor text, then the
// configuration exchange; newer than 9.15.4 is untested.
TEST_F(EvseDevice, IdentificationFollowsFirmwareGates)
{
    std::vector<unsigned> const base = {0, 1, 4, 5, 7, 8, 9, 10, 13, 14, 15};
    struct Case {
        char const* fw;
        std::vector<unsigned> more; // after code 15
        bool untested;
    } const cases[] = {
        {"4.9.9", {2}, false},          {"5.0.0", {2}, false},          {"7.6.9", {2}, false},
        {"7.7.0", {16, 2}, false},      {"7.9.4", {16, 2}, false},      {"7.9.5", {16, 18, 17, 2}, false},
        {"7.23.2", {16, 18, 17, 2}, false}, {"7.23.3", {16, 18, 17, 19, 2}, false},
        {"9.15.4", {16, 18, 17, 19, 2}, false}, {"9.15.5", {16, 18, 17, 19, 2}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fw);
        m_sim.clearRequests();
        m_sim.setFirmware(1, c.fw);
        qelt::test::LogCapture log(spdlog::level::debug);
        ASSERT_EQ(m_device->configureHardware(), stl::ErrorE::Ok) << log.text();
        std::vector<unsigned> expected = base;
        expected.insert(expected.end(), c.more.begin(), c.more.end());
        EXPECT_EQ(askedCodes(), expected);
        auto const requests = m_sim.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back()[0], 0x33);
        EXPECT_EQ(requests.back()[1], 0xBB);
        EXPECT_EQ(log.has("[EVSE] Untested EVSE FW version"), c.untested);
        EXPECT_EQ(std::string(m_device->firmwareVersion().c_str()), c.fw);
        if (std::string(c.fw) == "7.9.4") {
            EXPECT_TRUE(log.hasMessage("[EVSE] Reading EVSE type of communication U1/U3 NOT SUPPORTED. Required "
                                       "version: 7.9.5 current version: 7.9.4"));
        }
    }
}

// The information document holds every text read (empty where the firmware cannot tell) and the
// phase number; a basic current measurement offers current and energy first.
TEST_F(EvseDevice, IdentificationFillsBoardInformation)
{
    m_sim.update(1, [](Sim::Board& b) {
        b.strings[0] = "7.8.0";
        b.strings[14] = "3X32";
        b.strings[5] = "IT";
    });
    ASSERT_EQ(m_device->configureHardware(), stl::ErrorE::Ok);
    EVSEGet const get = m_device->evseGet();
    EXPECT_EQ(get.info.maxCurrent.get(), 32U);
    EXPECT_EQ(get.info.gridType.get(), hardware::evse::EVSEGridTypeE::IT);
    EXPECT_EQ(get.info.phases.get(), 3U);
    EXPECT_TRUE(get.info.basicCurrentMeasurement.get());
    using F = hardware::evse::EVSEFeatureE;
    EXPECT_EQ(get.info.features.get(),
              (std::vector<F>{F::CurrentMeasurement, F::EnergyMeasurement, F::LineFrequencyMeasurement, F::SocketState,
                              F::TemperatureMeasurement, F::VoltageMeasurement}));
    nlohmann::json const doc = nlohmann::json::parse(get.info.infoJson.get().c_str());
    EXPECT_EQ(doc["fw_version"], "7.8.0");
    EXPECT_EQ(doc["hw_version"], "2.1");
    EXPECT_EQ(doc["manufacturer"], "Morvalex AC22");
    EXPECT_EQ(doc["max_current"], "3X32");
    EXPECT_EQ(doc["phases"], "3-phase");
    EXPECT_EQ(doc["comm_main"], "");
    EXPECT_EQ(doc["photovoltaic_mode"], "");
    EXPECT_EQ(doc["supported_phases"], 3);
    EXPECT_EQ(doc.size(), 17U);
}

// Maximum current texts: 16/32/64 with or without a 1x/3x prefix in any case; others fail.
TEST_F(EvseDevice, MaximumCurrentText)
{
    struct Case {
        char const* text;
        stl::ErrorE result;
        uint32_t amps;
    } const cases[] = {{"3x16", stl::ErrorE::Ok, 16}, {"1X64", stl::ErrorE::Ok, 64}, {"32", stl::ErrorE::Ok, 32},
                       {"2x16", stl::ErrorE::FormatError, 0}, {"48", stl::ErrorE::FormatError, 0}};
    for (auto const& c : cases) {
        m_sim.update(1, [&](Sim::Board& b) { b.strings[14] = c.text; });
        EXPECT_EQ(m_device->configureHardware(), c.result) << c.text;
        if (c.result == stl::ErrorE::Ok) {
            EXPECT_EQ(m_device->evseGet().info.maxCurrent.get(), c.amps) << c.text;
        }
    }
}

// Phases text to supported modes and phase number; below 7.7.0 both modes are assumed.
TEST_F(EvseDevice, PhasesToSupportedModes)
{
    using M = EVSEChargingModeE;
    struct Case {
        char const* fw;
        char const* phases;
        std::vector<M> modes;
        uint32_t number;
    } const cases[] = {
        {"7.7.0", "3-phase", {M::Off, M::ThreePhase, M::OnePhase}, 3},
        {"7.7.0", "1-phase", {M::Off, M::OnePhase}, 1},
        {"7.7.0", "2-phase", {M::Off, M::Unknown}, 0},
        {"7.6.0", "1-phase", {M::Off, M::OnePhase, M::ThreePhase}, 3},
    };
    for (auto const& c : cases) {
        m_sim.update(1, [&](Sim::Board& b) {
            b.strings[0] = c.fw;
            b.strings[16] = c.phases;
        });
        ASSERT_EQ(m_device->configureHardware(), stl::ErrorE::Ok) << c.phases;
        EXPECT_EQ(m_device->supportedChargingModes(), c.modes) << c.phases;
        EXPECT_EQ(m_device->evseGet().info.phases.get(), c.number) << c.phases;
    }
}

// Board grid texts match exactly; anything else warns and means "no change".
TEST_F(EvseDevice, GridTypeTextIsExact)
{
    qelt::test::LogCapture log;
    EXPECT_EQ(EVSE::EVSEDevice::stringToGridType("USA-IT"), hardware::evse::EVSEGridTypeE::UsaIT);
    EXPECT_EQ(EVSE::EVSEDevice::stringToGridType("no-change"), hardware::evse::EVSEGridTypeE::NoChange);
    EXPECT_EQ(EVSE::EVSEDevice::stringToGridType("tn-s"), hardware::evse::EVSEGridTypeE::NoChange);
    EXPECT_TRUE(log.hasMessage("[EVSE] Unknown grid type string: 'tn-s' — using default"));
    EXPECT_EQ(EVSE::EVSEDevice::stringToCurrentMeasurementType("basic"),
              hardware::evse::EVSECurrentMeasurementTypeE::Basic);
    EXPECT_EQ(EVSE::EVSEDevice::stringToCurrentMeasurementType("Basic"),
              hardware::evse::EVSECurrentMeasurementTypeE::None);
}

// A refused vendor string ends identification with its result; the next attempt starts again
// from the firmware version.
TEST_F(EvseDevice, RefusedStringEndsIdentification)
{
    m_sim.update(1, [](Sim::Board& b) { b.strings.erase(9); });
    qelt::test::LogCapture log;
    EXPECT_EQ(m_device->configureHardware(), stl::ErrorE::BusError);
    EXPECT_TRUE(log.has("[EVSE] Device rejected command (status=0)"));
    EXPECT_EQ(askedCodes(), (std::vector<unsigned>{0, 1, 4, 5, 7, 8, 9}));

    m_sim.clearRequests();
    m_sim.update(1, [](Sim::Board& b) { b.strings[9] = "solenoid"; b.strings.erase(2); });
    EXPECT_EQ(m_device->configureHardware(), stl::ErrorE::Ok); // the vendor text is optional
    EXPECT_EQ(askedCodes().front(), 0U);
}

// The configuration request carries grid type, energy source and EVSE type; the board's
// confirmation is accepted on its head check alone.
TEST_F(EvseDevice, ConfigurationExchange)
{
    m_config.gridType.set(hardware::evse::EVSEGridTypeE::IT);
    m_config.outletType.set(3); // socket with lock
    m_config.evseTypeModifier = 3;
    m_device = std::make_unique<EVSE::EVSEDevice>(m_bus, stl::time::Millis(1000), m_config);
    m_sim.update(1, [](Sim::Board& b) { b.configConfirm[0] = 0; }); // grid "error": only logged
    ASSERT_EQ(m_device->updateConfig(), stl::ErrorE::Ok);
    auto const r = m_sim.requests().back();
    ASSERT_EQ(r.size(), 16U);
    EXPECT_EQ(r[8], 0x21); // IT, internal data (no pulse meter)
    EXPECT_EQ(r[9], 0x22); // EVSE with lock, modifier bit 1

    m_sim.pushFault(1, Fault::WrongEvseId);
    qelt::test::LogCapture log;
    EXPECT_EQ(m_device->updateConfig(), stl::ErrorE::UnknownDeviceID);
    EXPECT_TRUE(log.has("[EVSE] Config packet HEAD check failed: "));
    EXPECT_TRUE(log.has("[EVSE] EVSE 1 config response processing failed: "));
}

// Answers too short for their kind fail on the size alone: the head check itself logs nothing,
// the caller's line follows; the status dump complains about a 2-byte answer first.
TEST_F(EvseDevice, ShortAnswersFailOnSize)
{
    qelt::test::LogCapture log;
    EVSEFrame const config35(35, 0);
    EXPECT_EQ(m_device->processConfigurationPacketResponse(config35), stl::ErrorE::FormatError);
    EXPECT_FALSE(log.has("Unexpected response"));
    EXPECT_TRUE(log.has("[EVSE] Config packet HEAD check failed: "));

    log.clear();
    EVSEFrame const tiny = {0x54, 0xDC};
    evseproto::dumpStatusAnswer(tiny);
    EXPECT_EQ(m_device->processMainControlPacketResponse(tiny), stl::ErrorE::FormatError);
    EXPECT_TRUE(log.hasMessage("Invalid response packet size 2"));
    EXPECT_EQ(m_device->rejectedFrameCount(), 2U);
    EXPECT_EQ(m_device->protocolLock(), Lock::None);
}

// Service commands: the range query is a broadcast answered by every board in the range, each
// with its own id; setting the Wh total goes to the device's board.
TEST_F(EvseDevice, ServiceCommands)
{
    m_sim.addBoard(3);
    m_sim.addBoard(9);
    EVSEFrame const query = m_device->createEvseInRangePacket(1, 5);
    EXPECT_EQ(pktU32(query, 4), 0U);
    ASSERT_TRUE(m_device->push(query));
    std::vector<uint32_t> found;
    EVSEFrame frame;
    while (m_device->pull(frame, false)) {
        ASSERT_TRUE(evseproto::isServiceAnswer(frame));
        found.push_back(pktU32(frame, 4));
    }
    EXPECT_EQ(found, (std::vector<uint32_t>{1, 3}));

    ASSERT_TRUE(m_device->push(m_device->createSetWhTotalPacket(424242)));
    ASSERT_TRUE(m_device->pull(frame, true));
    ASSERT_TRUE(evseproto::isServiceAnswer(frame));
    EXPECT_EQ(pktU32(frame, 4), 1U);
    EXPECT_EQ(frame[8], 1);
    EXPECT_EQ(m_sim.board(1).whTotalSet, 424242U);
}

// Below firmware 5.0.0 every request is V2; from 5.0.0 V3 and V4 alternate until the first
// good answer locks the version for the device's life.
TEST_F(EvseDevice, ProtocolVersionLock)
{
    identify("4.2.0");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    }
    EXPECT_EQ(letters(), "UUU");
    EXPECT_EQ(m_device->protocolLock(), Lock::None);

    m_device = std::make_unique<EVSE::EVSEDevice>(m_bus, stl::time::Millis(1000), m_config);
    identify("6.0.0");
    qelt::test::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    }
    EXPECT_EQ(letters(), "TTT");
    EXPECT_EQ(m_device->protocolLock(), Lock::V3);
    EXPECT_EQ(log.countMessage("[EVSE] EVSE 1 locked to Morvalex protocol V3"), 1U);
}

// A board that answers only V4: the first (V3) exchange fails after its retries, the second (V4)
// succeeds and locks V4.
TEST_F(EvseDevice, V4OnlyBoardLocksV4)
{
    m_sim.update(1, [](Sim::Board& b) {
        b.protocolV3 = false;
        b.protocolV4 = true;
    });
    identify("6.0.0");
    qelt::test::LogCapture log;
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::BusError);
    EXPECT_TRUE(log.hasMessage("[EVSE] EVSE 1 status exchange failed (after retries)"));
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    EXPECT_EQ(letters(), "TTTSS");
    EXPECT_EQ(m_device->protocolLock(), Lock::V4);
    EXPECT_TRUE(log.hasMessage("[EVSE] EVSE 1 locked to Morvalex protocol V4"));
}

// Exchanges retry up to three times: the first two time-outs are traced, only the third is an
// error; success after a retry names the attempt.
TEST_F(EvseDevice, TransactRetries)
{
    identify("7.23.3");
    m_sim.pushFault(1, Fault::Silent);
    m_sim.pushFault(1, Fault::Silent);
    {
        qelt::test::LogCapture log(spdlog::level::trace);
        EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
        EXPECT_EQ(log.countMessage("[EVSE] EVSE 1 header read timeout (will retry)"), 2U);
        EXPECT_FALSE(log.hasMessage("[EVSE] EVSE 1 header read timeout"));
        EXPECT_TRUE(log.hasMessage("[EVSE] EVSE 1 recovered after 3 attempts"));
    }
    EXPECT_EQ(letters(), "TTT");

    for (int i = 0; i < 3; ++i) {
        m_sim.pushFault(1, Fault::Silent);
    }
    qelt::test::LogCapture log(spdlog::level::trace);
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::BusError);
    EXPECT_EQ(log.countMessage("[EVSE] EVSE 1 header read timeout (will retry)"), 2U);
    EXPECT_EQ(log.countMessage("[EVSE] EVSE 1 header read timeout"), 1U);
}

// Answers that arrive wrong on the wire: a frame that fails the transport is retried, one that
// fails its check is a refused exchange with its code; each counts as a rejected frame.
TEST_F(EvseDevice, CorruptAnswersOnTheWire)
{
    identify("7.23.3");
    ASSERT_EQ(m_device->updateStatus(), stl::ErrorE::Ok); // locks V3
    struct Case {
        Fault fault;
        int param;
        stl::ErrorE result;
        char const* log;
    } const cases[] = {
        {Fault::BadCrc, 0, stl::ErrorE::FormatError, "[EVSE] CRC mismatch [received="},
        {Fault::WrongId, 0, stl::ErrorE::FormatError, "[EVSE] Unexpected response packet id [84 x 221]"},
        {Fault::WrongEvseId, 0, stl::ErrorE::UnknownDeviceID, "[EVSE] Unexpected response device id [2 x 1]"},
        {Fault::WrongLength, 65, stl::ErrorE::Ok, "[EVSE] EVSE 1 body read timeout (got 64 of 65 bytes)"},
        {Fault::WrongLength, 4, stl::ErrorE::FormatError, "[EVSE] EVSE 1 status response processing failed"},
        {Fault::WrongLength, 3, stl::ErrorE::Ok, "[EVSE] EVSE 1 invalid packet size in header: 3"},
        {Fault::WrongLength, 2049, stl::ErrorE::Ok, "[EVSE] EVSE 1 invalid packet size in header: 2049"},
        {Fault::Short, 40, stl::ErrorE::Ok, "[EVSE] EVSE 1 body read timeout (got 40 of 64 bytes)"},
        {Fault::Garbage, 8, stl::ErrorE::Ok, "[EVSE] EVSE 1 invalid packet size in header: 42405"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.log);
        uint32_t const rejected = m_device->rejectedFrameCount();
        m_sim.pushFault(1, c.fault, c.param);
        qelt::test::LogCapture log;
        EXPECT_EQ(m_device->updateStatus(), c.result);
        EXPECT_TRUE(log.has(c.log)) << log.text();
        EXPECT_EQ(m_device->rejectedFrameCount(), rejected + 1);
        if (c.result == stl::ErrorE::Ok) {
            EXPECT_TRUE(log.hasMessage("[EVSE] EVSE 1 recovered after 2 attempts"));
        }
    }
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
}

// The length bounds of the transport: announced lengths 4 and 2048 are read whole, 3 and 2049
// are refused at once.
TEST_F(EvseDevice, PullLengthBounds)
{
    struct Case {
        uint16_t length;
        bool taken;
    } const cases[] = {{3, false}, {4, true}, {2048, true}, {2049, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.length);
        Sim::Bytes raw(c.length >= 4 && c.length <= 2048 ? c.length : 8, 0x00);
        raw[0] = 0x44;
        raw[1] = 0xCC;
        raw[2] = static_cast<unsigned char>(c.length & 0xFF);
        raw[3] = static_cast<unsigned char>(c.length >> 8);
        m_sim.pushRawAnswer(1, raw);
        ASSERT_TRUE(m_device->push(m_device->createVendorStringPacket(EVSEVStrReqE::FirmwareVersion)));
        qelt::test::LogCapture log;
        EVSEFrame frame;
        EXPECT_EQ(m_device->pull(frame, true), c.taken);
        EXPECT_EQ(frame.size(), c.taken ? c.length : 0U);
        EXPECT_EQ(log.has("invalid packet size in header: " + std::to_string(c.length)), !c.taken);
    }
}

// Without an echoing adapter nothing is drained; on an echoing one a missing echo costs the drain
// time-out and a warning, and the exchange still succeeds.
TEST_F(EvseDevice, EchoDrain)
{
    identify("7.23.3");
    m_sim.pushFault(1, Fault::NoEcho, 600);
    qelt::test::LogCapture log;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(log.hasMessage("[EVSE] EVSE 1 echo drain timeout (0/16)"));

    // With the echo every exchange is clean.
    log.clear();
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    EXPECT_FALSE(log.has("echo drain"));

    // An on-board port does not hear itself.
    m_sim.setEcho(false);
    stl::driver::board::MemoryGPIOChip chip(32);
    qelt::test::HostRoot root;
    root.link("/dev/ttyS0", m_sim.path());
    RS485 onBoard;
    ASSERT_TRUE(onBoard.open("/dev/ttyS0", UART::kBusOpenMode, kLine));
    ASSERT_FALSE(onBoard.expectsEcho());
    m_device = std::make_unique<EVSE::EVSEDevice>(onBoard, stl::time::Millis(1000), m_config);
    identify("7.23.3");
    log.clear();
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    // No drain: one request answered at once. A drain here would swallow the answer and retry.
    EXPECT_EQ(letters(), "T");
    EXPECT_FALSE(log.has("echo drain"));
    m_device.reset();
}

// A V4 answer received over the line lands in the records exactly; the link is online after it
// and both frames are captured for diagnosis.
TEST_F(EvseDevice, StatusExchangeDecodesIntoRecords)
{
    m_sim.update(1, [](Sim::Board& b) {
        b.protocolV3 = false;
        b.protocolV4 = true;
        b.status.vehicle = 2;
        b.status.charging = 2;
        b.status.warnings = 0x04;
        b.status.errors1 = 0x20; // bit 5: overvoltage on a V4 board
        b.status.voltage[0] = 924;
        b.status.current[0] = 321;
        b.status.sessionEnergy = 12345;
        b.status.totalEnergy = 98765;
        b.status.evseTemperature = -5;
    });
    identify("8.0.0");
    EXPECT_EQ(m_device->evseGet().status.connectionState.get(), 2U);
    cp::EvseCommCapture::instance().setEnabled(cp::InternalId(42), true);
    EXPECT_EQ(m_device->updateStatus(), stl::ErrorE::BusError); // V3 first
    ASSERT_EQ(m_device->updateStatus(), stl::ErrorE::Ok);
    EVSEGet const get = m_device->evseGet();
    EXPECT_EQ(get.status.vehicleState.get(), 3U);
    EXPECT_EQ(get.status.chargingState.get(), 3U);
    EXPECT_EQ(get.status.warnings.get(), std::vector<hardware::evse::EVSEWarningE>{
                                             hardware::evse::EVSEWarningE::PausedByLoadManagement});
    EXPECT_EQ(get.status.errors.get(),
              std::vector<hardware::evse::EVSEErrorE>{hardware::evse::EVSEErrorE::Overvoltage});
    EXPECT_FLOAT_EQ(get.measurement.get().voltage[0], 231.0f);
    EXPECT_FLOAT_EQ(get.measurement.get().current[0], 32.1f);
    EXPECT_EQ(get.measurement.get().sessionEnergy, 1234U);
    EXPECT_EQ(get.measurement.get().overallEnergy, 98765U);
    EXPECT_EQ(get.measurement.get().evseTemperature, -5);
    EXPECT_TRUE(get.measurement.isChanged());
    EXPECT_EQ(get.status.connectionState.get(), 2U);

    auto const frames = cp::EvseCommCapture::instance().frames(cp::InternalId(42));
    ASSERT_EQ(frames.size(), 5U); // three V3 requests unanswered, one V4 request and its answer
    EXPECT_EQ(frames[2].bytes.size(), 16U);
    EXPECT_EQ(frames[3].dir, cp::EvseCommCapture::Dir::Tx);
    EXPECT_EQ(frames[3].bytes.size(), 24U);
    EXPECT_EQ(frames[4].dir, cp::EvseCommCapture::Dir::Rx);
    EXPECT_EQ(frames[4].bytes.size(), 128U);
}

} // namespace
