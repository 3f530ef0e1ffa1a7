// Reading peers' frames: strict JSON within the depth limit, and which messages are coordination.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

} // namespace
