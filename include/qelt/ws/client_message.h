#pragma once
// Reading what a websocket peer sent: the frame's text as JSON, bounded in depth (its size is
// bounded by the server's and the client's message size limit), and whether it is a coordination
// message.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qelt::ws {

class ClientMessage {
public:
    static constexpr int kMaxDepth = 64;

    // Strict JSON (no comments, no trailing text) nested at most kMaxDepth deep; false with the
    // reason in `error` otherwise.
    static bool parse(std::string const& text, nlohmann::json& out, std::string& error);
    // An object whose "type" is a string naming a coordination message type.
    static bool isCoordination(nlohmann::json const& message);
    // A group id as a peer announces it ("energy_group_id", "topological_group_id"): a JSON integer
    // of 0 .. 2^64 - 1. A float, a negative number or another type is no group id (false), never
    // converted: a float outside the range has no value as an integer.
    static bool groupId(nlohmann::json const& value, uint64_t& id);
};

} // namespace qelt::ws
