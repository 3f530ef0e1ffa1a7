// Fuzz target of the buttons' reader of websocket LED commands: any message a client sends must be
// read or refused without a throw or crash, and every element it gives back is one the message
// holds, with an unsigned 32-bit index and level.
//
// Input: a websocket frame's text (at most the server's 1 MiB message limit).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/button_led_command.h"
#include "qelt/ws/client_message.h"

namespace {

constexpr std::size_t kMaxInput = 1024 * 1024;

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
    nlohmann::json message;
    std::string error;
    if (!qelt::ws::ClientMessage::parse(std::string(reinterpret_cast<char const*>(data), size), message, error)) {
        return 0;
    }
    std::vector<qelt::ButtonLedCommand::Element> elements;
    bool const command = qelt::ButtonLedCommand::read(message, elements);
    if (!command) {
        return elements.empty() ? 0 : (std::abort(), 0);
    }
    nlohmann::json const& leds = message["payload"]["leds"];
    if (!leds.is_array() || elements.size() > leds.size()) {
        if (!elements.empty()) {
            std::abort();
        }
        return 0;
    }
    for (qelt::ButtonLedCommand::Element const& element : elements) {
        bool found = false;
        for (nlohmann::json const& led : leds) {
            if (led.is_object() && led.value("index", nlohmann::json()) == element.index &&
                led.value("level", nlohmann::json()) == element.level) {
                found = true;
                break;
            }
        }
        if (!found) {
            std::abort();
        }
    }
    return 0;
}
