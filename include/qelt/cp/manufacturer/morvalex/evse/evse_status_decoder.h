#pragma once
// Decoding of a main control answer (protocol V2, V3 or V4) into the device's status and
// measurement records. Pure: no I/O, no locks; the caller holds the device lock.

#include <cstdint>

#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_records.h"

namespace qelt {
namespace evseproto {

// What the vehicle state byte asks of the device's own bookkeeping.
struct StatusSideEffects {
    bool vehicleNotConnected = false; // raw 0: current sufficient again, pause no longer reported
    bool vehicleWantsToCharge = false; // raw 2: pause no longer reported
};

// Decodes an answer that passed its head check for `protocol`. Only the fields the protocol
// carries are written; the others keep their values. Status fields change through their
// stl::Parameter; the measurement record is written as a whole. An answer whose size is not the
// protocol's answer size is refused with FormatError and nothing is changed.
stl::ErrorE decodeMainControlAnswer(EVSEFrame const& answer, ProtocolE protocol, uint32_t evseId, EVSEStatus& status,
                                    EVSEMeasurement& measurement, StatusSideEffects& effects);

} // namespace evseproto
} // namespace qelt
