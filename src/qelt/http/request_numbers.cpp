#include "qelt/http/request_numbers.h"

#include "qelt/http/http_request.h"

namespace qelt::http {

uint32_t requireUnsigned32(nlohmann::json const& value, char const* key)
{
    if (!value.is_number()) {
        throw nlohmann::json::type_error::create(
            302, std::string("\"") + key + "\" must be a number, not " + value.type_name(), &value);
    }
    stl::Optional<uint32_t> const number = parseInternalId(value);
    if (!number.hasValue()) {
        throw nlohmann::json::out_of_range::create(
            406, std::string("\"") + key + "\" must be an integer from 0 to 4294967295, not " + value.dump(), &value);
    }
    return *number;
}

stl::Optional<uint32_t> decimalFromText(std::string const& text)
{
    stl::Optional<cp::InternalId> const id = idFromText(text);
    return id.hasValue() ? stl::Optional<uint32_t>(id->value()) : stl::Optional<uint32_t>();
}

stl::Optional<cp::InternalId> idFromText(std::string const& text)
{
    // The text with its length: a NUL byte in it is no digit.
    return cp::InternalId::fromString(stl::String(text.c_str(), text.size()));
}

} // namespace qelt::http
