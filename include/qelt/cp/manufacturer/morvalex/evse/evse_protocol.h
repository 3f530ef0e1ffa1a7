#pragma once
// Frames of the EVSE controller-board protocol: layout, checksum, builders and the answer checks.
//
// Every frame: [0] command letter, [1] request/answer class, [2] u16 total length including the
// checksum, [4] u32 EVSE id (0 in broadcasts), [8] payload, [length-4] u32 CRC. All integers are
// little-endian. The CRC is CRC-32/MPEG-2 over the frame read as little-endian 32-bit words, most
// significant byte first (calcCRC with the word swap).
//
// Pure functions over byte vectors; the board device adds transport and state. Every reader checks
// the size of what was received before it reads a field.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stl/error.h"
#include "stl/string.h"

namespace qelt {

using EVSEFrame = std::vector<unsigned char>;

// The little-endian u16 / u32 at `offset`; 0 when the frame is too short to hold it.
uint16_t pktU16(EVSEFrame const& frame, std::size_t offset);
uint32_t pktU32(EVSEFrame const& frame, std::size_t offset);

namespace evseproto {

// Packet ids, first byte high.
constexpr uint16_t kConfigRequestId = 0x33BB;
constexpr uint16_t kConfigAnswerId = 0x33BA;
constexpr uint16_t kVendorStringId = 0x44CC; // request and answer
constexpr uint16_t kMainV2Id = 0x55DD;       // "U", request and answer
constexpr uint16_t kMainV3RequestId = 0x54DD; // "T"
constexpr uint16_t kMainV3AnswerId = 0x54DC;
constexpr uint16_t kMainV4RequestId = 0x53DD; // "S"
constexpr uint16_t kMainV4AnswerId = 0x53DC;
constexpr uint16_t kServiceRequestId = 0x1199;
constexpr uint16_t kServiceAnswerId = 0x1198;

constexpr std::size_t kHeadSize = 8;
constexpr std::size_t kCrcSize = 4;
constexpr std::size_t kShortRequestSize = 16; // configuration, vendor string, main control V2/V3
constexpr std::size_t kV4RequestSize = 24;
constexpr std::size_t kServiceRequestSize = 32;
constexpr std::size_t kShortAnswerSize = 36; // configuration, vendor string, V2, service
constexpr std::size_t kV3AnswerSize = 64;
constexpr std::size_t kV4AnswerSize = 128;
// Announced lengths the transport accepts.
constexpr std::size_t kMinFrameSize = 4;
constexpr std::size_t kMaxFrameSize = 2048;

// Largest frame whose words are reversed before the checksum [bytes].
constexpr std::size_t kMaxSwapSize = 256;

enum class ProtocolE : uint8_t { V2 = 2, V3 = 3, V4 = 4 };

enum class ServiceCommandE : uint32_t { SetWhTotal = 1, AddressRangeQuery = 4 };

// CRC-32/MPEG-2 (poly 0x04C11DB7, init 0xFFFFFFFF, MSB first, no reflection, no final XOR). With
// `wordSwap`, a length that is a multiple of 4 and at most 256 is taken with the bytes of every
// 32-bit word reversed; otherwise the bytes as they stand. `data` must not be null.
uint32_t calcCRC(unsigned char const* data, std::size_t length, bool wordSwap);

// A frame with the packet id, the length field (payload + 12), the EVSE id, the payload and the CRC.
EVSEFrame buildFrame(uint16_t packetId, uint32_t evseId, std::vector<unsigned char> const& payload);

// Configuration request byte 8 / 9 parts. `known` tells whether the input was one the board
// protocol defines (the device warns otherwise).
uint8_t gridTypeCode(uint32_t gridType, bool* known);            // high nibble of byte 8
uint8_t energyMeasurementCode(uint32_t pulsesPerKwh, bool* known); // low nibble of byte 8
uint8_t evseTypeCode(uint32_t outletType);                        // high nibble of byte 9
uint8_t evseTypeModifierBits(uint32_t modifier);                  // bits 0 and 1 of byte 9

EVSEFrame buildConfigurationRequest(uint32_t evseId, uint8_t gridAndEnergy, uint8_t evseType);
EVSEFrame buildVendorStringRequest(uint32_t evseId, uint16_t code);
// `chargingAuthorized` 1..3, `currentA` 0..127, `defaultMaxA` 0..127 (both masked to 7 bits).
EVSEFrame buildMainControlRequest(ProtocolE protocol, uint32_t evseId, uint8_t chargingAuthorized, uint8_t currentA,
                                  bool defaultOnePhase, uint8_t defaultMaxA);
EVSEFrame buildServiceRequest(uint32_t evseId, ServiceCommandE command, uint32_t first, uint32_t second);

// The common answer check: size, packet id, length field, EVSE id (when asked), CRC; in this order,
// each failure logged (all but the size) and returned: FormatError, or UnknownDeviceID for the id.
stl::ErrorE checkPacketResponseHead(EVSEFrame const& answer, uint16_t expectedId, std::size_t expectedSize,
                                    bool checkEvseId, uint32_t ownEvseId);

// Whether an answer has the V4 shape: at least 128 bytes starting 0x53 0xDC.
bool isV4Shape(EVSEFrame const& answer);
// Below firmware 5.0.0 only V2; otherwise V4 for the V4 shape, V3 for anything else.
ProtocolE answerProtocol(EVSEFrame const& answer, bool belowV3Firmware);
uint16_t mainControlAnswerId(ProtocolE protocol);
std::size_t mainControlAnswerSize(ProtocolE protocol);

// Vendor-string answer: head check (0x44CC, 36, EVSE id), then status byte 8: 1 Ok, 0 BusError
// (rejected), other FormatError.
stl::ErrorE processVendorStringCommon(EVSEFrame const& answer, uint32_t ownEvseId);
// ...then the text of bytes 9..31 without its NUL bytes.
stl::ErrorE processVendorStringString(EVSEFrame const& answer, uint32_t ownEvseId, stl::String& text);

// A service answer: exactly 36 bytes starting 0x11 0x98 with a correct CRC over bytes 0..31 (the
// length field is not checked).
bool isServiceAnswer(EVSEFrame const& answer);

} // namespace evseproto
} // namespace qelt
