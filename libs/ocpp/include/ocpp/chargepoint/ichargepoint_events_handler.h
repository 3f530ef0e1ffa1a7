#pragma once
// What the OCPP 1.6 charge-point stack asks of the program: the central system's requests, the
// connection's events and the meter readings. Every callback runs on one of the stack's threads
// (its RPC dispatch thread or its worker) and must return quickly; work that takes long belongs
// to the program's own worker.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ocpp/types/datetime.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/ocpp16/meter_value.h"
#include "ocpp/types/ocpp16/charging_profile.h"
#include "ocpp/types/optional.h"
#include "ocpp/x509/certificate.h"

namespace ocpp::chargepoint {

class IChargePointEventsHandler {
public:
    virtual ~IChargePointEventsHandler() = default;

    // The central system changed "ConnectionUrl" (ChangeConfiguration); the stack connects there
    // at its next start.
    virtual void connectionUrlChanged(std::string const& url) = 0;

    // A connection attempt failed; `status` is the registration status at that moment.
    virtual void connectionFailed(ocpp::types::ocpp16::RegistrationStatus status) = 0;

    // True once the websocket is up and the central system accepted the BootNotification on it
    // (the session can carry messages); false when such a session is lost.
    virtual void connectionStateChanged(bool isConnected) = 0;

    // Answer of every BootNotification, with the central system's time.
    virtual void bootNotification(ocpp::types::ocpp16::RegistrationStatus status,
                                  ocpp::types::DateTime const& datetime) = 0;

    // The central system's time from a Heartbeat answer.
    virtual void datetimeReceived(ocpp::types::DateTime const& datetime) = 0;

    // ChangeAvailability; connector 0 is the whole charge point.
    virtual ocpp::types::ocpp16::AvailabilityStatus
    changeAvailabilityRequested(unsigned int connectorId, ocpp::types::ocpp16::AvailabilityType availability) = 0;

    // Energy meter reading for meterStart of StartTransaction and meterStop of StopTransaction [Wh].
    virtual unsigned int getTxStartStopMeterValue(unsigned int connectorId) = 0;
    // meterStart of StartTransaction [Wh]: a handler whose session began before its transaction
    // answers the reading the session began with; by default the same reading as a stop.
    virtual unsigned int getTxStartMeterValue(unsigned int connectorId) { return getTxStartStopMeterValue(connectorId); }

    // A reservation was made on the connector (ReserveNow accepted).
    virtual void reservationStarted(unsigned int connectorId) = 0;
    // A reservation ended: canceled by the central system (true) or expired (false).
    virtual void reservationEnded(unsigned int connectorId, bool canceled) = 0;

    // DataTransfer from the central system; `responseData` is sent back when not empty.
    virtual ocpp::types::ocpp16::DataTransferStatus dataTransferRequested(std::string const& vendorId,
                                                                          std::string const& messageId,
                                                                          std::string const& requestData,
                                                                          std::string& responseData) = 0;

    // One sampled value of `measurand` (with its phase when given) on the connector, appended to
    // `meterValue` (whose timestamp the handler sets); false when there is none.
    virtual bool getMeterValue(unsigned int connectorId,
                               std::pair<ocpp::types::ocpp16::Measurand,
                                         ocpp::types::Optional<ocpp::types::ocpp16::Phase>> const& measurand,
                               ocpp::types::ocpp16::MeterValue& meterValue) = 0;

    // RemoteStartTransaction; connector 0 when the central system named none. True accepts.
    virtual bool remoteStartTransactionRequested(unsigned int connectorId, std::string const& idTag) = 0;
    // RemoteStopTransaction of the transaction open on the connector. True accepts.
    virtual bool remoteStopTransactionRequested(unsigned int connectorId) = 0;
    // The central system refused the idTag of the transaction open on the connector (its answer to
    // StartTransaction came back with another status than Accepted after the start was reported
    // to the program as accepted).
    virtual void transactionDeAuthorized(unsigned int connectorId) = 0;

    // Reset; true accepts (the program then resets on its own).
    virtual bool resetRequested(ocpp::types::ocpp16::ResetType resetType) = 0;

    // UnlockConnector on a connector from 1 to NumberOfConnectors.
    virtual ocpp::types::ocpp16::UnlockStatus unlockConnectorRequested(unsigned int connectorId) = 0;

    // Limits of the station itself on the connector over the next `duration` seconds, for
    // GetCompositeSchedule; false when there are none.
    virtual bool getLocalLimitationsSchedule(unsigned int connectorId, unsigned int duration,
                                             ocpp::types::ocpp16::ChargingSchedule& schedule) = 0;

    // Diagnostics, firmware and file transfer. The stack calls these on its transfer thread, one
    // at a time, and reports the progress to the central system itself.
    // GetDiagnostics: the path of the file to upload; empty when there is none.
    virtual std::string getDiagnostics(ocpp::types::Optional<ocpp::types::DateTime> const& startTime,
                                       ocpp::types::Optional<ocpp::types::DateTime> const& stopTime) = 0;
    // UpdateFirmware / SignedUpdateFirmware: the path to download the firmware to.
    virtual std::string updateFirmwareRequested() = 0;
    // The downloaded (and, when signed, verified) firmware is to be installed. True when it was
    // installed; false reports InstallationFailed to the central system.
    virtual bool installFirmware(std::string const& firmwareFile) = 0;
    // Uploads `file` to `url` / downloads `url` to `file`; true on success.
    virtual bool uploadFile(std::string const& file, std::string const& url) = 0;
    virtual bool downloadFile(std::string const& url, std::string const& file) = 0;

    // Security extension. Every certificate handed in here was parsed and checked by the stack.
    // InstallCertificate.
    virtual ocpp::types::ocpp16::CertificateStatusEnumType
    caCertificateReceived(ocpp::types::ocpp16::CertificateUseEnumType type, ocpp::x509::Certificate const& certificate) = 0;
    // CertificateSigned: the charge point's new certificate (with its chain), valid and chaining
    // to an installed central-system root; true when it was stored.
    virtual bool chargePointCertificateReceived(ocpp::x509::Certificate const& certificate) = 0;
    // DeleteCertificate; the hashes and the serial number in lowercase hexadecimal.
    virtual ocpp::types::ocpp16::DeleteCertificateStatusEnumType
    deleteCertificate(ocpp::types::ocpp16::HashAlgorithmEnumType hashAlgorithm, std::string const& issuerNameHash,
                      std::string const& issuerKeyHash, std::string const& serialNumber) = 0;
    // A certificate signing request (PEM) for the charge point's key, for SignCertificate.
    virtual void generateCsr(std::string& csr) = 0;
    // GetInstalledCertificateIds, and the roots the stack checks certificates against.
    virtual void getInstalledCertificates(ocpp::types::ocpp16::CertificateUseEnumType type,
                                          std::vector<ocpp::x509::Certificate>& certificates) = 0;
    // GetLog: the file to upload; a path ending in "/" is a directory for the stack to write its
    // own security log into; empty: no log.
    virtual std::string getLog(ocpp::types::ocpp16::LogEnumType type,
                               ocpp::types::Optional<ocpp::types::DateTime> const& startTime,
                               ocpp::types::Optional<ocpp::types::DateTime> const& stopTime) = 0;
    virtual bool hasCentralSystemCaCertificateInstalled() = 0;
    virtual bool hasChargePointCertificateInstalled() = 0;
    // SignedUpdateFirmware: the signing certificate checked against the manufacturer roots.
    virtual ocpp::types::ocpp16::UpdateFirmwareStatusEnumType
    checkFirmwareSigningCertificate(ocpp::x509::Certificate const& signingCertificate) = 0;

    // ISO 15118 certificates, kept by the program.
    virtual bool iso15118CheckEvCertificate(ocpp::x509::Certificate const& certificate) = 0;
    virtual bool iso15118ChargePointCertificateReceived(ocpp::x509::Certificate const& certificate) = 0;
    virtual ocpp::types::ocpp16::DeleteCertificateStatusEnumType
    iso15118DeleteCertificate(ocpp::types::ocpp16::HashAlgorithmEnumType hashAlgorithm, std::string const& issuerNameHash,
                              std::string const& issuerKeyHash, std::string const& serialNumber) = 0;
    virtual void iso15118GetInstalledCertificates(
        bool v2gRootCertificate, bool moRootCertificate, bool v2gCertificateChain, bool oemRootCertificate,
        std::vector<std::tuple<ocpp::types::ocpp16::GetCertificateIdUseEnumType, ocpp::x509::Certificate,
                               std::vector<ocpp::x509::Certificate>>>& certificates) = 0;
    virtual ocpp::types::ocpp16::InstallCertificateStatusEnumType
    iso15118CertificateReceived(ocpp::types::ocpp16::InstallCertificateUseEnumType type,
                                ocpp::x509::Certificate const& certificate) = 0;
    virtual void iso15118GenerateCsr(std::string& csr) = 0;
};

} // namespace ocpp::chargepoint
