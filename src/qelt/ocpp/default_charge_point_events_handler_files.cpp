// Certificates, diagnostics, firmware and file transfer of the OCPP 1.6 charge point.
//
// The certificate store is the working directory: PEM files named by kind and by the SHA-256 of
// their text. Private keys never sit at a shared path: the key of a pending signing request lives
// in the station's private "keys" directory (0700), a charge point certificate's key next to its
// certificate; both are written 0600 through a temporary file that is renamed into place.
// Archives and downloads live in the transfer's own mkdtemp directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "log/logger.h"
#include "ocpp/helpers/replace_file.h"
#include "ocpp/x509/certificate_request.h"
#include "ocpp/x509/private_key.h"
#include "ocpp/x509/sha2.h"
#include "qelt/ocpp/default_charge_point_events_handler.h"

namespace qelt {

using namespace ocpp::types::ocpp16;

namespace {

constexpr char kKeysDir[] = "keys";
constexpr char kPendingKey[] = "charge_point_key.key";
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

bool startsWith(std::string const& text, std::string const& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string const& text, std::string const& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Regular files of `dir` (links are not followed) named prefix … ".pem", in directory order.
std::vector<std::filesystem::path> storeFiles(std::filesystem::path const& dir, std::vector<std::string> const& prefixes)
{
    std::vector<std::filesystem::path> result;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string const name = it->path().filename().string();
        if (!endsWith(name, ".pem") || it->symlink_status(ec).type() != std::filesystem::file_type::regular) {
            continue;
        }
        for (auto const& prefix : prefixes) {
            if (startsWith(name, prefix)) {
                result.push_back(it->path());
                break;
            }
        }
    }
    return result;
}

std::vector<ocpp::x509::Certificate> loadCertificates(std::vector<std::filesystem::path> const& files)
{
    std::vector<ocpp::x509::Certificate> result;
    for (auto const& file : files) {
        ocpp::x509::Certificate cert(file);
        if (cert.isValid()) {
            result.push_back(std::move(cert));
        }
    }
    return result;
}

std::string sha256Hex(std::string const& text)
{
    ocpp::x509::Sha2 sha(ocpp::x509::Sha2::Type::SHA256);
    sha.compute(text.data(), text.size());
    return sha.resultString();
}

std::string digestHex(HashAlgorithmEnumType algorithm, std::vector<uint8_t> const& bytes)
{
    ocpp::x509::Sha2::Type type = ocpp::x509::Sha2::Type::SHA256;
    if (algorithm == HashAlgorithmEnumType::SHA384) {
        type = ocpp::x509::Sha2::Type::SHA384;
    } else if (algorithm == HashAlgorithmEnumType::SHA512) {
        type = ocpp::x509::Sha2::Type::SHA512;
    }
    ocpp::x509::Sha2 sha(type);
    sha.compute(bytes.data(), bytes.size());
    return sha.resultString();
}

// The whole of a small regular file, never through a link; false when it cannot be read.
bool readPrivateFile(std::filesystem::path const& path, std::string& text)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxKeyFileBytes;
    text.clear();
    char buffer[4096];
    while (ok) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        ok = text.size() <= kMaxKeyFileBytes;
    }
    ::close(fd);
    return ok;
}

char const* yesNo(bool value) { return value ? "yes" : "no"; }

// The URL for the log: credentials before the host ("user:password@") are masked.
std::string maskedUrl(std::string const& url)
{
    auto const start = url.find("://");
    if (start == std::string::npos) {
        return url;
    }
    auto const hostEnd = url.find('/', start + 3);
    auto const at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < start + 3) {
        return url;
    }
    return url.substr(0, start + 3) + "***" + url.substr(at);
}

} // namespace

// ---- diagnostics, logs, firmware and transfers -------------------------------------------------

std::string DefaultChargePointEventsHandler::getDiagnostics(ocpp::types::Optional<ocpp::types::DateTime> const&,
                                                            ocpp::types::Optional<ocpp::types::DateTime> const&)
{
    LOG_DEBUG("OCPP: Get diagnostics");
    // Empty when the archive could not be made: the stack then reports the upload as failed.
    return m_transfer.makeArchive({m_config.stackConfig().databasePath()});
}

std::string DefaultChargePointEventsHandler::getLog(LogEnumType type,
                                                    ocpp::types::Optional<ocpp::types::DateTime> const&,
                                                    ocpp::types::Optional<ocpp::types::DateTime> const&)
{
    LOG_DEBUG("OCPP: Get log: type = {}", toString(type));
    if (type == LogEnumType::SecurityLog) {
        // The stack writes its own security log into the directory given.
        return m_config.stackConfig().securityLogMaxEntriesCount() > 0 ? m_transfer.scratchDirectory() : std::string();
    }
    return m_transfer.makeArchive({m_config.stackConfig().databasePath()});
}

std::string DefaultChargePointEventsHandler::updateFirmwareRequested()
{
    LOG_DEBUG("OCPP: Firmware update requested");
    return m_transfer.firmwarePath();
}

bool DefaultChargePointEventsHandler::installFirmware(std::string const& firmwareFile)
{
    LOG_DEBUG("OCPP: Firmware to install: {}", firmwareFile);
    // This station has no installer for a firmware image: the central system is told the
    // installation failed (never Installed), and the download is not kept.
    LOG_WARN("OCPP: Firmware update not installed: this station cannot install firmware images");
    m_transfer.discard(firmwareFile);
    return false;
}

bool DefaultChargePointEventsHandler::uploadFile(std::string const& file, std::string const& url)
{
    LOG_DEBUG("OCPP: Uploading {} to {}", file, maskedUrl(url));
    std::string scheme;
    if (!OcppFileTransfer::isAllowedTransferUrl(url, scheme)) {
        LOG_WARN("OCPP: uploadFile rejected unsupported/unsafe URL");
        return false;
    }
    bool const ok = m_transfer.upload(file, url);
    if (ok) {
        m_transfer.discard(file); // a retry after a failure still finds the archive
    }
    return ok;
}

bool DefaultChargePointEventsHandler::downloadFile(std::string const& url, std::string const& file)
{
    LOG_DEBUG("OCPP: Downloading from {} to {}", maskedUrl(url), file);
    std::string scheme;
    if (!OcppFileTransfer::isAllowedTransferUrl(url, scheme)) {
        LOG_WARN("OCPP: downloadFile rejected unsupported/unsafe URL");
        return false;
    }
    return m_transfer.download(url, file);
}

// ---- certificate store ---------------------------------------------------------------------------

unsigned int DefaultChargePointEventsHandler::getNumberOfCaCertificateInstalled() const
{
    return static_cast<unsigned int>(storeFiles(m_workingDir, {"fw_", "cs_", "iso_"}).size());
}

std::filesystem::path DefaultChargePointEventsHandler::storeCertificate(std::string const& prefix,
                                                                        ocpp::x509::Certificate const& certificate)
{
    std::filesystem::path const path = m_workingDir / (prefix + sha256Hex(certificate.pem()) + ".pem");
    if (!ocpp::helpers::replaceFile(path.string(), certificate.pem(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)) {
        LOG_WARN("OCPP: Unable to save certificate: {}", path.string());
        return {};
    }
    LOG_DEBUG("OCPP: Certificate saved: {}", path.string());
    return path;
}

CertificateStatusEnumType DefaultChargePointEventsHandler::caCertificateReceived(
    CertificateUseEnumType type, ocpp::x509::Certificate const& certificate)
{
    LOG_DEBUG("OCPP: CA certificate installation requested: type = {} - certificate subject = {}", toString(type),
              certificate.subjectString());
    bool const central = type != CertificateUseEnumType::ManufacturerRootCertificate;
    std::filesystem::path const target =
        m_workingDir / ((central ? "cs_" : "fw_") + sha256Hex(certificate.pem()) + ".pem");
    std::error_code ec;
    // The same certificate again replaces its own file and takes no new place in the store.
    if (!std::filesystem::exists(target, ec) &&
        getNumberOfCaCertificateInstalled() >= m_config.ocppConfig().certificateStoreMaxLength()) {
        LOG_WARN("OCPP: Maximum number of certificates reached");
        return CertificateStatusEnumType::Rejected;
    }
    std::filesystem::path const path = storeCertificate(central ? "cs_" : "fw_", certificate);
    if (path.empty()) {
        return CertificateStatusEnumType::Failed;
    }
    if (central) {
        m_config.stackConfig().setConfigValue("TlsServerCertificateCa", path.string());
        if (m_chargePoint != nullptr) {
            m_chargePoint->reconnect(); // the new trust anchor takes effect
        }
    }
    return CertificateStatusEnumType::Accepted;
}

std::filesystem::path DefaultChargePointEventsHandler::pendingKeyPath() const
{
    return m_workingDir / kKeysDir / kPendingKey;
}

bool DefaultChargePointEventsHandler::storeWithKey(std::string const& prefix,
                                                   ocpp::x509::Certificate const& certificate,
                                                   std::filesystem::path& certPath, std::filesystem::path& keyPath)
{
    certPath = storeCertificate(prefix, certificate);
    if (certPath.empty()) {
        return false;
    }
    keyPath = certPath.string() + ".key";
    std::string const passphrase = m_config.stackConfig().tlsClientCertificatePrivateKeyPassphrase();
    std::string pem;
    struct stat st {};
    if (::lstat(keyPath.c_str(), &st) == 0) {
        LOG_ERROR("OCPP: Key file {} already exists, the certificate's key is not stored", keyPath.string());
        return false;
    }
    if (!readPrivateFile(pendingKeyPath(), pem)) {
        LOG_ERROR("OCPP: No pending private key for the received certificate");
        return false;
    }
    ocpp::x509::PrivateKey const key(pem, passphrase);
    if (!key.isValid() || !key.save(keyPath.string(), passphrase)) {
        LOG_ERROR("OCPP: Unable to save the private key of certificate {}", certPath.string());
        return false;
    }
    return true;
}

bool DefaultChargePointEventsHandler::chargePointCertificateReceived(ocpp::x509::Certificate const& certificate)
{
    LOG_DEBUG("OCPP: Charge point certificate installation requested: certificate subject = {}",
              certificate.subjectString());
    std::filesystem::path certPath;
    std::filesystem::path keyPath;
    if (!storeWithKey("cp_", certificate, certPath, keyPath)) {
        return false;
    }
    m_config.stackConfig().setConfigValue("TlsClientCertificate", certPath.string());
    m_config.stackConfig().setConfigValue("TlsClientCertificatePrivateKey", keyPath.string());
    if (m_chargePoint != nullptr) {
        m_chargePoint->reconnect(); // the next connection presents the new client certificate
    }
    return true;
}

bool DefaultChargePointEventsHandler::iso15118ChargePointCertificateReceived(
    ocpp::x509::Certificate const& certificate)
{
    LOG_DEBUG("OCPP: ISO15118 Charge point certificate installation requested: certificate subject = {}",
              certificate.subjectString());
    std::filesystem::path certPath;
    std::filesystem::path keyPath;
    return storeWithKey("iso_cp_", certificate, certPath, keyPath);
}

DeleteCertificateStatusEnumType DefaultChargePointEventsHandler::removeCertificate(HashAlgorithmEnumType hashAlgorithm,
                                                                                   std::string const& issuerNameHash,
                                                                                   std::string const& issuerKeyHash,
                                                                                   std::string const& serialNumber)
{
    DeleteCertificateStatusEnumType result = DeleteCertificateStatusEnumType::NotFound;
    std::vector<std::filesystem::path> const files = storeFiles(m_workingDir, {"fw_", "cs_", "iso_"});
    std::vector<ocpp::x509::Certificate> const installed = loadCertificates(files);
    std::string const inUse = m_config.stackConfig().tlsServerCertificateCa();
    for (auto const& file : files) {
        ocpp::x509::Certificate const cert(file);
        if (!cert.isValid() || cert.serialNumberHexString() != serialNumber ||
            digestHex(hashAlgorithm, cert.issuerNameDer()) != issuerNameHash) {
            continue;
        }
        // The key hash is of the issuer's key: the certificate's own when it is self-signed,
        // else that of its issuer among the installed certificates.
        bool keyMatches = cert.isSelfSigned() && digestHex(hashAlgorithm, cert.publicKeyBits()) == issuerKeyHash;
        for (auto const& issuer : installed) {
            if (!keyMatches && !cert.isSelfSigned() && issuer.subjectString() == cert.issuerString()) {
                keyMatches = digestHex(hashAlgorithm, issuer.publicKeyBits()) == issuerKeyHash;
            }
        }
        if (!keyMatches) {
            continue;
        }
        if (!inUse.empty() && file.string() == inUse) {
            result = DeleteCertificateStatusEnumType::Failed; // the trust anchor in use stays
            continue;
        }
        std::error_code ec;
        result = std::filesystem::remove(file, ec) ? DeleteCertificateStatusEnumType::Accepted
                                                   : DeleteCertificateStatusEnumType::Failed;
    }
    return result;
}

DeleteCertificateStatusEnumType DefaultChargePointEventsHandler::deleteCertificate(HashAlgorithmEnumType hashAlgorithm,
                                                                                   std::string const& issuerNameHash,
                                                                                   std::string const& issuerKeyHash,
                                                                                   std::string const& serialNumber)
{
    LOG_DEBUG("OCPP: CA certificate deletion requested: hash = {} - serial number = {}", issuerNameHash,
              serialNumber);
    return removeCertificate(hashAlgorithm, issuerNameHash, issuerKeyHash, serialNumber);
}

DeleteCertificateStatusEnumType DefaultChargePointEventsHandler::iso15118DeleteCertificate(
    HashAlgorithmEnumType hashAlgorithm, std::string const& issuerNameHash, std::string const& issuerKeyHash,
    std::string const& serialNumber)
{
    LOG_DEBUG("OCPP: ISO15118 certificate deletion requested: hash = {} - serial number = {}", issuerNameHash,
              serialNumber);
    return removeCertificate(hashAlgorithm, issuerNameHash, issuerKeyHash, serialNumber);
}

void DefaultChargePointEventsHandler::getInstalledCertificates(CertificateUseEnumType type,
                                                               std::vector<ocpp::x509::Certificate>& certificates)
{
    LOG_DEBUG("OCPP: Get installed CA certificates requested: type = {}", toString(type));
    std::string const prefix = type == CertificateUseEnumType::ManufacturerRootCertificate ? "fw_" : "cs_";
    for (auto& cert : loadCertificates(storeFiles(m_workingDir, {prefix}))) {
        certificates.push_back(std::move(cert));
    }
}

void DefaultChargePointEventsHandler::iso15118GetInstalledCertificates(
    bool v2gRootCertificate, bool moRootCertificate, bool v2gCertificateChain, bool oemRootCertificate,
    std::vector<std::tuple<GetCertificateIdUseEnumType, ocpp::x509::Certificate,
                           std::vector<ocpp::x509::Certificate>>>& certificates)
{
    LOG_DEBUG("OCPP: ISO15118 get installed certificates requested: v2g_root_certificate = {} - mo_root_certificate = "
              "{} - v2g_certificate_chain = {} - oem_root_certificate = {}",
              yesNo(v2gRootCertificate), yesNo(moRootCertificate), yesNo(v2gCertificateChain),
              yesNo(oemRootCertificate));
    struct Kind {
        bool wanted;
        char const* prefix;
        GetCertificateIdUseEnumType use;
    };
    Kind const kinds[] = {{v2gRootCertificate, "iso_v2g_root_", GetCertificateIdUseEnumType::V2GRootCertificate},
                          {moRootCertificate, "iso_mo_root_", GetCertificateIdUseEnumType::MORootCertificate},
                          {v2gCertificateChain, "iso_v2g_chain_", GetCertificateIdUseEnumType::V2GCertificateChain},
                          {oemRootCertificate, "iso_oem_root_", GetCertificateIdUseEnumType::OEMRootCertificate}};
    for (Kind const& kind : kinds) {
        if (!kind.wanted) {
            continue;
        }
        for (auto& cert : loadCertificates(storeFiles(m_workingDir, {kind.prefix}))) {
            certificates.emplace_back(kind.use, std::move(cert), std::vector<ocpp::x509::Certificate>());
        }
    }
}

InstallCertificateStatusEnumType DefaultChargePointEventsHandler::iso15118CertificateReceived(
    InstallCertificateUseEnumType type, ocpp::x509::Certificate const& certificate)
{
    LOG_DEBUG("OCPP: ISO15118 certificate installation requested: type = {} - certificate subject = {}",
              toString(type), certificate.subjectString());
    char const* prefix = type == InstallCertificateUseEnumType::V2GRootCertificate  ? "iso_v2g_root_"
                         : type == InstallCertificateUseEnumType::MORootCertificate ? "iso_mo_root_"
                                                                                    : "iso_oem_root_";
    std::error_code ec;
    if (!std::filesystem::exists(m_workingDir / (prefix + sha256Hex(certificate.pem()) + ".pem"), ec) &&
        getNumberOfCaCertificateInstalled() >= m_config.ocppConfig().certificateStoreMaxLength()) {
        LOG_WARN("OCPP: Maximum number of certificates reached");
        return InstallCertificateStatusEnumType::Rejected;
    }
    return storeCertificate(prefix, certificate).empty() ? InstallCertificateStatusEnumType::Failed
                                                         : InstallCertificateStatusEnumType::Accepted;
}

bool DefaultChargePointEventsHandler::hasCentralSystemCaCertificateInstalled()
{
    return !storeFiles(m_workingDir, {"cs_"}).empty() && !m_config.stackConfig().tlsServerCertificateCa().empty();
}

bool DefaultChargePointEventsHandler::hasChargePointCertificateInstalled()
{
    if (m_config.stackConfig().tlsClientCertificate().empty() ||
        m_config.stackConfig().tlsClientCertificatePrivateKey().empty()) {
        return false;
    }
    for (auto const& file : storeFiles(m_workingDir, {"cp_"})) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(file.string() + ".key", ec)) {
            return true;
        }
    }
    return false;
}

UpdateFirmwareStatusEnumType
DefaultChargePointEventsHandler::checkFirmwareSigningCertificate(ocpp::x509::Certificate const& signingCertificate)
{
    LOG_DEBUG("OCPP: Check of firmware signing certificate requested: subject = {} - issuer = {}",
              signingCertificate.subjectString(), signingCertificate.issuerString());
    std::vector<ocpp::x509::Certificate> const roots = loadCertificates(storeFiles(m_workingDir, {"fw_"}));
    if (roots.empty()) {
        LOG_WARN("OCPP: No manufacturer CA installed");
        return UpdateFirmwareStatusEnumType::InvalidCertificate;
    }
    for (auto const& root : roots) {
        if (signingCertificate.verify({root})) {
            return UpdateFirmwareStatusEnumType::Accepted;
        }
    }
    return UpdateFirmwareStatusEnumType::InvalidCertificate;
}

bool DefaultChargePointEventsHandler::iso15118CheckEvCertificate(ocpp::x509::Certificate const& certificate)
{
    LOG_DEBUG("OCPP: ISO15118 EV certificate verification requested: certificate subject = {}",
              certificate.subjectString());
    bool validated = false;
    for (auto const& file : storeFiles(m_workingDir, {"iso_mo_root_"})) {
        ocpp::x509::Certificate const root(file);
        if (root.isValid() && certificate.verify({root})) {
            LOG_DEBUG("OCPP: Validated against certificate: {}", file.string());
            validated = true;
            break;
        }
    }
    LOG_DEBUG("OCPP: EV certificate validated: {}", yesNo(validated));
    return validated;
}

// ---- signing requests ------------------------------------------------------------------------------

void DefaultChargePointEventsHandler::makeCsr(std::string& csr)
{
    csr.clear();
    std::filesystem::path const dir = m_workingDir / kKeysDir;
    // The private directory: made 0700, never a link.
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        LOG_ERROR("OCPP: cannot create the key directory {}", dir.string());
        return;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::chmod(dir.c_str(), S_IRWXU) != 0) {
        LOG_ERROR("OCPP: the key directory {} is not a private directory", dir.string());
        return;
    }
    auto& stack = m_config.stackConfig();
    ocpp::x509::PrivateKey const key(ocpp::x509::PrivateKey::Type::EC, "prime256v1");
    if (!key.isValid() || !key.save(pendingKeyPath().string(), stack.tlsClientCertificatePrivateKeyPassphrase())) {
        LOG_ERROR("OCPP: cannot store the key of the certificate signing request");
        return;
    }
    ocpp::x509::CertificateRequest::Subject subject;
    subject.country = stack.clientCertificateRequestSubjectCountry();
    subject.state = stack.clientCertificateRequestSubjectState();
    subject.location = stack.clientCertificateRequestSubjectLocation();
    subject.organization = m_config.ocppConfig().cpoName();
    subject.organizationUnit = stack.clientCertificateRequestSubjectOrganizationUnit();
    subject.commonName = stack.chargePointSerialNumber();
    subject.emailAddress = stack.clientCertificateRequestSubjectEmail();
    ocpp::x509::CertificateRequest const request(subject, key, ocpp::x509::Sha2::Type::SHA256);
    if (!request.isValid()) {
        LOG_ERROR("OCPP: cannot build the certificate signing request");
        return;
    }
    csr = request.pem();
}

void DefaultChargePointEventsHandler::generateCsr(std::string& csr)
{
    LOG_DEBUG("OCPP: Generate CSR requested");
    makeCsr(csr);
}

void DefaultChargePointEventsHandler::iso15118GenerateCsr(std::string& csr)
{
    LOG_DEBUG("OCPP: Generate ISO15118 CSR requested");
    makeCsr(csr);
}

} // namespace qelt
