#pragma once
// The OCPP 2.0.1 stack's transport, identity and TLS settings, read from section "ChargePoint" of
// the configuration document this adapter owns. Nothing writes the document after it is built,
// so the getters need no lock of their own.

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ocpp/config/ichargepoint_config20.h"
#include "ocpp/helpers/ini_file.h"

namespace qelt {

class Ocpp201Config : public ocpp::config::IChargePointConfig20 {
public:
    // Builds the document from the merged OCPP 2.0.1 JSON section.
    explicit Ocpp201Config(nlohmann::json const& config);

    std::string databasePath() const override;
    std::string jsonSchemasPath() const override;
    std::string connexionUrl() const override;
    std::string chargePointIdentifier() const override;
    std::chrono::milliseconds connectionTimeout() const override;
    std::chrono::milliseconds retryInterval() const override;
    std::chrono::milliseconds callRequestTimeout() const override;
    std::chrono::seconds webSocketPingInterval() const override;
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
    std::string chargePointModel() const override;
    std::string chargePointSerialNumber() const override;
    std::string chargePointVendor() const override;
    std::string firmwareVersion() const override;
    std::string iccid() const override;
    std::string imsi() const override;
    unsigned int logMaxEntriesCount() const override;
    unsigned int securityProfile() const override;
    std::string basicAuthPassword() const override;

    // Section "Ocpp", for the service's meter values.
    uint32_t meterValueSampleIntervalSec() const; // [s]
    uint32_t clockAlignedDataIntervalSec() const; // [s]
    uint32_t heartbeatIntervalSec() const;        // until the BootNotification answer gives one [s]
    // Attempts of a TransactionEvent that the central system answers with an error.
    uint32_t transactionMessageAttempts() const;
    uint32_t transactionMessageRetryIntervalSec() const; // first wait before a resend [s]

private:
    ocpp::helpers::IniFile m_ini;
};

} // namespace qelt
