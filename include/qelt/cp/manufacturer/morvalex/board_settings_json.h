#pragma once
// Numbers of the board family's settings entries. Tools and scripts write whole numbers as floats
// ("charging_power_max": 7400.0); those are the same setting. A number the board cannot take as it
// stands (a fraction, a negative or too large number, a text) is refused by its key rather than
// passed over: passing it over lets a default take its place, and the defaults (22000 W, three
// phases) are larger than what such an entry usually asks for.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace qelt {
namespace cp {
namespace board_settings {

// A whole number from 0 to 4294967295: an integer, or a float without a fraction.
inline bool wholeUnsigned32(nlohmann::json const& value, uint32_t& out)
{
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    if (value.is_number_unsigned()) {
        uint64_t const number = value.get<uint64_t>();
        if (number > kMax) {
            return false;
        }
        out = static_cast<uint32_t>(number);
        return true;
    }
    if (value.is_number_integer()) {
        int64_t const number = value.get<int64_t>();
        if (number < 0 || static_cast<uint64_t>(number) > kMax) {
            return false;
        }
        out = static_cast<uint32_t>(number);
        return true;
    }
    if (value.is_number_float()) {
        double const number = value.get<double>();
        // NaN fails the range check.
        if (!(number >= 0.0 && number <= static_cast<double>(kMax)) || std::floor(number) != number) {
            return false;
        }
        out = static_cast<uint32_t>(number);
        return true;
    }
    return false;
}

// The first of `keys` that is present in `document` and is not a whole unsigned 32-bit number, or
// nullptr when every present one is.
template <std::size_t N>
char const* firstRefusedNumber(nlohmann::json const& document, char const* const (&keys)[N])
{
    for (char const* key : keys) {
        auto const it = document.find(key);
        uint32_t ignored = 0;
        if (it != document.end() && !wholeUnsigned32(*it, ignored)) {
            return key;
        }
    }
    return nullptr;
}

// The refusal text: the key and the value as it was written (at most 64 characters of it).
inline std::string refusedText(nlohmann::json const& document, char const* key)
{
    std::string value = document.at(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (value.size() > 64) {
        value = value.substr(0, 64) + "...";
    }
    return std::string("Invalid value for \"") + key + "\": " + value +
           " (a whole number from 0 to 4294967295 is expected)";
}

// A number that `firstRefusedNumber` accepted, or `fallback` when the key is missing.
inline uint32_t numberOr(nlohmann::json const& document, char const* key, uint32_t fallback)
{
    auto const it = document.find(key);
    uint32_t value = fallback;
    if (it == document.end() || !wholeUnsigned32(*it, value)) {
        return fallback;
    }
    return value;
}

} // namespace board_settings
} // namespace cp
} // namespace qelt
