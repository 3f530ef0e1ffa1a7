#pragma once
// The station's base answers to the OCPP 1.6 stack: bookkeeping requests, the built-in
// DataTransfer exchange and the cost-and-price messages, and the certificate, diagnostics and
// file-transfer operations (default_charge_point_events_handler_files.cpp): the certificate store
// in the working directory and transfers with curl and zip.

#include <filesystem>

#include "ocpp/chargepoint/ichargepoint.h"
#include "ocpp/chargepoint/ichargepoint_events_handler.h"
#include "qelt/ocpp/charge_point_demo_config.h"
#include "qelt/ocpp/ocpp_file_transfer.h"

namespace qelt {

class DefaultChargePointEventsHandler : public ocpp::chargepoint::IChargePointEventsHandler {
public:
    DefaultChargePointEventsHandler(ChargePointDemoConfig& config, std::filesystem::path workingDir);

    // The stack, once the service created it; null again when the service released it.
    void setChargePoint(ocpp::chargepoint::IChargePoint* chargePoint) { m_chargePoint = chargePoint; }

    void connectionUrlChanged(std::string const& url) override;
    void connectionFailed(ocpp::types::ocpp16::RegistrationStatus status) override;
    void connectionStateChanged(bool isConnected) override;
    void bootNotification(ocpp::types::ocpp16::RegistrationStatus status,
                          ocpp::types::DateTime const& datetime) override;
    void datetimeReceived(ocpp::types::DateTime const& datetime) override;
    ocpp::types::ocpp16::AvailabilityStatus
    changeAvailabilityRequested(unsigned int connectorId, ocpp::types::ocpp16::AvailabilityType availability) override;
    unsigned int getTxStartStopMeterValue(unsigned int connectorId) override;
    void reservationStarted(unsigned int connectorId) override;
    void reservationEnded(unsigned int connectorId, bool canceled) override;
    ocpp::types::ocpp16::DataTransferStatus dataTransferRequested(std::string const& vendorId,
                                                                  std::string const& messageId,
                                                                  std::string const& requestData,
                                                                  std::string& responseData) override;
    bool getMeterValue(unsigned int connectorId,
                       std::pair<ocpp::types::ocpp16::Measurand,
                                 ocpp::types::Optional<ocpp::types::ocpp16::Phase>> const& measurand,
                       ocpp::types::ocpp16::MeterValue& meterValue) override;
    bool remoteStartTransactionRequested(unsigned int connectorId, std::string const& idTag) override;
    bool remoteStopTransactionRequested(unsigned int connectorId) override;
    void transactionDeAuthorized(unsigned int connectorId) override;
    bool getLocalLimitationsSchedule(unsigned int connectorId, unsigned int duration,
                                     ocpp::types::ocpp16::ChargingSchedule& schedule) override;
    bool resetRequested(ocpp::types::ocpp16::ResetType resetType) override;
    ocpp::types::ocpp16::UnlockStatus unlockConnectorRequested(unsigned int connectorId) override;

    // Certificates, diagnostics and file transfer (default_charge_point_events_handler_files.cpp).
    std::string getDiagnostics(ocpp::types::Optional<ocpp::types::DateTime> const& startTime,
                               ocpp::types::Optional<ocpp::types::DateTime> const& stopTime) override;
    std::string updateFirmwareRequested() override;
    bool installFirmware(std::string const& firmwareFile) override;
    bool uploadFile(std::string const& file, std::string const& url) override;
    bool downloadFile(std::string const& url, std::string const& file) override;
    ocpp::types::ocpp16::CertificateStatusEnumType
    caCertificateReceived(ocpp::types::ocpp16::CertificateUseEnumType type,
                          ocpp::x509::Certificate const& certificate) override;
    bool chargePointCertificateReceived(ocpp::x509::Certificate const& certificate) override;
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType
    deleteCertificate(ocpp::types::ocpp16::HashAlgorithmEnumType hashAlgorithm, std::string const& issuerNameHash,
                      std::string const& issuerKeyHash, std::string const& serialNumber) override;
    void generateCsr(std::string& csr) override;
    void getInstalledCertificates(ocpp::types::ocpp16::CertificateUseEnumType type,
                                  std::vector<ocpp::x509::Certificate>& certificates) override;
    std::string getLog(ocpp::types::ocpp16::LogEnumType type,
                       ocpp::types::Optional<ocpp::types::DateTime> const& startTime,
                       ocpp::types::Optional<ocpp::types::DateTime> const& stopTime) override;
    bool hasCentralSystemCaCertificateInstalled() override;
    bool hasChargePointCertificateInstalled() override;
    ocpp::types::ocpp16::UpdateFirmwareStatusEnumType
    checkFirmwareSigningCertificate(ocpp::x509::Certificate const& signingCertificate) override;
    bool iso15118CheckEvCertificate(ocpp::x509::Certificate const& certificate) override;
    bool iso15118ChargePointCertificateReceived(ocpp::x509::Certificate const& certificate) override;
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType
    iso15118DeleteCertificate(ocpp::types::ocpp16::HashAlgorithmEnumType hashAlgorithm,
                              std::string const& issuerNameHash, std::string const& issuerKeyHash,
                              std::string const& serialNumber) override;
    void iso15118GetInstalledCertificates(
        bool v2gRootCertificate, bool moRootCertificate, bool v2gCertificateChain, bool oemRootCertificate,
        std::vector<std::tuple<ocpp::types::ocpp16::GetCertificateIdUseEnumType, ocpp::x509::Certificate,
                               std::vector<ocpp::x509::Certificate>>>& certificates) override;
    ocpp::types::ocpp16::InstallCertificateStatusEnumType
    iso15118CertificateReceived(ocpp::types::ocpp16::InstallCertificateUseEnumType type,
                                ocpp::x509::Certificate const& certificate) override;
    void iso15118GenerateCsr(std::string& csr) override;

protected:
    ChargePointDemoConfig& m_config;
    ocpp::chargepoint::IChargePoint* m_chargePoint = nullptr;
    std::filesystem::path m_workingDir; // certificates and transfer files live here

private:
    // Certificate store helpers (default_charge_point_events_handler_files.cpp).
    unsigned int getNumberOfCaCertificateInstalled() const;
    std::filesystem::path storeCertificate(std::string const& prefix, ocpp::x509::Certificate const& certificate);
    std::filesystem::path pendingKeyPath() const;
    bool storeWithKey(std::string const& prefix, ocpp::x509::Certificate const& certificate,
                      std::filesystem::path& certPath, std::filesystem::path& keyPath);
    ocpp::types::ocpp16::DeleteCertificateStatusEnumType
    removeCertificate(ocpp::types::ocpp16::HashAlgorithmEnumType hashAlgorithm, std::string const& issuerNameHash,
                      std::string const& issuerKeyHash, std::string const& serialNumber);
    void makeCsr(std::string& csr);

    OcppFileTransfer m_transfer; // curl and zip runs, and their private scratch directory
};

} // namespace qelt
