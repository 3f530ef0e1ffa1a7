// Upload and removal of the PEM files the MQTT client and the OCPP services use for TLS. File
// names are built from checked values only, so no request can name another file. A new file is
// written beside the old one and put in place only once the settings that name it are saved.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "log/logger.h"
#include "qelt/http/http_request.h"
#include "qelt/http/protocol_cert_files.h"
#include "qelt/http/protocols_settings.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

using nlohmann::json;

constexpr char kInvalidType[] = "Invalid certificate type. Must be 'ca', 'client_cert', or 'client_key'";
constexpr char kInvalidVersion[] = "Invalid OCPP version. Must be '16' or '20'";

// The settings key of a certificate kind; null for any other text.
char const* settingsKey(std::string const& type)
{
    if (type == "ca") {
        return "ca_cert";
    }
    if (type == "client_cert" || type == "client_key") {
        return type == "client_cert" ? "client_cert" : "client_key";
    }
    return nullptr;
}

// A text field of the multipart form, else a request parameter; "" when neither is there.
std::string field(httplib::Request const& req, char const* name)
{
    if (req.has_file(name)) {
        return req.get_file_value(name).content;
    }
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

void fail(httplib::Response& res, int status, char const* message)
{
    writeJson(res, status, {{"success", false}, {"message", message}});
}

// Writes `content` to a fresh file beside `path` (0600: it may be a private key; no link
// followed); the temporary name, or "" when it could not be written whole.
std::string writeBeside(std::string const& path, std::string const& content)
{
    std::string const temporary = path + ".upload";
    ::unlink(temporary.c_str());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::string();
    }
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t const n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    bool const ok = written == content.size() && ::fdatasync(fd) == 0;
    bool const closed = ::close(fd) == 0;
    if (!ok || !closed) {
        ::unlink(temporary.c_str());
        return std::string();
    }
    return temporary;
}

// Stores `value` in the settings object of the protocol (MQTT: "mqtt"; OCPP: "ocpp"."ocpp16" or
// "ocpp"."ocpp20") under `key`; whether the settings were saved.
bool storePath(std::string const& proto, std::string const& version, char const* key, std::string const& value)
{
    json merged;
    return saveProtocolsConfig(
        [&](json& section) {
            json* target = &section["mqtt"];
            if (proto == "ocpp") {
                json& ocpp = section["ocpp"];
                if (!ocpp.is_object()) {
                    ocpp = json::object();
                }
                target = &ocpp[version == "16" ? "ocpp16" : "ocpp20"];
            }
            if (!target->is_object()) {
                *target = json::object();
            }
            (*target)[key] = value;
        },
        merged);
}

void uploadCert(httplib::Request const& req, httplib::Response& res, std::string const& proto)
{
    // The body is the certificate or a private key: the request is logged without it.
    httplib::Request logged;
    logged.method = req.method;
    logged.path = req.path;
    printRequest(logged);
    char const* const errorText =
        proto == "mqtt" ? "Error uploading MQTT certificate: {}" : "Error uploading OCPP certificate: {}";
    try {
        std::string const version = proto == "ocpp" ? field(req, "version") : std::string();
        std::string const type = field(req, "type");
        char const* const key = settingsKey(type);
        if (!req.has_file("cert")) {
            fail(res, 400, "No certificate file provided");
        } else if (proto == "ocpp" && version != "16" && version != "20") {
            fail(res, 400, kInvalidVersion);
        } else if (key == nullptr) {
            fail(res, 400, kInvalidType);
        } else if (!ensureCertDirExists()) {
            fail(res, 500, "Failed to create certificate directory");
        } else {
            std::string const path = getCertFilePath(proto, version, type);
            std::string const temporary = writeBeside(path, req.get_file_value("cert").content);
            if (temporary.empty()) {
                LOG_ERROR(errorText, std::string("cannot write ") + path + ": " + std::strerror(errno));
                fail(res, 500, "Failed to save certificate file");
            } else if (!storePath(proto, version, key, path)) {
                // The settings do not name the new file: it does not stay.
                ::unlink(temporary.c_str());
                fail(res, 500, "Failed to upload certificate");
            } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
                ::unlink(temporary.c_str());
                LOG_ERROR(errorText, std::string("cannot replace ") + path + ": " + std::strerror(errno));
                fail(res, 500, "Failed to save certificate file");
            } else {
                writeJson(res, 200,
                          {{"success", true}, {"message", "Certificate uploaded successfully"}, {"path", path}});
            }
        }
    } catch (std::exception const& e) {
        LOG_ERROR(errorText, e.what());
        fail(res, 500, "Failed to upload certificate");
    }
    printRequestEnd(logged);
}

void removeCert(httplib::Request const& req, httplib::Response& res, std::string const& proto)
{
    printRequest(req);
    char const* const errorText =
        proto == "mqtt" ? "Error deleting MQTT certificate: {}" : "Error deleting OCPP certificate: {}";
    try {
        std::string const version = proto == "ocpp" ? field(req, "version") : std::string();
        std::string const type = field(req, "type");
        char const* const key = settingsKey(type);
        if (proto == "ocpp" && version != "16" && version != "20") {
            fail(res, 400, kInvalidVersion);
        } else if (key == nullptr) {
            fail(res, 400, kInvalidType);
        } else if (!storePath(proto, version, key, "")) {
            // The settings still name the file: it stays.
            fail(res, 500, "Failed to delete certificate");
        } else {
            std::string const path = getCertFilePath(proto, version, type);
            std::error_code error;
            std::filesystem::remove(path, error);
            if (error) {
                LOG_ERROR(errorText, error.message());
                fail(res, 500, "Failed to delete certificate");
            } else {
                writeJson(res, 200, {{"success", true}, {"message", "Certificate deleted successfully"}});
            }
        }
    } catch (std::exception const& e) {
        LOG_ERROR(errorText, e.what());
        fail(res, 500, "Failed to delete certificate");
    }
    printRequestEnd(req);
}

} // namespace

std::string getCertFilePath(std::string const& proto, std::string const& version, std::string const& type)
{
    return std::string(kCertDir) + "/" + proto + version + "_" + type + ".pem";
}

bool ensureCertDirExists()
{
    std::error_code error;
    if (std::filesystem::is_directory(kCertDir, error)) {
        return true;
    }
    std::filesystem::create_directories(kCertDir, error);
    if (error || !std::filesystem::is_directory(kCertDir)) {
        LOG_ERROR("Failed to create certificate directory {}: {}", kCertDir,
                  error ? error.message() : std::string("not a directory"));
        return false;
    }
    return true;
}

void QELTHTTPService::QELTHTTPServiceImpl::handleMqttCertUpload(httplib::Request const& req, httplib::Response& res)
{
    uploadCert(req, res, "mqtt");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleMqttCertDelete(httplib::Request const& req, httplib::Response& res)
{
    removeCert(req, res, "mqtt");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleOcppCertUpload(httplib::Request const& req, httplib::Response& res)
{
    uploadCert(req, res, "ocpp");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleOcppCertDelete(httplib::Request const& req, httplib::Response& res)
{
    removeCert(req, res, "ocpp");
}

} // namespace qelt::http
