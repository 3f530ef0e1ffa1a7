#pragma once
// Settings of the charge-point stack and its transport, provided by the program. The stack reads
// them when it needs them (every connection attempt re-reads the transport settings), so a change
// takes effect at the next use.

#include <chrono>
#include <string>

namespace ocpp::config {

class IChargePointConfig {
public:
    virtual ~IChargePointConfig() = default;

    // Stack paths.
    // SQLite database of the stack; its directory is created when missing.
    virtual std::string databasePath() const = 0;
    virtual std::string jsonSchemasPath() const = 0;
    virtual std::string EvCertPath() const = 0;
    // Central system URL (ws:// or wss://) without the identity; the stack appends "/" + identity.
    virtual std::string connexionUrl() const = 0;
    virtual std::string chargePointIdentifier() const = 0;

    // Transport timing.
    // Longest time to open the websocket.
    virtual std::chrono::milliseconds connectionTimeout() const = 0;
    // First wait before a new connection attempt; doubled after every failure, capped.
    virtual std::chrono::milliseconds retryInterval() const = 0;
    // Longest wait for the answer of a CALL.
    virtual std::chrono::milliseconds callRequestTimeout() const = 0;

    // TLS (wss:// only).
    virtual std::string tlsv12CipherList() const = 0;
    virtual std::string tlsv13CipherList() const = 0;
    virtual std::string tlsServerCertificateCa() const = 0;
    virtual std::string tlsClientCertificate() const = 0;
    virtual std::string tlsClientCertificatePrivateKey() const = 0;
    virtual std::string tlsClientCertificatePrivateKeyPassphrase() const = 0;
    virtual bool tlsAllowSelfSignedCertificates() const = 0;
    virtual bool tlsAllowExpiredCertificates() const = 0;
    virtual bool tlsAcceptNonTrustedCertificates() const = 0;
    virtual bool tlsSkipServerNameCheck() const = 0;

    // Identity, sent in BootNotification (empty texts are left out).
    virtual std::string chargeBoxSerialNumber() const = 0;
    virtual std::string chargePointModel() const = 0;
    virtual std::string chargePointSerialNumber() const = 0;
    virtual std::string chargePointVendor() const = 0;
    virtual std::string firmwareVersion() const = 0;
    virtual std::string iccid() const = 0;
    virtual std::string imsi() const = 0;
    virtual std::string meterSerialNumber() const = 0;
    virtual std::string meterType() const = 0;

    // Nominal voltage of the connectors [V].
    virtual float operatingVoltage() const = 0;

    virtual unsigned int authentCacheMaxEntriesCount() const = 0;
    virtual unsigned int logMaxEntriesCount() const = 0;

    // Security.
    virtual bool internalCertificateManagementEnabled() const = 0;
    virtual bool securityEventNotificationEnabled() const = 0;
    virtual unsigned int securityLogMaxEntriesCount() const = 0;
    virtual std::string clientCertificateRequestHashType() const = 0;
    virtual std::string clientCertificateRequestKeyType() const = 0;
    virtual unsigned int clientCertificateRequestRsaKeyLength() const = 0;
    virtual std::string clientCertificateRequestEcCurve() const = 0;
    virtual std::string clientCertificateRequestSubjectCountry() const = 0;
    virtual std::string clientCertificateRequestSubjectState() const = 0;
    virtual std::string clientCertificateRequestSubjectLocation() const = 0;
    virtual std::string clientCertificateRequestSubjectOrganizationUnit() const = 0;
    virtual std::string clientCertificateRequestSubjectEmail() const = 0;
};

} // namespace ocpp::config
