#pragma once
// One card reader's configuration and the configuration section "rfid".

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/rfid/rfid_device_base.h"
#include "qelt/cp/internal_id.h"
#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace rfid {

class RFIDConfig {
public:
    RFIDConfig();

    // Identity as text names; the numbers as unsigned integers; "serial" as text.
    nlohmann::json serialize() const;
    // ParserError for a non-object. Every key is optional and a value of another type is ignored;
    // unknown identity names give "unknown" (with the converter's warning). Ok.
    stl::ErrorE deserialize(nlohmann::json const& value);

    // Compares the values (not the changed flags).
    bool operator==(RFIDConfig const& other) const;
    bool operator!=(RFIDConfig const& other) const { return !(*this == other); }

    stl::Parameter<stl::driver::rfid::ManufacturerE> manufacturer;
    stl::Parameter<stl::driver::rfid::ModelE> model;
    stl::Parameter<stl::driver::rfid::ConnectionTypeE> communication;
    stl::Parameter<bool> enable;            // a disabled reader is not created
    stl::Parameter<uint32_t> speaker_volume; // [%] 0 to 100 (TWN4)
    stl::Parameter<uint32_t> rs485_id;       // slave address (Netronix)
    stl::Parameter<uint32_t> rs485_channel_id;
    stl::Parameter<std::string> serial;      // device path (TWN4)
    stl::Parameter<cp::InternalId> internal_id;
    stl::Parameter<uint64_t> sync_version;
};

class RFIDManagerConfig {
public:
    nlohmann::json serialize() const;
    // ParserError (logged "Invalid RFIDManagerConfig data") for a non-object. "readers_config", when an
    // array, replaces the list; an element that is not an object logs "Invalid RFID reader config data"
    // and fails at once, keeping the readers read before it. "desfire_key_number" keeps its low 8 bits.
    stl::ErrorE deserialize(nlohmann::json const& value);

    bool rfid_authorization_enabled = true;
    std::vector<RFIDConfig> readers_config; // in creation order
    bool desfire_enabled = false;
    stl::String desfire_app_id{"F53901"}; // 6 hex digits
    uint8_t desfire_key_number = 0;
};

} // namespace rfid
} // namespace qelt
