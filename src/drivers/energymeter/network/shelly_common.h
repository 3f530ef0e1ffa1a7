#pragma once
// Pieces shared by the two Shelly network drivers.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace stl {
namespace driver {
namespace energymeter {
namespace shelly {

// The number under `key` of `object`; a missing key, a non-object or a value that is not a
// number (booleans included) throws.
inline float number(nlohmann::json const& object, char const* key)
{
    nlohmann::json const& value = object.at(key);
    if (!value.is_number()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
    }
    return value.get<float>();
}

} // namespace shelly
} // namespace energymeter
} // namespace driver
} // namespace stl
