#pragma once
// Packets of the Netronix card readers on RS485; pure, no I/O.
//
//     address | total length | command | data | CRC-16/XMODEM (big-endian) over all bytes before it
//
// A read-card answer of 7 bytes says no card is in the field; one of 13 bytes carries the card number
// (bytes 5 to 9, least significant first) and the status (byte 10, 0xFF success).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stl/string.h"

namespace stl {
namespace driver {
namespace rfid {
namespace netronix {

inline constexpr std::size_t kNoCardAnswerSize = 7;
inline constexpr std::size_t kCardAnswerSize = 13;
inline constexpr uint8_t kReadCardAnswerCommand = 0x13;
inline constexpr uint8_t kStatusSuccess = 0xFF;

// Polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t calcCRC(uint8_t const* bytes, std::size_t count);

std::vector<uint8_t> createConfigPacket(uint8_t address);
std::vector<uint8_t> createSetTransponderTypePacket(uint8_t address);
std::vector<uint8_t> createBuzzerVolumeConfigPacket(uint8_t address);
std::vector<uint8_t> createReadCardPacket(uint8_t address);

struct ReadCardAnswer {
    enum class KindE {
        Ignored,    // a size other than 7 or 13
        NoCard,     // 7 bytes; the content is not examined
        Card,       // uid holds the card's text
        BadCRC,     // first: computed, second: received
        BadAddress, // first: received, second: expected
        BadSize,    // first: length byte, second: size
        BadCommand, // first: received, second: 0x13
        NotSuccessful, // first: command, second: 0x13, third: status
    };
    KindE kind = KindE::Ignored;
    stl::String uid;
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t third = 0;
};

// The card number's bytes 9 down to 5 as hex, less the first two digits and the leading zeros after
// them (all zeros: the whole ten digits). An empty uid for a card is possible only in theory.
ReadCardAnswer decodeReadCardAnswer(uint8_t address, uint8_t const* bytes, std::size_t size);

} // namespace netronix
} // namespace rfid
} // namespace driver
} // namespace stl
