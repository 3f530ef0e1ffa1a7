#pragma once
// Pieces shared by the two Shelly network drivers.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace stl {
namespace driver {
namespace energymeter {
namespace shelly {

// The number under `key` of `object`; a missing key, a non-object, a value that is not a
// number (booleans included) or one that does not fit a float (1e39 would become infinite and
// spoil every sum and comparison of the current limiters downstream) throws.
inline float number(nlohmann::json const& object, char const* key)
{
    nlohmann::json const& value = object.at(key);
    if (!value.is_number()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
    }
    double const result = value.get<double>();
    if (!(std::fabs(result) <= std::numeric_limits<float>::max())) {
        throw std::invalid_argument(std::string("\"") + key + "\" does not fit a float");
    }
    return static_cast<float>(result);
}

} // namespace shelly
} // namespace energymeter
} // namespace driver
} // namespace stl
