#pragma once
// What a charging back-end tells the core about a connector.
//
// A producer fills `type`, `id`, `timestamp` and the fields its event carries (table below), then
// calls GeneralCPManager::instance().handleCPEvent() on its own thread; the record stays the
// producer's. The same record then reaches every CPEventListener and the station's event callback.
//
//  code  event                   carries besides type and id
//   1    VehicleConnected        -
//   2    VehicleDisconnected     session.energy, session.overallEnergy, session.stopReason
//   3    ChargingStarted         the whole session: token, rfidUid, authorizedBy, startEnergy
//   4    ChargingUpdate          session.energy, overallEnergy, activePower, voltage, current,
//                                evseTemperature, externalTemperature
//   5    ChargingPaused          - (also built by the core when the first pause claim is taken)
//   6    ChargingResumed         - (also built by the core when the last pause claim is released)
//   7    ChargingStopped         session.energy, session.overallEnergy, session.stopReason
//   8    ChargingEnded           as 7
//   9    (reserved)              ignored
//  10    Authorized              session.token, session.authorizedBy
//  11    Deauthorized            -
//  12    AuthorizationCleared    as 11
//  13    ConnectionStateChanged  connectionState
//  14    ErrorRaised             error, fault, faultText
//  15    WarningRaised           warning
//  16    ErrorsCleared           -
//  17    WarningsCleared         -
//  18    WarningsList            warnings (the complete current list)
//  19    ErrorsList              errors (the complete current list)
//  20    PowerAllocation         requestedPower, availablePower
//  21    InsufficientCurrent     -
//
// Codes outside 1..21 may be carried; the core logs and ignores them. A warning of None (1) or an
// error of Ok (1) stands for "nothing" and never becomes a list entry.

#include <cstdint>
#include <vector>

#include "qelt/cp/charging_session_data.h"
#include "qelt/cp/cp_enums.h"
#include "qelt/cp/internal_id.h"
#include "stl/string.h"

namespace qelt {
namespace cp {

enum class CPEventE : uint32_t {
    Unknown = 0,
    VehicleConnected = 1,
    VehicleDisconnected = 2,
    ChargingStarted = 3,
    ChargingUpdate = 4,
    ChargingPaused = 5,
    ChargingResumed = 6,
    ChargingStopped = 7,
    ChargingEnded = 8,
    Reserved = 9,
    Authorized = 10,
    Deauthorized = 11,
    AuthorizationCleared = 12,
    ConnectionStateChanged = 13,
    ErrorRaised = 14,
    WarningRaised = 15,
    ErrorsCleared = 16,
    WarningsCleared = 17,
    WarningsList = 18,
    ErrorsList = 19,
    PowerAllocation = 20,
    InsufficientCurrent = 21
};

// Copied and moved as a plain value; a moved-from record keeps its scalars and loses its texts and
// lists.
struct CPEventData {
    CPEventE type = CPEventE::Unknown;
    InternalId id; // the charging point
    uint32_t connector = 1;
    // [UTC ms] when the producer built the event; 0 for events the core builds itself
    uint64_t timestamp = 0;
    ChargingSessionData session;
    stl::String faultText; // event 14
    ac::WarningE warning = ac::WarningE::Unknown; // event 15
    ac::ErrorE error = ac::ErrorE::Unknown;       // event 14
    bool fault = false; // event 14: the charging point is out of service
    std::vector<ac::WarningE> warnings; // event 18
    std::vector<ac::ErrorE> errors;     // event 19
    // link between the back-end and its hardware (event 13)
    common::ConnectionStateE connectionState = common::ConnectionStateE::Offline;
    float requestedPower = 0.0f; // event 20 [W]
    float availablePower = 0.0f; // event 20 [W]
};

} // namespace cp
} // namespace qelt
