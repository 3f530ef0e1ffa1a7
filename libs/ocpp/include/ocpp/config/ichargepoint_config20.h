#pragma once
// Settings of the OCPP 2.0.1 charge-point stack and its transport, provided by the program. The
// stack reads them when it needs them: the transport settings at start().

#include <chrono>
#include <string>

namespace ocpp::config {

class IChargePointConfig20 {
public:
    virtual ~IChargePointConfig20() = default;

    // Stack paths.
    // The stack keeps nothing across runs; the path is where a database of the stack would live.
    virtual std::string databasePath() const = 0;
    // Folder of the OCPP 2.0.1 JSON schemas every payload is checked against.
    virtual std::string jsonSchemasPath() const = 0;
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
    // Websocket ping period; 0: no pings.
    virtual std::chrono::seconds webSocketPingInterval() const = 0;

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

    // Identity.
    virtual std::string chargePointModel() const = 0;
    virtual std::string chargePointSerialNumber() const = 0;
    virtual std::string chargePointVendor() const = 0;
    virtual std::string firmwareVersion() const = 0;
    virtual std::string iccid() const = 0;
    virtual std::string imsi() const = 0;

    virtual unsigned int logMaxEntriesCount() const = 0;

    // Security profile 0 to 3; with 1 and 2 the Basic authentication password (never logged;
    // empty: no Authorization header).
    virtual unsigned int securityProfile() const = 0;
    virtual std::string basicAuthPassword() const = 0;
};

} // namespace ocpp::config
