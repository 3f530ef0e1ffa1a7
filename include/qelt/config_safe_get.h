#pragma once
// Readers of single switches of a configuration section that never throw: a missing member, a
// member of another JSON type or a value that is not an object all read as the default.
//
//     bool on = config::safeGetBool(protocols["ocpp"], "enabled", false);

#include <nlohmann/json.hpp>

#include "stl/string.h"

namespace qelt::config {

stl::String safeGetString(nlohmann::json const& object, char const* key, stl::String const& defaultValue);
// Only a JSON boolean counts: a number or the string "true" read as the default.
bool safeGetBool(nlohmann::json const& object, char const* key, bool defaultValue);

} // namespace qelt::config
