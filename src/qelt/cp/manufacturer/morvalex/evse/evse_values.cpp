#include "qelt/cp/manufacturer/morvalex/evse/evse_values.h"

#include <initializer_list>

namespace hardware {
namespace evse {

namespace {

bool anyCi(char const* text, std::initializer_list<char const*> names)
{
    stl::String const value(text);
    for (char const* name : names) {
        if (value.ciCompare(name) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

stl::String toString(EVSEChargingModeE value)
{
    switch (value) {
    case EVSEChargingModeE::Unknown: return "unknown";
    case EVSEChargingModeE::Off: return "off";
    case EVSEChargingModeE::OnePhase: return "1-phase";
    case EVSEChargingModeE::ThreePhase: return "3-phase";
    }
    return "unknown";
}

stl::String toString(EVSEAuthorizedByE value)
{
    switch (value) {
    case EVSEAuthorizedByE::Unknown: return "Unknown";
    case EVSEAuthorizedByE::NotCharging: return "NotCharging";
    case EVSEAuthorizedByE::RFID: return "RFID";
    case EVSEAuthorizedByE::Remote: return "Remote";
    case EVSEAuthorizedByE::Local: return "Local";
    case EVSEAuthorizedByE::OCPP: return "OCPP";
    case EVSEAuthorizedByE::Timer: return "Timer";
    case EVSEAuthorizedByE::PnC: return "PnC";
    case EVSEAuthorizedByE::Auto: return "Auto";
    }
    return "Invalid";
}

stl::String toString(EVSEErrorE value)
{
    switch (value) {
    case EVSEErrorE::Unknown: return "Unknown";
    case EVSEErrorE::Ok: return "Ok";
    case EVSEErrorE::Overvoltage: return "Overvoltage";
    case EVSEErrorE::Overcurrent: return "Overcurrent";
    case EVSEErrorE::TemperatureTooHigh: return "TemperatureTooHigh";
    case EVSEErrorE::UnsupportedChargingMode: return "UnsupportedChargingMode";
    case EVSEErrorE::RelayStuckClosed: return "RelayStuckClosed";
    case EVSEErrorE::RelayCouldNotClose: return "RelayCouldNotClose";
    case EVSEErrorE::ErrorOnRCD: return "ErrorOnRCD";
    case EVSEErrorE::ErrorOnPENWires: return "ErrorOnPENWires";
    case EVSEErrorE::ShortedInputPhases: return "ShortedInputPhases";
    case EVSEErrorE::ShortedOutputPhases: return "ShortedOutputPhases";
    case EVSEErrorE::MagneticSensorError: return "MagneticSensorError";
    }
    return "Invalid";
}

qelt::cp::common::AuthorizedByE toCoreAuthorizedBy(EVSEAuthorizedByE value)
{
    using Core = qelt::cp::common::AuthorizedByE;
    switch (value) {
    case EVSEAuthorizedByE::NotCharging: return Core::NotCharging;
    case EVSEAuthorizedByE::RFID: return Core::RFID;
    case EVSEAuthorizedByE::Remote: return Core::Remote;
    case EVSEAuthorizedByE::Local: return Core::Auto;
    case EVSEAuthorizedByE::OCPP: return Core::OCPP;
    case EVSEAuthorizedByE::Timer: return Core::Timer;
    case EVSEAuthorizedByE::PnC: return Core::Remote;
    case EVSEAuthorizedByE::Auto: return Core::Auto;
    case EVSEAuthorizedByE::Unknown: break;
    }
    return Core::Unknown;
}

EVSEChargingModeE evseChargingModeFromString(char const* text)
{
    if (text == nullptr) {
        return EVSEChargingModeE::Unknown;
    }
    if (anyCi(text, {"off"})) {
        return EVSEChargingModeE::Off;
    }
    if (anyCi(text, {"1-phase", "1_phase", "1phase", "1f"})) {
        return EVSEChargingModeE::OnePhase;
    }
    if (anyCi(text, {"3-phase", "3_phase", "3phase", "3f"})) {
        return EVSEChargingModeE::ThreePhase;
    }
    return EVSEChargingModeE::Unknown;
}

EVSEOutletTypeE evseOutletTypeFromString(char const* text)
{
    if (text == nullptr) {
        return EVSEOutletTypeE::Unknown;
    }
    if (anyCi(text, {"socket"})) {
        return EVSEOutletTypeE::Socket;
    }
    if (anyCi(text, {"cable"})) {
        return EVSEOutletTypeE::Cable;
    }
    if (anyCi(text, {"socket_with_lock"})) {
        return EVSEOutletTypeE::SocketWithLock;
    }
    if (anyCi(text, {"cable_t2"})) {
        return EVSEOutletTypeE::CableT2;
    }
    return EVSEOutletTypeE::Unknown;
}

uint32_t vehicleStateFromRaw(uint8_t raw, bool* known)
{
    bool const ok = raw <= 4;
    if (known != nullptr) {
        *known = ok;
    }
    return ok ? static_cast<uint32_t>(raw) + 1U : static_cast<uint32_t>(EVSEVehicleStateE::Error);
}

uint32_t chargingStateFromRaw(uint8_t raw, bool* known)
{
    bool const ok = raw <= 2;
    if (known != nullptr) {
        *known = ok;
    }
    return ok ? static_cast<uint32_t>(raw) + 1U : static_cast<uint32_t>(EVSEChargingStateE::NotCharging);
}

EVSESocketStateE socketStateFromRaw(uint8_t raw)
{
    return raw <= 5 ? static_cast<EVSESocketStateE>(raw) : EVSESocketStateE::Unknown;
}

uint32_t emergencyStopFromRaw(uint8_t raw)
{
    return (raw == 1 || raw == 2) ? raw : 0U;
}

namespace {

template <typename E>
void appendBits(std::vector<E>& out, uint8_t bits, E const (&byBit)[8])
{
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((bits & (1U << bit)) != 0 && byBit[bit] != E::Unknown) {
            out.push_back(byBit[bit]);
        }
    }
}

using W = EVSEWarningE;
using E = EVSEErrorE;

// Unknown marks a bit that adds nothing.
W const kWarningBits[8] = {W::RelayBCouldNotClose,        W::LowVoltageOrMissingPhase,
                           W::PausedByLoadManagement,     W::HighTemperature,
                           W::ExternalMeterCommunication, W::Unknown /* initialisation (testing PE) */,
                           W::SocketLockProblem,          W::OtherCommunicationChannel};
// Bit 2 reads "Voltage not calibrated" and reports just that, not a load-management pause.
W const kWarnings2Bits[8] = {W::LowVoltageOrMissingPhase,
                             W::PhaseNotConnected,
                             W::VoltageNotCalibrated,
                             W::PausedByExternalLoadManagement,
                             W::PausedByPriorityCommand,
                             W::Unknown /* paused by regular comm */,
                             W::Unknown,
                             W::Unknown};
E const kErrorBits[8] = {E::RelayStuckClosed, E::RelayCouldNotClose, E::ErrorOnRCD,
                         E::ErrorOnPENWires,  E::Overvoltage,        E::Overcurrent,
                         E::TemperatureTooHigh, E::UnsupportedChargingMode};
// The V4 board reports both bits 4 and 5 as overvoltage, though the log texts of this byte are those
// of the V2/V3 errors byte; its overcurrent is bit 0 of the second byte, and bit 7 is carried there
// too. Central systems and operators read these codes, so they follow the board's definition.
E const kErrorsV4Bits1[8] = {E::RelayStuckClosed, E::RelayCouldNotClose, E::ErrorOnRCD,
                             E::ErrorOnPENWires,  E::Overvoltage,        E::Overvoltage,
                             E::TemperatureTooHigh, E::Unknown};
E const kErrorsV4Bits2[8] = {E::Overcurrent,         E::Unknown,
                             E::Unknown,             E::Unknown,
                             E::MagneticSensorError, E::ShortedOutputPhases,
                             E::ShortedInputPhases,  E::UnsupportedChargingMode};

} // namespace

std::vector<EVSEWarningE> warningsFromBits(uint8_t warnings)
{
    std::vector<EVSEWarningE> out;
    appendBits(out, warnings, kWarningBits);
    return out;
}

std::vector<EVSEWarningE> warnings2FromBits(uint8_t warnings2)
{
    std::vector<EVSEWarningE> out;
    appendBits(out, warnings2, kWarnings2Bits);
    return out;
}

std::vector<EVSEErrorE> errorsFromBits(uint8_t errors)
{
    std::vector<EVSEErrorE> out;
    appendBits(out, errors, kErrorBits);
    return out;
}

std::vector<EVSEErrorE> errorsV4FromBits(uint8_t errors1, uint8_t errors2)
{
    std::vector<EVSEErrorE> out;
    appendBits(out, errors1, kErrorsV4Bits1);
    appendBits(out, errors2, kErrorsV4Bits2);
    return out;
}

} // namespace evse
} // namespace hardware
