#pragma once
// The OCPP 1.6 stack's transport, identity, TLS and certificate-request settings, read from
// section "ChargePoint" of the service's configuration document at every call.

#include <string>

#include "ocpp/config/ichargepoint_config.h"
#include "ocpp/helpers/ini_file.h"

namespace qelt {

class ChargePointConfig : public ocpp::config::IChargePointConfig {
public:
    // The document outlives the adapter (both belong to the service implementation).
    explicit ChargePointConfig(ocpp::helpers::IniFile& ini) : m_ini(ini) {}

    std::string databasePath() const override;
    std::string jsonSchemasPath() const override;
    std::string EvCertPath() const override;
    std::string connexionUrl() const override;
    std::string chargePointIdentifier() const override;
    std::chrono::milliseconds connectionTimeout() const override;
    std::chrono::milliseconds retryInterval() const override;
    std::chrono::milliseconds callRequestTimeout() const override;
    std::string tlsv12CipherList() const override;
    std::string tlsv13CipherList() const override;
    std::string tlsServerCertificateCa() const override;
    std::string tlsClientCertificate() const override;
    std::string tlsClientCertificatePrivateKey() const override;
    std::string tlsClientCertificatePrivateKeyPassphrase() const override;
    bool tlsAllowSelfSignedCertificates() const override;
    bool tlsAllowExpiredCertificates() const override;
    bool tlsAcceptNonTrustedCertificates() const override;
    bool tlsSkipServerNameCheck() const override;
    std::string chargeBoxSerialNumber() const override;
    std::string chargePointModel() const override;
    std::string chargePointSerialNumber() const override;
    std::string chargePointVendor() const override;
    std::string firmwareVersion() const override;
    std::string iccid() const override;
    std::string imsi() const override;
    std::string meterSerialNumber() const override;
    std::string meterType() const override;
    float operatingVoltage() const override;
    unsigned int authentCacheMaxEntriesCount() const override;
    unsigned int logMaxEntriesCount() const override;
    bool internalCertificateManagementEnabled() const override;
    bool securityEventNotificationEnabled() const override;
    unsigned int securityLogMaxEntriesCount() const override;
    std::string clientCertificateRequestHashType() const override;
    std::string clientCertificateRequestKeyType() const override;
    unsigned int clientCertificateRequestRsaKeyLength() const override;
    std::string clientCertificateRequestEcCurve() const override;
    std::string clientCertificateRequestSubjectCountry() const override;
    std::string clientCertificateRequestSubjectState() const override;
    std::string clientCertificateRequestSubjectLocation() const override;
    std::string clientCertificateRequestSubjectOrganizationUnit() const override;
    std::string clientCertificateRequestSubjectEmail() const override;

    // Points a "ChargePoint" key at a new value, e.g. a newly stored certificate file.
    void setConfigValue(std::string const& key, std::string const& value);

private:
    ocpp::helpers::IniFile& m_ini;
};

} // namespace qelt
