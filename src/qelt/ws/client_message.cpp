#include "qelt/ws/client_message.h"

#include "qelt/coordination/message_type.h"
#include "stl/bounded_json.h"
#include "stl/string.h"

namespace qelt::ws {

bool ClientMessage::parse(std::string const& text, nlohmann::json& out, std::string& error)
{
    stl::parser::JsonBounds bounds;
    bounds.maxDepth = kMaxDepth;
    stl::parser::BoundedJson parsed = stl::parser::parseBoundedJson(text.data(), text.data() + text.size(), bounds);
    if (parsed.result == stl::parser::JsonBoundE::TooDeep) {
        out = nlohmann::json();
    }
    if (parsed.result != stl::parser::JsonBoundE::Ok) {
        error = std::move(parsed.reason);
        return false;
    }
    out = std::move(parsed.value);
    return true;
}

bool ClientMessage::isCoordination(nlohmann::json const& message)
{
    if (!message.is_object()) {
        return false;
    }
    auto const type = message.find("type");
    if (type == message.end() || !type->is_string()) {
        return false;
    }
    std::string const& name = type->get_ref<std::string const&>();
    return coordination::stringToMessageType(stl::String(name.c_str(), name.size())) !=
           coordination::MessageTypeE::UNKNOWN;
}

bool ClientMessage::groupId(nlohmann::json const& value, uint64_t& id)
{
    if (value.is_number_unsigned()) {
        id = value.get<uint64_t>();
        return true;
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        id = static_cast<uint64_t>(value.get<int64_t>());
        return true;
    }
    return false;
}

} // namespace qelt::ws
