#include "qelt_http_front_panel_common.h"

#include <cmath>
#include <limits>

#include "qelt/qelt_led_strip_manager.h"

namespace qelt::http::front_panel {

stl::Mutex& changeLock()
{
    static stl::Mutex lock{stl::String("HTTP.frontPanel")};
    return lock;
}

std::vector<LineUse> stripLines(std::vector<LEDStripDeviceConfig> const& strips, std::optional<std::size_t> skip)
{
    std::vector<LineUse> lines;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        if (skip && *skip == i) {
            continue;
        }
        std::string const holder = "LED strip " + std::to_string(i);
        lines.push_back({strips[i].gpioData.get(), holder});
        lines.push_back({strips[i].gpioClk.get(), holder});
    }
    return lines;
}

std::vector<LineUse> buttonLines(std::vector<ButtonConfig> const& buttons)
{
    std::vector<LineUse> lines;
    for (ButtonConfig const& button : buttons) {
        std::string const holder = "button " + std::to_string(button.index);
        for (uint16_t line : {button.contact_gpio, button.led_gpio}) {
            if (line != 0) {
                lines.push_back({line, holder});
            }
        }
    }
    return lines;
}

std::string lineRefusal(uint64_t requested, std::vector<LineUse> const& held)
{
    if (requested >= kBoardGpioLines) {
        return "GPIO line " + std::to_string(requested) + " is outside the board's lines 0-" +
               std::to_string(kBoardGpioLines - 1);
    }
    if (requested == kRs485DirectionLine) {
        return "GPIO line 4 is reserved for the RS485 direction";
    }
    if (requested == kBridgeResetLine) {
        return "GPIO line 21 is reserved for the serial bridge reset";
    }
    for (LineUse const& use : held) {
        if (use.line == requested) {
            return "GPIO line " + std::to_string(requested) + " is held by " + use.holder;
        }
    }
    return std::string();
}

uint64_t requestedLine(nlohmann::json const& value)
{
    constexpr uint64_t kBeyond = std::numeric_limits<uint64_t>::max();
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        int64_t const v = value.get<int64_t>();
        return v < 0 ? kBeyond : static_cast<uint64_t>(v);
    }
    double const v = value.get<double>(); // a type error for anything but a number
    if (!(v >= 0.0) || v >= 1.8e19) {
        return kBeyond;
    }
    return static_cast<uint64_t>(std::floor(v));
}

bool onlyDigits(std::string const& text)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

unsigned long long parsePosition(std::string const& text)
{
    return std::stoull(text, nullptr, 10);
}

std::string errorText(std::exception const& e)
{
    char const* what = e.what();
    return what != nullptr && *what != '\0' ? std::string(what) : std::string("Unknown error");
}

void reportDrivers(nlohmann::json& answer, stl::ErrorE drivers)
{
    if (drivers != stl::ErrorE::Ok) {
        answer["warning"] = LEDStripManager::driverWarning(drivers);
    }
}

} // namespace qelt::http::front_panel
