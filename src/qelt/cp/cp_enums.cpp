// The enumeration unit: every name table of the charging-point core, of the station device and of RFID
// card learning. The tables are filled before main runs and never change, so any thread reads them
// without a lock.

#include "qelt/cp/cp_enums.h"

#include <cstddef>
#include <cstdint>

#include "qelt/device/device_types.h"
#include "qelt/rfid/rfid_add_status.h"

namespace {

template <typename E, std::size_t N>
stl::String const& rowOf(stl::String const (&table)[N], E value)
{
    uint64_t const index = static_cast<uint64_t>(value);
    return index < N ? table[index] : table[0];
}

// Index of the first row equal to the text ignoring ASCII case, 0 when none is.
template <std::size_t N>
uint32_t indexOf(stl::String const (&table)[N], stl::String const& text)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text.ciCompare(table[i]) == 0) {
            return static_cast<uint32_t>(i);
        }
    }
    return 0;
}

} // namespace

namespace qelt {
namespace cp {
namespace common {
namespace {

stl::String const currentFlowLUT[] = {"unknown", "ac", "dc"};
stl::String const acConnectorTypeLUT[] = {"unknown", "type1_or_j1772", "type2_or_mennekes", "gbt",
                                          "socket", "socket_with_lock", "chademo"};
stl::String const dcConnectorTypeLUT[] = {"unknown", "chademo", "ccs1", "ccs2", "gbt"};
stl::String const authorizedByLUT[] = {"unknown", "not_charging", "rfid", "timer", "remote",
                                       "auto", "modbus_tcp", "mqtt", "ocpp"};
stl::String const gridTypeLUT[] = {"unknown", "grid_tns", "grid_it", "grid_usa_it"};
stl::String const evCommunicationLUT[] = {"unknown", "pwm_analog", "pwm_5perc_digital"};
stl::String const vehicleStateLUT[] = {"unknown", "not_connected", "connected", "wants_to_charge",
                                       "needs_to_ventilate", "error"};
stl::String const connectionStateLUT[] = {"unknown", "offline", "online"};
stl::String const featureLUT[] = {"unknown", "current_measurement", "voltage_measurement",
                                  "energy_measurement", "socket_state", "temperature_measurement",
                                  "line_frequency_measurement"};
stl::String const stopReasonLUT[] = {"unknown", "deauthorized", "emergency_stop", "ev_disconnected",
                                     "hard_reset", "local", "other", "power_loss",
                                     "reboot", "remote", "soft_reset", "unlock_command",
                                     "energy_limit_reached", "session_energy_limit_reached"};

stl::String const modbusAlias("modbus");

} // namespace

stl::String const& currentFlowToString(CurrentFlowE value) { return rowOf(currentFlowLUT, value); }
stl::String const& acConnectorTypeToString(AcConnectorTypeE value) { return rowOf(acConnectorTypeLUT, value); }
stl::String const& dcConnectorTypeToString(DcConnectorTypeE value) { return rowOf(dcConnectorTypeLUT, value); }
stl::String const& authorizedByToString(AuthorizedByE value) { return rowOf(authorizedByLUT, value); }
stl::String const& gridTypeToString(GridTypeE value) { return rowOf(gridTypeLUT, value); }
stl::String const& evCommunicationToString(EvCommunicationE value) { return rowOf(evCommunicationLUT, value); }
stl::String const& vehicleStateToString(VehicleStateE value) { return rowOf(vehicleStateLUT, value); }
stl::String const& connectionStateToString(ConnectionStateE value) { return rowOf(connectionStateLUT, value); }
stl::String const& featureToString(FeatureE value) { return rowOf(featureLUT, value); }
stl::String const& stopReasonToString(StopReasonE value) { return rowOf(stopReasonLUT, value); }

AuthorizedByE stringToAuthorizedBy(stl::String const& text)
{
    uint32_t const index = indexOf(authorizedByLUT, text);
    if (index == 0 && text.ciCompare(modbusAlias) == 0) {
        return AuthorizedByE::ModbusTCP;
    }
    return static_cast<AuthorizedByE>(index);
}

StopReasonE stringToStopReason(stl::String const& text)
{
    return static_cast<StopReasonE>(indexOf(stopReasonLUT, text));
}

} // namespace common

namespace ac {
namespace {

stl::String const chargingStateLUT[] = {"unknown", "not_charging", "charging_1f", "charging_3f", "charging_done"};
stl::String const socketStateLUT[] = {"unknown", "trying_to_lock", "trying_to_unlock", "locked", "unlocked", "error"};
stl::String const chargingModeLUT[] = {"unknown", "off", "1-phase", "3-phase"};
stl::String const currentMeasurementTypeLUT[] = {"unknown", "none", "basic"};
stl::String const outletTypeLUT[] = {"unknown", "socket", "cable", "socket_with_lock", "cable_t2"};
stl::String const errorLUT[] = {"unknown", "ok", "overvoltage", "overcurrent",
                                "temperature_too_high", "unsupported_charging_mode", "relay_stuck_closed",
                                "relay_could_not_close", "error_on_rcd", "error_on_pen_wires"};
// "incomming" is the spelling clients already parse.
stl::String const warningLUT[] = {"unknown",
                                  "none",
                                  "voltage_low_or_missing_phase",
                                  "charging_paused_by_dlm",
                                  "temperature_high_charging_slowed_down",
                                  "external_current_measurement_comm_error",
                                  "socket_lock_error",
                                  "relay_b_could_not_close",
                                  "initialization_underway",
                                  "receiving_data_from_another_channel",
                                  "other_problem_with_grid",
                                  "incomming_packet_error",
                                  "charging_current_below_minimum"};

} // namespace

stl::String const& chargingStateToString(ChargingStateE value) { return rowOf(chargingStateLUT, value); }
stl::String const& socketStateToString(SocketStateE value) { return rowOf(socketStateLUT, value); }
stl::String const& chargingModeToString(ChargingModeE value) { return rowOf(chargingModeLUT, value); }
stl::String const& currentMeasurementTypeToString(CurrentMeasurementTypeE value)
{
    return rowOf(currentMeasurementTypeLUT, value);
}
stl::String const& outletTypeToString(OutletTypeE value) { return rowOf(outletTypeLUT, value); }
stl::String const& errorToString(ErrorE value) { return rowOf(errorLUT, value); }
stl::String const& warningToString(WarningE value) { return rowOf(warningLUT, value); }

} // namespace ac

namespace dc {
namespace {

stl::String const chargingModeLUT[] = {"unknown", "off", "dc"};
stl::String const chargingStateLUT[] = {"unknown", "not_charging", "charging_dc", "charging_done"};
stl::String const outletTypeLUT[] = {"unknown", "ccs2"};

} // namespace

stl::String const& chargingModeToString(ChargingModeE value) { return rowOf(chargingModeLUT, value); }
stl::String const& chargingStateToString(ChargingStateE value) { return rowOf(chargingStateLUT, value); }
stl::String const& outletTypeToString(OutletTypeE value) { return rowOf(outletTypeLUT, value); }

} // namespace dc

namespace {

// Vendor names in value order, starting at 1; they have no "unknown" row.
stl::String const vendorNames[] = {"morvalex", "vector", "simulator"};

} // namespace

VendorE stringToVendor(stl::String const& text)
{
    for (std::size_t i = 0; i < sizeof(vendorNames) / sizeof(vendorNames[0]); ++i) {
        if (text.ciCompare(vendorNames[i]) == 0) {
            return static_cast<VendorE>(i + 1);
        }
    }
    return VendorE::Unknown;
}

stl::String stopActorToString(common::StopReasonE reason, common::AuthorizedByE source)
{
    using common::AuthorizedByE;
    using common::StopReasonE;
    switch (reason) {
    case StopReasonE::EmergencyStop:
    case StopReasonE::HardReset:
    case StopReasonE::PowerLoss:
    case StopReasonE::Reboot:
    case StopReasonE::SoftReset:
    case StopReasonE::SessionEnergyLimitReached:
        return stl::String("station");
    case StopReasonE::EvDisconnected:
        return stl::String("ev");
    case StopReasonE::Deauthorized:
    case StopReasonE::Local:
    case StopReasonE::Remote:
        switch (source) {
        case AuthorizedByE::RFID:
            return stl::String("rfid");
        case AuthorizedByE::Timer:
        case AuthorizedByE::Auto:
            return stl::String("station");
        case AuthorizedByE::Remote:
            return stl::String("web_info");
        case AuthorizedByE::OCPP:
            return stl::String("ocpp_csms");
        default:
            return stl::String();
        }
    default:
        return stl::String();
    }
}

} // namespace cp

namespace device {
namespace {

stl::String const hwTypeLUT[] = {"unknown", "Tarvo", "Pellin", "Dostra", "TarvoLink",
                                 "Mirel", "Kestrun", "TarvoMax", "Nomira", "TarvoFlux"};
stl::String const pairingStatusLUT[] = {"unknown", "not_in_progress", "in_progress"};
stl::String const pairingResponseLUT[] = {"unknown", "not_in_progress", "none", "success",
                                          "invalid_serial_number", "invalid_code", "invalid_request", "timeout"};
stl::String const deviceStateLUT[] = {"unknown", "init", "operational", "out_of_order",
                                      "maintenance", "auth_not_possible", "deactivated"};
stl::String const chargingStrategyLUT[] = {"unknown", "normal", "eco", "boost"};
stl::String const chargingStrategySupportLUT[] = {"unknown", "no_energy_meter", "not_supported", "supported"};
// A count of 2 phases has no name.
stl::String const phaseCountLUT[] = {"unknown", "1-phase", "unknown", "3-phase"};

} // namespace

stl::String const& deviceModelToString(DeviceModelE value) { return rowOf(hwTypeLUT, value); }
stl::String const& pairingStatusToString(PairingStatusE value) { return rowOf(pairingStatusLUT, value); }
stl::String const& pairingResponseToString(PairingResponseE value) { return rowOf(pairingResponseLUT, value); }
stl::String const& deviceStateToString(StateE value) { return rowOf(deviceStateLUT, value); }
stl::String const& chargingStrategyToString(ChargingStrategyE value) { return rowOf(chargingStrategyLUT, value); }
stl::String const& chargingStrategySupportToString(ChargingStrategySupportE value)
{
    return rowOf(chargingStrategySupportLUT, value);
}
stl::String const& phaseCountToString(uint32_t phaseCount) { return rowOf(phaseCountLUT, phaseCount); }

DeviceModelE stringToDeviceModel(stl::String const& text)
{
    return static_cast<DeviceModelE>(indexOf(hwTypeLUT, text));
}

ChargingStrategyE stringToChargingStrategy(stl::String const& text)
{
    return static_cast<ChargingStrategyE>(indexOf(chargingStrategyLUT, text));
}

} // namespace device

namespace rfid {
namespace {

stl::String const rfidAddStatusLUT[] = {"unknown", "not_in_progress", "in_progress", "successful", "unsuccessful"};

} // namespace

stl::String const& rfidAddStatusToString(uint32_t status) { return rowOf(rfidAddStatusLUT, status); }

} // namespace rfid
} // namespace qelt

template <>
stl::String stl::string::toString<qelt::device::DeviceModelE>(qelt::device::DeviceModelE const& value)
{
    return qelt::device::deviceModelToString(value);
}

template <>
stl::String stl::string::toString<qelt::device::StateE>(qelt::device::StateE const& value)
{
    return qelt::device::deviceStateToString(value);
}
