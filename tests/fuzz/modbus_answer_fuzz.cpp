// Answers of a Modbus RTU meter to a register read. The input mostly describes an answer that the
// target builds and seals with its CRC-16, sometimes with one field spoiled (address, function,
// byte count, CRC, length, or an exception answer); a sound answer must decode into exactly the
// registers it carries, a spoiled one must be refused without touching the output. Some inputs are
// taken as received bytes unchanged, which may only decode when address, function, byte count and
// CRC are right.
//
// Input: count selector, mode byte (bit 0: function; bit 1: raw bytes; bits 2..: what to spoil),
// then the register values (big-endian pairs, zero-padded) or the raw bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/energymeter/rs485/energymeter_rs485_base.h"
#include "support/fuzz_input.h"
#include "log/logger.h"

namespace {

using namespace stl::driver::energymeter;

constexpr uint8_t kSlave = 0x01;
constexpr uint16_t kUntouched = 0xA5A5;

enum class SpoilE { Address, Function, ByteCount, Crc, Short, Exception, Count };

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The reference of the meter's CRC: CRC-16/MODBUS bit by bit (poly 0xA001 reflected, init 0xFFFF).
uint16_t referenceCrc(unsigned char const* bytes, std::size_t count)
{
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

void checkRaw(unsigned char const* answer, std::size_t received, ModbusFunctionE function, uint16_t count)
{
    uint16_t regs[modbus::kMaxRegisters + 1];
    for (uint16_t& r : regs) {
        r = kUntouched;
    }
    stl::ErrorE const result = modbus::decodeReadAnswer(answer, received, kSlave, function, count, regs);
    if (result != stl::ErrorE::Ok) {
        for (uint16_t r : regs) {
            require(r == kUntouched); // a refused answer touched the output
        }
        return;
    }
    std::size_t const frame = 2u * count + 5u;
    require(received >= frame && answer[0] == kSlave && answer[1] == static_cast<uint8_t>(function) &&
            answer[2] == 2 * count);
    uint16_t const crc = referenceCrc(answer, frame - 2);
    require(answer[frame - 2] == (crc & 0xFF) && answer[frame - 1] == (crc >> 8));
    for (uint16_t i = 0; i < count; ++i) {
        require(regs[i] == ((answer[3 + 2 * i] << 8) | answer[4 + 2 * i]));
    }
    require(regs[count] == kUntouched); // written past the count
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    static bool const quiet = [] {
        logging::setLevel(spdlog::level::off);
        return true;
    }();
    (void)quiet;

    qelt::fuzz::FuzzInput in(data, size);
    uint16_t const count = static_cast<uint16_t>(1 + in.u8() % modbus::kMaxRegisters);
    uint8_t const mode = in.u8();
    ModbusFunctionE const function =
        (mode & 1) != 0 ? ModbusFunctionE::ReadInputRegisters : ModbusFunctionE::ReadHoldingRegisters;

    unsigned char answer[modbus::kAnswerBufferSize] = {};
    if ((mode & 2) != 0) {
        std::vector<uint8_t> const raw = in.rest();
        std::size_t const received = raw.size() < sizeof answer ? raw.size() : sizeof answer;
        for (std::size_t i = 0; i < received; ++i) {
            answer[i] = raw[i];
        }
        checkRaw(answer, received, function, count);
        return 0;
    }

    // The answer as the meter sends it: address, function, byte count, the registers, CRC low first.
    std::vector<uint16_t> values(count);
    for (uint16_t& value : values) {
        value = static_cast<uint16_t>(in.u8() << 8);
        value = static_cast<uint16_t>(value | in.u8());
    }
    std::size_t received = 2u * count + 5u;
    answer[0] = kSlave;
    answer[1] = static_cast<uint8_t>(function);
    answer[2] = static_cast<uint8_t>(2 * count);
    for (uint16_t i = 0; i < count; ++i) {
        answer[3 + 2 * i] = static_cast<unsigned char>(values[i] >> 8);
        answer[4 + 2 * i] = static_cast<unsigned char>(values[i] & 0xFF);
    }
    auto seal = [&] {
        uint16_t const crc = referenceCrc(answer, received - 2);
        answer[received - 2] = static_cast<unsigned char>(crc & 0xFF);
        answer[received - 1] = static_cast<unsigned char>(crc >> 8);
    };
    seal();
    // Trailing bytes after the frame (a slow line) must not matter.
    std::size_t const trailing = (mode >> 5) % 4;
    if (received + trailing <= sizeof answer) {
        received += trailing;
    }

    // Half of the built answers stay sound.
    bool const spoiled = (mode & 4) != 0;
    auto const spoil = static_cast<SpoilE>((mode >> 3) % static_cast<uint8_t>(SpoilE::Count));
    if (spoiled) {
        std::size_t const frame = 2u * count + 5u;
        switch (spoil) {
        case SpoilE::Address:
            answer[0] = static_cast<unsigned char>(kSlave + 1 + (mode >> 6));
            break;
        case SpoilE::Function:
            answer[1] = static_cast<unsigned char>(answer[1] == 0x03 ? 0x04 : 0x03);
            break;
        case SpoilE::ByteCount:
            answer[2] = static_cast<unsigned char>(answer[2] + 2);
            break;
        case SpoilE::Crc:
            answer[frame - 1 - (mode >> 7)] ^= 0x01;
            break;
        case SpoilE::Short:
            received = frame - 1 - (mode >> 6) % 2;
            break;
        default:
            // An exception answer: the function with its top bit and a code.
            answer[1] = static_cast<unsigned char>(answer[1] | 0x80);
            answer[2] = static_cast<unsigned char>(1 + (mode >> 6));
            received = 5;
            break;
        }
        if (spoil == SpoilE::Address || spoil == SpoilE::Function || spoil == SpoilE::ByteCount) {
            std::size_t const keep = received;
            received = frame;
            seal(); // sealed again: the field itself must be refused, not the CRC
            received = keep;
        }
    }

    uint16_t regs[modbus::kMaxRegisters + 1];
    for (uint16_t& r : regs) {
        r = kUntouched;
    }
    stl::ErrorE const result = modbus::decodeReadAnswer(answer, received, kSlave, function, count, regs);
    if (spoiled) {
        require(result != stl::ErrorE::Ok);
        if (spoil == SpoilE::Crc) {
            require(result == stl::ErrorE::CRCError);
        }
        if (spoil == SpoilE::Exception) {
            require(result == stl::ErrorE::ProtocolError);
        }
        for (uint16_t r : regs) {
            require(r == kUntouched);
        }
    } else {
        require(result == stl::ErrorE::Ok);
        for (uint16_t i = 0; i < count; ++i) {
            require(regs[i] == values[i]);
        }
        require(regs[count] == kUntouched);
        // A register pair read as a float holds the same 32 bits.
        if (count >= 2) {
            float const value = modbus::decodeFloat(regs[0], regs[1]);
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            require(bits == ((static_cast<uint32_t>(values[0]) << 16) | values[1]));
        }
    }
    checkRaw(answer, received, function, count);
    return 0;
}
