#pragma once
// The complete settings of a charging point: the service level plus the hardware's own fields, which
// only the developer level may change. The registry keeps one per charging point.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/general/service_config.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace cp {
namespace general {

class DeveloperConfig : public ServiceConfig {
public:
    DeveloperConfig() = default;

    // All keys of the three levels.
    nlohmann::json serialize() const;
    // The service level first; the developer keys only when that gave Ok. A value that is not an
    // object changes nothing.
    void deserialize(nlohmann::json const& document);

    stl::Parameter<stl::String> serial_number;
    stl::Parameter<stl::String> firmware_version;
    // how the back-end reaches the hardware
    stl::Parameter<stl::String> communication_type;
    stl::Parameter<uint32_t> bus_address{0};
    stl::Parameter<stl::String> ip_address;
    stl::Parameter<uint32_t> port{0};
    stl::Parameter<bool> test_mode{false};
};

} // namespace general
} // namespace cp
} // namespace qelt
