// Fuzz target of the Netronix read-card answer decoder. The input mostly describes a read-card
// answer that the target builds and seals with its CRC-16/XMODEM, sometimes with one field spoiled
// (CRC, address, length byte, command, status) or another size; some inputs are taken as received
// bytes unchanged. A sound card answer gives the card number's text; a spoiled one is refused with
// the reason of the first check it fails, and no refusal carries a UID.
//
// Input: the reader's address, a mode byte (bit 0: raw bytes; bit 1: spoil; bits 2..: what), then
// the answer's bytes 3 to 9 (two data bytes and the five-byte card number), or the raw answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/rfid/netronix_packet.h"
#include "support/fuzz_input.h"
#include "log/logger.h"

namespace netronix = stl::driver::rfid::netronix;
using KindE = netronix::ReadCardAnswer::KindE;

namespace {

enum class SpoilE { Crc, Address, LengthByte, Command, Status, NoCardSize, OtherSize, Count };

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// CRC-16/XMODEM bit by bit (poly 0x1021, init 0, MSB first).
uint16_t referenceCrc(uint8_t const* bytes, std::size_t count)
{
    uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// The card number (bytes 9 down to 5) as ten upper-case hex digits, the first two dropped and the
// zeros after them too; all of them zero: the ten digits.
std::string cardText(uint8_t const* bytes)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string all;
    for (int i = 9; i >= 5; --i) {
        all += digits[bytes[i] >> 4];
        all += digits[bytes[i] & 0x0F];
    }
    std::size_t start = 2;
    while (start < all.size() && all[start] == '0') {
        ++start;
    }
    return start < all.size() ? all.substr(start) : all;
}

void checkRaw(uint8_t address, uint8_t const* bytes, std::size_t size)
{
    netronix::ReadCardAnswer const answer = netronix::decodeReadCardAnswer(address, bytes, size);
    if (answer.kind == KindE::Card) {
        require(size == netronix::kCardAnswerSize && bytes[0] == address && bytes[1] == netronix::kCardAnswerSize &&
                bytes[2] == netronix::kReadCardAnswerCommand && bytes[10] == netronix::kStatusSuccess &&
                referenceCrc(bytes, 11) == ((bytes[11] << 8) | bytes[12]));
        require(std::string(answer.uid.c_str(), answer.uid.length()) == cardText(bytes));
    } else {
        require(answer.uid.empty());
        require((answer.kind == KindE::NoCard) == (size == netronix::kNoCardAnswerSize));
        require((answer.kind == KindE::Ignored) ==
                (size != netronix::kNoCardAnswerSize && size != netronix::kCardAnswerSize));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    qelt::fuzz::FuzzInput in(data, size);
    uint8_t const address = in.u8();
    uint8_t const mode = in.u8();
    if ((mode & 1) != 0) {
        std::vector<uint8_t> const raw = in.rest();
        checkRaw(address, raw.data(), raw.size());
        return 0;
    }

    std::vector<uint8_t> bytes(netronix::kCardAnswerSize, 0);
    bytes[0] = address;
    bytes[1] = static_cast<uint8_t>(netronix::kCardAnswerSize);
    bytes[2] = netronix::kReadCardAnswerCommand;
    for (std::size_t i = 3; i <= 9; ++i) {
        bytes[i] = in.u8();
    }
    bytes[10] = netronix::kStatusSuccess;
    auto seal = [&bytes] {
        uint16_t const crc = referenceCrc(bytes.data(), 11);
        bytes[11] = static_cast<uint8_t>(crc >> 8);
        bytes[12] = static_cast<uint8_t>(crc & 0xFF);
    };
    seal();

    bool const spoiled = (mode & 2) != 0;
    auto const spoil = static_cast<SpoilE>((mode >> 2) % static_cast<uint8_t>(SpoilE::Count));
    uint8_t const other = static_cast<uint8_t>(1 + (mode >> 5)); // a change of 1 to 8
    if (spoiled) {
        switch (spoil) {
        case SpoilE::Crc:
            bytes[11 + (mode >> 5) % 2] ^= other;
            break;
        case SpoilE::Address:
            bytes[0] = static_cast<uint8_t>(address + other);
            break;
        case SpoilE::LengthByte:
            bytes[1] = static_cast<uint8_t>(bytes[1] + other);
            break;
        case SpoilE::Command:
            bytes[2] = static_cast<uint8_t>(bytes[2] + other);
            break;
        case SpoilE::Status:
            bytes[10] = static_cast<uint8_t>(bytes[10] - other);
            break;
        case SpoilE::NoCardSize:
            bytes.resize(netronix::kNoCardAnswerSize);
            break;
        default:
            bytes.resize(bytes.size() + other);
            break;
        }
        if (spoil != SpoilE::Crc && bytes.size() == netronix::kCardAnswerSize) {
            seal(); // sealed again: the field itself must be refused, not the CRC
        }
    }

    netronix::ReadCardAnswer const answer = netronix::decodeReadCardAnswer(address, bytes.data(), bytes.size());
    if (!spoiled) {
        require(answer.kind == KindE::Card);
        std::string const uid(answer.uid.c_str(), answer.uid.length());
        require(uid == cardText(bytes.data()));
        require(!uid.empty() && uid.size() <= 10);
    } else {
        KindE const wanted[] = {KindE::BadCRC,  KindE::BadAddress,    KindE::BadSize, KindE::BadCommand,
                                KindE::NotSuccessful, KindE::NoCard, KindE::Ignored};
        require(answer.kind == wanted[static_cast<std::size_t>(spoil)]);
        require(answer.uid.empty());
        if (spoil == SpoilE::Address) {
            require(answer.first == bytes[0] && answer.second == address);
        }
        if (spoil == SpoilE::Status) {
            require(answer.third == bytes[10]);
        }
    }
    checkRaw(address, bytes.data(), bytes.size());
    return 0;
}
