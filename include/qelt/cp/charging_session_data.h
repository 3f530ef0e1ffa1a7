#pragma once
// Measurements and session values of one charging session.
//
// A back-end fills the part its event carries (see CPEventE); the core keeps one per charging point as
// the data of the open session and writes the times, the stop energy and the session energy itself.

#include <array>
#include <cstdint>

#include "qelt/cp/cp_enums.h"
#include "qelt/cp/internal_id.h"
#include "stl/string.h"

namespace qelt {
namespace cp {

struct ChargingSessionData {
    InternalId id; // filled by the board back-end; the core does not rely on it
    uint32_t connector = 1;
    stl::String token; // authorization token (id tag)
    // card UID for the history row; empty for an rfid session means the token is the UID
    stl::String rfidUid;
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::NotCharging;
    uint64_t startTime = 0;       // [UTC ms]
    uint64_t stopTime = 0;        // [UTC ms]
    uint64_t duration = 0;        // stopTime - startTime [ms]
    float startEnergy = 0.0f;     // meter reading at the start [Wh]
    float energy = 0.0f;          // latest meter reading [Wh]
    float stopEnergy = 0.0f;      // reading recorded at the stop [Wh]
    float overallEnergy = 0.0f;   // lifetime counter [Wh]; 0 leaves the status as it is
    float sessionEnergy = 0.0f;   // sum of the positive steps between readings [Wh]
    float activePower = 0.0f;     // total [W]
    std::array<float, 3> voltage{{0.0f, 0.0f, 0.0f}}; // L1..L3 [V]
    std::array<float, 3> current{{0.0f, 0.0f, 0.0f}}; // L1..L3 [A]
    float evseTemperature = 0.0f;     // charging electronics [degC]
    float externalTemperature = 0.0f; // external sensor [degC]
    // the back-end's reason with a stop or unplug; Unknown and Deauthorized defer to the reason the
    // core noted when it asked for the stop
    common::StopReasonE stopReason = common::StopReasonE::Unknown;
};

} // namespace cp
} // namespace qelt
