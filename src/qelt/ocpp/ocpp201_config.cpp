#include "qelt/ocpp/ocpp201_config.h"

#include "qelt/ocpp/ocpp_config_document.h"

namespace qelt {

Ocpp201Config::Ocpp201Config(nlohmann::json const& config) : m_ini(buildIniFromJson(config, false)) {}

std::string Ocpp201Config::databasePath() const { return m_ini.get(STACK_PARAMS, "DatabasePath").toString(); }
std::string Ocpp201Config::jsonSchemasPath() const { return m_ini.get(STACK_PARAMS, "JsonSchemasPath").toString(); }
std::string Ocpp201Config::connexionUrl() const { return m_ini.get(STACK_PARAMS, "ConnectionUrl").toString(); }
std::string Ocpp201Config::chargePointIdentifier() const { return m_ini.get(STACK_PARAMS, "ChargePointIdentifier").toString(); }
std::chrono::milliseconds Ocpp201Config::connectionTimeout() const { return std::chrono::milliseconds(m_ini.get(STACK_PARAMS, "ConnectionTimeout").toUInt()); }
std::chrono::milliseconds Ocpp201Config::retryInterval() const { return std::chrono::milliseconds(m_ini.get(STACK_PARAMS, "RetryInterval").toUInt()); }
std::chrono::milliseconds Ocpp201Config::callRequestTimeout() const { return std::chrono::milliseconds(m_ini.get(STACK_PARAMS, "CallRequestTimeout").toUInt()); }
std::chrono::seconds Ocpp201Config::webSocketPingInterval() const { return std::chrono::seconds(m_ini.get(STACK_PARAMS, "WebSocketPingInterval").toUInt()); }
std::string Ocpp201Config::tlsv12CipherList() const { return m_ini.get(STACK_PARAMS, "Tlsv12CipherList").toString(); }
std::string Ocpp201Config::tlsv13CipherList() const { return m_ini.get(STACK_PARAMS, "Tlsv13CipherList").toString(); }
std::string Ocpp201Config::tlsServerCertificateCa() const { return m_ini.get(STACK_PARAMS, "TlsServerCertificateCa").toString(); }
std::string Ocpp201Config::tlsClientCertificate() const { return m_ini.get(STACK_PARAMS, "TlsClientCertificate").toString(); }
std::string Ocpp201Config::tlsClientCertificatePrivateKey() const { return m_ini.get(STACK_PARAMS, "TlsClientCertificatePrivateKey").toString(); }
std::string Ocpp201Config::tlsClientCertificatePrivateKeyPassphrase() const { return m_ini.get(STACK_PARAMS, "TlsClientCertificatePrivateKeyPassphrase").toString(); }
bool Ocpp201Config::tlsAllowSelfSignedCertificates() const { return m_ini.get(STACK_PARAMS, "TlsAllowSelfSignedCertificates").toBool(); }
bool Ocpp201Config::tlsAllowExpiredCertificates() const { return m_ini.get(STACK_PARAMS, "TlsAllowExpiredCertificates").toBool(); }
bool Ocpp201Config::tlsAcceptNonTrustedCertificates() const { return m_ini.get(STACK_PARAMS, "TlsAcceptNonTrustedCertificates").toBool(); }
bool Ocpp201Config::tlsSkipServerNameCheck() const { return m_ini.get(STACK_PARAMS, "TlsSkipServerNameCheck").toBool(); }
std::string Ocpp201Config::chargePointModel() const { return m_ini.get(STACK_PARAMS, "ChargePointModel").toString(); }
std::string Ocpp201Config::chargePointSerialNumber() const { return m_ini.get(STACK_PARAMS, "ChargePointSerialNumber").toString(); }
std::string Ocpp201Config::chargePointVendor() const { return m_ini.get(STACK_PARAMS, "ChargePointVendor").toString(); }
std::string Ocpp201Config::firmwareVersion() const { return m_ini.get(STACK_PARAMS, "FirmwareVersion").toString(); }
std::string Ocpp201Config::iccid() const { return m_ini.get(STACK_PARAMS, "Iccid").toString(); }
std::string Ocpp201Config::imsi() const { return m_ini.get(STACK_PARAMS, "Imsi").toString(); }
unsigned int Ocpp201Config::logMaxEntriesCount() const { return m_ini.get(STACK_PARAMS, "LogMaxEntriesCount").toUInt(); }
unsigned int Ocpp201Config::securityProfile() const { return m_ini.get(STACK_PARAMS, "SecurityProfile").toUInt(); }
std::string Ocpp201Config::basicAuthPassword() const { return m_ini.get(STACK_PARAMS, "BasicAuthPassword").toString(); }

uint32_t Ocpp201Config::meterValueSampleIntervalSec() const
{
    return m_ini.get(OCPP_PARAMS, "MeterValueSampleInterval").toUInt();
}

uint32_t Ocpp201Config::clockAlignedDataIntervalSec() const
{
    return m_ini.get(OCPP_PARAMS, "ClockAlignedDataInterval").toUInt();
}

uint32_t Ocpp201Config::heartbeatIntervalSec() const { return m_ini.get(OCPP_PARAMS, "HeartbeatInterval").toUInt(); }

uint32_t Ocpp201Config::transactionMessageAttempts() const
{
    return m_ini.get(OCPP_PARAMS, "TransactionMessageAttempts").toUInt();
}

uint32_t Ocpp201Config::transactionMessageRetryIntervalSec() const
{
    return m_ini.get(OCPP_PARAMS, "TransactionMessageRetryInterval").toUInt();
}

} // namespace qelt
