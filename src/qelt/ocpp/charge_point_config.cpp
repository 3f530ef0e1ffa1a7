#include "qelt/ocpp/charge_point_config.h"

#include "qelt/ocpp/ocpp_config_document.h"

namespace qelt {

std::string ChargePointConfig::databasePath() const { return m_ini.get(STACK_PARAMS, "DatabasePath").toString(); }
std::string ChargePointConfig::jsonSchemasPath() const { return m_ini.get(STACK_PARAMS, "JsonSchemasPath").toString(); }
std::string ChargePointConfig::EvCertPath() const { return m_ini.get(STACK_PARAMS, "EvCertPath").toString(); }
std::string ChargePointConfig::connexionUrl() const { return m_ini.get(STACK_PARAMS, "ConnectionUrl").toString(); }
std::string ChargePointConfig::chargePointIdentifier() const { return m_ini.get(STACK_PARAMS, "ChargePointIdentifier").toString(); }
std::chrono::milliseconds ChargePointConfig::connectionTimeout() const { return std::chrono::milliseconds(m_ini.get(STACK_PARAMS, "ConnectionTimeout").toUInt()); }
std::chrono::milliseconds ChargePointConfig::retryInterval() const { return std::chrono::milliseconds(m_ini.get(STACK_PARAMS, "RetryInterval").toUInt()); }
std::chrono::milliseconds ChargePointConfig::callRequestTimeout() const { return std::chrono::milliseconds(m_ini.get(STACK_PARAMS, "CallRequestTimeout").toUInt()); }
std::string ChargePointConfig::tlsv12CipherList() const { return m_ini.get(STACK_PARAMS, "Tlsv12CipherList").toString(); }
std::string ChargePointConfig::tlsv13CipherList() const { return m_ini.get(STACK_PARAMS, "Tlsv13CipherList").toString(); }
std::string ChargePointConfig::tlsServerCertificateCa() const { return m_ini.get(STACK_PARAMS, "TlsServerCertificateCa").toString(); }
std::string ChargePointConfig::tlsClientCertificate() const { return m_ini.get(STACK_PARAMS, "TlsClientCertificate").toString(); }
std::string ChargePointConfig::tlsClientCertificatePrivateKey() const { return m_ini.get(STACK_PARAMS, "TlsClientCertificatePrivateKey").toString(); }
std::string ChargePointConfig::tlsClientCertificatePrivateKeyPassphrase() const { return m_ini.get(STACK_PARAMS, "TlsClientCertificatePrivateKeyPassphrase").toString(); }
bool ChargePointConfig::tlsAllowSelfSignedCertificates() const { return m_ini.get(STACK_PARAMS, "TlsAllowSelfSignedCertificates").toBool(); }
bool ChargePointConfig::tlsAllowExpiredCertificates() const { return m_ini.get(STACK_PARAMS, "TlsAllowExpiredCertificates").toBool(); }
bool ChargePointConfig::tlsAcceptNonTrustedCertificates() const { return m_ini.get(STACK_PARAMS, "TlsAcceptNonTrustedCertificates").toBool(); }
bool ChargePointConfig::tlsSkipServerNameCheck() const { return m_ini.get(STACK_PARAMS, "TlsSkipServerNameCheck").toBool(); }
std::string ChargePointConfig::chargeBoxSerialNumber() const { return m_ini.get(STACK_PARAMS, "ChargeBoxSerialNumber").toString(); }
std::string ChargePointConfig::chargePointModel() const { return m_ini.get(STACK_PARAMS, "ChargePointModel").toString(); }
std::string ChargePointConfig::chargePointSerialNumber() const { return m_ini.get(STACK_PARAMS, "ChargePointSerialNumber").toString(); }
std::string ChargePointConfig::chargePointVendor() const { return m_ini.get(STACK_PARAMS, "ChargePointVendor").toString(); }
std::string ChargePointConfig::firmwareVersion() const { return m_ini.get(STACK_PARAMS, "FirmwareVersion").toString(); }
std::string ChargePointConfig::iccid() const { return m_ini.get(STACK_PARAMS, "Iccid").toString(); }
std::string ChargePointConfig::imsi() const { return m_ini.get(STACK_PARAMS, "Imsi").toString(); }
std::string ChargePointConfig::meterSerialNumber() const { return m_ini.get(STACK_PARAMS, "MeterSerialNumber").toString(); }
std::string ChargePointConfig::meterType() const { return m_ini.get(STACK_PARAMS, "MeterType").toString(); }
float ChargePointConfig::operatingVoltage() const { return m_ini.get(STACK_PARAMS, "OperatingVoltage").toFloat(); }
unsigned int ChargePointConfig::authentCacheMaxEntriesCount() const { return m_ini.get(STACK_PARAMS, "AuthentCacheMaxEntriesCount").toUInt(); }
unsigned int ChargePointConfig::logMaxEntriesCount() const { return m_ini.get(STACK_PARAMS, "LogMaxEntriesCount").toUInt(); }
bool ChargePointConfig::internalCertificateManagementEnabled() const { return m_ini.get(STACK_PARAMS, "InternalCertificateManagementEnabled").toBool(); }
bool ChargePointConfig::securityEventNotificationEnabled() const { return m_ini.get(STACK_PARAMS, "SecurityEventNotificationEnabled").toBool(); }
unsigned int ChargePointConfig::securityLogMaxEntriesCount() const { return m_ini.get(STACK_PARAMS, "SecurityLogMaxEntriesCount").toUInt(); }
std::string ChargePointConfig::clientCertificateRequestHashType() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestHashType").toString(); }
std::string ChargePointConfig::clientCertificateRequestKeyType() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestKeyType").toString(); }
unsigned int ChargePointConfig::clientCertificateRequestRsaKeyLength() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestRsaKeyLength").toUInt(); }
std::string ChargePointConfig::clientCertificateRequestEcCurve() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestEcCurve").toString(); }
std::string ChargePointConfig::clientCertificateRequestSubjectCountry() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestSubjectCountry").toString(); }
std::string ChargePointConfig::clientCertificateRequestSubjectState() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestSubjectState").toString(); }
std::string ChargePointConfig::clientCertificateRequestSubjectLocation() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestSubjectLocation").toString(); }
std::string ChargePointConfig::clientCertificateRequestSubjectOrganizationUnit() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestSubjectOrganizationUnit").toString(); }
std::string ChargePointConfig::clientCertificateRequestSubjectEmail() const { return m_ini.get(STACK_PARAMS, "ClientCertificateRequestSubjectEmail").toString(); }

void ChargePointConfig::setConfigValue(std::string const& key, std::string const& value)
{
    m_ini.set(STACK_PARAMS, key, value);
}

} // namespace qelt
