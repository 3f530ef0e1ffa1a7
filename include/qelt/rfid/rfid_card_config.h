#pragma once
// The editable part of a card, filled from an HTTP or cloud edit.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace rfid {

class RFIDCardConfig {
public:
    // All four keys are required and read in the order "name" (text), "expire_at" (integer), "expires",
    // "active" (booleans). The first one missing or of another type ends the reading with ParserError;
    // the fields read before it keep their new values. The sync version is not part of the JSON.
    stl::ErrorE deserialize(nlohmann::json const& value);

    stl::Parameter<int64_t> expire_at; // [UTC ms]
    stl::Parameter<bool> active{true};
    stl::Parameter<bool> expires;
    stl::Parameter<stl::String> name;
    // Set by the caller before the edit is stored.
    stl::Parameter<uint64_t> sync_version;
};

} // namespace rfid
} // namespace qelt
