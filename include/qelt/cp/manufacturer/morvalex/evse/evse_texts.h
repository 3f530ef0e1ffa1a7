#pragma once
// Names of the controller board's raw codes and bit fields, for the frame dumps in the link's
// trace log. Every function takes the raw byte (or nibble) as it stands on the wire; a code the
// board does not define gives "<Unknown>".

#include <cstdint>

#include "stl/string.h"

namespace qelt {

// Configuration request and its confirmation.
stl::String gridTypeToString(uint32_t code);
stl::String gridTypeConfirmToString(uint32_t code);
stl::String whMeasurementToString(uint32_t code);
stl::String whMeasurementConfirmToString(uint32_t code);
stl::String evseTypeToString(uint32_t code);
stl::String evseTypeConfirmToString(uint32_t code);

// Main control request.
stl::String chargingAuthorizedToString(uint32_t code);
stl::String externalRelayToString(uint32_t code);
stl::String defaultTypeOfChargingToString(uint32_t bit); // bit 7 of byte 11

// Main control answer.
stl::String stateOfEVToString(uint32_t code);
stl::String stateOfChargingToString(uint32_t code);
stl::String socketStateToString(uint32_t code);
stl::String ppResistanceToString(uint32_t code);
stl::String inputAdapterToString(uint32_t code);
stl::String emergencyStopToString(uint32_t code);
stl::String cpPwmToString(uint32_t code);

// Bit fields: the texts of the set bits, lowest first, joined by ", ".
stl::String warningToString(uint8_t bits);   // "No Warning" when none is set
stl::String warnings2ToString(uint8_t bits); // "None" when no known bit is set
stl::String errorToString(uint8_t bits);     // "No Error" when none is set
stl::String errors2ToString(uint8_t bits);   // "None" when no known bit is set

} // namespace qelt
