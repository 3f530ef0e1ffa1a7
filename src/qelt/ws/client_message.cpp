#include "qelt/ws/client_message.h"

#include "qelt/coordination/message_type.h"
#include "stl/string.h"

namespace qelt::ws {

bool ClientMessage::parse(std::string const& text, nlohmann::json& out, std::string& error)
{
    bool tooDeep = false;
    nlohmann::json::parser_callback_t const limit = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            tooDeep = true;
        }
        return !tooDeep;
    };
    try {
        out = nlohmann::json::parse(text, limit, true, false);
    } catch (nlohmann::json::exception const& e) {
        error = e.what();
        return false;
    }
    if (tooDeep) {
        out = nlohmann::json();
        error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
        return false;
    }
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
