#include "ocpp/rpc/rpc_frame.h"

#include <cctype>

#include "stl/bounded_json.h"

namespace ocpp::rpc {

namespace {

// OCPP-J unique ids are at most 36 characters; a little slack for peers that overstep it.
constexpr std::size_t kMaxScannedIdLength = 64;

std::string dump(nlohmann::json const& value)
{
    // Invalid UTF-8 in a text must not throw: it is replaced.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads "[<digit>, \"<id>\"" from the start of a text without parsing the rest, so a frame that
// is refused unparsed can still be answered. False when the text does not start that way.
bool scanHead(std::string const& text, int& type, std::string& id)
{
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
    };
    skipSpace();
    if (i >= text.size() || text[i] != '[') {
        return false;
    }
    ++i;
    skipSpace();
    if (i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])) ||
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        return false;
    }
    type = text[i] - '0';
    ++i;
    skipSpace();
    if (i >= text.size() || text[i] != ',') {
        return false;
    }
    ++i;
    skipSpace();
    if (i >= text.size() || text[i] != '"') {
        return false;
    }
    ++i;
    std::size_t const start = i;
    while (i < text.size() && text[i] != '"') {
        // Escapes and control characters are not worth decoding here.
        if (text[i] == '\\' || static_cast<unsigned char>(text[i]) < 0x20 || i - start >= kMaxScannedIdLength) {
            return false;
        }
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    id = text.substr(start, i - start);
    return true;
}

ParseResultE refused(std::string const& text, Frame& frame, ParseResultE result)
{
    int type = 0;
    std::string id;
    if (scanHead(text, type, id) && type >= 2 && type <= 4) {
        frame.type = static_cast<FrameTypeE>(type);
        frame.id = std::move(id);
    }
    return result;
}

} // namespace

ParseResultE parseFrame(std::string const& text, Frame& frame, FrameLimits const& limits, char const* formatViolation)
{
    frame = Frame();
    if (text.size() > limits.maxBytes) {
        return refused(text, frame, ParseResultE::TooLarge);
    }
    // Depth and values are counted in a pass that builds nothing before the tree is built, so the
    // cost is linear in the text whatever its shape.
    stl::parser::JsonBounds bounds;
    bounds.maxDepth = limits.maxDepth;
    stl::parser::BoundedJson parsed = stl::parser::parseBoundedJson(text.data(), text.data() + text.size(), bounds);
    if (parsed.result == stl::parser::JsonBoundE::TooDeep) {
        return refused(text, frame, ParseResultE::TooDeep);
    }
    nlohmann::json j = parsed.result == stl::parser::JsonBoundE::Ok ? std::move(parsed.value)
                                                                    : nlohmann::json(nlohmann::json::value_t::discarded);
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
        frame.payload = std::move(j[3]);
        return ParseResultE::Ok;
    case 3:
        if (j.size() == 3 && j[2].is_object()) {
            frame.type = FrameTypeE::CallResult;
            frame.payload = std::move(j[2]);
        } else {
            frame.type = FrameTypeE::CallError;
            frame.errorCode = formatViolation;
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
            frame.payload = j.size() >= 5 && j[4].is_object() ? std::move(j[4]) : nlohmann::json::object();
        } else {
            frame.errorCode = formatViolation;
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
