#pragma once
// Enumerations of OCPP 1.6J. Values count from 0 in the order below; the texts are those of the
// protocol. Convert with ocpp::types::ocpp16::toString and fromString:
//
//     toString(ChargePointStatus::SuspendedEV);          // "SuspendedEV"
//     Measurand m;
//     fromString("Energy.Active.Import.Register", m);     // true

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ocpp::types::ocpp16 {

enum class ChargePointStatus : int32_t {
    Available,
    Preparing,
    Charging,
    SuspendedEVSE,
    SuspendedEV,
    Finishing,
    Reserved,
    Unavailable,
    Faulted
};

enum class ChargePointErrorCode : int32_t {
    ConnectorLockFailure,
    EVCommunicationError,
    GroundFailure,
    HighTemperature,
    InternalError,
    LocalListConflict,
    NoError,
    OtherError,
    OverCurrentFailure,
    PowerMeterFailure,
    PowerSwitchFailure,
    ReaderFailure,
    ResetFailure,
    UnderVoltage,
    OverVoltage,
    WeakSignal
};

// Why a transaction stopped.
enum class Reason : int32_t {
    DeAuthorized,
    EmergencyStop,
    EVDisconnected,
    HardReset,
    Local,
    Other,
    PowerLoss,
    Reboot,
    Remote,
    SoftReset,
    UnlockCommand
};

enum class AuthorizationStatus : int32_t { Accepted, Blocked, Expired, Invalid, ConcurrentTx };

enum class RegistrationStatus : int32_t { Accepted, Pending, Rejected };

enum class AvailabilityType : int32_t { Inoperative, Operative };

enum class AvailabilityStatus : int32_t { Accepted, Rejected, Scheduled };

enum class ConfigurationStatus : int32_t { Accepted, Rejected, RebootRequired, NotSupported };

enum class DataTransferStatus : int32_t { Accepted, Rejected, UnknownMessageId, UnknownVendorId };

enum class ResetType : int32_t { Hard, Soft };

enum class ResetStatus : int32_t { Accepted, Rejected };

enum class UnlockStatus : int32_t { Unlocked, UnlockFailed, NotSupported };

enum class RemoteStartStopStatus : int32_t { Accepted, Rejected };

enum class ClearCacheStatus : int32_t { Accepted, Rejected };

enum class MessageTrigger : int32_t {
    BootNotification,
    DiagnosticsStatusNotification,
    FirmwareStatusNotification,
    Heartbeat,
    MeterValues,
    StatusNotification
};

enum class TriggerMessageStatus : int32_t { Accepted, Rejected, NotImplemented };

enum class ReservationStatus : int32_t { Accepted, Faulted, Occupied, Rejected, Unavailable };

enum class CancelReservationStatus : int32_t { Accepted, Rejected };

enum class ReadingContext : int32_t {
    InterruptionBegin,
    InterruptionEnd,
    Other,
    SampleClock,
    SamplePeriodic,
    TransactionBegin,
    TransactionEnd,
    Trigger
};

enum class ValueFormat : int32_t { Raw, SignedData };

enum class Measurand : int32_t {
    EnergyActiveExportRegister,
    EnergyActiveImportRegister,
    EnergyReactiveExportRegister,
    EnergyReactiveImportRegister,
    EnergyActiveExportInterval,
    EnergyActiveImportInterval,
    EnergyReactiveExportInterval,
    EnergyReactiveImportInterval,
    PowerActiveExport,
    PowerActiveImport,
    PowerOffered,
    PowerReactiveExport,
    PowerReactiveImport,
    PowerFactor,
    CurrentImport,
    CurrentExport,
    CurrentOffered,
    Voltage,
    Frequency,
    Temperature,
    SoC,
    RPM
};

enum class Phase : int32_t { L1, L2, L3, N, L1_N, L2_N, L3_N, L1_L2, L2_L3, L3_L1 };

enum class Location : int32_t { Cable, EV, Inlet, Outlet, Body };

enum class UnitOfMeasure : int32_t {
    Wh,
    kWh,
    varh,
    kvarh,
    W,
    kW,
    VA,
    kVA,
    var,
    kvar,
    A,
    V,
    K,
    Celcius,
    Celsius,
    Fahrenheit,
    Percent
};

enum class ChargingRateUnitType : int32_t { W, A };

// Smart charging.
enum class ChargingProfilePurposeType : int32_t { ChargePointMaxProfile, TxDefaultProfile, TxProfile };
enum class ChargingProfileKindType : int32_t { Absolute, Recurring, Relative };
enum class RecurrencyKindType : int32_t { Daily, Weekly };
enum class ChargingProfileStatus : int32_t { Accepted, Rejected, NotSupported };
enum class ClearChargingProfileStatus : int32_t { Accepted, Unknown };
enum class GetCompositeScheduleStatus : int32_t { Accepted, Rejected };

// Local authorization list.
enum class UpdateType : int32_t { Differential, Full };
enum class UpdateStatus : int32_t { Accepted, Failed, NotSupported, VersionMismatch };

// Diagnostics and firmware.
enum class DiagnosticsStatus : int32_t { Idle, Uploaded, UploadFailed, Uploading };
enum class FirmwareStatus : int32_t { Downloaded, DownloadFailed, Downloading, Idle, InstallationFailed, Installing, Installed };

// Security extension.
enum class CertificateUseEnumType : int32_t { CentralSystemRootCertificate, ManufacturerRootCertificate };
enum class CertificateStatusEnumType : int32_t { Accepted, Failed, Rejected };
enum class CertificateSignedStatusEnumType : int32_t { Accepted, Rejected };
enum class DeleteCertificateStatusEnumType : int32_t { Accepted, Failed, NotFound };
enum class GetInstalledCertificateStatusEnumType : int32_t { Accepted, NotFound };
enum class HashAlgorithmEnumType : int32_t { SHA256, SHA384, SHA512 };
enum class GenericStatusEnumType : int32_t { Accepted, Rejected };
enum class LogEnumType : int32_t { DiagnosticsLog, SecurityLog };
enum class LogStatusEnumType : int32_t { Accepted, Rejected, AcceptedCanceled };
enum class UploadLogStatusEnumType : int32_t {
    BadMessage,
    Idle,
    NotSupportedOperation,
    PermissionDenied,
    Uploaded,
    UploadFailure,
    Uploading
};
enum class UpdateFirmwareStatusEnumType : int32_t {
    Accepted,
    Rejected,
    AcceptedCanceled,
    InvalidCertificate,
    RevokedCertificate
};
enum class FirmwareStatusEnumType : int32_t {
    Downloaded,
    DownloadFailed,
    Downloading,
    DownloadScheduled,
    DownloadPaused,
    Idle,
    InstallationFailed,
    Installing,
    Installed,
    InstallRebooting,
    InstallScheduled,
    InstallVerificationFailed,
    InvalidSignature,
    SignatureVerified
};
enum class MessageTriggerEnumType : int32_t {
    BootNotification,
    LogStatusNotification,
    FirmwareStatusNotification,
    Heartbeat,
    MeterValues,
    SignChargePointCertificate,
    StatusNotification
};
// ISO 15118 certificates (handled by the program; the stack only names them).
enum class InstallCertificateUseEnumType : int32_t { V2GRootCertificate, MORootCertificate, OEMRootCertificate };
enum class InstallCertificateStatusEnumType : int32_t { Accepted, Rejected, Failed };
enum class GetCertificateIdUseEnumType : int32_t {
    V2GRootCertificate,
    MORootCertificate,
    V2GCertificateChain,
    OEMRootCertificate
};

namespace detail {

// Protocol texts of an enumeration, indexed by value.
template <typename E>
struct EnumTexts;

#define OCPP16_ENUM_TEXTS(Enum, ...)                                 \
    template <>                                                      \
    struct EnumTexts<Enum> {                                         \
        static constexpr std::string_view texts[] = {__VA_ARGS__};   \
    };

OCPP16_ENUM_TEXTS(ChargePointStatus, "Available", "Preparing", "Charging", "SuspendedEVSE", "SuspendedEV",
                  "Finishing", "Reserved", "Unavailable", "Faulted")
OCPP16_ENUM_TEXTS(ChargePointErrorCode, "ConnectorLockFailure", "EVCommunicationError", "GroundFailure",
                  "HighTemperature", "InternalError", "LocalListConflict", "NoError", "OtherError",
                  "OverCurrentFailure", "PowerMeterFailure", "PowerSwitchFailure", "ReaderFailure",
                  "ResetFailure", "UnderVoltage", "OverVoltage", "WeakSignal")
OCPP16_ENUM_TEXTS(Reason, "DeAuthorized", "EmergencyStop", "EVDisconnected", "HardReset", "Local", "Other",
                  "PowerLoss", "Reboot", "Remote", "SoftReset", "UnlockCommand")
OCPP16_ENUM_TEXTS(AuthorizationStatus, "Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx")
OCPP16_ENUM_TEXTS(RegistrationStatus, "Accepted", "Pending", "Rejected")
OCPP16_ENUM_TEXTS(AvailabilityType, "Inoperative", "Operative")
OCPP16_ENUM_TEXTS(AvailabilityStatus, "Accepted", "Rejected", "Scheduled")
OCPP16_ENUM_TEXTS(ConfigurationStatus, "Accepted", "Rejected", "RebootRequired", "NotSupported")
OCPP16_ENUM_TEXTS(DataTransferStatus, "Accepted", "Rejected", "UnknownMessageId", "UnknownVendorId")
OCPP16_ENUM_TEXTS(ResetType, "Hard", "Soft")
OCPP16_ENUM_TEXTS(ResetStatus, "Accepted", "Rejected")
OCPP16_ENUM_TEXTS(UnlockStatus, "Unlocked", "UnlockFailed", "NotSupported")
OCPP16_ENUM_TEXTS(RemoteStartStopStatus, "Accepted", "Rejected")
OCPP16_ENUM_TEXTS(ClearCacheStatus, "Accepted", "Rejected")
OCPP16_ENUM_TEXTS(MessageTrigger, "BootNotification", "DiagnosticsStatusNotification", "FirmwareStatusNotification",
                  "Heartbeat", "MeterValues", "StatusNotification")
OCPP16_ENUM_TEXTS(TriggerMessageStatus, "Accepted", "Rejected", "NotImplemented")
OCPP16_ENUM_TEXTS(ReservationStatus, "Accepted", "Faulted", "Occupied", "Rejected", "Unavailable")
OCPP16_ENUM_TEXTS(CancelReservationStatus, "Accepted", "Rejected")
OCPP16_ENUM_TEXTS(ReadingContext, "Interruption.Begin", "Interruption.End", "Other", "Sample.Clock",
                  "Sample.Periodic", "Transaction.Begin", "Transaction.End", "Trigger")
OCPP16_ENUM_TEXTS(ValueFormat, "Raw", "SignedData")
OCPP16_ENUM_TEXTS(Measurand, "Energy.Active.Export.Register", "Energy.Active.Import.Register",
                  "Energy.Reactive.Export.Register", "Energy.Reactive.Import.Register",
                  "Energy.Active.Export.Interval", "Energy.Active.Import.Interval",
                  "Energy.Reactive.Export.Interval", "Energy.Reactive.Import.Interval", "Power.Active.Export",
                  "Power.Active.Import", "Power.Offered", "Power.Reactive.Export", "Power.Reactive.Import",
                  "Power.Factor", "Current.Import", "Current.Export", "Current.Offered", "Voltage", "Frequency",
                  "Temperature", "SoC", "RPM")
OCPP16_ENUM_TEXTS(Phase, "L1", "L2", "L3", "N", "L1-N", "L2-N", "L3-N", "L1-L2", "L2-L3", "L3-L1")
OCPP16_ENUM_TEXTS(Location, "Cable", "EV", "Inlet", "Outlet", "Body")
OCPP16_ENUM_TEXTS(UnitOfMeasure, "Wh", "kWh", "varh", "kvarh", "W", "kW", "VA", "kVA", "var", "kvar", "A", "V",
                  "K", "Celcius", "Celsius", "Fahrenheit", "Percent")
OCPP16_ENUM_TEXTS(ChargingRateUnitType, "W", "A")
OCPP16_ENUM_TEXTS(ChargingProfilePurposeType, "ChargePointMaxProfile", "TxDefaultProfile", "TxProfile")
OCPP16_ENUM_TEXTS(ChargingProfileKindType, "Absolute", "Recurring", "Relative")
OCPP16_ENUM_TEXTS(RecurrencyKindType, "Daily", "Weekly")
OCPP16_ENUM_TEXTS(ChargingProfileStatus, "Accepted", "Rejected", "NotSupported")
OCPP16_ENUM_TEXTS(ClearChargingProfileStatus, "Accepted", "Unknown")
OCPP16_ENUM_TEXTS(GetCompositeScheduleStatus, "Accepted", "Rejected")
OCPP16_ENUM_TEXTS(UpdateType, "Differential", "Full")
OCPP16_ENUM_TEXTS(UpdateStatus, "Accepted", "Failed", "NotSupported", "VersionMismatch")
OCPP16_ENUM_TEXTS(DiagnosticsStatus, "Idle", "Uploaded", "UploadFailed", "Uploading")
OCPP16_ENUM_TEXTS(FirmwareStatus, "Downloaded", "DownloadFailed", "Downloading", "Idle", "InstallationFailed",
                  "Installing", "Installed")
OCPP16_ENUM_TEXTS(CertificateUseEnumType, "CentralSystemRootCertificate", "ManufacturerRootCertificate")
OCPP16_ENUM_TEXTS(CertificateStatusEnumType, "Accepted", "Failed", "Rejected")
OCPP16_ENUM_TEXTS(CertificateSignedStatusEnumType, "Accepted", "Rejected")
OCPP16_ENUM_TEXTS(DeleteCertificateStatusEnumType, "Accepted", "Failed", "NotFound")
OCPP16_ENUM_TEXTS(GetInstalledCertificateStatusEnumType, "Accepted", "NotFound")
OCPP16_ENUM_TEXTS(HashAlgorithmEnumType, "SHA256", "SHA384", "SHA512")
OCPP16_ENUM_TEXTS(GenericStatusEnumType, "Accepted", "Rejected")
OCPP16_ENUM_TEXTS(LogEnumType, "DiagnosticsLog", "SecurityLog")
OCPP16_ENUM_TEXTS(LogStatusEnumType, "Accepted", "Rejected", "AcceptedCanceled")
OCPP16_ENUM_TEXTS(UploadLogStatusEnumType, "BadMessage", "Idle", "NotSupportedOperation", "PermissionDenied",
                  "Uploaded", "UploadFailure", "Uploading")
OCPP16_ENUM_TEXTS(UpdateFirmwareStatusEnumType, "Accepted", "Rejected", "AcceptedCanceled", "InvalidCertificate",
                  "RevokedCertificate")
OCPP16_ENUM_TEXTS(FirmwareStatusEnumType, "Downloaded", "DownloadFailed", "Downloading", "DownloadScheduled",
                  "DownloadPaused", "Idle", "InstallationFailed", "Installing", "Installed", "InstallRebooting",
                  "InstallScheduled", "InstallVerificationFailed", "InvalidSignature", "SignatureVerified")
OCPP16_ENUM_TEXTS(MessageTriggerEnumType, "BootNotification", "LogStatusNotification", "FirmwareStatusNotification",
                  "Heartbeat", "MeterValues", "SignChargePointCertificate", "StatusNotification")
OCPP16_ENUM_TEXTS(InstallCertificateUseEnumType, "V2GRootCertificate", "MORootCertificate", "OEMRootCertificate")
OCPP16_ENUM_TEXTS(InstallCertificateStatusEnumType, "Accepted", "Rejected", "Failed")
OCPP16_ENUM_TEXTS(GetCertificateIdUseEnumType, "V2GRootCertificate", "MORootCertificate", "V2GCertificateChain",
                  "OEMRootCertificate")

#undef OCPP16_ENUM_TEXTS

} // namespace detail

// The protocol text of `value`; the empty text for a value outside the enumeration.
template <typename E, typename = decltype(detail::EnumTexts<E>::texts)>
std::string toString(E value)
{
    auto const& texts = detail::EnumTexts<E>::texts;
    auto const index = static_cast<std::size_t>(value);
    if (index >= sizeof(texts) / sizeof(texts[0])) {
        return std::string();
    }
    return std::string(texts[index]);
}

// Exact (case-sensitive) match of a protocol text; false and `out` unchanged when none matches.
template <typename E, typename = decltype(detail::EnumTexts<E>::texts)>
bool fromString(std::string_view text, E& out)
{
    auto const& texts = detail::EnumTexts<E>::texts;
    for (std::size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
        if (texts[i] == text) {
            out = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

} // namespace ocpp::types::ocpp16
