// Security extension (certificates, security events, signed firmware, logs) and the file
// transfers of diagnostics and firmware.
//
// Requests are answered on the dispatch thread; certificates from the central system are parsed
// and checked before the handler sees them. Uploads and downloads run on the stack's transfer
// thread, one at a time in order, and report their progress with the status notifications.

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fstream>

#include "log/logger.h"
#include "ocpp/chargepoint/charge_point.h"
#include "ocpp/messages/ocpp16_codec.h"
#include "ocpp/x509/sha2.h"
#include "stl/time.h"

namespace ocpp::chargepoint {

using namespace ocpp::types::ocpp16;
using ocpp::messages::ocpp16::PayloadReader;

namespace {

constexpr std::size_t kCertificateMaxLength = 5500;
constexpr std::size_t kCertificateChainMaxLength = 10000;
constexpr std::size_t kUrlMaxLength = 512;
constexpr std::size_t kSignatureMaxLength = 800;
constexpr std::size_t kHashMaxLength = 128;
constexpr std::size_t kSerialMaxLength = 40;
constexpr std::size_t kSecurityTypeMaxLength = 50;
constexpr std::size_t kTechInfoMaxLength = 255;
constexpr std::size_t kFileNameMaxLength = 255;

int64_t utcNow() { return static_cast<int64_t>(ocpp::types::DateTime::now().timestamp()); }

std::string lower(std::string text)
{
    for (auto& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string baseName(std::string const& path)
{
    auto const slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, kFileNameMaxLength);
}

bool decodeBase64(std::string const& text, std::vector<uint8_t>& out)
{
    std::string clean;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            clean.push_back(c);
        }
    }
    if (clean.empty() || clean.size() % 4 != 0) {
        return false;
    }
    out.resize(clean.size() / 4 * 3);
    int const n = EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(clean.data()),
                                  static_cast<int>(clean.size()));
    if (n < 0) {
        return false;
    }
    std::size_t padding = 0;
    while (padding < 2 && clean[clean.size() - 1 - padding] == '=') {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(n) - padding);
    return true;
}

// OCPP certificateHashData of a certificate among those installed with it.
nlohmann::json hashData(ocpp::x509::Certificate const& cert, std::vector<ocpp::x509::Certificate> const& all)
{
    ocpp::x509::Certificate const* issuer = &cert;
    if (!cert.isSelfSigned()) {
        for (auto const& other : all) {
            if (other.subjectString() == cert.issuerString()) {
                issuer = &other;
                break;
            }
        }
    }
    ocpp::x509::Sha2 nameHash;
    auto const name = cert.issuerNameDer();
    nameHash.compute(name.data(), name.size());
    ocpp::x509::Sha2 keyHash;
    auto const key = issuer->publicKeyBits();
    keyHash.compute(key.data(), key.size());
    return {{"hashAlgorithm", toString(HashAlgorithmEnumType::SHA256)},
            {"issuerNameHash", nameHash.resultString()},
            {"issuerKeyHash", keyHash.resultString()},
            {"serialNumber", cert.serialNumberHexString().substr(0, kSerialMaxLength)}};
}

} // namespace

bool ChargePoint::logSecurityEvent(std::string const& type, std::string const& message, bool critical)
{
    if (type.empty()) {
        return false;
    }
    std::string const timestamp = ocpp::types::DateTime::now().str();
    LOG_WARN("[ocpp] security event {}: {}", type, message);
    nlohmann::json event = {{"type", type.substr(0, kSecurityTypeMaxLength)}, {"timestamp", timestamp}};
    if (!message.empty()) {
        event["techInfo"] = message.substr(0, kTechInfoMaxLength);
    }
    unsigned int const keep = m_stackConfig.securityLogMaxEntriesCount();
    bool const send = m_stackConfig.securityEventNotificationEnabled();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (keep > 0) {
            m_securityLog.push_back(timestamp + " " + type + (message.empty() ? "" : " " + message));
            while (m_securityLog.size() > keep) {
                m_securityLog.pop_front();
            }
        }
        if (send) {
            if (critical) {
                m_securityEvents.push_front(event);
            } else {
                m_securityEvents.push_back(event);
            }
            // Never more than the security log may hold, at least a few.
            while (m_securityEvents.size() > std::max(16u, keep)) {
                m_securityEvents.pop_back();
            }
        }
    }
    wakeWorker();
    return true;
}

void ChargePoint::processSecurity()
{
    std::vector<ExtendedTrigger> triggers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_sessionAccepted) {
            return;
        }
        triggers.swap(m_extendedTriggers);
    }
    for (auto const& t : triggers) {
        switch (t.message) {
        case MessageTriggerEnumType::SignChargePointCertificate:
            sendSignCertificate();
            break;
        case MessageTriggerEnumType::LogStatusNotification:
        case MessageTriggerEnumType::FirmwareStatusNotification:
            sendStatusNotice(t.message);
            break;
        default:
            break;
        }
    }
    while (true) {
        nlohmann::json event;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_securityEvents.empty() || !m_sessionAccepted) {
                return;
            }
            event = m_securityEvents.front();
            m_securityEvents.pop_front();
        }
        nlohmann::json response;
        std::string errorCode;
        auto const result = call("SecurityEventNotification", event, response, errorCode);
        if (result == ocpp::rpc::CallResultE::NotConnected || result == ocpp::rpc::CallResultE::Timeout ||
            result == ocpp::rpc::CallResultE::Stopped) {
            // Kept for the next session.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_securityEvents.push_front(event);
            return;
        }
    }
}

void ChargePoint::sendSignCertificate()
{
    std::string csr;
    m_handler.generateCsr(csr);
    if (csr.empty() || csr.size() > kCertificateMaxLength) {
        LOG_ERROR("[ocpp] no usable certificate signing request ({} bytes)", csr.size());
        return;
    }
    nlohmann::json response;
    std::string errorCode;
    if (call("SignCertificate", {{"csr", csr}}, response, errorCode) == ocpp::rpc::CallResultE::Ok) {
        LOG_INFO("[ocpp] SignCertificate: {}", response.value("status", "?"));
    }
}

void ChargePoint::sendStatusNotice(MessageTriggerEnumType which)
{
    nlohmann::json payload;
    std::string action;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (which == MessageTriggerEnumType::LogStatusNotification) {
            action = "LogStatusNotification";
            payload = {{"status", toString(m_logStatus)}};
            if (m_logRequestId) {
                payload["requestId"] = *m_logRequestId;
            }
        } else {
            action = "SignedFirmwareStatusNotification";
            payload = {{"status", toString(m_signedFirmwareStatus)}};
            if (m_signedFirmwareRequestId) {
                payload["requestId"] = *m_signedFirmwareRequestId;
            }
        }
    }
    nlohmann::json response;
    std::string errorCode;
    call(action, payload, response, errorCode);
}

void ChargePoint::notify(std::string const& action, nlohmann::json const& payload)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_sessionAccepted) {
            LOG_WARN("[ocpp] {} {} not sent: no session", action, payload.value("status", ""));
            return;
        }
    }
    nlohmann::json response;
    std::string errorCode;
    call(action, payload, response, errorCode);
}

void ChargePoint::queueTransfer(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transferJobs.push_back(std::move(job));
    }
    m_transferWake.notify_all();
}

void ChargePoint::transferLoop()
{
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_transferWake.wait(lock, [this] { return m_transferStop || !m_transferJobs.empty(); });
            if (m_transferStop) {
                return;
            }
            job = std::move(m_transferJobs.front());
            m_transferJobs.pop_front();
        }
        try {
            job();
        } catch (std::exception const& e) {
            LOG_ERROR("[ocpp] file transfer failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("[ocpp] file transfer failed with an unknown exception");
        }
    }
}

bool ChargePoint::waitUntilUtc(int64_t atSec)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_transferStop && utcNow() < atSec) {
        m_transferWake.wait_for(lock, std::chrono::milliseconds(20));
    }
    return !m_transferStop;
}

std::string ChargePoint::writeSecurityLog(std::string const& dir)
{
    std::deque<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lines = m_securityLog;
    }
    std::string path = dir + "security_log_XXXXXX";
    // A fresh name nobody could have prepared, 0600, never through a link.
    int const fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("[ocpp] cannot create the security log file in {}", dir);
        return {};
    }
    std::string text;
    for (auto const& line : lines) {
        text += line + "\n";
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

bool ChargePoint::onInstallCertificate(nlohmann::json const& request, nlohmann::json& response,
                                       std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    CertificateUseEnumType type = CertificateUseEnumType::CentralSystemRootCertificate;
    std::string pem;
    in.requiredEnum("certificateType", type);
    in.requiredString("certificate", pem, kCertificateMaxLength);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    CertificateStatusEnumType status = CertificateStatusEnumType::Rejected;
    ocpp::x509::Certificate const cert(pem);
    if (!cert.isValid() || !cert.isCa()) {
        LOG_WARN("[ocpp] InstallCertificate {}: not a CA certificate", toString(type));
    } else if (type == CertificateUseEnumType::CentralSystemRootCertificate &&
               m_ocppConfig.additionalRootCertificateCheck()) {
        // A new central-system root must be signed by the one installed (its fallback).
        std::vector<ocpp::x509::Certificate> roots;
        m_handler.getInstalledCertificates(type, roots);
        if (cert.verify(roots)) {
            status = m_handler.caCertificateReceived(type, cert);
        } else {
            LOG_WARN("[ocpp] InstallCertificate: new central system root not signed by the installed one");
        }
    } else {
        status = m_handler.caCertificateReceived(type, cert);
    }
    LOG_INFO("[ocpp] InstallCertificate {} ({}): {}", toString(type), cert.subjectString(), toString(status));
    response = {{"status", toString(status)}};
    return true;
}

bool ChargePoint::onDeleteCertificate(nlohmann::json const& request, nlohmann::json& response,
                                      std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    nlohmann::json const* data = nullptr;
    HashAlgorithmEnumType algorithm = HashAlgorithmEnumType::SHA256;
    std::string nameHash;
    std::string keyHash;
    std::string serial;
    if (in.requiredObject("certificateHashData", data)) {
        PayloadReader h(*data);
        h.requiredEnum("hashAlgorithm", algorithm);
        h.requiredString("issuerNameHash", nameHash, kHashMaxLength);
        h.requiredString("issuerKeyHash", keyHash, kHashMaxLength);
        h.requiredString("serialNumber", serial, kSerialMaxLength);
        h.noOtherFields();
        in.adopt(h, "certificateHashData.");
    }
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    // Serial numbers compare without leading zeros, as the certificates give them.
    serial = lower(serial);
    serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size() - (serial.empty() ? 0 : 1)));
    DeleteCertificateStatusEnumType const status =
        m_handler.deleteCertificate(algorithm, lower(nameHash), lower(keyHash), serial);
    LOG_INFO("[ocpp] DeleteCertificate serial {}: {}", serial, toString(status));
    response = {{"status", toString(status)}};
    return true;
}

bool ChargePoint::onGetInstalledCertificateIds(nlohmann::json const& request, nlohmann::json& response,
                                               std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    CertificateUseEnumType type = CertificateUseEnumType::CentralSystemRootCertificate;
    in.requiredEnum("certificateType", type);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    std::vector<ocpp::x509::Certificate> certs;
    m_handler.getInstalledCertificates(type, certs);
    nlohmann::json list = nlohmann::json::array();
    for (auto const& c : certs) {
        if (c.isValid()) {
            list.push_back(hashData(c, certs));
        }
    }
    response = {{"status", toString(list.empty() ? GetInstalledCertificateStatusEnumType::NotFound
                                                 : GetInstalledCertificateStatusEnumType::Accepted)}};
    if (!list.empty()) {
        response["certificateHashData"] = list;
    }
    return true;
}

bool ChargePoint::onCertificateSigned(nlohmann::json const& request, nlohmann::json& response,
                                      std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    std::string chain;
    in.requiredString("certificateChain", chain, kCertificateChainMaxLength);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    CertificateSignedStatusEnumType status = CertificateSignedStatusEnumType::Rejected;
    unsigned int const maxChain = m_ocppConfig.certificateSignedMaxChainSize();
    ocpp::x509::Certificate const cert(chain);
    std::string why;
    if (maxChain != 0 && chain.size() > maxChain) {
        why = "chain longer than CertificateSignedMaxChainSize";
    } else if (!cert.isValid()) {
        why = "not a certificate chain";
    } else {
        std::vector<ocpp::x509::Certificate> roots;
        m_handler.getInstalledCertificates(CertificateUseEnumType::CentralSystemRootCertificate, roots);
        if (!cert.verify(roots)) {
            why = "does not chain to an installed central system root";
        } else if (m_handler.chargePointCertificateReceived(cert)) {
            status = CertificateSignedStatusEnumType::Accepted;
        } else {
            why = "not stored";
        }
    }
    if (status != CertificateSignedStatusEnumType::Accepted) {
        logSecurityEvent("InvalidChargePointCertificate", why, false);
    }
    LOG_INFO("[ocpp] CertificateSigned ({}): {}{}{}", cert.subjectString(), toString(status), why.empty() ? "" : ": ",
             why);
    response = {{"status", toString(status)}};
    return true;
}

bool ChargePoint::onExtendedTriggerMessage(nlohmann::json const& request, nlohmann::json& response,
                                           std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    MessageTriggerEnumType message = MessageTriggerEnumType::Heartbeat;
    ocpp::types::Optional<unsigned int> connectorId;
    in.requiredEnum("requestedMessage", message);
    in.optionalUInt("connectorId", connectorId);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    TriggerMessageStatus status = TriggerMessageStatus::Accepted;
    if (connectorId && *connectorId > m_ocppConfig.numberOfConnectors()) {
        status = TriggerMessageStatus::Rejected;
    } else if (message == MessageTriggerEnumType::StatusNotification && connectorId &&
               !statusReported(*connectorId)) {
        // Accepted would promise a notification, and there is no status of that connector to send.
        status = TriggerMessageStatus::Rejected;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (message) {
        case MessageTriggerEnumType::BootNotification:
            m_triggers.push_back(Trigger{MessageTrigger::BootNotification, connectorId});
            break;
        case MessageTriggerEnumType::Heartbeat:
            m_triggers.push_back(Trigger{MessageTrigger::Heartbeat, connectorId});
            break;
        case MessageTriggerEnumType::MeterValues:
            m_triggers.push_back(Trigger{MessageTrigger::MeterValues, connectorId});
            break;
        case MessageTriggerEnumType::StatusNotification:
            m_triggers.push_back(Trigger{MessageTrigger::StatusNotification, connectorId});
            break;
        default:
            m_extendedTriggers.push_back(ExtendedTrigger{message, connectorId});
            break;
        }
    }
    response = {{"status", toString(status)}};
    wakeWorker();
    return true;
}

bool ChargePoint::onGetLog(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                           std::string& errorDescription)
{
    PayloadReader in(request);
    nlohmann::json const* log = nullptr;
    std::string location;
    ocpp::types::Optional<ocpp::types::DateTime> oldest;
    ocpp::types::Optional<ocpp::types::DateTime> latest;
    LogEnumType type = LogEnumType::DiagnosticsLog;
    int64_t requestId = 0;
    ocpp::types::Optional<unsigned int> retries;
    ocpp::types::Optional<unsigned int> retryInterval;
    if (in.requiredObject("log", log)) {
        PayloadReader l(*log);
        l.requiredString("remoteLocation", location, kUrlMaxLength);
        l.optionalDateTime("oldestTimestamp", oldest);
        l.optionalDateTime("latestTimestamp", latest);
        l.noOtherFields();
        in.adopt(l, "log.");
    }
    in.requiredEnum("logType", type);
    in.requiredInt("requestId", requestId);
    in.optionalUInt("retries", retries);
    in.optionalUInt("retryInterval", retryInterval);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    if (requestId < INT32_MIN || requestId > INT32_MAX) {
        errorCode = "PropertyConstraintViolation";
        errorDescription = "requestId: out of range";
        return false;
    }
    std::string path = m_handler.getLog(type, oldest, latest);
    bool const ownLog = !path.empty() && path.back() == '/';
    if (ownLog) {
        path = writeSecurityLog(path);
    }
    if (path.empty()) {
        response = {{"status", toString(LogStatusEnumType::Rejected)}};
        return true;
    }
    response = {{"status", toString(LogStatusEnumType::Accepted)}, {"filename", baseName(path)}};
    int32_t const id = static_cast<int32_t>(requestId);
    unsigned int const tries = 1 + retries.value_or(0);
    int64_t const waitSec = retryInterval.value_or(0);
    queueTransfer([this, id, path, location, tries, waitSec, ownLog] {
        auto const report = [this, id](UploadLogStatusEnumType status) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_logStatus = status;
                m_logRequestId = id;
            }
            notify("LogStatusNotification", {{"status", toString(status)}, {"requestId", id}});
        };
        report(UploadLogStatusEnumType::Uploading);
        bool uploaded = false;
        for (unsigned int attempt = 0; attempt < tries && !uploaded; ++attempt) {
            if (attempt > 0 && !waitUntilUtc(utcNow() + waitSec)) {
                return;
            }
            uploaded = m_handler.uploadFile(path, location);
        }
        if (ownLog) {
            ::unlink(path.c_str());
        }
        report(uploaded ? UploadLogStatusEnumType::Uploaded : UploadLogStatusEnumType::UploadFailure);
    });
    return true;
}

bool ChargePoint::onGetDiagnostics(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                   std::string& errorDescription)
{
    PayloadReader in(request);
    std::string location;
    ocpp::types::Optional<unsigned int> retries;
    ocpp::types::Optional<unsigned int> retryInterval;
    ocpp::types::Optional<ocpp::types::DateTime> startTime;
    ocpp::types::Optional<ocpp::types::DateTime> stopTime;
    in.requiredString("location", location, kUrlMaxLength);
    in.optionalUInt("retries", retries);
    in.optionalUInt("retryInterval", retryInterval);
    in.optionalDateTime("startTime", startTime);
    in.optionalDateTime("stopTime", stopTime);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    std::string const path = m_handler.getDiagnostics(startTime, stopTime);
    response = nlohmann::json::object();
    if (!path.empty()) {
        response["fileName"] = baseName(path);
    }
    unsigned int const tries = 1 + retries.value_or(0);
    int64_t const waitSec = retryInterval.value_or(0);
    queueTransfer([this, path, location, tries, waitSec] {
        auto const report = [this](DiagnosticsStatus status) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_diagnosticsStatus = status;
            }
            notify("DiagnosticsStatusNotification", {{"status", toString(status)}});
        };
        if (path.empty()) {
            // No archive could be made: no file name was given, and the upload failed.
            report(DiagnosticsStatus::UploadFailed);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_diagnosticsStatus = DiagnosticsStatus::Idle;
            return;
        }
        report(DiagnosticsStatus::Uploading);
        bool uploaded = false;
        for (unsigned int attempt = 0; attempt < tries && !uploaded; ++attempt) {
            if (attempt > 0 && !waitUntilUtc(utcNow() + waitSec)) {
                return;
            }
            uploaded = m_handler.uploadFile(path, location);
        }
        report(uploaded ? DiagnosticsStatus::Uploaded : DiagnosticsStatus::UploadFailed);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Idle again once the outcome was reported.
        m_diagnosticsStatus = DiagnosticsStatus::Idle;
    });
    return true;
}

bool ChargePoint::onUpdateFirmware(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                   std::string& errorDescription)
{
    PayloadReader in(request);
    std::string location;
    ocpp::types::DateTime retrieveDate;
    ocpp::types::Optional<unsigned int> retries;
    ocpp::types::Optional<unsigned int> retryInterval;
    in.requiredString("location", location, kUrlMaxLength);
    in.requiredDateTime("retrieveDate", retrieveDate);
    in.optionalUInt("retries", retries);
    in.optionalUInt("retryInterval", retryInterval);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    response = nlohmann::json::object();
    unsigned int const tries = 1 + retries.value_or(0);
    int64_t const waitSec = retryInterval.value_or(0);
    int64_t const at = static_cast<int64_t>(retrieveDate.timestamp());
    queueTransfer([this, location, tries, waitSec, at] {
        auto const report = [this](FirmwareStatus status) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_firmwareStatus = status;
            }
            notify("FirmwareStatusNotification", {{"status", toString(status)}});
        };
        if (!waitUntilUtc(at)) {
            return;
        }
        report(FirmwareStatus::Downloading);
        std::string const path = m_handler.updateFirmwareRequested();
        bool downloaded = false;
        for (unsigned int attempt = 0; attempt < tries && !downloaded && !path.empty(); ++attempt) {
            if (attempt > 0 && !waitUntilUtc(utcNow() + waitSec)) {
                return;
            }
            downloaded = m_handler.downloadFile(location, path);
        }
        if (!downloaded) {
            report(FirmwareStatus::DownloadFailed);
            return;
        }
        report(FirmwareStatus::Downloaded);
        report(FirmwareStatus::Installing);
        report(m_handler.installFirmware(path) ? FirmwareStatus::Installed : FirmwareStatus::InstallationFailed);
    });
    return true;
}

bool ChargePoint::onSignedUpdateFirmware(nlohmann::json const& request, nlohmann::json& response,
                                         std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    ocpp::types::Optional<unsigned int> retries;
    ocpp::types::Optional<unsigned int> retryInterval;
    int64_t requestId = 0;
    nlohmann::json const* firmware = nullptr;
    std::string location;
    ocpp::types::DateTime retrieve;
    ocpp::types::Optional<ocpp::types::DateTime> install;
    std::string signingCertificate;
    std::string signature;
    in.optionalUInt("retries", retries);
    in.optionalUInt("retryInterval", retryInterval);
    in.requiredInt("requestId", requestId);
    if (in.requiredObject("firmware", firmware)) {
        PayloadReader f(*firmware);
        f.requiredString("location", location, kUrlMaxLength);
        f.requiredDateTime("retrieveDateTime", retrieve);
        f.optionalDateTime("installDateTime", install);
        f.requiredString("signingCertificate", signingCertificate, kCertificateMaxLength);
        f.requiredString("signature", signature, kSignatureMaxLength);
        f.noOtherFields();
        in.adopt(f, "firmware.");
    }
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    if (requestId < INT32_MIN || requestId > INT32_MAX) {
        errorCode = "PropertyConstraintViolation";
        errorDescription = "requestId: out of range";
        return false;
    }
    UpdateFirmwareStatusEnumType status = UpdateFirmwareStatusEnumType::InvalidCertificate;
    ocpp::x509::Certificate const cert(signingCertificate);
    std::vector<uint8_t> signatureBytes;
    if (!cert.isValid()) {
        logSecurityEvent("InvalidFirmwareSigningCertificate", "not a certificate", false);
    } else if (!decodeBase64(signature, signatureBytes)) {
        status = UpdateFirmwareStatusEnumType::Rejected;
    } else {
        status = m_handler.checkFirmwareSigningCertificate(cert);
        if (status == UpdateFirmwareStatusEnumType::InvalidCertificate) {
            logSecurityEvent("InvalidFirmwareSigningCertificate", cert.subjectString(), false);
        }
    }
    LOG_INFO("[ocpp] SignedUpdateFirmware {} from {}: {}", requestId, location, toString(status));
    response = {{"status", toString(status)}};
    if (status != UpdateFirmwareStatusEnumType::Accepted) {
        return true;
    }
    int32_t const id = static_cast<int32_t>(requestId);
    unsigned int const tries = 1 + retries.value_or(0);
    int64_t const waitSec = retryInterval.value_or(0);
    int64_t const retrieveAt = static_cast<int64_t>(retrieve.timestamp());
    int64_t const installAt = install ? static_cast<int64_t>(install->timestamp()) : 0;
    queueTransfer([this, id, location, tries, waitSec, retrieveAt, installAt, cert, signatureBytes] {
        auto const report = [this, id](FirmwareStatusEnumType status) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_signedFirmwareStatus = status;
                m_signedFirmwareRequestId = id;
            }
            notify("SignedFirmwareStatusNotification", {{"status", toString(status)}, {"requestId", id}});
        };
        if (utcNow() < retrieveAt) {
            report(FirmwareStatusEnumType::DownloadScheduled);
            if (!waitUntilUtc(retrieveAt)) {
                return;
            }
        }
        report(FirmwareStatusEnumType::Downloading);
        std::string const path = m_handler.updateFirmwareRequested();
        bool downloaded = false;
        for (unsigned int attempt = 0; attempt < tries && !downloaded && !path.empty(); ++attempt) {
            if (attempt > 0 && !waitUntilUtc(utcNow() + waitSec)) {
                return;
            }
            downloaded = m_handler.downloadFile(location, path);
        }
        if (!downloaded) {
            report(FirmwareStatusEnumType::DownloadFailed);
            return;
        }
        report(FirmwareStatusEnumType::Downloaded);
        std::ifstream file(path, std::ios::binary);
        if (!file || !cert.verifySignature(file, signatureBytes)) {
            logSecurityEvent("InvalidFirmwareSignature", location, false);
            report(FirmwareStatusEnumType::InvalidSignature);
            return;
        }
        report(FirmwareStatusEnumType::SignatureVerified);
        if (utcNow() < installAt) {
            report(FirmwareStatusEnumType::InstallScheduled);
            if (!waitUntilUtc(installAt)) {
                return;
            }
        }
        report(FirmwareStatusEnumType::Installing);
        if (!m_handler.installFirmware(path)) {
            report(FirmwareStatusEnumType::InstallationFailed);
            return;
        }
        report(FirmwareStatusEnumType::Installed);
        logSecurityEvent("FirmwareUpdated", location, false);
    });
    return true;
}

} // namespace ocpp::chargepoint
