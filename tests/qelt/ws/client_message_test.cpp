// Reading peers' frames: strict JSON within the depth limit, and which messages are coordination.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parse_cost.h"
#include "qelt/ws/client_message.h"

namespace {

using qelt::ws::ClientMessage;

std::string nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Strict JSON only: comments, trailing text and a nesting beyond the limit are refused with a reason.
TEST(ClientMessage, ParseStrictAndBounded)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    for (Case const& c : {Case{R"({"a":1})", true}, Case{"42", true}, Case{nested(ClientMessage::kMaxDepth), true},
                          Case{nested(ClientMessage::kMaxDepth + 1), false}, Case{nested(100000), false},
                          Case{R"({"a":1} x)", false}, Case{"/* c */ {}", false}, Case{"", false},
                          Case{"\"\xff\"", false}}) {
        nlohmann::json out;
        std::string error;
        EXPECT_EQ(ClientMessage::parse(c.text, out, error), c.accepted) << c.text.substr(0, 40);
        EXPECT_EQ(error.empty(), c.accepted) << c.text.substr(0, 40);
    }
}

// A frame of the largest size the server takes (1 MiB) made of empty objects side by side is read
// in time linear in its size: a few plain parses of the same text, not one walk of the array per
// object (which kept the service's thread for tens of seconds, before any signature check).
TEST(ClientMessage, SiblingObjectsCostLinearTime)
{
    std::string const text = qelt::test::siblingObjects((1u << 20) / 3);
    ASSERT_LE(text.size(), 1u << 20);
    double const cost = qelt::test::costInPlainParses(text, [&] {
        nlohmann::json out;
        std::string error;
        EXPECT_TRUE(ClientMessage::parse(text, out, error)) << error;
        EXPECT_EQ(out.size(), (1u << 20) / 3);
    });
    EXPECT_LT(cost, 10.0);
}

// A coordination message is an object whose "type" is exactly one of the catalogue's names.
TEST(ClientMessage, CoordinationByExactTypeName)
{
    struct Case {
        char const* json;
        bool coordination;
    };
    for (Case const& c : {Case{R"({"type":"HEARTBEAT"})", true}, Case{R"({"type":"GROUP_CONFIG_SYNC"})", true},
                          Case{R"({"type":"STATION_ANNOUNCE","station_id":"x"})", true},
                          Case{R"({"type":"heartbeat"})", false}, Case{R"({"type":"HEARTBEAT "})", false},
                          Case{R"({"type":7})", false}, Case{R"({"payload":{}})", false}, Case{R"(["HEARTBEAT"])", false},
                          Case{R"("HEARTBEAT")", false}}) {
        EXPECT_EQ(ClientMessage::isCoordination(nlohmann::json::parse(c.json)), c.coordination) << c.json;
    }
}

// A group id is a JSON integer of 0 .. 2^64 - 1; floats (whole or not, in range or not), negative
// numbers and other types are refused and leave the id as it was.
TEST(ClientMessage, GroupIdIsAnUnsignedInteger)
{
    struct Case {
        char const* json;
        bool accepted;
        uint64_t id;
    };
    Case const cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"18446744073709551615", true, UINT64_MAX},
        {"-1", false, 99},
        {"1.5", false, 99},
        {"2.0", false, 99},
        {"1e300", false, 99},
        {"-1e30", false, 99},
        {"\"7\"", false, 99},
        {"null", false, 99},
        {"true", false, 99},
        {"[1]", false, 99},
    };
    for (Case const& c : cases) {
        uint64_t id = 99;
        EXPECT_EQ(ClientMessage::groupId(nlohmann::json::parse(c.json), id), c.accepted) << c.json;
        EXPECT_EQ(id, c.id) << c.json;
    }
}

} // namespace
