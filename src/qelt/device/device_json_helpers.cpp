#include "qelt/device/device_json_helpers.h"

namespace qelt {

nlohmann::json encodeInternalIdOptional(stl::Optional<cp::InternalId> const& id)
{
    if (!id.hasValue()) {
        return nlohmann::json(nullptr);
    }
    return nlohmann::json(static_cast<uint64_t>(id->value()));
}

stl::Optional<cp::InternalId> parseInternalIdOptional(nlohmann::json const& value)
{
    // A document parsed from text holds every non-negative integer as unsigned; one built in code may
    // hold it as a signed integer, which counts the same when it is not negative.
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0)) {
        return stl::Optional<cp::InternalId>();
    }
    uint32_t const number = static_cast<uint32_t>(value.get<uint64_t>());
    if (number == 0) {
        return stl::Optional<cp::InternalId>();
    }
    return stl::Optional<cp::InternalId>(cp::InternalId(number));
}

nlohmann::json encodeLedZoneIndex(stl::Optional<uint32_t> const& index)
{
    if (!index.hasValue()) {
        return nlohmann::json(nullptr);
    }
    return nlohmann::json(static_cast<uint64_t>(*index));
}

} // namespace qelt
