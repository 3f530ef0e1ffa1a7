#pragma once
// The reply handle of one remote command of the cloud: every answer goes to the request's stream.
// The dispatcher makes one for each request and drops it when the command's handler returns.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stl/error.h"

namespace qelt {

namespace ws {
class CloudStreamWebSocket;
}

class CloudStreamComAdapter {
public:
    CloudStreamComAdapter(ws::CloudStreamWebSocket& transport, uint32_t streamId);
    CloudStreamComAdapter(ws::CloudStreamWebSocket& transport, uint32_t streamId, std::vector<uint8_t>&& attachment);

    // {} with status 0.
    void _sendOkResponse();
    // The given JSON value with the given status (Ok for a success).
    void _sendResponse(nlohmann::json const& response, stl::ErrorE status);
    // {"error": text} with the given status.
    void _sendErrorResponse(std::string const& text, stl::ErrorE status);

    ws::CloudStreamWebSocket& transport() { return m_transport; }
    uint32_t streamId() const { return m_streamId; }
    // The raw bytes that came with the request; empty (and hasAttachment() false) when none came.
    bool hasAttachment() const { return m_hasAttachment; }
    std::vector<uint8_t>& attachment() { return m_attachment; }
    // How many replies were handed to the transport (a handler sends at most one).
    uint32_t replies() const { return m_replies; }
    // The result of the last hand-over to the transport (Ok before any).
    stl::ErrorE lastSendResult() const { return m_lastSend; }

private:
    ws::CloudStreamWebSocket& m_transport;
    uint32_t m_streamId;
    bool m_hasAttachment = false;
    std::vector<uint8_t> m_attachment;
    uint32_t m_replies = 0;
    stl::ErrorE m_lastSend = stl::ErrorE::Ok;
};

// The argument conventions every command handler shares.
namespace cloud_command {

// The request's "args": nullptr after the error reply 48 "Missing parameter <cmd>/args" when the
// request has none. Present but not an object: an empty object, so every required key counts as
// missing and optional keys are absent.
nlohmann::json const* args(CloudStreamComAdapter& reply, nlohmann::json const& request, char const* command);
// The value of a required key, or nullptr after the error reply 48
// "Missing parameter <cmd>/args.<key>".
nlohmann::json const* required(CloudStreamComAdapter& reply, nlohmann::json const& args, char const* command,
                               char const* key);
// An optional key's value, nullptr when absent.
nlohmann::json const* optional(nlohmann::json const& args, char const* key);
// An internal id: a JSON unsigned integer (its low 32 bits) or decimal text that fits 32 bits.
bool parseInternalId(nlohmann::json const& value, uint32_t& id);
// The same, with the error reply 7 "Invalid internal_id format" when it does not parse.
bool internalId(CloudStreamComAdapter& reply, nlohmann::json const& value, uint32_t& id);
// The request as JSON with an indent of 4 and the values of "token" and "pairing_code" masked
// wherever they stand, for the handlers' debug lines.
std::string maskedDump(nlohmann::json const& request);

} // namespace cloud_command

} // namespace qelt
