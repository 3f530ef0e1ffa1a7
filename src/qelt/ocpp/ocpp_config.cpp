#include "qelt/ocpp/ocpp_config.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_config_document.h"
#include "qelt/ocpp/ocpp_tariff_store.h"

namespace qelt {

namespace {

using ocpp::types::ocpp16::ConfigurationStatus;
using ocpp::types::ocpp16::KeyValue;

// Writable keys the stack reads as whole numbers, with their largest value.
struct IntegerKey {
    char const* key;
    uint32_t max;
};
IntegerKey const kIntegerKeys[] = {
    {"HeartbeatInterval", UINT32_MAX},
    {"ClockAlignedDataInterval", UINT32_MAX},
    {"ConnectionTimeOut", UINT32_MAX},
    {"MeterValueSampleInterval", UINT32_MAX},
    {"MinimumStatusDuration", UINT32_MAX},
    {"ResetRetries", UINT32_MAX},
    {"TransactionMessageAttempts", UINT32_MAX},
    {"TransactionMessageRetryInterval", UINT32_MAX},
    {"WebSocketPingInterval", UINT32_MAX},
    {"BlinkRepeat", UINT32_MAX},
    {"LightIntensity", 100}, // [%]
    {"MaxEnergyOnInvalidId", UINT32_MAX},
    {"SecurityProfile", 3},  // the profiles of OCPP 1.6 security are 0..3
    {"CertSigningWaitMinimum", UINT32_MAX},
    {"CertSigningRepeatTimes", UINT32_MAX},
    {"NumberOfDecimalsForCostValues", UINT32_MAX},
};

// True when `value` is the decimal text of a number in 0..max (digits only, no sign or space).
bool isWholeNumberUpTo(std::string const& value, uint32_t max)
{
    if (value.empty() || value.size() > 10) {
        return false;
    }
    uint64_t number = 0;
    for (char const c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return number <= max;
}

// A central-system address the stack can connect to: ws:// or wss://, a host, and no byte that
// cannot stand in a URL (space, control characters, quotes, angle brackets, backslash).
bool isWebsocketUrl(std::string const& value)
{
    std::size_t hostStart = 0;
    if (value.rfind("ws://", 0) == 0) {
        hostStart = 5;
    } else if (value.rfind("wss://", 0) == 0) {
        hostStart = 6;
    } else {
        return false;
    }
    if (hostStart >= value.size() || value[hostStart] == '/' || value[hostStart] == ':' ||
        value[hostStart] == '?' || value[hostStart] == '#') {
        return false;
    }
    for (char const c : value) {
        unsigned char const byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '}' || c == '|') {
            return false;
        }
    }
    return true;
}

// Whether a value may be stored under a key with a checked form (whole numbers, the central
// system's URL); true for every other key.
bool acceptableValue(std::string const& key, std::string const& value)
{
    if (key == "ConnectionUrl") {
        return isWebsocketUrl(value);
    }
    for (IntegerKey const& entry : kIntegerKeys) {
        if (key == entry.key) {
            return isWholeNumberUpTo(value, entry.max);
        }
    }
    return true;
}

std::string const& sectionOf(uint32_t access) { return (access & kOcppKeyInOcppSection) != 0 ? OCPP_PARAMS : STACK_PARAMS; }

// One spelling per connector, so "DefaultPrice0002" and "DefaultPrice2" are one key.
std::string priceKeyFor(uint32_t connector)
{
    return connector == 0 ? std::string("DefaultPrice") : "DefaultPrice" + std::to_string(connector);
}

// The configured connector ids of the station, ascending, without 0.
std::vector<uint32_t> configuredConnectorIds()
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    std::set<uint32_t> ids;
    for (cp::InternalId const& id : core.getIds()) {
        uint32_t const connector = core.getConnectorId(id);
        if (ocppConnectorIdInRange(connector)) {
            ids.insert(connector);
        }
    }
    return std::vector<uint32_t>(ids.begin(), ids.end());
}

// Keeps a change the central system made across restarts: the OCPP 1.6 service reads its
// "ocpp16" member over the section's top level.
void persistCentralSystemChange(char const* member, std::string const& value)
{
    ConfigManager::SectionEdit protocols = ConfigManager::instance().edit(stl::String("protocols"));
    nlohmann::json& section = protocols.get();
    if (!section.is_object()) {
        section = nlohmann::json::object();
    }
    nlohmann::json& ocpp = section["ocpp"];
    if (!ocpp.is_object()) {
        ocpp = nlohmann::json::object();
    }
    nlohmann::json& ocpp16 = ocpp["ocpp16"];
    if (!ocpp16.is_object()) {
        ocpp16 = nlohmann::json::object();
    }
    ocpp16[member] = value;
    if (protocols.save() != stl::ErrorE::Ok) {
        LOG_WARN("OCPP 1.6: the central system's change of '{}' could not be saved", member);
    }
}

} // namespace

KeyValue OcppConfig::entryFor(std::string const& key, uint32_t access) const
{
    KeyValue entry;
    entry.key = key;
    entry.readonly = (access & kOcppKeyWritable) == 0;
    if ((access & kOcppKeyReadable) != 0) {
        entry.value = ocpp::types::CiStringType<500>(m_ini.get(sectionOf(access), key).toString());
    }
    return entry;
}

KeyValue OcppConfig::priceEntry(std::string const& reportedKey, uint32_t connector) const
{
    KeyValue entry;
    entry.key = reportedKey;
    entry.readonly = false;
    entry.value = ocpp::types::CiStringType<500>(m_ini.get(OCPP_PARAMS, priceKeyFor(connector)).toString());
    return entry;
}

void OcppConfig::getConfiguration(std::vector<ocpp::types::CiStringType<50>> const& keys, std::vector<KeyValue>& values,
                                  std::vector<ocpp::types::CiStringType<50>>& unknownValues)
{
    if (!keys.empty()) {
        for (ocpp::types::CiStringType<50> const& requested : keys) {
            std::string const& key = requested.str();
            auto const known = CONFIGURATION_VALUES.find(key);
            uint32_t connector = 0;
            if (known != CONFIGURATION_VALUES.end()) {
                values.push_back(entryFor(key, known->second));
            } else if (pricing::parseDefaultPriceKey(key, connector)) {
                values.push_back(priceEntry(key, connector));
            } else {
                unknownValues.push_back(requested);
            }
        }
        return;
    }
    for (auto const& [key, access] : CONFIGURATION_VALUES) {
        values.push_back(entryFor(key, access));
    }
    for (uint32_t const connector : configuredConnectorIds()) {
        values.push_back(priceEntry(priceKeyFor(connector), connector));
    }
}

ConfigurationStatus OcppConfig::setConfiguration(std::string const& key, std::string const& value)
{
    uint32_t connector = 0;
    if (pricing::parseDefaultPriceKey(key, connector)) {
        if (!pricing::OcppTariffStore::instance().setTariffFromJson(connector, stl::String(value.c_str(), value.size()))) {
            return ConfigurationStatus::Rejected;
        }
        m_ini.set(OCPP_PARAMS, priceKeyFor(connector), value);
        return ConfigurationStatus::Accepted;
    }
    auto const known = CONFIGURATION_VALUES.find(key);
    if (known == CONFIGURATION_VALUES.end()) {
        return ConfigurationStatus::NotSupported;
    }
    uint32_t const access = known->second;
    if ((access & kOcppKeyWritable) == 0) {
        return ConfigurationStatus::Rejected;
    }
    if (key.find("Interval") != std::string::npos && value.find('-') != std::string::npos) {
        return ConfigurationStatus::Rejected;
    }
    if (!acceptableValue(key, value)) {
        return ConfigurationStatus::Rejected;
    }
    m_ini.set(sectionOf(access), key, value);

    // The document's lock is released here: the store and the configuration take their own.
    pricing::OcppTariffStore& store = pricing::OcppTariffStore::instance();
    if (key == "CustomDisplayCostAndPrice") {
        store.setCustomDisplayCostAndPrice(m_ini.get(OCPP_PARAMS, key).toBool());
    } else if (key == "NumberOfDecimalsForCostValues") {
        store.setNumberOfDecimalsForCostValues(m_ini.get(OCPP_PARAMS, key).toUInt());
    } else if (key == "CurrencyCode") {
        store.setCurrencyCode(stl::String(value.c_str(), value.size()));
    } else if (key == "TimeOffset") {
        store.setTimeOffset(stl::String(value.c_str(), value.size()));
    } else if (key == "AuthorizationKey") {
        persistCentralSystemChange("authorization_key", value);
    } else if (key == "ConnectionUrl") {
        persistCentralSystemChange("server_url", value);
    }
    return (access & kOcppKeyRebootRequired) != 0 ? ConfigurationStatus::RebootRequired : ConfigurationStatus::Accepted;
}

void OcppConfig::heartbeatInterval(std::chrono::seconds const& interval)
{
    int64_t const seconds = std::clamp<int64_t>(interval.count(), 0, UINT32_MAX);
    m_ini.set(OCPP_PARAMS, "HeartbeatInterval", static_cast<uint32_t>(seconds));
}

bool OcppConfig::allowOfflineTxForUnknownId() const { return m_ini.get(OCPP_PARAMS, "AllowOfflineTxForUnknownId").toBool(); }
bool OcppConfig::authorizationCacheEnabled() const { return m_ini.get(OCPP_PARAMS, "AuthorizationCacheEnabled").toBool(); }
bool OcppConfig::authorizeRemoteTxRequests() const { return m_ini.get(OCPP_PARAMS, "AuthorizeRemoteTxRequests").toBool(); }
unsigned int OcppConfig::blinkRepeat() const { return m_ini.get(OCPP_PARAMS, "BlinkRepeat").toUInt(); }
std::chrono::seconds OcppConfig::clockAlignedDataInterval() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "ClockAlignedDataInterval").toUInt()); }
std::chrono::seconds OcppConfig::connectionTimeOut() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "ConnectionTimeOut").toUInt()); }
std::string OcppConfig::connectorPhaseRotation() const { return m_ini.get(OCPP_PARAMS, "ConnectorPhaseRotation").toString(); }
unsigned int OcppConfig::connectorPhaseRotationMaxLength() const { return m_ini.get(OCPP_PARAMS, "ConnectorPhaseRotationMaxLength").toUInt(); }
unsigned int OcppConfig::getConfigurationMaxKeys() const { return m_ini.get(OCPP_PARAMS, "GetConfigurationMaxKeys").toUInt(); }
std::chrono::seconds OcppConfig::heartbeatInterval() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "HeartbeatInterval").toUInt()); }
unsigned int OcppConfig::lightIntensity() const { return m_ini.get(OCPP_PARAMS, "LightIntensity").toUInt(); }
bool OcppConfig::localAuthorizeOffline() const { return m_ini.get(OCPP_PARAMS, "LocalAuthorizeOffline").toBool(); }
bool OcppConfig::localPreAuthorize() const { return m_ini.get(OCPP_PARAMS, "LocalPreAuthorize").toBool(); }
unsigned int OcppConfig::maxEnergyOnInvalidId() const { return m_ini.get(OCPP_PARAMS, "MaxEnergyOnInvalidId").toUInt(); }
std::string OcppConfig::meterValuesAlignedData() const { return m_ini.get(OCPP_PARAMS, "MeterValuesAlignedData").toString(); }
unsigned int OcppConfig::meterValuesAlignedDataMaxLength() const { return m_ini.get(OCPP_PARAMS, "MeterValuesAlignedDataMaxLength").toUInt(); }
std::string OcppConfig::meterValuesSampledData() const { return m_ini.get(OCPP_PARAMS, "MeterValuesSampledData").toString(); }
unsigned int OcppConfig::meterValuesSampledDataMaxLength() const { return m_ini.get(OCPP_PARAMS, "MeterValuesSampledDataMaxLength").toUInt(); }
std::chrono::seconds OcppConfig::meterValueSampleInterval() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "MeterValueSampleInterval").toUInt()); }
std::chrono::seconds OcppConfig::minimumStatusDuration() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "MinimumStatusDuration").toUInt()); }
unsigned int OcppConfig::numberOfConnectors() const { return m_ini.get(OCPP_PARAMS, "NumberOfConnectors").toUInt(); }
unsigned int OcppConfig::resetRetries() const { return m_ini.get(OCPP_PARAMS, "ResetRetries").toUInt(); }
bool OcppConfig::stopTransactionOnEVSideDisconnect() const { return m_ini.get(OCPP_PARAMS, "StopTransactionOnEVSideDisconnect").toBool(); }
bool OcppConfig::stopTransactionOnInvalidId() const { return m_ini.get(OCPP_PARAMS, "StopTransactionOnInvalidId").toBool(); }
std::string OcppConfig::stopTxnAlignedData() const { return m_ini.get(OCPP_PARAMS, "StopTxnAlignedData").toString(); }
unsigned int OcppConfig::stopTxnAlignedDataMaxLength() const { return m_ini.get(OCPP_PARAMS, "StopTxnAlignedDataMaxLength").toUInt(); }
std::string OcppConfig::stopTxnSampledData() const { return m_ini.get(OCPP_PARAMS, "StopTxnSampledData").toString(); }
unsigned int OcppConfig::stopTxnSampledDataMaxLength() const { return m_ini.get(OCPP_PARAMS, "StopTxnSampledDataMaxLength").toUInt(); }
std::string OcppConfig::supportedFeatureProfiles() const { return m_ini.get(OCPP_PARAMS, "SupportedFeatureProfiles").toString(); }
unsigned int OcppConfig::supportedFeatureProfilesMaxLength() const { return m_ini.get(OCPP_PARAMS, "SupportedFeatureProfilesMaxLength").toUInt(); }
unsigned int OcppConfig::transactionMessageAttempts() const { return m_ini.get(OCPP_PARAMS, "TransactionMessageAttempts").toUInt(); }
std::chrono::seconds OcppConfig::transactionMessageRetryInterval() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "TransactionMessageRetryInterval").toUInt()); }
bool OcppConfig::unlockConnectorOnEVSideDisconnect() const { return m_ini.get(OCPP_PARAMS, "UnlockConnectorOnEVSideDisconnect").toBool(); }
std::chrono::seconds OcppConfig::webSocketPingInterval() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "WebSocketPingInterval").toUInt()); }
bool OcppConfig::localAuthListEnabled() const { return m_ini.get(OCPP_PARAMS, "LocalAuthListEnabled").toBool(); }
unsigned int OcppConfig::localAuthListMaxLength() const { return m_ini.get(OCPP_PARAMS, "LocalAuthListMaxLength").toUInt(); }
unsigned int OcppConfig::sendLocalListMaxLength() const { return m_ini.get(OCPP_PARAMS, "SendLocalListMaxLength").toUInt(); }
bool OcppConfig::reserveConnectorZeroSupported() const { return m_ini.get(OCPP_PARAMS, "ReserveConnectorZeroSupported").toBool(); }
unsigned int OcppConfig::chargeProfileMaxStackLevel() const { return m_ini.get(OCPP_PARAMS, "ChargeProfileMaxStackLevel").toUInt(); }
std::string OcppConfig::chargingScheduleAllowedChargingRateUnit() const { return m_ini.get(OCPP_PARAMS, "ChargingScheduleAllowedChargingRateUnit").toString(); }
unsigned int OcppConfig::chargingScheduleMaxPeriods() const { return m_ini.get(OCPP_PARAMS, "ChargingScheduleMaxPeriods").toUInt(); }
bool OcppConfig::connectorSwitch3to1PhaseSupported() const { return m_ini.get(OCPP_PARAMS, "ConnectorSwitch3to1PhaseSupported").toBool(); }
unsigned int OcppConfig::maxChargingProfilesInstalled() const { return m_ini.get(OCPP_PARAMS, "MaxChargingProfilesInstalled").toUInt(); }
bool OcppConfig::additionalRootCertificateCheck() const { return m_ini.get(OCPP_PARAMS, "AdditionalRootCertificateCheck").toBool(); }
std::string OcppConfig::authorizationKey() const { return m_ini.get(OCPP_PARAMS, "AuthorizationKey").toString(); }
unsigned int OcppConfig::certificateSignedMaxChainSize() const { return m_ini.get(OCPP_PARAMS, "CertificateSignedMaxChainSize").toUInt(); }
unsigned int OcppConfig::certificateStoreMaxLength() const { return m_ini.get(OCPP_PARAMS, "CertificateStoreMaxLength").toUInt(); }
std::string OcppConfig::cpoName() const { return m_ini.get(OCPP_PARAMS, "CpoName").toString(); }
unsigned int OcppConfig::securityProfile() const { return m_ini.get(OCPP_PARAMS, "SecurityProfile").toUInt(); }
std::string OcppConfig::supportedFileTransferProtocols() const { return m_ini.get(OCPP_PARAMS, "SupportedFileTransferProtocols").toString(); }
bool OcppConfig::centralContractValidationAllowed() const { return m_ini.get(OCPP_PARAMS, "CentralContractValidationAllowed").toBool(); }
std::chrono::seconds OcppConfig::certSigningWaitMinimum() const { return std::chrono::seconds(m_ini.get(OCPP_PARAMS, "CertSigningWaitMinimum").toUInt()); }
unsigned int OcppConfig::certSigningRepeatTimes() const { return m_ini.get(OCPP_PARAMS, "CertSigningRepeatTimes").toUInt(); }
bool OcppConfig::contractValidationOffline() const { return m_ini.get(OCPP_PARAMS, "ContractValidationOffline").toBool(); }
bool OcppConfig::iso15118PnCEnabled() const { return m_ini.get(OCPP_PARAMS, "Iso15118PnCEnabled").toBool(); }

} // namespace qelt
