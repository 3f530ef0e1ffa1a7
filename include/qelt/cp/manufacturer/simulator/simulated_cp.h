#pragma once
// The state of one simulated charging point and the hand-driven actions that change it.
//
// Plain records: SimulatorManager owns every SimulatedCP and guards it with its lock.

#include <cstdint>
#include <vector>

#include "qelt/cp/cp_enums.h"
#include "qelt/cp/internal_id.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "stl/memory.h"
#include "stl/string.h"

namespace qelt {
namespace cp {
namespace simulator {

// Phase of the automatic scenario; the report shows it by name.
enum class ScenarioPhaseE : uint32_t {
    Idle = 0,            // no vehicle; waiting for the next one
    VehicleArriving = 1, // a vehicle approaches, not yet plugged in
    ConnectedIdle = 2,   // plugged in, waiting for authorization
    Authorizing = 3,     // authorized, about to prepare charging
    PreCharge = 4,       // preparing to charge
    Charging = 5,        // charging session running
    PostCharge = 6,      // charging ended, still authorized and plugged in
    Deauthorizing = 7,   // deauthorized, still plugged in
    VehicleLeaving = 8   // about to unplug
};

// "idle" ... "vehicle_leaving"; "unknown" for any other value.
char const* scenarioPhaseToString(ScenarioPhaseE phase);

struct SimulatedCP {
    struct PowerPoint {
        int64_t timestampMs = 0; // [UTC ms]
        uint32_t powerW = 0;     // [W]
    };

    // Points kept in powerSeries (ten minutes of ticks).
    static constexpr std::size_t kPowerSeriesMax = 600;

    InternalId id;
    common::CurrentFlowE currentFlow = common::CurrentFlowE::AC;
    stl::String name;
    stl::String outletType;     // reported only
    stl::String outletStandard; // reported only
    stl::String chargingMode;   // AC only: "1-phase" means one phase, any other text three
    // Phases of the installation (1 to 3), taken over from current limiting by every tick and
    // action: an AC point draws on no more phases than the supply has.
    uint32_t suppliedPhases = 3;
    float pricePerKwh = 0.0f;   // reported only
    float fee = 0.0f;           // reported only

    bool vehicleConnected = false;
    bool authorized = false;
    stl::String token;
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::Remote;
    bool chargingActive = false;
    uint32_t targetPowerW = 11000; // most the vehicle draws, before taper, jitter and grant [W]
    uint32_t rampStepW = 500;      // largest change of the charging power per tick [W]
    std::vector<stl::String> errors;   // oldest first
    std::vector<stl::String> warnings; // oldest first
    uint32_t batteryCapacityWh = 60000; // DC only [Wh]
    uint32_t dcTargetSoc = 80;          // DC only: charging stops at this SOC [%]

    float chargingPowerW = 0.0f;  // always a whole number [W]
    float sessionEnergyWh = 0.0f; // present or last session [Wh]
    uint32_t chargingSeconds = 0; // ticks charging in the present or last session
    uint32_t connectedSeconds = 0; // ticks plugged in
    float batterySoc = 20.0f;      // DC only [%]
    float overallEnergyWh = 0.0f;  // all sessions since creation [Wh]
    float voltage[3] = {0.0f, 0.0f, 0.0f}; // L1..L3; DC uses L1 [V]
    float current[3] = {0.0f, 0.0f, 0.0f}; // L1..L3; DC uses L1 [A]
    int64_t connectedAtMs = 0;             // last plug-in [UTC ms]
    std::vector<PowerPoint> powerSeries;   // one point per tick, at most kPowerSeriesMax

    bool autoScenario = true;
    ScenarioPhaseE scenarioPhase = ScenarioPhaseE::Idle;
    int32_t phaseTimer = 0;          // ticks left in the phase (not used while charging)
    uint32_t sessionPowerW = 0;      // power of this scenario session [W]
    uint32_t sessionDurationS = 0;   // longest duration of this scenario session [s]
    uint32_t phaseChargingSeconds = 0;
    uint32_t sessionSocStart = 20;   // DC [%]
    uint32_t sessionSocTarget = 80;  // DC [%]
    uint32_t scenarioIndex = 0;      // completed scenario runs
    float powerJitter = 1.0f;        // present power factor
    float powerJitterTarget = 1.0f;  // factor the jitter moves towards
    int32_t jitterTicksLeft = 0;
    uint32_t lastProgressLogAt = 0;  // phaseChargingSeconds at the last progress line
    bool startLinePending = false;   // the session started this tick; its first line follows the grant
    // Ended by reaching its target SOC while hand-driven: no new session starts by itself until the
    // authorization changes.
    bool dcTargetReachedHold = false;

    // The charging point as current limiting sees it; registered exactly while the vehicle is
    // connected and the charging point authorized.
    stl::UniquePtr<CurrentConsumerBase> consumer;

    bool active() const { return vehicleConnected && authorized; }
    // AC: the phases the charging power is drawn on.
    uint32_t acPhases() const
    {
        uint32_t const own = chargingMode == "1-phase" ? 1u : 3u;
        return suppliedPhases < own ? (suppliedPhases == 0 ? 1u : suppliedPhases) : own;
    }
};

// One hand-driven step; `type` selects it (SimActionTypeE).
enum class SimActionTypeE : uint32_t {
    ConnectVehicle = 0,
    DisconnectVehicle = 1,
    Authorize = 2,
    Deauthorize = 3,
    StartCharging = 4,
    StopCharging = 5,
    InjectError = 6,
    ClearErrors = 7,
    InjectWarning = 8,
    ClearWarnings = 9,
    SetSoc = 10,
    Reset = 11,
    EnableAuto = 12,
    DisableAuto = 13
};

// What an applied action did.
enum class SimActionResultE : uint32_t {
    Done = 0,          // applied (also an action that changes nothing, such as set_soc on AC)
    NotFound = 1,      // no simulated charging point with this id
    NoVehicle = 2,     // start_charging without a connected vehicle: nothing started
    NotAuthorized = 3, // start_charging without an authorization: nothing started
    Refused = 4        // authorize: the core refused it, the point stays unauthorized
};

struct SimAction {
    uint32_t type = 0;   // a SimActionTypeE value; others do nothing
    uint32_t power = 0;  // start_charging: new target power, 0 keeps it [W]
    stl::String error;   // inject_error
    stl::String warning; // inject_warning
    float soc = 0.0f;    // set_soc [%]
    stl::String token;   // authorize
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::Remote; // authorize
};

} // namespace simulator
} // namespace cp
} // namespace qelt
