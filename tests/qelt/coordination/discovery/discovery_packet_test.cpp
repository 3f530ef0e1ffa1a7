// The discovery packet as bytes: 256-byte head with the big-endian JSON length, the JSON text,
// and a big-endian CRC-32C over everything before it; and what a listener reads of the text.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/discovery/discovery_packet.h"

namespace {

using namespace qelt::coordination::discovery;

uint32_t bigEndianAt(std::vector<uint8_t> const& bytes, std::size_t at)
{
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           uint32_t{bytes[at + 3]};
}

std::string str(stl::String const& text)
{
    return std::string(text.c_str(), text.length());
}

} // namespace

// The standard check value of CRC-32C, and the edge rules of the function.
TEST(DiscoveryPacket, Crc32c)
{
    unsigned char const digits[] = "123456789";
    EXPECT_EQ(crc32c(0, digits, 9), 0xE3069283u);
    EXPECT_EQ(crc32c(0, digits, 0), 0u);
    EXPECT_EQ(crc32c(0, nullptr, 3), 0xFFFFFFFFu);
    // Seeding with the CRC of the first part continues over the second.
    EXPECT_EQ(crc32c(crc32c(0, digits, 4), digits + 4, 5), 0xE3069283u);
}

// L + 260 bytes: L big-endian at 0, zeros up to 256, the text, the CRC of all earlier bytes.
TEST(DiscoveryPacket, Layout)
{
    for (std::string const& text : {std::string(), std::string("{\n\"a\": 1\n}"), std::string(3836, 'x')}) {
        std::vector<uint8_t> const packet = encodePacket(text);
        ASSERT_EQ(packet.size(), text.size() + 260);
        EXPECT_EQ(bigEndianAt(packet, 0), text.size());
        for (std::size_t i = 4; i < 256; ++i) {
            ASSERT_EQ(packet[i], 0) << i;
        }
        EXPECT_EQ(std::string(packet.begin() + 256, packet.end() - 4), text);
        EXPECT_EQ(bigEndianAt(packet, packet.size() - 4), crc32c(0, packet.data(), packet.size() - 4));
        EXPECT_EQ(checkPacket(packet.data(), packet.size()).result, PacketCheckE::Ok);
    }
}

// The text form: a line break before every member, element and closing bracket, no indentation.
TEST(DiscoveryPacket, TextForm)
{
    nlohmann::json const document = nlohmann::json::parse(R"({"network":[],"device":{"y":[1,2],"x":"a"},"c":{}})");
    EXPECT_EQ(packetText(document), "{\n\"c\": {},\n\"device\": {\n\"x\": \"a\",\n\"y\": [\n1,\n2\n]\n},\n\"network\": []\n}");
}

// The checks in order: size, declared length, CRC over the whole datagram as received.
TEST(DiscoveryPacket, Checks)
{
    struct Case {
        char const* rule;
        std::vector<uint8_t> bytes;
        PacketCheckE expected;
    };
    std::vector<uint8_t> const good = encodePacket("{}");
    std::vector<uint8_t> shortPacket(259, 0);
    std::vector<uint8_t> empty = encodePacket("");
    std::vector<uint8_t> longLength = good;
    longLength[3] = 3; // L = 3 > 262 - 260
    std::vector<uint8_t> badCrc = good;
    badCrc[257] ^= 0x01;
    // Trailing bytes after the text: L says 2, the CRC covers all 266 bytes as received.
    std::vector<uint8_t> trailing(good.begin(), good.end() - 4);
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    uint32_t const crc = crc32c(0, trailing.data(), trailing.size());
    trailing.insert(trailing.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    // The CRC only over the first 256 + L bytes does not do for a datagram with trailing bytes.
    std::vector<uint8_t> shortCrc(good.begin(), good.end() - 4);
    shortCrc.insert(shortCrc.end(), {'j', 'u', 'n', 'k'});
    shortCrc.insert(shortCrc.end(), good.end() - 4, good.end());

    std::vector<Case> const cases = {
        {"259 bytes are too short", shortPacket, PacketCheckE::TooShort},
        {"260 bytes with L = 0 pass", empty, PacketCheckE::Ok},
        {"L beyond the received bytes", longLength, PacketCheckE::BadLength},
        {"a changed text byte", badCrc, PacketCheckE::BadCrc},
        {"trailing bytes covered by the CRC", trailing, PacketCheckE::Ok},
        {"trailing bytes not covered by the CRC", shortCrc, PacketCheckE::BadCrc},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(checkPacket(c.bytes.data(), c.bytes.size()).result, c.expected) << c.rule;
    }
    PacketCheck const mismatch = checkPacket(badCrc.data(), badCrc.size());
    EXPECT_EQ(mismatch.carried, bigEndianAt(good, good.size() - 4));
    EXPECT_EQ(mismatch.computed, crc32c(0, badCrc.data(), badCrc.size() - 4));
}

// What the listener keeps of the text, and what drops a packet.
TEST(DiscoveryPacket, Fields)
{
    struct Case {
        char const* rule;
        std::string text;
        PayloadE expected;
        char const* serial;
        char const* name;
        char const* status;
        uint64_t topological;
        uint64_t energy;
        uint16_t port;
    };
    std::string const deep = std::string(100, '[') + std::string(100, ']');
    std::vector<Case> const cases = {
        {"everything in place",
         R"({"device":{"serial_number":"S1"},"config":{"custom_name":"Hall"},"status":{"status":"operational"},)"
         R"("group":{"topological_group_id":3,"energy_group_id":18446744073709551615},"websocket_port":25500})",
         PayloadE::Ok, "S1", "Hall", "operational", 3, 18446744073709551615ull, 25500},
        {"the serial number may stand at the top", R"({"serial_number":"S2"})", PayloadE::Ok, "S2", "", "", 0, 0,
         25433},
        {"the device's serial number wins", R"({"serial_number":"S2","device":{"serial_number":"S3"}})",
         PayloadE::Ok, "S3", "", "", 0, 0, 25433},
        {"the station name is custom_name, not name", R"({"serial_number":"S","config":{"name":"x"}})",
         PayloadE::Ok, "S", "", "", 0, 0, 25433},
        {"group ids take fractions and booleans",
         R"({"serial_number":"S","group":{"topological_group_id":2.9,"energy_group_id":true}})", PayloadE::Ok,
         "S", "", "", 2, 1, 25433},
        {"a port outside 1..65535 keeps the default", R"({"serial_number":"S","websocket_port":70000})",
         PayloadE::Ok, "S", "", "", 0, 0, 25433},
        {"a zero byte ends the text", std::string(R"({"serial_number":"S"})") + std::string(1, '\0') + "garbage",
         PayloadE::Ok, "S", "", "", 0, 0, 25433},
        {"no serial number", R"({"device":{}})", PayloadE::NoSerial, "", "", "", 0, 0, 25433},
        {"a serial number that is no text", R"({"serial_number":5})", PayloadE::JsonError, "", "", "", 0, 0, 25433},
        {"a group id that is a text", R"({"serial_number":"S","group":{"energy_group_id":"5"}})",
         PayloadE::JsonError, "", "", "", 0, 0, 25433},
        {"a group id beyond 64 bits", R"({"serial_number":"S","group":{"energy_group_id":1e30}})",
         PayloadE::JsonError, "", "", "", 0, 0, 25433},
        {"no JSON", "{\"serial_number\":", PayloadE::JsonError, "", "", "", 0, 0, 25433},
        {"an empty text", "", PayloadE::JsonError, "", "", "", 0, 0, 25433},
        {"nesting deeper than any station writes", deep, PayloadE::JsonError, "", "", "", 0, 0, 25433},
    };
    for (Case const& c : cases) {
        PacketFields fields;
        std::string error;
        EXPECT_EQ(readPacketFields(c.text.data(), c.text.size(), fields, error), c.expected) << c.rule;
        if (c.expected == PayloadE::JsonError) {
            EXPECT_FALSE(error.empty()) << c.rule;
        }
        if (c.expected != PayloadE::Ok) {
            continue;
        }
        EXPECT_EQ(str(fields.serialNumber), c.serial) << c.rule;
        EXPECT_EQ(str(fields.name), c.name) << c.rule;
        EXPECT_EQ(str(fields.status), c.status) << c.rule;
        EXPECT_EQ(fields.topologicalGroupId, c.topological) << c.rule;
        EXPECT_EQ(fields.energyGroupId, c.energy) << c.rule;
        EXPECT_EQ(fields.websocketPort, c.port) << c.rule;
    }
}
