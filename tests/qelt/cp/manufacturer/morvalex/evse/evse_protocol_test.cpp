#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evse_board_sim.h"
#include "log_capture.h"

namespace {

using namespace qelt;
using namespace qelt::evseproto;
using Sim = qelt::test::EvseBoardSim;

EVSEFrame bytes(char const* text)
{
    return EVSEFrame(text, text + std::strlen(text));
}

// A vendor-string answer as a board sends it.
EVSEFrame vendorAnswer(uint32_t evseId, uint8_t status, std::vector<unsigned char> const& text)
{
    Sim::Bytes payload(24, 0);
    payload[0] = status;
    for (std::size_t i = 0; i < text.size() && i < 23; ++i) {
        payload[1 + i] = text[i];
    }
    return Sim::frame(0x44CC, evseId, payload);
}

// The checksum is CRC-32/MPEG-2: its standard check value over "123456789" (9 bytes, so no swap).
TEST(EvseProtocolCrc, IsMpeg2Crc32)
{
    EVSEFrame const check = bytes("123456789");
    EXPECT_EQ(calcCRC(check.data(), check.size(), false), 0x0376E6E7U);
    EXPECT_EQ(calcCRC(check.data(), check.size(), true), 0x0376E6E7U);
}

// With the swap, a 12-byte head is taken with each word's bytes reversed; the frame then checks.
TEST(EvseProtocolCrc, SwapsWordsOfAFrameHead)
{
    unsigned char const head[12] = {0x33, 0xBB, 0x10, 0x00, 0x07, 0, 0, 0, 0x11, 0x30, 0, 0};
    unsigned char const reversed[12] = {0x00, 0x10, 0xBB, 0x33, 0, 0, 0, 0x07, 0, 0, 0x30, 0x11};
    uint32_t const crc = calcCRC(head, sizeof(head), true);
    EXPECT_EQ(crc, calcCRC(reversed, sizeof(reversed), false));
    EXPECT_EQ(crc, 0x8DF5EFB5U);
    EXPECT_EQ(crc, Sim::crc(head, sizeof(head)));

    EVSEFrame answer(head, head + 12);
    for (int shift = 0; shift < 32; shift += 8) {
        answer.push_back(static_cast<unsigned char>(crc >> shift));
    }
    EXPECT_EQ(checkPacketResponseHead(answer, kConfigRequestId, 16, true, 7), stl::ErrorE::Ok);
}

// Lengths that are not whole words, or longer than 256 bytes, are checksummed as they stand.
TEST(EvseProtocolCrc, NoSwapForOddOrLongLengths)
{
    std::vector<unsigned char> data(260);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    EXPECT_EQ(calcCRC(data.data(), 10, true), calcCRC(data.data(), 10, false));
    EXPECT_EQ(calcCRC(data.data(), 260, true), calcCRC(data.data(), 260, false));
    EXPECT_NE(calcCRC(data.data(), 256, true), calcCRC(data.data(), 256, false));
    EXPECT_EQ(calcCRC(data.data(), 256, true), Sim::crc(data.data(), 256));
}

// The configuration request of the example board: TN-S, internal energy data, socket without lock.
TEST(EvseProtocolBuild, ConfigurationRequestBytes)
{
    bool known = false;
    uint8_t const grid = gridTypeCode(1, &known);
    EXPECT_TRUE(known);
    uint8_t const energy = energyMeasurementCode(0, &known);
    EXPECT_TRUE(known);
    EVSEFrame const frame = buildConfigurationRequest(7, grid | energy, evseTypeCode(1) << 4);
    EXPECT_EQ(frame, (EVSEFrame{0x33, 0xBB, 0x10, 0x00, 0x07, 0, 0, 0, 0x11, 0x30, 0, 0, 0xB5, 0xEF, 0xF5, 0x8D}));
}

// Configuration codes: grid types 1..3 go to the high nibble, 4 means no change; pulse rates map
// to their table position + 1 and unknown rates to 1 ("Internal Data"); outlets to EVSE types.
TEST(EvseProtocolBuild, ConfigurationCodes)
{
    bool known = false;
    EXPECT_EQ(gridTypeCode(2, &known), 0x20);
    EXPECT_EQ(gridTypeCode(3, &known), 0x30);
    EXPECT_EQ(gridTypeCode(4, &known), 0x00);
    EXPECT_TRUE(known);
    EXPECT_EQ(gridTypeCode(9, &known), 0x00);
    EXPECT_FALSE(known);

    uint32_t const rates[] = {0, 10, 100, 200, 400, 500, 800, 1000, 1600, 2000};
    for (uint8_t i = 0; i < 10; ++i) {
        EXPECT_EQ(energyMeasurementCode(rates[i], &known), i + 1);
        EXPECT_TRUE(known);
    }
    EXPECT_EQ(energyMeasurementCode(300, &known), 1);
    EXPECT_FALSE(known);

    EXPECT_EQ(evseTypeCode(1), 3); // socket: without lock
    EXPECT_EQ(evseTypeCode(2), 1); // cable
    EXPECT_EQ(evseTypeCode(3), 2); // socket with lock
    EXPECT_EQ(evseTypeCode(4), 1); // cable T2
    EXPECT_EQ(evseTypeCode(0), 0);
    EXPECT_EQ(evseTypeModifierBits(1), 0);
    EXPECT_EQ(evseTypeModifierBits(2), 1);
    EXPECT_EQ(evseTypeModifierBits(3), 2);
}

// Main control requests: letter, 0xDD, 16 bytes (24 for V4 with 8 zero bytes), bytes 8..11, CRC.
TEST(EvseProtocolBuild, MainControlRequests)
{
    struct Case {
        ProtocolE protocol;
        unsigned char letter;
        std::size_t size;
    } const cases[] = {{ProtocolE::V2, 'U', 16}, {ProtocolE::V3, 'T', 16}, {ProtocolE::V4, 'S', 24}};
    for (auto const& c : cases) {
        EVSEFrame const f = buildMainControlRequest(c.protocol, 0x01020304, 3, 16, true, 20);
        ASSERT_EQ(f.size(), c.size);
        EXPECT_EQ(f[0], c.letter);
        EXPECT_EQ(f[1], 0xDD);
        EXPECT_EQ(pktU16(f, 2), c.size);
        EXPECT_EQ(pktU32(f, 4), 0x01020304U);
        EXPECT_EQ(f[8], 3);
        EXPECT_EQ(f[9], 16);
        EXPECT_EQ(f[10], 0);
        EXPECT_EQ(f[11], 0x80 | 20);
        for (std::size_t i = 12; i < c.size - 4; ++i) {
            EXPECT_EQ(f[i], 0) << i;
        }
        EXPECT_EQ(pktU32(f, c.size - 4), Sim::crc(f.data(), c.size - 4));
    }
    EXPECT_EQ(buildMainControlRequest(ProtocolE::V3, 1, 1, 0, false, 16)[11], 16);
}

// Service requests: sub-command and two arguments, 32 bytes; the range query is a broadcast.
TEST(EvseProtocolBuild, ServiceRequests)
{
    EVSEFrame const range = buildServiceRequest(0, ServiceCommandE::AddressRangeQuery, 1, 16);
    ASSERT_EQ(range.size(), 32U);
    EXPECT_EQ(range[0], 0x11);
    EXPECT_EQ(range[1], 0x99);
    EXPECT_EQ(pktU32(range, 4), 0U);
    EXPECT_EQ(pktU32(range, 8), 4U);
    EXPECT_EQ(pktU32(range, 12), 1U);
    EXPECT_EQ(pktU32(range, 16), 16U);
    EXPECT_EQ(pktU32(range, 28), Sim::crc(range.data(), 28));

    EVSEFrame const setWh = buildServiceRequest(5, ServiceCommandE::SetWhTotal, 123456, 0);
    EXPECT_EQ(pktU32(setWh, 4), 5U);
    EXPECT_EQ(pktU32(setWh, 8), 1U);
    EXPECT_EQ(pktU32(setWh, 12), 123456U);

    EXPECT_TRUE(isServiceAnswer(Sim::frame(0x1198, 5, Sim::Bytes(24, 0))));
    Sim::Bytes wrongLengthField = Sim::frame(0x1198, 5, Sim::Bytes(24, 0));
    wrongLengthField[2] = 0x99; // not checked, but it is under the CRC
    wrongLengthField[3] = 0x00;
    uint32_t const crc = Sim::crc(wrongLengthField.data(), 32);
    std::memcpy(&wrongLengthField[32], &crc, 4);
    EXPECT_TRUE(isServiceAnswer(wrongLengthField));
    EXPECT_FALSE(isServiceAnswer(Sim::frame(0x1199, 5, Sim::Bytes(24, 0))));
    EXPECT_FALSE(isServiceAnswer(Sim::frame(0x1198, 5, Sim::Bytes(20, 0))));
    Sim::Bytes badCrc = Sim::frame(0x1198, 5, Sim::Bytes(24, 0));
    badCrc[33] ^= 0x40;
    EXPECT_FALSE(isServiceAnswer(badCrc));
}

// The head check names the first failing field, in order size, id, length, EVSE id, CRC.
TEST(EvseProtocolHead, CorruptAnswersFailTheirCheck)
{
    EVSEFrame const good = Sim::frame(0x33BA, 7, Sim::Bytes(24, 0));
    struct Case {
        char const* what;
        std::size_t offset;
        unsigned char value;
        stl::ErrorE result;
        char const* log; // nullptr: no line
    } const cases[] = {
        {"first id byte", 0, 0x34, stl::ErrorE::FormatError, "[EVSE] Unexpected response packet id [52 x 186]"},
        {"second id byte", 1, 0xBB, stl::ErrorE::FormatError, "[EVSE] Unexpected response packet id [51 x 187]"},
        {"length field", 2, 37, stl::ErrorE::FormatError, "[EVSE] Unexpected response packet size [37 x 36]"},
        {"length high byte", 3, 1, stl::ErrorE::FormatError, "[EVSE] Unexpected response packet size [292 x 36]"},
        {"EVSE id", 4, 8, stl::ErrorE::UnknownDeviceID, "[EVSE] Unexpected response device id [8 x 7]"},
        {"EVSE id high byte", 7, 1, stl::ErrorE::UnknownDeviceID, "[EVSE] Unexpected response device id [16777223 x 7]"},
        {"payload", 20, 0x5A, stl::ErrorE::FormatError, "[EVSE] CRC mismatch [received="},
        {"CRC", 35, 0x00, stl::ErrorE::FormatError, "[EVSE] CRC mismatch [received="},
    };
    ASSERT_EQ(checkPacketResponseHead(good, kConfigAnswerId, 36, true, 7), stl::ErrorE::Ok);
    for (auto const& c : cases) {
        qelt::test::LogCapture log;
        EVSEFrame bad = good;
        bad[c.offset] = c.value;
        ASSERT_NE(bad, good) << c.what;
        EXPECT_EQ(checkPacketResponseHead(bad, kConfigAnswerId, 36, true, 7), c.result) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.text();
    }
    // Without the id check a foreign board's answer passes.
    EVSEFrame foreign = Sim::frame(0x33BA, 8, Sim::Bytes(24, 0));
    EXPECT_EQ(checkPacketResponseHead(foreign, kConfigAnswerId, 36, false, 7), stl::ErrorE::Ok);
}

// An answer cut short at any byte (or one byte long) fails on its size alone, without a log line.
TEST(EvseProtocolHead, TruncatedAtEveryByteFailsSilently)
{
    EVSEFrame const good = Sim::frame(0x53DC, 7, Sim::Bytes(116, 0x11));
    qelt::test::LogCapture log;
    for (std::size_t n = 0; n < good.size(); ++n) {
        EVSEFrame const cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_EQ(checkPacketResponseHead(cut, kMainV4AnswerId, 128, true, 7), stl::ErrorE::FormatError) << n;
    }
    EVSEFrame longer = good;
    longer.push_back(0);
    EXPECT_EQ(checkPacketResponseHead(longer, kMainV4AnswerId, 128, true, 7), stl::ErrorE::FormatError);
    EXPECT_TRUE(log.messages().empty()) << log.text();
    // An expected size too small for head and CRC can never pass.
    EXPECT_EQ(checkPacketResponseHead(EVSEFrame(8, 0), 0, 8, false, 0), stl::ErrorE::FormatError);
}

// Main control answers: below firmware 5.0.0 always V2; else the V4 shape (>= 128 bytes, 0x53 0xDC)
// is V4 and anything else V3 - so a 128-byte frame with the V3 id is checked as V3 and fails.
TEST(EvseProtocolHead, MainControlAnswerProtocol)
{
    Sim::Status status;
    EVSEFrame const v4 = Sim::statusAnswer('S', 7, status);
    EVSEFrame const v3 = Sim::statusAnswer('T', 7, status);
    EXPECT_EQ(answerProtocol(v4, false), ProtocolE::V4);
    EXPECT_EQ(answerProtocol(v3, false), ProtocolE::V3);
    EXPECT_EQ(answerProtocol(v4, true), ProtocolE::V2);
    EVSEFrame shortV4(v4.begin(), v4.begin() + 127);
    EXPECT_EQ(answerProtocol(shortV4, false), ProtocolE::V3);

    EVSEFrame v3Id128 = Sim::frame(0x54DC, 7, Sim::Bytes(116, 0));
    ProtocolE const p = answerProtocol(v3Id128, false);
    EXPECT_EQ(p, ProtocolE::V3);
    EXPECT_EQ(checkPacketResponseHead(v3Id128, mainControlAnswerId(p), mainControlAnswerSize(p), true, 7),
              stl::ErrorE::FormatError);
}

// Vendor strings: status 1 accepted with its text (NUL bytes dropped wherever they stand), 0 a
// refusal (BusError), anything else FormatError.
TEST(EvseProtocolVendorString, StatusAndText)
{
    stl::String text;
    EXPECT_EQ(processVendorStringString(vendorAnswer(7, 1, {'1', '.', '2', '.', '3'}), 7, text), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(text.c_str()), "1.2.3");
    EXPECT_EQ(processVendorStringString(vendorAnswer(7, 1, {'3', 0, 'x', 0, 0, '3', '2'}), 7, text), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(text.c_str()), "3x32");
    std::vector<unsigned char> full(23, 'A');
    EXPECT_EQ(processVendorStringString(vendorAnswer(7, 1, full), 7, text), stl::ErrorE::Ok);
    EXPECT_EQ(text.length(), 23U);

    qelt::test::LogCapture log;
    EXPECT_EQ(processVendorStringCommon(vendorAnswer(7, 0, {}), 7), stl::ErrorE::BusError);
    EXPECT_TRUE(log.has("[EVSE] Device rejected command (status=0)"));
    EXPECT_EQ(processVendorStringCommon(vendorAnswer(7, 2, {}), 7), stl::ErrorE::FormatError);
    EXPECT_TRUE(log.has("[EVSE] Device returned unexpected status (2)"));
    EXPECT_EQ(processVendorStringCommon(vendorAnswer(8, 1, {}), 7), stl::ErrorE::UnknownDeviceID);
}

// Field readers never read past the frame.
TEST(EvseProtocolFields, ReadersStopAtTheEnd)
{
    EVSEFrame const f = {1, 2, 3, 4, 5};
    EXPECT_EQ(pktU16(f, 3), 0x0504);
    EXPECT_EQ(pktU16(f, 4), 0);
    EXPECT_EQ(pktU32(f, 1), 0x05040302U);
    EXPECT_EQ(pktU32(f, 2), 0U);
    EXPECT_EQ(pktU32(f, static_cast<std::size_t>(-1)), 0U);
}

} // namespace
