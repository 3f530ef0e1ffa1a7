#include "drivers/rfid/netronix_packet.h"

namespace stl {
namespace driver {
namespace rfid {
namespace netronix {

namespace {

std::vector<uint8_t> packet(uint8_t address, uint8_t command, std::vector<uint8_t> const& data)
{
    std::vector<uint8_t> out;
    out.reserve(data.size() + 5);
    out.push_back(address);
    out.push_back(static_cast<uint8_t>(data.size() + 5));
    out.push_back(command);
    out.insert(out.end(), data.begin(), data.end());
    uint16_t const crc = calcCRC(out.data(), out.size());
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    return out;
}

} // namespace

uint16_t calcCRC(uint8_t const* bytes, std::size_t count)
{
    uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(bytes[i]) << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::vector<uint8_t> createConfigPacket(uint8_t address)
{
    return packet(address, 0x58, {0x02, 0x14, 0x00, 0x20, 0x02, 0xFF});
}
std::vector<uint8_t> createSetTransponderTypePacket(uint8_t address) { return packet(address, 0x02, {0x01, 0x02}); }
std::vector<uint8_t> createBuzzerVolumeConfigPacket(uint8_t address) { return packet(address, 0xD8, {0x00}); }
std::vector<uint8_t> createReadCardPacket(uint8_t address) { return packet(address, 0x12, {}); }

ReadCardAnswer decodeReadCardAnswer(uint8_t address, uint8_t const* bytes, std::size_t size)
{
    using KindE = ReadCardAnswer::KindE;
    ReadCardAnswer answer;
    if (size == kNoCardAnswerSize) {
        answer.kind = KindE::NoCard;
        return answer;
    }
    if (size != kCardAnswerSize) {
        return answer;
    }
    uint16_t const computed = calcCRC(bytes, 11);
    uint16_t const received = static_cast<uint16_t>((bytes[11] << 8) | bytes[12]);
    if (computed != received) {
        answer = {KindE::BadCRC, {}, computed, received, 0};
    } else if (bytes[0] != address) {
        answer = {KindE::BadAddress, {}, bytes[0], address, 0};
    } else if (bytes[1] != size) {
        answer = {KindE::BadSize, {}, bytes[1], static_cast<uint32_t>(size), 0};
    } else if (bytes[2] != kReadCardAnswerCommand) {
        answer = {KindE::BadCommand, {}, bytes[2], kReadCardAnswerCommand, 0};
    } else if (bytes[10] != kStatusSuccess) {
        answer = {KindE::NotSuccessful, {}, bytes[2], kReadCardAnswerCommand, bytes[10]};
    } else {
        uint8_t const number[5] = {bytes[9], bytes[8], bytes[7], bytes[6], bytes[5]};
        stl::String const digits = stl::string::toHex(number, sizeof number, true);
        // The most significant byte is always dropped; stored cards are keyed by this form.
        std::size_t start = 2;
        while (start < digits.length() && digits.c_str()[start] == '0') {
            ++start;
        }
        answer.kind = KindE::Card;
        answer.uid = start < digits.length() ? digits.substr(start) : digits;
    }
    return answer;
}

} // namespace netronix
} // namespace rfid
} // namespace driver
} // namespace stl
