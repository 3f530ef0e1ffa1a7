#pragma once
// Enumerations of the charging-point core and their external names.
//
// The name of a value is the only form in which it leaves the process (JSON, the station database, the
// log). Value 0 of every enumeration is "unknown"; converting a value outside its table gives "unknown",
// converting an unknown text gives 0. Enumerator names are the upper camel case form of the value's name.

#include <cstdint>

#include "stl/string.h"

namespace qelt {
namespace cp {

// Charging back-end family; its names are the factories' vendor names.
enum class VendorE : uint32_t {
    Unknown = 0,
    Morvalex = 1,  // EVSE controller-board family, "morvalex"
    Vector = 2,    // "vector"
    Simulator = 3  // "simulator"
};

namespace common {

enum class CurrentFlowE : uint32_t { Unknown = 0, AC = 1, DC = 2 };

enum class AcConnectorTypeE : uint32_t {
    Unknown = 0,
    Type1OrJ1772 = 1,
    Type2OrMennekes = 2,
    GBT = 3,
    Socket = 4,
    SocketWithLock = 5,
    Chademo = 6
};

enum class DcConnectorTypeE : uint32_t { Unknown = 0, Chademo = 1, CCS1 = 2, CCS2 = 3, GBT = 4 };

// Who authorized a session. NotCharging (1) stands for "no source": the state of an idle charging point.
enum class AuthorizedByE : uint32_t {
    Unknown = 0,
    NotCharging = 1,
    RFID = 2,
    Timer = 3,
    Remote = 4,
    Auto = 5,
    ModbusTCP = 6,
    MQTT = 7,
    OCPP = 8
};

enum class GridTypeE : uint32_t { Unknown = 0, GridTNS = 1, GridIT = 2, GridUsaIT = 3 };

enum class EvCommunicationE : uint32_t { Unknown = 0, PwmAnalog = 1, Pwm5PercDigital = 2 };

enum class VehicleStateE : uint32_t {
    Unknown = 0,
    NotConnected = 1,
    Connected = 2,
    WantsToCharge = 3,
    NeedsToVentilate = 4,
    Error = 5
};

enum class ConnectionStateE : uint32_t { Unknown = 0, Offline = 1, Online = 2 };

enum class FeatureE : uint32_t {
    Unknown = 0,
    CurrentMeasurement = 1,
    VoltageMeasurement = 2,
    EnergyMeasurement = 3,
    SocketState = 4,
    TemperatureMeasurement = 5,
    LineFrequencyMeasurement = 6
};

// Why a session ended; stored in the "stop_reason" column of the charging history.
enum class StopReasonE : uint8_t {
    Unknown = 0,
    Deauthorized = 1,
    EmergencyStop = 2,
    EvDisconnected = 3,
    HardReset = 4,
    Local = 5,
    Other = 6,
    PowerLoss = 7,
    Reboot = 8,
    Remote = 9,
    SoftReset = 10,
    UnlockCommand = 11,
    EnergyLimitReached = 12,
    SessionEnergyLimitReached = 13
};

stl::String const& currentFlowToString(CurrentFlowE value);
stl::String const& acConnectorTypeToString(AcConnectorTypeE value);
stl::String const& dcConnectorTypeToString(DcConnectorTypeE value);
stl::String const& authorizedByToString(AuthorizedByE value);
stl::String const& gridTypeToString(GridTypeE value);
stl::String const& evCommunicationToString(EvCommunicationE value);
stl::String const& vehicleStateToString(VehicleStateE value);
stl::String const& connectionStateToString(ConnectionStateE value);
stl::String const& featureToString(FeatureE value);
stl::String const& stopReasonToString(StopReasonE value);

// Case-insensitive; "modbus" is accepted as ModbusTCP (older history rows and clients use it).
AuthorizedByE stringToAuthorizedBy(stl::String const& text);
StopReasonE stringToStopReason(stl::String const& text);

} // namespace common

namespace ac {

enum class ChargingStateE : uint32_t { Unknown = 0, NotCharging = 1, Charging1F = 2, Charging3F = 3, ChargingDone = 4 };

enum class SocketStateE : uint32_t {
    Unknown = 0,
    TryingToLock = 1,
    TryingToUnlock = 2,
    Locked = 3,
    Unlocked = 4,
    Error = 5
};

enum class ChargingModeE : uint32_t { Unknown = 0, Off = 1, OnePhase = 2, ThreePhase = 3 };

enum class CurrentMeasurementTypeE : uint32_t { Unknown = 0, None = 1, Basic = 2 };

enum class OutletTypeE : uint32_t { Unknown = 0, Socket = 1, Cable = 2, SocketWithLock = 3, CableT2 = 4 };

enum class ErrorE : uint32_t {
    Unknown = 0,
    Ok = 1,
    Overvoltage = 2,
    Overcurrent = 3,
    TemperatureTooHigh = 4,
    UnsupportedChargingMode = 5,
    RelayStuckClosed = 6,
    RelayCouldNotClose = 7,
    ErrorOnRcd = 8,
    ErrorOnPenWires = 9
};

enum class WarningE : uint32_t {
    Unknown = 0,
    None = 1,
    VoltageLowOrMissingPhase = 2,
    ChargingPausedByDlm = 3,
    TemperatureHighChargingSlowedDown = 4,
    ExternalCurrentMeasurementCommError = 5,
    SocketLockError = 6,
    RelayBCouldNotClose = 7,
    InitializationUnderway = 8,
    ReceivingDataFromAnotherChannel = 9,
    OtherProblemWithGrid = 10,
    IncommingPacketError = 11,
    ChargingCurrentBelowMinimum = 12
};

stl::String const& chargingStateToString(ChargingStateE value);
stl::String const& socketStateToString(SocketStateE value);
stl::String const& chargingModeToString(ChargingModeE value);
stl::String const& currentMeasurementTypeToString(CurrentMeasurementTypeE value);
stl::String const& outletTypeToString(OutletTypeE value);
stl::String const& errorToString(ErrorE value);
stl::String const& warningToString(WarningE value);

} // namespace ac

namespace dc {

enum class ChargingModeE : uint32_t { Unknown = 0, Off = 1, DC = 2 };

enum class ChargingStateE : uint32_t { Unknown = 0, NotCharging = 1, ChargingDC = 2, ChargingDone = 3 };

enum class OutletTypeE : uint32_t { Unknown = 0, CCS2 = 1 };

stl::String const& chargingModeToString(ChargingModeE value);
stl::String const& chargingStateToString(ChargingStateE value);
stl::String const& outletTypeToString(OutletTypeE value);

} // namespace dc

// "morvalex", "vector", "simulator" (any case); anything else is Unknown.
VendorE stringToVendor(stl::String const& text);

// Who ended a session, for the "stop_actor" column: "station", "ev", "rfid", "web_info", "ocpp_csms"
// or the empty text when nobody can be named.
stl::String stopActorToString(common::StopReasonE reason, common::AuthorizedByE source);

} // namespace cp
} // namespace qelt
