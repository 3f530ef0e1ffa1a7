#pragma once
// Optional fields of OCPP records: a field that is absent is left out of the JSON payload.

#include <optional>

namespace ocpp::types {

template <typename T>
using Optional = std::optional<T>;

} // namespace ocpp::types
