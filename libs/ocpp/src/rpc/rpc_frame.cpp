#include "ocpp/rpc/rpc_frame.h"

namespace ocpp::rpc {

namespace {

std::string dump(nlohmann::json const& value)
{
    // Invalid UTF-8 in a text must not throw: it is replaced.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

ParseResultE parseFrame(std::string const& text, Frame& frame)
{
    frame = Frame();
    nlohmann::json const j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.size() < 2 || !j[0].is_number_integer() || !j[1].is_string()) {
        return ParseResultE::Unusable;
    }
    frame.id = j[1].get<std::string>();
    int64_t const type = j[0].get<int64_t>();
    switch (type) {
    case 2:
        frame.type = FrameTypeE::Call;
        if (j.size() != 4 || !j[2].is_string() || !j[3].is_object()) {
            return ParseResultE::BadCall;
        }
        frame.action = j[2].get<std::string>();
        frame.payload = j[3];
        return ParseResultE::Ok;
    case 3:
        if (j.size() == 3 && j[2].is_object()) {
            frame.type = FrameTypeE::CallResult;
            frame.payload = j[2];
        } else {
            frame.type = FrameTypeE::CallError;
            frame.errorCode = "FormationViolation";
            frame.errorDescription = "CALLRESULT without an object payload";
            frame.payload = nlohmann::json::object();
        }
        return ParseResultE::Ok;
    case 4:
        frame.type = FrameTypeE::CallError;
        if (j.size() >= 3 && j[2].is_string()) {
            frame.errorCode = j[2].get<std::string>();
            if (j.size() >= 4 && j[3].is_string()) {
                frame.errorDescription = j[3].get<std::string>();
            }
            frame.payload = j.size() >= 5 && j[4].is_object() ? j[4] : nlohmann::json::object();
        } else {
            frame.errorCode = "FormationViolation";
            frame.errorDescription = "CALLERROR without an error code";
            frame.payload = nlohmann::json::object();
        }
        return ParseResultE::Ok;
    default:
        return ParseResultE::UnknownType;
    }
}

std::string makeCall(std::string const& id, std::string const& action, nlohmann::json const& payload)
{
    return dump(nlohmann::json::array({2, id, action, payload.is_null() ? nlohmann::json::object() : payload}));
}

std::string makeCallResult(std::string const& id, nlohmann::json const& payload)
{
    return dump(nlohmann::json::array({3, id, payload.is_null() ? nlohmann::json::object() : payload}));
}

std::string makeCallError(std::string const& id, std::string const& code, std::string const& description,
                          nlohmann::json const& details)
{
    return dump(nlohmann::json::array({4, id, code, description, details.is_object() ? details : nlohmann::json::object()}));
}

} // namespace ocpp::rpc
