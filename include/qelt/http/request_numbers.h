#pragma once
// Numbers and ids read from a request, each exactly what it claims to be: no fraction cut off, no
// negative number or boolean taken as an unsigned one, no bits beyond 32 dropped, no text read
// only up to a sign, a blank or a NUL byte.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "stl/optional.h"

namespace qelt::http {

// `value` of the request key `key` as a JSON integer in 0 .. 2^32 - 1. Another JSON type throws
// nlohmann::json::type_error, a negative, fractional or larger number nlohmann::json::out_of_range,
// so every route answers it as it answers a value of the wrong type.
uint32_t requireUnsigned32(nlohmann::json const& value, char const* key);

// An unsigned 32-bit number written in decimal digits only; nothing else names one.
stl::Optional<uint32_t> decimalFromText(std::string const& text);

// A charging point's or reader's id written in decimal digits (every byte of the text counts).
stl::Optional<cp::InternalId> idFromText(std::string const& text);

} // namespace qelt::http
