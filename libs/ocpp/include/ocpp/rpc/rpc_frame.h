#pragma once
// OCPP-J frames: [2, id, action, {payload}], [3, id, {payload}], [4, id, code, description, {details}].
// Pure codec, free of threads and I/O.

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

enum class ParseResultE {
    Ok,          // `frame` holds a well-formed CALL, CALLRESULT or CALLERROR
    BadCall,     // message type 2 with a unique id, but no text action or no object payload
    UnknownType, // a JSON array with a unique id but another message type
    Unusable     // no JSON array starting with a message type and a text unique id: cannot be answered
};

// A CALLRESULT whose payload is not an object, or a CALLERROR whose code is not a text, is
// taken as a CALLERROR "FormationViolation" answering that id.
ParseResultE parseFrame(std::string const& text, Frame& frame);

std::string makeCall(std::string const& id, std::string const& action, nlohmann::json const& payload);
std::string makeCallResult(std::string const& id, nlohmann::json const& payload);
std::string makeCallError(std::string const& id, std::string const& code, std::string const& description,
                          nlohmann::json const& details = nlohmann::json::object());

} // namespace ocpp::rpc
