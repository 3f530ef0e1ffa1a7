#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"

#include <array>

#include "log/formatters.h"
#include "log/logger.h"
#include "stl/assert.h"

namespace qelt {

uint16_t pktU16(EVSEFrame const& frame, std::size_t offset)
{
    if (offset > frame.size() || frame.size() - offset < 2) {
        return 0;
    }
    return static_cast<uint16_t>(frame[offset] | (frame[offset + 1] << 8));
}

uint32_t pktU32(EVSEFrame const& frame, std::size_t offset)
{
    if (offset > frame.size() || frame.size() - offset < 4) {
        return 0;
    }
    return static_cast<uint32_t>(frame[offset]) | (static_cast<uint32_t>(frame[offset + 1]) << 8) |
           (static_cast<uint32_t>(frame[offset + 2]) << 16) | (static_cast<uint32_t>(frame[offset + 3]) << 24);
}

namespace evseproto {

namespace {

std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}

std::array<uint32_t, 256> const kCrcTable = makeCrcTable();

void appendU16(EVSEFrame& frame, uint16_t value)
{
    frame.push_back(static_cast<unsigned char>(value & 0xFF));
    frame.push_back(static_cast<unsigned char>(value >> 8));
}

void appendU32(EVSEFrame& frame, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<unsigned char>((value >> shift) & 0xFF));
    }
}

} // namespace

uint32_t calcCRC(unsigned char const* data, std::size_t length, bool wordSwap)
{
    STL_ASSERT(data != nullptr);
    bool const swap = wordSwap && length % 4 == 0 && length <= kMaxSwapSize;
    uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < length; ++i) {
        // Swapped: byte i of the stream is byte 3 - (i % 4) of its word.
        unsigned char const byte = swap ? data[(i & ~std::size_t(3)) + (3 - (i & 3))] : data[i];
        crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

EVSEFrame buildFrame(uint16_t packetId, uint32_t evseId, std::vector<unsigned char> const& payload)
{
    EVSEFrame frame;
    std::size_t const length = kHeadSize + payload.size() + kCrcSize;
    frame.reserve(length);
    frame.push_back(static_cast<unsigned char>(packetId >> 8));
    frame.push_back(static_cast<unsigned char>(packetId & 0xFF));
    appendU16(frame, static_cast<uint16_t>(length));
    appendU32(frame, evseId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    appendU32(frame, calcCRC(frame.data(), frame.size(), true));
    return frame;
}

uint8_t gridTypeCode(uint32_t gridType, bool* known)
{
    *known = gridType >= 1 && gridType <= 4;
    return gridType >= 1 && gridType <= 3 ? static_cast<uint8_t>(gridType << 4) : 0;
}

uint8_t energyMeasurementCode(uint32_t pulsesPerKwh, bool* known)
{
    static uint32_t const kRates[] = {0, 10, 100, 200, 400, 500, 800, 1000, 1600, 2000};
    for (uint8_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
        if (kRates[i] == pulsesPerKwh) {
            *known = true;
            return static_cast<uint8_t>(i + 1);
        }
    }
    *known = false;
    return 1; // internal data
}

uint8_t evseTypeCode(uint32_t outletType)
{
    switch (outletType) {
    case 1: return 3; // socket: EVSE without lock
    case 2: return 1; // cable
    case 3: return 2; // socket with lock
    case 4: return 1; // cable T2
    default: return 0; // no change
    }
}

uint8_t evseTypeModifierBits(uint32_t modifier)
{
    switch (modifier) {
    case 2: return 0x01;
    case 3: return 0x02;
    default: return 0x00;
    }
}

EVSEFrame buildConfigurationRequest(uint32_t evseId, uint8_t gridAndEnergy, uint8_t evseType)
{
    return buildFrame(kConfigRequestId, evseId, {gridAndEnergy, evseType, 0, 0});
}

EVSEFrame buildVendorStringRequest(uint32_t evseId, uint16_t code)
{
    return buildFrame(kVendorStringId, evseId,
                      {static_cast<unsigned char>(code & 0xFF), static_cast<unsigned char>(code >> 8), 0, 0});
}

EVSEFrame buildMainControlRequest(ProtocolE protocol, uint32_t evseId, uint8_t chargingAuthorized, uint8_t currentA,
                                  bool defaultOnePhase, uint8_t defaultMaxA)
{
    uint16_t const id = protocol == ProtocolE::V2   ? kMainV2Id
                        : protocol == ProtocolE::V3 ? kMainV3RequestId
                                                    : kMainV4RequestId;
    std::vector<unsigned char> payload = {
        chargingAuthorized, static_cast<unsigned char>(currentA & 0x7F), 0 /* external relay: no change */,
        static_cast<unsigned char>((defaultOnePhase ? 0x80 : 0x00) | (defaultMaxA & 0x7F))};
    if (protocol == ProtocolE::V4) {
        payload.resize(payload.size() + 8, 0);
    }
    return buildFrame(id, evseId, payload);
}

EVSEFrame buildServiceRequest(uint32_t evseId, ServiceCommandE command, uint32_t first, uint32_t second)
{
    EVSEFrame payload;
    appendU32(payload, static_cast<uint32_t>(command));
    appendU32(payload, first);
    appendU32(payload, second);
    payload.resize(kServiceRequestSize - kHeadSize - kCrcSize, 0);
    return buildFrame(kServiceRequestId, evseId, payload);
}

stl::ErrorE checkPacketResponseHead(EVSEFrame const& answer, uint16_t expectedId, std::size_t expectedSize,
                                    bool checkEvseId, uint32_t ownEvseId)
{
    // A frame too short for a head and a CRC can never pass; nothing below reads beyond it.
    if (answer.size() != expectedSize || answer.size() < kHeadSize + kCrcSize) {
        return stl::ErrorE::FormatError;
    }
    if (answer[0] != (expectedId >> 8) || answer[1] != (expectedId & 0xFF)) {
        LOG_WARN("[EVSE] Unexpected response packet id [{} x {}]", answer[0], answer[1]);
        return stl::ErrorE::FormatError;
    }
    uint16_t const length = pktU16(answer, 2);
    if (length != expectedSize) {
        LOG_WARN("[EVSE] Unexpected response packet size [{} x {}]", length, expectedSize);
        return stl::ErrorE::FormatError;
    }
    uint32_t const evseId = pktU32(answer, 4);
    if (checkEvseId && evseId != ownEvseId) {
        LOG_WARN("[EVSE] Unexpected response device id [{} x {}]", evseId, ownEvseId);
        return stl::ErrorE::UnknownDeviceID;
    }
    std::size_t const body = answer.size() - kCrcSize;
    uint32_t const received = pktU32(answer, body);
    uint32_t const computed = calcCRC(answer.data(), body, true);
    if (received != computed) {
        LOG_ERROR("[EVSE] CRC mismatch [received={} expected={}]", received, computed);
        return stl::ErrorE::FormatError;
    }
    return stl::ErrorE::Ok;
}

bool isV4Shape(EVSEFrame const& answer)
{
    return answer.size() >= kV4AnswerSize && answer[0] == 0x53 && answer[1] == 0xDC;
}

ProtocolE answerProtocol(EVSEFrame const& answer, bool belowV3Firmware)
{
    if (belowV3Firmware) {
        return ProtocolE::V2;
    }
    return isV4Shape(answer) ? ProtocolE::V4 : ProtocolE::V3;
}

uint16_t mainControlAnswerId(ProtocolE protocol)
{
    switch (protocol) {
    case ProtocolE::V2: return kMainV2Id;
    case ProtocolE::V3: return kMainV3AnswerId;
    case ProtocolE::V4: return kMainV4AnswerId;
    }
    return kMainV2Id;
}

std::size_t mainControlAnswerSize(ProtocolE protocol)
{
    switch (protocol) {
    case ProtocolE::V2: return kShortAnswerSize;
    case ProtocolE::V3: return kV3AnswerSize;
    case ProtocolE::V4: return kV4AnswerSize;
    }
    return kShortAnswerSize;
}

stl::ErrorE processVendorStringCommon(EVSEFrame const& answer, uint32_t ownEvseId)
{
    stl::ErrorE const head = checkPacketResponseHead(answer, kVendorStringId, kShortAnswerSize, true, ownEvseId);
    if (head != stl::ErrorE::Ok) {
        return head;
    }
    unsigned const status = answer[8];
    if (status == 1) {
        return stl::ErrorE::Ok;
    }
    if (status == 0) {
        LOG_WARN("[EVSE] Device rejected command (status={})", status);
        return stl::ErrorE::BusError;
    }
    LOG_WARN("[EVSE] Device returned unexpected status ({})", status);
    return stl::ErrorE::FormatError;
}

stl::ErrorE processVendorStringString(EVSEFrame const& answer, uint32_t ownEvseId, stl::String& text)
{
    stl::ErrorE const result = processVendorStringCommon(answer, ownEvseId);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    text.clear();
    for (std::size_t i = 9; i < kShortAnswerSize - kCrcSize; ++i) {
        if (answer[i] != 0) {
            text += static_cast<char>(answer[i]);
        }
    }
    LOG_INFO("[EVSE] Vendor string value: {}", text);
    return stl::ErrorE::Ok;
}

bool isServiceAnswer(EVSEFrame const& answer)
{
    if (answer.size() != kShortAnswerSize || answer[0] != 0x11 || answer[1] != 0x98) {
        return false;
    }
    std::size_t const body = answer.size() - kCrcSize;
    return pktU32(answer, body) == calcCRC(answer.data(), body, true);
}

} // namespace evseproto
} // namespace qelt
