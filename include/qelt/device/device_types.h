#pragma once
// Enumerations of the station device with their external names.
// Value 0 is "unknown"; a value outside its table converts to "unknown", an unknown text to 0.

#include <cstdint>

#include "stl/string.h"

namespace logging {
enum class LvlE : int;
} // namespace logging

namespace qelt {
namespace device {

enum class DeviceModelE : uint32_t {
    Unknown = 0,
    Tarvo = 1,
    Pellin = 2,
    Dostra = 3,
    TarvoLink = 4,
    Mirel = 5,
    Kestrun = 6,
    TarvoMax = 7,
    Nomira = 8,
    TarvoFlux = 9
};

enum class PairingStatusE : uint32_t { Unknown = 0, NotInProgress = 1, InProgress = 2 };

enum class PairingResponseE : uint32_t {
    Unknown = 0,
    NotInProgress = 1,
    None = 2,
    Success = 3,
    InvalidSerialNumber = 4,
    InvalidCode = 5,
    InvalidRequest = 6,
    Timeout = 7
};

// The station's operating state.
enum class StateE : uint32_t {
    Unknown = 0,
    Init = 1,
    Operational = 2,
    OutOfOrder = 3,
    Maintenance = 4,
    AuthNotPossible = 5,
    Deactivated = 6
};

// Cooperation is used inside current limiting only and has no name of its own ("unknown").
enum class ChargingStrategyE : uint32_t { Unknown = 0, Normal = 1, Eco = 2, Boost = 3, Cooperation = 100 };

enum class ChargingStrategySupportE : uint32_t { Unknown = 0, NoEnergyMeter = 1, NotSupported = 2, Supported = 3 };

stl::String const& deviceModelToString(DeviceModelE value);
stl::String const& pairingStatusToString(PairingStatusE value);
stl::String const& pairingResponseToString(PairingResponseE value);
stl::String const& deviceStateToString(StateE value);
stl::String const& chargingStrategyToString(ChargingStrategyE value);
stl::String const& chargingStrategySupportToString(ChargingStrategySupportE value);
// 1 "1-phase", 3 "3-phase"; 2 and every other count "unknown".
stl::String const& phaseCountToString(uint32_t phaseCount);

// Case-insensitive, in value order.
DeviceModelE stringToDeviceModel(stl::String const& text);
ChargingStrategyE stringToChargingStrategy(stl::String const& text);
// "1-phase" or "1_phase" give 1, "3-phase" or "3_phase" give 3 (ASCII case ignored); else 0.
uint32_t stringToPhaseCount(stl::String const& text);

// "none", "debug", "info", "success", "warning", "fail", "error", "exception", "extra", "force";
// a value outside the scale gives "info".
char const* logLevelToStr(logging::LvlE level);

} // namespace device
} // namespace qelt

namespace stl {
namespace string {
// Copies of the names above.
template <>
String toString<qelt::device::DeviceModelE>(qelt::device::DeviceModelE const& value);
template <>
String toString<qelt::device::StateE>(qelt::device::StateE const& value);
} // namespace string
} // namespace stl
