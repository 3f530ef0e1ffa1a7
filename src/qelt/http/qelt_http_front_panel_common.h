#pragma once
// What the LED strip, LED zone, LED settings and button handlers share: the lock that serialises
// their changes, the reading of a position from "internal_id", the exception answers and the
// check of the GPIO lines a request asks for.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/led/led_strip_config.h"
#include "qelt/qelt_button.h"
#include "stl/error.h"
#include "stl/mutex.h"

namespace qelt::http::front_panel {

// Held by every change of strips, zones, LED settings and buttons from its read of the current
// state to the end of its writes (the affiliation walk included), so two overlapping requests
// neither lose each other's edits nor both take one GPIO line. Taken before any manager's lock.
stl::Mutex& changeLock();

// The lines a request may name: the board brings out GPIO lines 0 .. kBoardGpioLines - 1.
inline constexpr uint32_t kBoardGpioLines = 28;
// Held by the station itself: the on-board RS485 transceiver's direction and the USB serial
// bridge's reset.
inline constexpr uint16_t kRs485DirectionLine = 4;
inline constexpr uint16_t kBridgeResetLine = 21;

// One line in use and who holds it ("LED strip 0", "button 3").
struct LineUse {
    uint16_t line;
    std::string holder;
};

// The lines of the strips (data and clock), `skip` left out (the strip a change replaces).
std::vector<LineUse> stripLines(std::vector<LEDStripDeviceConfig> const& strips,
                                std::optional<std::size_t> skip = std::nullopt);
// The contact and LED lines of the buttons (0 is no line).
std::vector<LineUse> buttonLines(std::vector<ButtonConfig> const& buttons);

// Why a request may not take line `requested` (the number as the request gave it): outside the
// board, reserved by the station, or held by one of `held`. Empty when it may.
std::string lineRefusal(uint64_t requested, std::vector<LineUse> const& held);

// A GPIO number of a request: any JSON number (another type throws the JSON library's type
// error); negative and fractional numbers give a value the range check refuses or cuts.
uint64_t requestedLine(nlohmann::json const& value);

// The text is non-empty and made of the digits 0 to 9 only.
bool onlyDigits(std::string const& text);
// A position as an unsigned decimal number read from the start of the text (blanks skipped, a
// sign accepted, reading ends at the first non-digit); std::invalid_argument without a leading
// number, std::out_of_range beyond 64 bits. "-1" gives a position past every list.
unsigned long long parsePosition(std::string const& text);

// A change of the LED configuration is in force and saved, but a strip's driver did not start (no
// GPIO chip on this machine, say; logged where it happened): the answer names it as "warning"
// beside the success. Nothing for Ok.
void reportDrivers(nlohmann::json& answer, stl::ErrorE drivers);

// The exception's text, or "Unknown error" for one without text.
std::string errorText(std::exception const& e);

// Logs an exception caught by a handler: a client's mistake (a body that does not parse, a value
// of the wrong type, an id that is no number) as a warning, anything else as an error.
inline void logCaught(char const* what, std::exception const& e)
{
    bool const clientMistake = dynamic_cast<nlohmann::json::exception const*>(&e) != nullptr ||
                               dynamic_cast<std::invalid_argument const*>(&e) != nullptr ||
                               dynamic_cast<std::out_of_range const*>(&e) != nullptr;
    if (clientMistake) {
        LOG_WARN("{}: {}", what, e.what());
    } else {
        LOG_ERROR("{}: {}", what, e.what());
    }
}

} // namespace qelt::http::front_panel
