#pragma once
// Test side of the OCPP 1.6 stack: a configuration over an in-memory INI document (both
// configuration interfaces) and an events handler that records every callback.
//
//     ocpp16test::TestConfig config(cs.url(), scratchDir + "/ocpp16.db");
//     ocpp16test::RecordingHandler handler;
//     auto cp = ocpp::chargepoint::IChargePoint::create(config, config, handler);

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/central_system.h"
#include "ocpp/chargepoint/ichargepoint.h"
#include "ocpp/helpers/ini_file.h"
#include "ocpp/x509/certificate_request.h"
#include "ocpp/x509/private_key.h"

namespace ocpp16test {

using namespace ocpp::types::ocpp16;
using Log = qelt::test::CentralSystem::Log;

inline std::string makeScratchDir()
{
    std::string templ = "/tmp/qelt-ocpp16-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        return {};
    }
    return templ;
}

inline void removeScratchDir(std::string const& dir)
{
    if (!dir.empty() && dir.rfind("/tmp/qelt-ocpp16-", 0) == 0) {
        qelt::test::runProgram({"rm", "-rf", dir});
    }
}

// Both configuration interfaces over one INI document ("ChargePoint" and "Ocpp" sections).
class TestConfig : public ocpp::config::IChargePointConfig, public ocpp::config::IOcppConfig {
public:
    TestConfig(std::string const& url, std::string const& databasePath, unsigned int connectors = 2)
    {
        cp("ConnectionUrl", url);
        cp("ChargePointIdentifier", "CP1");
        cp("DatabasePath", databasePath);
        cp("ChargePointVendor", "Qelt");
        cp("ChargePointModel", "Wallbox");
        cp("ChargePointSerialNumber", "SN-0001");
        cp("ChargeBoxSerialNumber", "SN-0001");
        cp("FirmwareVersion", "1.2.3");
        cp("ConnectionTimeout", "2000");
        cp("RetryInterval", "200");
        cp("CallRequestTimeout", "5000");
        ocpp("HeartbeatInterval", "300");
        ocpp("NumberOfConnectors", std::to_string(connectors));
        ocpp("ClockAlignedDataInterval", "0");
        ocpp("MeterValuesAlignedData", "Energy.Active.Import.Register");
        ocpp("MeterValuesSampledData", "");
        ocpp("TransactionMessageAttempts", "3");
        ocpp("TransactionMessageRetryInterval", "1");
        ocpp("StopTransactionOnInvalidId", "true");
        ocpp("AllowOfflineTxForUnknownId", "false");
        ocpp("ReserveConnectorZeroSupported", "true");
        ocpp("WebSocketPingInterval", "0");
    }

    void cp(std::string const& key, std::string const& value) { m_ini.set("ChargePoint", key, value); }
    void ocpp(std::string const& key, std::string const& value) { m_ini.set("Ocpp", key, value); }
    ocpp::helpers::IniFile& ini() { return m_ini; }

    // IChargePointConfig
    std::string databasePath() const override { return s("DatabasePath"); }
    std::string jsonSchemasPath() const override { return s("JsonSchemasPath"); }
    std::string EvCertPath() const override { return s("EvCertPath"); }
    std::string connexionUrl() const override { return s("ConnectionUrl"); }
    std::string chargePointIdentifier() const override { return s("ChargePointIdentifier"); }
    std::chrono::milliseconds connectionTimeout() const override { return std::chrono::milliseconds(u("ConnectionTimeout")); }
    std::chrono::milliseconds retryInterval() const override { return std::chrono::milliseconds(u("RetryInterval")); }
    std::chrono::milliseconds callRequestTimeout() const override { return std::chrono::milliseconds(u("CallRequestTimeout")); }
    std::string tlsv12CipherList() const override { return s("Tlsv12CipherList"); }
    std::string tlsv13CipherList() const override { return s("Tlsv13CipherList"); }
    std::string tlsServerCertificateCa() const override { return s("TlsServerCertificateCa"); }
    std::string tlsClientCertificate() const override { return s("TlsClientCertificate"); }
    std::string tlsClientCertificatePrivateKey() const override { return s("TlsClientCertificatePrivateKey"); }
    std::string tlsClientCertificatePrivateKeyPassphrase() const override { return s("TlsClientCertificatePrivateKeyPassphrase"); }
    bool tlsAllowSelfSignedCertificates() const override { return b("TlsAllowSelfSignedCertificates"); }
    bool tlsAllowExpiredCertificates() const override { return b("TlsAllowExpiredCertificates"); }
    bool tlsAcceptNonTrustedCertificates() const override { return b("TlsAcceptNonTrustedCertificates"); }
    bool tlsSkipServerNameCheck() const override { return b("TlsSkipServerNameCheck"); }
    std::string chargeBoxSerialNumber() const override { return s("ChargeBoxSerialNumber"); }
    std::string chargePointModel() const override { return s("ChargePointModel"); }
    std::string chargePointSerialNumber() const override { return s("ChargePointSerialNumber"); }
    std::string chargePointVendor() const override { return s("ChargePointVendor"); }
    std::string firmwareVersion() const override { return s("FirmwareVersion"); }
    std::string iccid() const override { return s("Iccid"); }
    std::string imsi() const override { return s("Imsi"); }
    std::string meterSerialNumber() const override { return s("MeterSerialNumber"); }
    std::string meterType() const override { return s("MeterType"); }
    float operatingVoltage() const override { return m_ini.get("ChargePoint", "OperatingVoltage").toFloat(); }
    unsigned int authentCacheMaxEntriesCount() const override { return u("AuthentCacheMaxEntriesCount"); }
    unsigned int logMaxEntriesCount() const override { return u("LogMaxEntriesCount"); }
    bool internalCertificateManagementEnabled() const override { return b("InternalCertificateManagementEnabled"); }
    bool securityEventNotificationEnabled() const override { return b("SecurityEventNotificationEnabled"); }
    unsigned int securityLogMaxEntriesCount() const override { return u("SecurityLogMaxEntriesCount"); }
    std::string clientCertificateRequestHashType() const override { return s("ClientCertificateRequestHashType"); }
    std::string clientCertificateRequestKeyType() const override { return s("ClientCertificateRequestKeyType"); }
    unsigned int clientCertificateRequestRsaKeyLength() const override { return u("ClientCertificateRequestRsaKeyLength"); }
    std::string clientCertificateRequestEcCurve() const override { return s("ClientCertificateRequestEcCurve"); }
    std::string clientCertificateRequestSubjectCountry() const override { return s("ClientCertificateRequestSubjectCountry"); }
    std::string clientCertificateRequestSubjectState() const override { return s("ClientCertificateRequestSubjectState"); }
    std::string clientCertificateRequestSubjectLocation() const override { return s("ClientCertificateRequestSubjectLocation"); }
    std::string clientCertificateRequestSubjectOrganizationUnit() const override { return s("ClientCertificateRequestSubjectOrganizationUnit"); }
    std::string clientCertificateRequestSubjectEmail() const override { return s("ClientCertificateRequestSubjectEmail"); }

    // IOcppConfig: the keys of section "Ocpp"; "NumberOfConnectors" is read-only and
    // "AuthorizationKey" write-only, every other key is writable.
    void getConfiguration(std::vector<ocpp::types::CiStringType<50>> const& keys, std::vector<KeyValue>& values,
                          std::vector<ocpp::types::CiStringType<50>>& unknownValues) override
    {
        auto const section = m_ini.section("Ocpp");
        auto report = [&](std::string const& key) {
            KeyValue kv;
            kv.key.assign(key);
            kv.readonly = key == "NumberOfConnectors";
            if (key != "AuthorizationKey") {
                kv.value = ocpp::types::CiStringType<500>(section.at(key));
            }
            values.push_back(kv);
        };
        if (keys.empty()) {
            for (auto const& kv : section) {
                report(kv.first);
            }
            return;
        }
        for (auto const& key : keys) {
            if (section.count(key.str()) != 0) {
                report(key.str());
            } else {
                unknownValues.push_back(key);
            }
        }
    }
    ConfigurationStatus setConfiguration(std::string const& key, std::string const& value) override
    {
        if (!m_ini.hasValue("Ocpp", key)) {
            return ConfigurationStatus::NotSupported;
        }
        if (key == "NumberOfConnectors") {
            return ConfigurationStatus::Rejected;
        }
        m_ini.set("Ocpp", key, value);
        return key == "WebSocketPingInterval" ? ConfigurationStatus::RebootRequired : ConfigurationStatus::Accepted;
    }
    bool allowOfflineTxForUnknownId() const override { return ob("AllowOfflineTxForUnknownId"); }
    bool authorizationCacheEnabled() const override { return ob("AuthorizationCacheEnabled"); }
    bool authorizeRemoteTxRequests() const override { return ob("AuthorizeRemoteTxRequests"); }
    unsigned int blinkRepeat() const override { return ou("BlinkRepeat"); }
    std::chrono::seconds clockAlignedDataInterval() const override { return std::chrono::seconds(ou("ClockAlignedDataInterval")); }
    std::chrono::seconds connectionTimeOut() const override { return std::chrono::seconds(ou("ConnectionTimeOut")); }
    std::string connectorPhaseRotation() const override { return os("ConnectorPhaseRotation"); }
    unsigned int connectorPhaseRotationMaxLength() const override { return ou("ConnectorPhaseRotationMaxLength"); }
    unsigned int getConfigurationMaxKeys() const override { return ou("GetConfigurationMaxKeys"); }
    std::chrono::seconds heartbeatInterval() const override { return std::chrono::seconds(ou("HeartbeatInterval")); }
    unsigned int lightIntensity() const override { return ou("LightIntensity"); }
    bool localAuthorizeOffline() const override { return ob("LocalAuthorizeOffline"); }
    bool localPreAuthorize() const override { return ob("LocalPreAuthorize"); }
    unsigned int maxEnergyOnInvalidId() const override { return ou("MaxEnergyOnInvalidId"); }
    std::string meterValuesAlignedData() const override { return os("MeterValuesAlignedData"); }
    unsigned int meterValuesAlignedDataMaxLength() const override { return ou("MeterValuesAlignedDataMaxLength"); }
    std::string meterValuesSampledData() const override { return os("MeterValuesSampledData"); }
    unsigned int meterValuesSampledDataMaxLength() const override { return ou("MeterValuesSampledDataMaxLength"); }
    std::chrono::seconds meterValueSampleInterval() const override { return std::chrono::seconds(ou("MeterValueSampleInterval")); }
    std::chrono::seconds minimumStatusDuration() const override { return std::chrono::seconds(ou("MinimumStatusDuration")); }
    unsigned int numberOfConnectors() const override { return ou("NumberOfConnectors"); }
    unsigned int resetRetries() const override { return ou("ResetRetries"); }
    bool stopTransactionOnEVSideDisconnect() const override { return ob("StopTransactionOnEVSideDisconnect"); }
    bool stopTransactionOnInvalidId() const override { return ob("StopTransactionOnInvalidId"); }
    std::string stopTxnAlignedData() const override { return os("StopTxnAlignedData"); }
    unsigned int stopTxnAlignedDataMaxLength() const override { return ou("StopTxnAlignedDataMaxLength"); }
    std::string stopTxnSampledData() const override { return os("StopTxnSampledData"); }
    unsigned int stopTxnSampledDataMaxLength() const override { return ou("StopTxnSampledDataMaxLength"); }
    std::string supportedFeatureProfiles() const override { return os("SupportedFeatureProfiles"); }
    unsigned int supportedFeatureProfilesMaxLength() const override { return ou("SupportedFeatureProfilesMaxLength"); }
    unsigned int transactionMessageAttempts() const override { return ou("TransactionMessageAttempts"); }
    std::chrono::seconds transactionMessageRetryInterval() const override { return std::chrono::seconds(ou("TransactionMessageRetryInterval")); }
    bool unlockConnectorOnEVSideDisconnect() const override { return ob("UnlockConnectorOnEVSideDisconnect"); }
    std::chrono::seconds webSocketPingInterval() const override { return std::chrono::seconds(ou("WebSocketPingInterval")); }
    bool localAuthListEnabled() const override { return ob("LocalAuthListEnabled"); }
    unsigned int localAuthListMaxLength() const override { return ou("LocalAuthListMaxLength"); }
    unsigned int sendLocalListMaxLength() const override { return ou("SendLocalListMaxLength"); }
    bool reserveConnectorZeroSupported() const override { return ob("ReserveConnectorZeroSupported"); }
    unsigned int chargeProfileMaxStackLevel() const override { return ou("ChargeProfileMaxStackLevel"); }
    std::string chargingScheduleAllowedChargingRateUnit() const override { return os("ChargingScheduleAllowedChargingRateUnit"); }
    unsigned int chargingScheduleMaxPeriods() const override { return ou("ChargingScheduleMaxPeriods"); }
    bool connectorSwitch3to1PhaseSupported() const override { return ob("ConnectorSwitch3to1PhaseSupported"); }
    unsigned int maxChargingProfilesInstalled() const override { return ou("MaxChargingProfilesInstalled"); }
    void heartbeatInterval(std::chrono::seconds const& interval) override
    {
        m_ini.set("Ocpp", "HeartbeatInterval", static_cast<uint32_t>(interval.count()));
    }
    bool additionalRootCertificateCheck() const override { return ob("AdditionalRootCertificateCheck"); }
    std::string authorizationKey() const override { return os("AuthorizationKey"); }
    unsigned int certificateSignedMaxChainSize() const override { return ou("CertificateSignedMaxChainSize"); }
    unsigned int certificateStoreMaxLength() const override { return ou("CertificateStoreMaxLength"); }
    std::string cpoName() const override { return os("CpoName"); }
    unsigned int securityProfile() const override { return ou("SecurityProfile"); }
    std::string supportedFileTransferProtocols() const override { return os("SupportedFileTransferProtocols"); }
    bool centralContractValidationAllowed() const override { return ob("CentralContractValidationAllowed"); }
    std::chrono::seconds certSigningWaitMinimum() const override { return std::chrono::seconds(ou("CertSigningWaitMinimum")); }
    unsigned int certSigningRepeatTimes() const override { return ou("CertSigningRepeatTimes"); }
    bool contractValidationOffline() const override { return ob("ContractValidationOffline"); }
    bool iso15118PnCEnabled() const override { return ob("Iso15118PnCEnabled"); }

private:
    std::string s(char const* key) const { return m_ini.get("ChargePoint", key).toString(); }
    unsigned int u(char const* key) const { return m_ini.get("ChargePoint", key).toUInt(); }
    bool b(char const* key) const { return m_ini.get("ChargePoint", key).toBool(); }
    std::string os(char const* key) const { return m_ini.get("Ocpp", key).toString(); }
    unsigned int ou(char const* key) const { return m_ini.get("Ocpp", key).toUInt(); }
    bool ob(char const* key) const { return m_ini.get("Ocpp", key).toBool(); }

    ocpp::helpers::IniFile m_ini;
};

// Records every callback as {"cb": name, ...}; answers as configured.
class RecordingHandler : public ocpp::chargepoint::IChargePointEventsHandler {
public:
    // Answers; set by the test while the stack's threads read them.
    std::atomic<bool> remoteStartAnswer{true};
    std::atomic<bool> remoteStopAnswer{true};
    std::atomic<bool> resetAnswer{true};
    std::atomic<AvailabilityStatus> availabilityAnswer{AvailabilityStatus::Accepted};
    std::atomic<UnlockStatus> unlockAnswer{UnlockStatus::Unlocked};

    // Energy register of a connector [Wh], used for meterStart, meterStop and meter values.
    void setEnergy(unsigned int connectorId, unsigned int wh)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_energyWh[connectorId] = wh;
    }

    std::vector<nlohmann::json> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<nlohmann::json> events(std::string const& name) const
    {
        std::vector<nlohmann::json> out;
        for (auto const& e : events()) {
            if (e["cb"] == name) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Polls until `pred` holds for the recorded events (10 s at most).
    bool waitFor(std::function<bool(std::vector<nlohmann::json> const&)> const& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const
    {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(events())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred(events());
    }
    bool waitForEvent(std::string const& name, std::size_t count = 1) const
    {
        return waitFor([&](auto const& all) {
            std::size_t n = 0;
            for (auto const& e : all) {
                n += e["cb"] == name ? 1 : 0;
            }
            return n >= count;
        });
    }

    void connectionUrlChanged(std::string const& url) override { record({{"cb", "connectionUrlChanged"}, {"url", url}}); }
    void connectionFailed(RegistrationStatus status) override
    {
        record({{"cb", "connectionFailed"}, {"status", toString(status)}});
    }
    void connectionStateChanged(bool isConnected) override
    {
        record({{"cb", "connectionStateChanged"}, {"connected", isConnected}});
    }
    void bootNotification(RegistrationStatus status, ocpp::types::DateTime const& datetime) override
    {
        record({{"cb", "bootNotification"}, {"status", toString(status)}, {"time", datetime.str()}});
    }
    void datetimeReceived(ocpp::types::DateTime const& datetime) override
    {
        record({{"cb", "datetimeReceived"}, {"time", datetime.str()}});
    }
    AvailabilityStatus changeAvailabilityRequested(unsigned int connectorId, AvailabilityType availability) override
    {
        record({{"cb", "changeAvailability"}, {"connector", connectorId}, {"type", toString(availability)}});
        return availabilityAnswer;
    }
    unsigned int getTxStartStopMeterValue(unsigned int connectorId) override
    {
        record({{"cb", "getTxStartStopMeterValue"}, {"connector", connectorId}});
        return energy(connectorId);
    }
    void reservationStarted(unsigned int connectorId) override
    {
        record({{"cb", "reservationStarted"}, {"connector", connectorId}});
    }
    void reservationEnded(unsigned int connectorId, bool canceled) override
    {
        record({{"cb", "reservationEnded"}, {"connector", connectorId}, {"canceled", canceled}});
    }
    DataTransferStatus dataTransferRequested(std::string const& vendorId, std::string const& messageId,
                                             std::string const& requestData, std::string& responseData) override
    {
        record({{"cb", "dataTransfer"}, {"vendorId", vendorId}, {"messageId", messageId}, {"data", requestData}});
        if (vendorId != "vendor_test") {
            return DataTransferStatus::UnknownVendorId;
        }
        responseData = "Hop!";
        return DataTransferStatus::Accepted;
    }
    bool getMeterValue(unsigned int connectorId,
                       std::pair<Measurand, ocpp::types::Optional<Phase>> const& measurand,
                       MeterValue& meterValue) override
    {
        record({{"cb", "getMeterValue"}, {"connector", connectorId}, {"measurand", toString(measurand.first)}});
        if (measurand.first != Measurand::EnergyActiveImportRegister) {
            return false;
        }
        SampledValue v;
        v.value = std::to_string(energy(connectorId));
        v.measurand = measurand.first;
        v.unit = UnitOfMeasure::Wh;
        v.location = Location::Outlet;
        meterValue.sampledValue.push_back(v);
        meterValue.timestamp = ocpp::types::DateTime::now();
        return true;
    }
    bool remoteStartTransactionRequested(unsigned int connectorId, std::string const& idTag) override
    {
        record({{"cb", "remoteStart"}, {"connector", connectorId}, {"idTag", idTag}});
        return remoteStartAnswer;
    }
    bool remoteStopTransactionRequested(unsigned int connectorId) override
    {
        record({{"cb", "remoteStop"}, {"connector", connectorId}});
        return remoteStopAnswer;
    }
    void transactionDeAuthorized(unsigned int connectorId) override
    {
        record({{"cb", "transactionDeAuthorized"}, {"connector", connectorId}});
    }
    bool resetRequested(ResetType resetType) override
    {
        record({{"cb", "reset"}, {"type", toString(resetType)}});
        return resetAnswer;
    }
    UnlockStatus unlockConnectorRequested(unsigned int connectorId) override
    {
        record({{"cb", "unlock"}, {"connector", connectorId}});
        return unlockAnswer;
    }

    // Files and certificates. Set by the test before the stack starts.
    std::string workDir;                          // where diagnostics and firmware files go
    std::map<std::string, std::string> remote;     // url -> content the "server" serves and receives
    std::atomic<bool> transferWorks{true};
    std::vector<ocpp::x509::Certificate> csRoots;  // installed central-system roots
    std::vector<ocpp::x509::Certificate> mfRoots;  // installed manufacturer roots
    std::string lastCsr;
    // Changed by the test while the stack's threads read them.
    void setCsRoots(std::vector<ocpp::x509::Certificate> roots)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        csRoots = std::move(roots);
    }
    void setMfRoots(std::vector<ocpp::x509::Certificate> roots)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mfRoots = std::move(roots);
    }
    void setRemote(std::string const& url, std::string const& content)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        remote[url] = content;
    }

    bool getLocalLimitationsSchedule(unsigned int, unsigned int, ChargingSchedule&) override { return false; }
    std::string getDiagnostics(ocpp::types::Optional<ocpp::types::DateTime> const&,
                               ocpp::types::Optional<ocpp::types::DateTime> const&) override
    {
        record({{"cb", "getDiagnostics"}});
        if (workDir.empty()) {
            return {};
        }
        std::string const path = workDir + "/diag.zip";
        std::ofstream(path) << "diagnostics";
        return path;
    }
    std::string updateFirmwareRequested() override
    {
        record({{"cb", "updateFirmwareRequested"}});
        return workDir + "/firmware.bin";
    }
    bool installFirmware(std::string const& file) override
    {
        record({{"cb", "installFirmware"}, {"file", file}});
        return true;
    }
    bool uploadFile(std::string const& file, std::string const& url) override
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        record({{"cb", "uploadFile"}, {"file", file}, {"url", url}, {"content", text.str()}});
        if (!transferWorks) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        remote[url] = text.str();
        return true;
    }
    bool downloadFile(std::string const& url, std::string const& file) override
    {
        record({{"cb", "downloadFile"}, {"url", url}, {"file", file}});
        std::lock_guard<std::mutex> lock(m_mutex);
        auto const it = remote.find(url);
        if (!transferWorks || it == remote.end()) {
            return false;
        }
        std::ofstream(file, std::ios::binary) << it->second;
        return true;
    }
    CertificateStatusEnumType caCertificateReceived(CertificateUseEnumType type,
                                                    ocpp::x509::Certificate const& certificate) override
    {
        record({{"cb", "caCertificateReceived"}, {"type", toString(type)}, {"subject", certificate.subjectString()}});
        std::lock_guard<std::mutex> lock(m_mutex);
        (type == CertificateUseEnumType::CentralSystemRootCertificate ? csRoots : mfRoots).push_back(certificate);
        return CertificateStatusEnumType::Accepted;
    }
    bool chargePointCertificateReceived(ocpp::x509::Certificate const& certificate) override
    {
        record({{"cb", "chargePointCertificateReceived"}, {"subject", certificate.subjectString()},
                {"chain", certificate.certificateChain().size()}});
        return true;
    }
    DeleteCertificateStatusEnumType deleteCertificate(HashAlgorithmEnumType, std::string const& issuerNameHash,
                                                      std::string const& issuerKeyHash,
                                                      std::string const& serialNumber) override
    {
        record({{"cb", "deleteCertificate"}, {"nameHash", issuerNameHash}, {"keyHash", issuerKeyHash},
                {"serial", serialNumber}});
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto* list : {&csRoots, &mfRoots}) {
            for (auto it = list->begin(); it != list->end(); ++it) {
                if (it->serialNumberHexString() == serialNumber) {
                    list->erase(it);
                    return DeleteCertificateStatusEnumType::Accepted;
                }
            }
        }
        return DeleteCertificateStatusEnumType::NotFound;
    }
    void generateCsr(std::string& csr) override
    {
        ocpp::x509::PrivateKey key(ocpp::x509::PrivateKey::Type::EC, "prime256v1");
        ocpp::x509::CertificateRequest::Subject subject;
        subject.commonName = "SN-0001";
        subject.organization = "Operator";
        csr = ocpp::x509::CertificateRequest(subject, key).pem();
        std::lock_guard<std::mutex> lock(m_mutex);
        lastCsr = csr;
    }
    void getInstalledCertificates(CertificateUseEnumType type, std::vector<ocpp::x509::Certificate>& certificates) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        certificates = type == CertificateUseEnumType::CentralSystemRootCertificate ? csRoots : mfRoots;
    }
    std::string getLog(LogEnumType type, ocpp::types::Optional<ocpp::types::DateTime> const&,
                       ocpp::types::Optional<ocpp::types::DateTime> const&) override
    {
        record({{"cb", "getLog"}, {"type", toString(type)}});
        if (workDir.empty()) {
            return {};
        }
        if (type == LogEnumType::SecurityLog) {
            return workDir + "/";
        }
        std::string const path = workDir + "/diag.zip";
        std::ofstream(path) << "diagnostics";
        return path;
    }
    bool hasCentralSystemCaCertificateInstalled() override { return !csRoots.empty(); }
    bool hasChargePointCertificateInstalled() override { return false; }
    UpdateFirmwareStatusEnumType checkFirmwareSigningCertificate(ocpp::x509::Certificate const& cert) override
    {
        std::vector<ocpp::x509::Certificate> roots;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            roots = mfRoots;
        }
        return cert.verify(roots) ? UpdateFirmwareStatusEnumType::Accepted
                                  : UpdateFirmwareStatusEnumType::InvalidCertificate;
    }
    bool iso15118CheckEvCertificate(ocpp::x509::Certificate const&) override { return false; }
    bool iso15118ChargePointCertificateReceived(ocpp::x509::Certificate const&) override { return false; }
    DeleteCertificateStatusEnumType iso15118DeleteCertificate(HashAlgorithmEnumType, std::string const&,
                                                              std::string const&, std::string const&) override
    {
        return DeleteCertificateStatusEnumType::NotFound;
    }
    void iso15118GetInstalledCertificates(
        bool, bool, bool, bool,
        std::vector<std::tuple<GetCertificateIdUseEnumType, ocpp::x509::Certificate,
                               std::vector<ocpp::x509::Certificate>>>&) override
    {
    }
    InstallCertificateStatusEnumType iso15118CertificateReceived(InstallCertificateUseEnumType,
                                                                 ocpp::x509::Certificate const&) override
    {
        return InstallCertificateStatusEnumType::Rejected;
    }
    void iso15118GenerateCsr(std::string& csr) override { csr.clear(); }

private:
    void record(nlohmann::json event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    unsigned int energy(unsigned int connectorId)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto const it = m_energyWh.find(connectorId);
        return it == m_energyWh.end() ? 0 : it->second;
    }

    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_events;
    std::map<unsigned int, unsigned int> m_energyWh;
};

// Payloads of the CALLs of `action` the central system received, in order.
inline std::vector<nlohmann::json> payloads(Log const& log, std::string const& action)
{
    std::vector<nlohmann::json> out;
    for (auto const& frame : qelt::test::CentralSystem::calls(log, action)) {
        out.push_back(frame["message"][3]);
    }
    return out;
}

// Every CALL the central system received, as {action, payload}, in order.
inline std::vector<std::pair<std::string, nlohmann::json>> allCalls(Log const& log)
{
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto const& entry : log) {
        if (entry.value("dir", "") == "in" && entry.contains("message") && entry["message"].is_array() &&
            entry["message"].size() == 4 && entry["message"][0] == 2) {
            out.emplace_back(entry["message"][2].get<std::string>(), entry["message"][3]);
        }
    }
    return out;
}

// A test with the local central system, a scratch directory and the stack over the test
// configuration; every message of the station must pass the peer's schema check.
class Ocpp16Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELT_REQUIRE_CENTRAL_SYSTEM();
        m_dir = makeScratchDir();
        ASSERT_FALSE(m_dir.empty());
    }

    void TearDown() override
    {
        if (m_cp) {
            m_cp->stop();
            m_cp.reset();
        }
        if (!m_dir.empty()) {
            // Every message the station sent passed the schema check of the peer.
            EXPECT_TRUE(qelt::test::CentralSystem::events(m_cs.log(), "strictValidationFailure").empty());
        }
        removeScratchDir(m_dir);
    }

    void startCs(nlohmann::json scenario = nlohmann::json::object())
    {
        qelt::test::CentralSystem::Options options;
        options.scenario = std::move(scenario);
        ASSERT_TRUE(m_cs.start(options));
    }

    // The stack with the test configuration; `tune` adjusts it before the start.
    void startCp(std::function<void(TestConfig&)> const& tune = nullptr)
    {
        m_config = std::make_unique<TestConfig>(m_cs.url(), m_dir + "/ocpp/ocpp16.db");
        if (tune) {
            tune(*m_config);
        }
        m_cp = ocpp::chargepoint::IChargePoint::create(*m_config, *m_config, m_handler);
        ASSERT_NE(m_cp, nullptr);
        ASSERT_TRUE(m_cp->start());
    }

    // Waits until the handler heard of an accepted session.
    bool waitSession(std::size_t count = 1)
    {
        return m_handler.waitFor([count](auto const& events) {
            std::size_t n = 0;
            for (auto const& e : events) {
                n += e["cb"] == "connectionStateChanged" && e["connected"] == true ? 1 : 0;
            }
            return n >= count;
        });
    }

    // A CALL of the central system; its outcome, or an empty outcome (and a failure) when none came.
    nlohmann::json csCall(std::string const& action, nlohmann::json const& payload)
    {
        nlohmann::json outcome = m_cs.call(action, payload);
        if (!outcome.is_object()) {
            ADD_FAILURE() << "no outcome of " << action;
            return nlohmann::json{{"event", "none"}, {"result", nlohmann::json::object()}};
        }
        return outcome;
    }

    bool waitCalls(std::string const& action, std::size_t count)
    {
        return m_cs.waitFor([&](Log const& log) { return qelt::test::CentralSystem::calls(log, action).size() >= count; });
    }

    std::string m_dir;
    qelt::test::CentralSystem m_cs;
    std::unique_ptr<TestConfig> m_config;
    RecordingHandler m_handler;
    std::unique_ptr<ocpp::chargepoint::IChargePoint> m_cp;
};


} // namespace ocpp16test
