#pragma once
// OCPP-J frames: [2, id, action, {payload}], [3, id, {payload}], [4, id, code, description, {details}].
// Pure codec, free of threads and I/O.
//
// A frame from the peer is bounded before anything walks it: text longer than
// FrameLimits::maxBytes is not parsed at all, and nesting deeper than FrameLimits::maxDepth is
// refused by a pass that builds nothing before the tree is built, so no recursive copy, dump or
// destruction ever runs on an unbounded value, and the cost is linear in the text.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace ocpp::rpc {

enum class FrameTypeE { Call = 2, CallResult = 3, CallError = 4 };

struct Frame {
    FrameTypeE type = FrameTypeE::Call;
    std::string id;
    std::string action;           // CALL only
    nlohmann::json payload;       // CALL / CALLRESULT payload, CALLERROR details
    std::string errorCode;        // CALLERROR only
    std::string errorDescription; // CALLERROR only
};

struct FrameLimits {
    // Longest frame text accepted [bytes]; the largest OCPP 1.6 and 2.0.1 messages (local lists,
    // certificate chains) stay far below it.
    std::size_t maxBytes = 512 * 1024;
    // Deepest nesting of arrays and objects, the frame's own array counting as level 1.
    std::size_t maxDepth = 64;
};

enum class ParseResultE {
    Ok,          // `frame` holds a well-formed CALL, CALLRESULT or CALLERROR
    BadCall,     // message type 2 with a unique id, but no text action or no object payload
    TooLarge,    // over FrameLimits::maxBytes; `frame` has type and id when the text starts with them
    TooDeep,     // nested deeper than FrameLimits::maxDepth; `frame` has type and id when readable
    UnknownType, // a JSON array with a unique id but another message type
    Unusable     // no JSON array starting with a message type and a text unique id: cannot be answered
};

// A CALLRESULT whose payload is not an object, or a CALLERROR whose code is not a text, is
// taken as a CALLERROR `formatViolation` answering that id. For TooLarge and TooDeep `frame.id`
// is empty when the start of the text is no "[<type>, \"<id>\"".
ParseResultE parseFrame(std::string const& text, Frame& frame, FrameLimits const& limits = FrameLimits(),
                        char const* formatViolation = "FormationViolation");

std::string makeCall(std::string const& id, std::string const& action, nlohmann::json const& payload);
std::string makeCallResult(std::string const& id, nlohmann::json const& payload);
std::string makeCallError(std::string const& id, std::string const& code, std::string const& description,
                          nlohmann::json const& details = nlohmann::json::object());

} // namespace ocpp::rpc
