#pragma once
// Trace-level dumps of board frames, field by field with their offsets, scaled values and the
// names of raw codes. Each dump reads only the bytes the frame holds and logs nothing when the
// trace level is off.

#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"

namespace qelt {
namespace evseproto {

void dumpConfigurationRequest(EVSEFrame const& frame);
// Logs an error instead of a dump for a frame that is not 36 bytes.
void dumpConfigurationResponse(EVSEFrame const& frame);
void dumpControlRequest(EVSEFrame const& frame);
// By the answer's shape: V2 (second byte 0xDD), V4, or V3 (64 bytes or more); the size
// complaints are log lines only.
void dumpStatusAnswer(EVSEFrame const& frame);

} // namespace evseproto
} // namespace qelt
