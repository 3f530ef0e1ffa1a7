#include "qelt/coordination/discovery/discovery_packet.h"

#include <cstring>
#include <exception>

#include "../messages/json_fields.h"

namespace qelt::coordination::discovery {

using nlohmann::json;

namespace {

// Deeper JSON than any station writes is refused before it is walked.
constexpr int kMaxDepth = 64;

void putBigEndian(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t getBigEndian(uint8_t const* at)
{
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

json const* member(json const& object, char const* key)
{
    return fields::find(object, key);
}

// A text field: strings only; anything else fails as the JSON library's conversion does.
stl::String textOf(json const& value)
{
    std::string const s = value.get<std::string>();
    return stl::String(s.c_str(), s.size());
}

// A group id: any number or boolean; anything else fails as the JSON library's conversion does.
uint64_t idOf(json const& value)
{
    uint64_t id = 0;
    if ((value.is_number() || value.is_boolean()) && fields::toU64(value, id)) {
        return id;
    }
    if (value.is_number()) {
        throw std::range_error("group id " + value.dump() + " out of range");
    }
    return value.get<uint64_t>(); // throws the library's type error
}

} // namespace

uint32_t crc32c(uint32_t seed, unsigned char const* data, std::size_t length)
{
    if (data == nullptr && length != 0) {
        return 0xFFFFFFFFu;
    }
    uint32_t crc = ~seed;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
    }
    return ~crc;
}

std::string packetText(json const& document)
{
    // A local text that is not UTF-8 goes out replaced rather than stopping the sender.
    return document.dump(0, ' ', false, json::error_handler_t::replace);
}

std::vector<uint8_t> encodePacket(std::string const& text)
{
    std::vector<uint8_t> packet(text.size() + kMinPacketBytes, 0);
    putBigEndian(packet.data(), static_cast<uint32_t>(text.size()));
    if (!text.empty()) {
        std::memcpy(packet.data() + kHeadBytes, text.data(), text.size());
    }
    std::size_t const covered = kHeadBytes + text.size();
    putBigEndian(packet.data() + covered, crc32c(0, packet.data(), covered));
    return packet;
}

PacketCheck checkPacket(uint8_t const* data, std::size_t size)
{
    PacketCheck check;
    if (data == nullptr || size < kMinPacketBytes) {
        check.result = PacketCheckE::TooShort;
        return check;
    }
    check.length = getBigEndian(data);
    if (check.length > size - kMinPacketBytes) {
        check.result = PacketCheckE::BadLength;
        return check;
    }
    check.carried = getBigEndian(data + size - kCrcBytes);
    check.computed = crc32c(0, data, size - kCrcBytes);
    check.result = check.carried == check.computed ? PacketCheckE::Ok : PacketCheckE::BadCrc;
    return check;
}

PayloadE readPacketFields(char const* text, std::size_t length, PacketFields& out, std::string& error)
{
    std::size_t const end = text == nullptr ? 0 : ::strnlen(text, length);
    bool tooDeep = false;
    json::parser_callback_t const limit = [&tooDeep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            tooDeep = true;
        }
        return !tooDeep;
    };
    try {
        json const document = json::parse(text, text + end, limit, true, false);
        if (tooDeep) {
            error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return PayloadE::JsonError;
        }
        json const* device = member(document, "device");
        json const* serial = device != nullptr ? member(*device, "serial_number") : nullptr;
        if (serial == nullptr) {
            serial = member(document, "serial_number");
        }
        if (serial == nullptr) {
            return PayloadE::NoSerial;
        }
        PacketFields fields;
        fields.serialNumber = textOf(*serial);
        if (json const* status = member(document, "status")) {
            if (json const* state = member(*status, "status")) {
                fields.status = textOf(*state);
            }
        }
        if (json const* config = member(document, "config")) {
            if (json const* name = member(*config, "custom_name")) {
                fields.name = textOf(*name);
            }
        }
        if (json const* group = member(document, "group")) {
            if (json const* id = member(*group, "topological_group_id")) {
                fields.topologicalGroupId = idOf(*id);
            }
            if (json const* id = member(*group, "energy_group_id")) {
                fields.energyGroupId = idOf(*id);
            }
        }
        // Optional: a station that does not say takes peers at the default port.
        if (json const* port = member(document, "websocket_port")) {
            if (port->is_number_unsigned() && port->get<uint64_t>() >= 1 && port->get<uint64_t>() <= 65535) {
                fields.websocketPort = static_cast<uint16_t>(port->get<uint64_t>());
            }
        }
        out = fields;
        return PayloadE::Ok;
    } catch (json::exception const& e) {
        error = e.what();
        return PayloadE::JsonError;
    } catch (std::range_error const& e) {
        error = e.what();
        return PayloadE::JsonError;
    } catch (...) {
        return PayloadE::UnknownError;
    }
}

} // namespace qelt::coordination::discovery
