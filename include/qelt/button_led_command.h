#pragma once
// The LED command a websocket client sends to switch button LEDs:
//
//     {"payload": {"leds": [{"index": 0, "level": 0}, {"index": 1, "level": 1}]}}
//
// "index" (the button's own number) and "level" (1 lit, 0 dark) are unsigned 32-bit numbers.
// Elements with anything else are refused with a warning and the others still apply. Pure: no
// locks, no I/O besides the log.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelt {

class ButtonLedCommand {
public:
    struct Element {
        uint32_t index;
        uint32_t level;
    };

    // False (a debug line) when the message is no LED command at all; else the elements to apply,
    // in order.
    static bool read(nlohmann::json const& message, std::vector<Element>& elements);
};

} // namespace qelt
