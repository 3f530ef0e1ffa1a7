#include "qelt/ocpp/ocpp_config_document.h"

#include <algorithm>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/device/device_types.h"
#include "qelt/qelt_device.h"

namespace qelt {

std::string const STACK_PARAMS = "ChargePoint";
std::string const OCPP_PARAMS = "Ocpp";

namespace {

constexpr uint32_t R = kOcppKeyReadable | kOcppKeyInOcppSection;
constexpr uint32_t RW = kOcppKeyReadable | kOcppKeyWritable | kOcppKeyInOcppSection;
constexpr uint32_t RWB = RW | kOcppKeyRebootRequired;
constexpr uint32_t W = kOcppKeyWritable | kOcppKeyInOcppSection;

struct OcppKey {
    char const* key;
    char const* value; // null: written from the JSON or the station, not a fixed default
    uint32_t access;
};

// Section "Ocpp" in write order.
OcppKey const kOcppKeys[] = {
    {"HeartbeatInterval", nullptr, RW},
    {"NumberOfConnectors", nullptr, R},
    {"AuthorizeRemoteTxRequests", "true", RW},
    {"ClockAlignedDataInterval", "100", RW},
    {"ConnectionTimeOut", "120", RW},
    {"ConnectorPhaseRotation", "1.RST,2.RST,3.RST", RW},
    {"ConnectorPhaseRotationMaxLength", "3", R},
    {"GetConfigurationMaxKeys", "150", R},
    {"LocalPreAuthorize", "false", RW},
    {"LocalAuthorizeOffline", "false", RW},
    {"MeterValuesAlignedData", "Current.Import,Energy.Active.Import.Register,Power.Active.Import", RW},
    {"MeterValuesAlignedDataMaxLength", "10", R},
    {"MeterValuesSampledData", "", RW},
    {"MeterValuesSampledDataMaxLength", "10", R},
    {"MeterValueSampleInterval", "5", RW},
    {"MinimumStatusDuration", "2", RW},
    {"ResetRetries", "0", RW},
    {"StopTransactionOnEVSideDisconnect", "true", RW},
    {"StopTransactionOnInvalidId", "true", RW},
    {"StopTxnAlignedData", "", RW},
    {"StopTxnAlignedDataMaxLength", "10", R},
    {"StopTxnSampledData", "", RW},
    {"StopTxnSampledDataMaxLength", "10", R},
    {"SupportedFeatureProfiles", "Core,FirmwareManagement,LocalAuthListManagement,Reservation,SmartCharging,RemoteTrigger",
     R},
    {"SupportedFeatureProfilesMaxLength", "6", R},
    {"TransactionMessageAttempts", "3", RW},
    {"TransactionMessageRetryInterval", "5", RW},
    {"UnlockConnectorOnEVSideDisconnect", "true", RW},
    {"AllowOfflineTxForUnknownId", "false", RW},
    {"AuthorizationCacheEnabled", "false", RW},
    {"LocalAuthListEnabled", "false", RW},
    {"LocalAuthListMaxLength", "5000", R},
    {"SendLocalListMaxLength", "100", R},
    {"WebSocketPingInterval", "10", RWB},
    {"BlinkRepeat", "10", RW},
    {"LightIntensity", "50", RW},
    {"MaxEnergyOnInvalidId", "0", RW},
    {"ReserveConnectorZeroSupported", "true", R},
    {"ChargeProfileMaxStackLevel", "10", R},
    {"ChargingScheduleAllowedChargingRateUnit", "Current,Power", R},
    {"ChargingScheduleMaxPeriods", "2", R},
    {"ConnectorSwitch3to1PhaseSupported", "false", R},
    {"MaxChargingProfilesInstalled", "20", R},
    {"SecurityProfile", "0", RW},
    {"AuthorizationKey", nullptr, W},
    {"CpoName", nullptr, RW},
    {"CertificateSignedMaxChainSize", "10000", R},
    {"CertificateStoreMaxLength", "50", R},
    {"CertSigningWaitMinimum", "2", RW},
    {"CertSigningRepeatTimes", "1", RW},
    {"SupportedFileTransferProtocols", "FTP,FTPS,HTTP,HTTPS", R},
    {"AdditionalRootCertificateCheck", "false", R},
    {"Iso15118PnCEnabled", "true", RW},
    {"CentralContractValidationAllowed", "true", RW},
    {"ContractValidationOffline", "true", RW},
    {"CustomDisplayCostAndPrice", "false", RW},
    {"DefaultPrice", "", RW},
    {"NumberOfDecimalsForCostValues", "2", RW},
    {"CurrencyCode", "", RW},
    {"TimeOffset", "", RW},
};

std::map<std::string, uint32_t> buildConfigurationValues()
{
    std::map<std::string, uint32_t> values = {
        {"ConnectionUrl", kOcppKeyReadable | kOcppKeyWritable | kOcppKeyRebootRequired},
        {"ChargePointIdentifier", kOcppKeyReadable | kOcppKeyWritable | kOcppKeyRebootRequired},
        {"FirmwareVersion", kOcppKeyReadable},
    };
    for (OcppKey const& key : kOcppKeys) {
        values.emplace(key.key, key.access);
    }
    return values;
}

// The member as text when it is a JSON string.
bool stringMember(nlohmann::json const& config, char const* key, std::string& out)
{
    if (!config.is_object()) {
        return false;
    }
    auto const it = config.find(key);
    if (it == config.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// A JSON number with its fraction dropped; `fallback` for anything else.
uint32_t wholeNumber(nlohmann::json const& config, char const* key, uint32_t fallback)
{
    if (!config.is_object()) {
        return fallback;
    }
    auto const it = config.find(key);
    if (it == config.end() || !it->is_number()) {
        return fallback;
    }
    if (it->is_number_float()) {
        double const value = it->get<double>();
        if (!(value >= 0.0)) {
            return 0;
        }
        return value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
    }
    if (it->is_number_unsigned()) {
        return static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), UINT32_MAX));
    }
    int64_t const value = it->get<int64_t>();
    return value < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(value, UINT32_MAX));
}

// The stack accepts connector ids 1..NumberOfConnectors, so this is the highest configured
// connector id, not the number of charging points; at least 1.
uint32_t highestConnectorId()
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    uint32_t highest = 0;
    for (cp::InternalId const& id : core.getIds()) {
        uint32_t const connector = core.getConnectorId(id);
        if (ocppConnectorIdInRange(connector)) {
            highest = std::max(highest, connector);
        }
    }
    return std::max<uint32_t>(highest, 1);
}

std::string toStd(stl::String const& text) { return std::string(text.c_str(), text.length()); }

} // namespace

std::map<std::string, uint32_t> const CONFIGURATION_VALUES = buildConfigurationValues();

ocpp::helpers::IniFile buildIniFromJson(nlohmann::json const& config, bool ocpp16)
{
    ocpp::helpers::IniFile ini;
    std::string text;
    if (stringMember(config, "server_url", text)) {
        ini.set(STACK_PARAMS, "ConnectionUrl", text);
    }
    if (stringMember(config, "station_id", text)) {
        ini.set(STACK_PARAMS, "ChargePointIdentifier", text);
    }

    DeviceGet const device = DeviceManager::instance().deviceGet();
    std::string const serial = toStd(device.info.serial_number.get());
    stl::Version const firmware = device.info.fw_version.get();
    ini.set(STACK_PARAMS, "ChargePointVendor", toStd(device.config.operator_name.get()));
    ini.set(STACK_PARAMS, "ChargePointModel", toStd(device::deviceModelToString(device.info.model.get())));
    ini.set(STACK_PARAMS, "ChargePointSerialNumber", serial);
    ini.set(STACK_PARAMS, "ChargeBoxSerialNumber", serial);
    ini.set(STACK_PARAMS, "FirmwareVersion",
            std::to_string(firmware.major()) + "." + std::to_string(firmware.minor()) + "." +
                std::to_string(firmware.revision()));

    if (stringMember(config, "ca_cert", text) && !text.empty()) {
        ini.set(STACK_PARAMS, "TlsServerCertificateCa", text);
    }
    if (stringMember(config, "client_cert", text) && !text.empty()) {
        ini.set(STACK_PARAMS, "TlsClientCertificate", text);
    }
    if (stringMember(config, "client_key", text) && !text.empty()) {
        ini.set(STACK_PARAMS, "TlsClientCertificatePrivateKey", text);
    }

    ini.set(STACK_PARAMS, "TlsAllowSelfSignedCertificates", false);
    ini.set(STACK_PARAMS, "TlsAllowExpiredCertificates", false);
    ini.set(STACK_PARAMS, "TlsAcceptNonTrustedCertificates", false);
    ini.set(STACK_PARAMS, "TlsSkipServerNameCheck", false);
    auto const skip = config.is_object() ? config.find("insecure_skip_verify") : config.end();
    if (config.is_object() && skip != config.end() && skip->is_boolean() && skip->get<bool>()) {
        LOG_WARN("OCPP: insecure_skip_verify is set, the central system's certificate is not verified");
        ini.set(STACK_PARAMS, "TlsAcceptNonTrustedCertificates", true);
        ini.set(STACK_PARAMS, "TlsAllowSelfSignedCertificates", true);
        ini.set(STACK_PARAMS, "TlsSkipServerNameCheck", true);
        ini.set(STACK_PARAMS, "TlsAllowExpiredCertificates", true);
    }

    ini.set(STACK_PARAMS, "Tlsv12CipherList",
            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
            "PSK-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
            "DHE-RSA-AES128-GCM-SHA256:PSK-AES128-GCM-SHA256");
    ini.set(STACK_PARAMS, "Tlsv13CipherList", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
    ini.set(STACK_PARAMS, "ConnectionTimeout", "2000");                                      // [ms]
    ini.set(STACK_PARAMS, "RetryInterval", "1000");                                          // [ms]
    ini.set(STACK_PARAMS, "CallRequestTimeout", wholeNumber(config, "call_request_timeout_ms", 10000)); // [ms]

    uint32_t const connectors = highestConnectorId();
    ini.set(STACK_PARAMS, "NumberOfConnectors", connectors);
    ini.set(STACK_PARAMS, "DatabasePath", ocpp16 ? "./ocpp/ocpp16.db" : "./ocpp/ocpp201.db");
    ini.set(STACK_PARAMS, "JsonSchemasPath", ocpp16 ? "./schemas/ocpp16/" : "./schemas/ocpp20/");
    ini.set(STACK_PARAMS, "OperatingVoltage", "230"); // [V]
    ini.set(STACK_PARAMS, "AuthentCacheMaxEntriesCount", "1000");
    ini.set(STACK_PARAMS, "LogMaxEntriesCount", "2000");
    ini.set(STACK_PARAMS, "SecurityLogMaxEntriesCount", "1000");
    ini.set(STACK_PARAMS, "InternalCertificateManagementEnabled", "true");
    ini.set(STACK_PARAMS, "SecurityEventNotificationEnabled", "true");
    ini.set(STACK_PARAMS, "SecurityProfile", "0");
    ini.set(STACK_PARAMS, "ClientCertificateRequestHashType", "sha256");
    ini.set(STACK_PARAMS, "ClientCertificateRequestKeyType", "ec");
    ini.set(STACK_PARAMS, "ClientCertificateRequestEcCurve", "prime256v1");
    ini.set(STACK_PARAMS, "ClientCertificateRequestRsaKeyLength", "4096");
    // A certificate request carries the country as its two-letter code.
    ini.set(STACK_PARAMS, "ClientCertificateRequestSubjectCountry", "CZ");
    ini.set(STACK_PARAMS, "ClientCertificateRequestSubjectState", "Bohemia");
    ini.set(STACK_PARAMS, "ClientCertificateRequestSubjectLocation", "Prague");
    ini.set(STACK_PARAMS, "ClientCertificateRequestSubjectOrganizationUnit", "Examples");
    std::string email;
    stringMember(config, "cpo_email", email);
    ini.set(STACK_PARAMS, "ClientCertificateRequestSubjectEmail", email);

    std::string authorizationKey;
    stringMember(config, "authorization_key", authorizationKey);
    std::string cpoName = toStd(device.config.operator_name.get());
    stringMember(config, "cpo_name", cpoName);
    for (OcppKey const& key : kOcppKeys) {
        std::string const name = key.key;
        if (key.value != nullptr) {
            ini.set(OCPP_PARAMS, name, key.value);
        } else if (name == "HeartbeatInterval") {
            ini.set(OCPP_PARAMS, name, wholeNumber(config, "heartbeat_interval", 300)); // [s]
        } else if (name == "NumberOfConnectors") {
            ini.set(OCPP_PARAMS, name, connectors);
        } else if (name == "AuthorizationKey") {
            ini.set(OCPP_PARAMS, name, authorizationKey);
        } else if (name == "CpoName") {
            ini.set(OCPP_PARAMS, name, cpoName);
        }
    }
    return ini;
}

} // namespace qelt
