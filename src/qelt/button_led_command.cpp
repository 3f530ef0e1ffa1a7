#include "qelt/button_led_command.h"

#include <limits>

#include "log/logger.h"

namespace qelt {

namespace {

bool readUnsigned32(nlohmann::json const& value, uint32_t& out)
{
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    out = value.get<uint32_t>();
    return true;
}

} // namespace

bool ButtonLedCommand::read(nlohmann::json const& message, std::vector<Element>& elements)
{
    elements.clear();
    // Clients send all sorts of messages on this channel; only LED commands concern the buttons.
    if (!message.is_object() || !message.contains("payload")) {
        LOG_DEBUG("Could not find payload in received message");
        return false;
    }
    nlohmann::json const& payload = message.at("payload");
    if (!payload.is_object() || !payload.contains("leds")) {
        LOG_DEBUG("Could not find leds in received message");
        return false;
    }
    nlohmann::json const& leds = payload.at("leds");
    if (!leds.is_array()) {
        LOG_WARN("LED command refused: 'leds' is not an array");
        return true;
    }
    for (nlohmann::json const& led : leds) {
        if (!led.is_object() || !led.contains("index")) {
            LOG_WARN("Could not find index in received message");
            continue;
        }
        Element element{0, 0};
        if (!readUnsigned32(led.at("index"), element.index)) {
            LOG_WARN("LED command element refused: 'index' is not an unsigned 32-bit number");
            continue;
        }
        if (!led.contains("level")) {
            LOG_DEBUG("LED control message missing 'level' field for index {}, ignoring", element.index);
            continue;
        }
        if (!readUnsigned32(led.at("level"), element.level)) {
            LOG_WARN("LED command element refused for index {}: 'level' is not an unsigned 32-bit number",
                     element.index);
            continue;
        }
        elements.push_back(element);
    }
    return true;
}

} // namespace qelt
