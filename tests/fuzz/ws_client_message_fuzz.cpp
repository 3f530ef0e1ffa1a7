// Fuzz target of the websocket service's reader of what peers send: any frame text must be read
// or refused without a throw or crash; a message accepted is nested at most the limit deep, its
// classification as coordination traffic agrees with its "type", and only an integer is taken as
// an announced group id.
//
// Input: the frame's text (at most the server's 1 MiB message limit).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/coordination/message_type.h"
#include "qelt/ws/client_message.h"
#include "qelt/ws/websocket_message_event.h"

namespace {

constexpr std::size_t kMaxInput = 1024 * 1024;

int depthOf(nlohmann::json const& value)
{
    int deepest = 0;
    if (value.is_structured()) {
        for (auto const& child : value) {
            int const d = depthOf(child);
            deepest = d > deepest ? d : deepest;
        }
        return deepest + 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxInput) {
        return 0;
    }
    std::string const text(reinterpret_cast<char const*>(data), size);
    nlohmann::json message;
    std::string error;
    if (!qelt::ws::ClientMessage::parse(text, message, error)) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    if (depthOf(message) > qelt::ws::ClientMessage::kMaxDepth) {
        std::abort();
    }
    bool const coordination = qelt::ws::ClientMessage::isCoordination(message);
    bool const named = message.is_object() && message.contains("type") && message["type"].is_string() &&
                       qelt::coordination::stringToMessageType(message["type"].get<std::string>().c_str()) !=
                           qelt::coordination::MessageTypeE::UNKNOWN;
    if (coordination != named) {
        std::abort();
    }
    if (coordination && message.is_object()) {
        // The group ids an announcement carries are read as the service reads them.
        for (char const* key : {"energy_group_id", "topological_group_id"}) {
            uint64_t id = 0;
            if (message.contains(key) && qelt::ws::ClientMessage::groupId(message[key], id) &&
                !message[key].is_number_integer()) {
                std::abort();
            }
        }
    }
    if (!coordination) {
        // What subscribers get writes out as the same JSON.
        qelt::ws::WebsocketMessageEvent const event(message);
        if (nlohmann::json::parse(event.serialize()) != message && !message.dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::ignore).empty()) {
            // Strings that were not valid UTF-8 cannot reach here: the parser refuses them.
            std::abort();
        }
    }
    return 0;
}
