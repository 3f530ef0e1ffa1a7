#include "qelt/led/led_zone_index.h"

namespace qelt {

stl::Optional<uint32_t> parseLedZoneIndex(nlohmann::json const& value)
{
    // A document parsed from text holds every non-negative integer as unsigned; one built in code may
    // hold it as a signed integer, which counts the same when it is not negative.
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0)) {
        return stl::Optional<uint32_t>();
    }
    // UINT32_MAX is the "no zone" mark; larger numbers are no index either.
    uint64_t const index = value.get<uint64_t>();
    if (index >= UINT32_MAX) {
        return stl::Optional<uint32_t>();
    }
    return stl::Optional<uint32_t>(static_cast<uint32_t>(index));
}

} // namespace qelt
