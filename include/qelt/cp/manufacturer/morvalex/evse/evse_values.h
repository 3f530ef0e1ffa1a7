#pragma once
// The controller board's own value sets: the small integer codes and bit fields of its status
// answers, the parsers for configuration and board texts, and how raw codes and bits map onto the
// values the device keeps.
//
// Vehicle, charging, socket and connection states, warnings and errors are numbered as the
// charging-point core numbers its own sets, so decoded values pass to the core unchanged.

#include <cstdint>
#include <vector>

#include "qelt/cp/cp_enums.h"
#include "stl/string.h"

namespace hardware {
namespace evse {

enum class EVSEChargingModeE : uint32_t { Unknown = 0, Off = 1, OnePhase = 2, ThreePhase = 3 };

enum class EVSEAuthorizedByE : uint32_t {
    Unknown = 0,
    NotCharging = 1,
    RFID = 2,
    Remote = 3,
    Local = 4,
    OCPP = 5,
    Timer = 6,
    PnC = 7,
    Auto = 8
};

// 0..9 coincide with the core's AC error set; 10..12 exist on the board only.
enum class EVSEErrorE : uint32_t {
    Unknown = 0,
    Ok = 1,
    Overvoltage = 2,
    Overcurrent = 3,
    TemperatureTooHigh = 4,
    UnsupportedChargingMode = 5,
    RelayStuckClosed = 6,
    RelayCouldNotClose = 7,
    ErrorOnRCD = 8,
    ErrorOnPENWires = 9,
    ShortedInputPhases = 10,
    ShortedOutputPhases = 11,
    MagneticSensorError = 12
};

// Follows the core's AC warning set.
enum class EVSEWarningE : uint32_t {
    Unknown = 0,
    Ok = 1,
    LowVoltageOrMissingPhase = 2,
    PausedByLoadManagement = 3,
    HighTemperature = 4, // charging slowed down
    ExternalMeterCommunication = 5,
    SocketLockProblem = 6,
    RelayBCouldNotClose = 7,
    OtherCommunicationChannel = 9,
    PhaseNotConnected = 12,
    VoltageNotCalibrated = 13, // board only
    PausedByExternalLoadManagement = 14,
    PausedByPriorityCommand = 15
};

enum class EVSESocketStateE : uint32_t {
    Unknown = 0,
    TryingToLock = 1,
    TryingToUnlock = 2,
    Locked = 3,
    Unlocked = 4,
    Error = 5
};

enum class EVSEGridTypeE : uint32_t { TNS = 1, IT = 2, UsaIT = 3, NoChange = 4 };

// Numbered as the core's feature names.
enum class EVSEFeatureE : uint32_t {
    CurrentMeasurement = 1,
    VoltageMeasurement = 2,
    EnergyMeasurement = 3,
    SocketState = 4,
    TemperatureMeasurement = 5,
    LineFrequencyMeasurement = 6
};

// Which board text a vendor-string request asks for.
enum class EVSEVStrReqE : uint16_t {
    FirmwareVersion = 0,
    HardwareVersion = 1,
    VendorModel = 2,
    RcdType = 4,
    GridType = 5,
    CurrentMeasurementType = 7,
    ExternalRegulation = 8,
    LockingMechanism = 9,
    PlugType = 10,
    DefaultCurrent = 13,
    MaxCurrent = 14,
    EvseMode = 15,
    Phases = 16,          // from firmware 7.7.0
    CommunicationU3 = 17, // from firmware 7.9.5
    CommunicationU1 = 18, // from firmware 7.9.5
    PhotovoltaicMode = 19 // from firmware 7.23.3
};

// Configuration outlet type codes.
enum class EVSEOutletTypeE : uint32_t { Unknown = 0, Socket = 1, Cable = 2, SocketWithLock = 3, CableT2 = 4 };

enum class EVSECurrentMeasurementTypeE : uint32_t { None = 1, Basic = 2 };

// Status value sets kept by the device.
enum class EVSEVehicleStateE : uint32_t { NotConnected = 1, Connected = 2, WantsToCharge = 3, NeedsVentilation = 4, Error = 5 };
enum class EVSEChargingStateE : uint32_t { NotCharging = 1, OnePhase = 2, ThreePhase = 3 };
enum class EVSEConnectionStateE : uint32_t { Offline = 1, Online = 2 };

stl::String toString(EVSEChargingModeE value);
stl::String toString(EVSEAuthorizedByE value);
stl::String toString(EVSEErrorE value);

// How a board authorization is reported to the core when a session starts.
qelt::cp::common::AuthorizedByE toCoreAuthorizedBy(EVSEAuthorizedByE value);

// Configuration texts; none fails, a null pointer gives Unknown.
EVSEChargingModeE evseChargingModeFromString(char const* text);
EVSEOutletTypeE evseOutletTypeFromString(char const* text);

// Raw board codes to the status values the device keeps. `known` (optional) tells whether the raw
// code was one the board defines; an unknown code gives the fallback value.
uint32_t vehicleStateFromRaw(uint8_t raw, bool* known = nullptr);  // unknown: 5 (error)
uint32_t chargingStateFromRaw(uint8_t raw, bool* known = nullptr); // unknown: 1 (not charging)
EVSESocketStateE socketStateFromRaw(uint8_t raw);                  // unknown: 0
uint32_t emergencyStopFromRaw(uint8_t raw);                        // keeps 1 and 2, else 0

// Status bit fields to the values they add, lowest bit first.
std::vector<EVSEWarningE> warningsFromBits(uint8_t warnings);
std::vector<EVSEWarningE> warnings2FromBits(uint8_t warnings2); // second warnings byte (V4)
std::vector<EVSEErrorE> errorsFromBits(uint8_t errors);         // errors byte (V2, V3)
// The two V4 error bytes: first byte's values, then the second's.
std::vector<EVSEErrorE> errorsV4FromBits(uint8_t errors1, uint8_t errors2);

} // namespace evse
} // namespace hardware
