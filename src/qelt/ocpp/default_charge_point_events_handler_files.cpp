// Certificates, diagnostics, firmware and file transfer of the OCPP 1.6 charge point. This build
// keeps no certificates and moves no files: every operation gives the protocol's answer for an
// operation that was not carried out, so the central system never reads a success that did not
// happen.

#include "log/logger.h"
#include "qelt/ocpp/default_charge_point_events_handler.h"

namespace qelt {

using namespace ocpp::types::ocpp16;

std::string DefaultChargePointEventsHandler::getDiagnostics(ocpp::types::Optional<ocpp::types::DateTime> const&,
                                                            ocpp::types::Optional<ocpp::types::DateTime> const&)
{
    LOG_INFO("OCPP: Diagnostics requested — no diagnostics archive in this build");
    return std::string(); // no file: the stack reports that nothing is uploaded
}

std::string DefaultChargePointEventsHandler::updateFirmwareRequested()
{
    LOG_INFO("OCPP: Firmware update requested — not supported in this build");
    return std::string();
}

void DefaultChargePointEventsHandler::installFirmware(std::string const& firmwareFile)
{
    LOG_WARN("OCPP: Firmware installation of {} refused — not supported in this build", firmwareFile);
}

bool DefaultChargePointEventsHandler::uploadFile(std::string const& file, std::string const& url)
{
    (void)url; // may carry credentials
    LOG_INFO("OCPP: Upload of {} refused — file transfer not supported in this build", file);
    return false;
}

bool DefaultChargePointEventsHandler::downloadFile(std::string const& url, std::string const& file)
{
    (void)url;
    LOG_INFO("OCPP: Download to {} refused — file transfer not supported in this build", file);
    return false;
}

CertificateStatusEnumType DefaultChargePointEventsHandler::caCertificateReceived(CertificateUseEnumType,
                                                                                 ocpp::x509::Certificate const&)
{
    LOG_INFO("OCPP: CA certificate received — certificate store not supported in this build");
    return CertificateStatusEnumType::Rejected;
}

bool DefaultChargePointEventsHandler::chargePointCertificateReceived(ocpp::x509::Certificate const&)
{
    LOG_INFO("OCPP: Charge point certificate received — certificate store not supported in this build");
    return false;
}

DeleteCertificateStatusEnumType DefaultChargePointEventsHandler::deleteCertificate(HashAlgorithmEnumType,
                                                                                   std::string const&,
                                                                                   std::string const&,
                                                                                   std::string const&)
{
    return DeleteCertificateStatusEnumType::NotFound; // nothing is installed
}

void DefaultChargePointEventsHandler::generateCsr(std::string& csr)
{
    LOG_INFO("OCPP: Certificate signing request asked for — no charge point key in this build");
    csr.clear();
}

void DefaultChargePointEventsHandler::getInstalledCertificates(CertificateUseEnumType,
                                                               std::vector<ocpp::x509::Certificate>& certificates)
{
    certificates.clear();
}

std::string DefaultChargePointEventsHandler::getLog(LogEnumType, ocpp::types::Optional<ocpp::types::DateTime> const&,
                                                    ocpp::types::Optional<ocpp::types::DateTime> const&)
{
    LOG_INFO("OCPP: Log upload requested — not supported in this build");
    return std::string();
}

bool DefaultChargePointEventsHandler::hasCentralSystemCaCertificateInstalled() { return false; }

bool DefaultChargePointEventsHandler::hasChargePointCertificateInstalled() { return false; }

UpdateFirmwareStatusEnumType
DefaultChargePointEventsHandler::checkFirmwareSigningCertificate(ocpp::x509::Certificate const&)
{
    return UpdateFirmwareStatusEnumType::Rejected; // no signed firmware update in this build
}

bool DefaultChargePointEventsHandler::iso15118CheckEvCertificate(ocpp::x509::Certificate const&) { return false; }

bool DefaultChargePointEventsHandler::iso15118ChargePointCertificateReceived(ocpp::x509::Certificate const&)
{
    return false;
}

DeleteCertificateStatusEnumType DefaultChargePointEventsHandler::iso15118DeleteCertificate(HashAlgorithmEnumType,
                                                                                           std::string const&,
                                                                                           std::string const&,
                                                                                           std::string const&)
{
    return DeleteCertificateStatusEnumType::NotFound;
}

void DefaultChargePointEventsHandler::iso15118GetInstalledCertificates(
    bool, bool, bool, bool,
    std::vector<std::tuple<GetCertificateIdUseEnumType, ocpp::x509::Certificate,
                           std::vector<ocpp::x509::Certificate>>>& certificates)
{
    certificates.clear();
}

InstallCertificateStatusEnumType DefaultChargePointEventsHandler::iso15118CertificateReceived(
    InstallCertificateUseEnumType, ocpp::x509::Certificate const&)
{
    return InstallCertificateStatusEnumType::Rejected;
}

void DefaultChargePointEventsHandler::iso15118GenerateCsr(std::string& csr) { csr.clear(); }

} // namespace qelt
