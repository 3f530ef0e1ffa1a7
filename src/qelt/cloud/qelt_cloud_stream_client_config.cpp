// The cloud client's settings, server address and link status.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/config_manager.h"
#include "stl/host_path.h"
#include "stl/network/network_address.h"

namespace qelt {

namespace {

constexpr uint32_t kMinMessageSize = 512; // [bytes]
constexpr std::size_t kMaxCachedAddress = 63;

// A JSON number as an unsigned 32-bit count: negative gives 0, beyond the range the largest value,
// a fraction is cut off.
bool readCount(nlohmann::json const& section, char const* key, uint32_t& out)
{
    auto const it = section.find(key);
    if (it == section.end() || !it->is_number()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        out = static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<uint32_t>::max()));
    } else if (it->is_number_integer()) {
        int64_t const v = it->get<int64_t>();
        out = v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(v, std::numeric_limits<uint32_t>::max()));
    } else {
        double const v = it->get<double>();
        out = !(v > 0) ? 0 : v >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
    }
    return true;
}

bool readText(nlohmann::json const& section, char const* key, stl::String& out)
{
    auto const it = section.find(key);
    if (it == section.end() || !it->is_string()) {
        return false;
    }
    std::string const& text = it->get_ref<std::string const&>();
    out = stl::String(text.c_str(), text.size());
    return true;
}

bool readBool(nlohmann::json const& section, char const* key, bool& out)
{
    auto const it = section.find(key);
    if (it == section.end() || !it->is_boolean()) {
        return false;
    }
    out = it->get<bool>();
    return true;
}

// The port as the section gives it: any number; only a whole number in 1..65535 is a port.
// -1: key missing or not a number (field unchanged); 0: not a usable port.
long long readPort(nlohmann::json const& section)
{
    auto const it = section.find("port");
    if (it == section.end() || !it->is_number()) {
        return -1;
    }
    if (it->is_number_unsigned()) {
        uint64_t const v = it->get<uint64_t>();
        return v > 0xFFFFFFFFull ? 0x100000000ll : static_cast<long long>(v);
    }
    if (it->is_number_integer()) {
        int64_t const v = it->get<int64_t>();
        return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0x100000000ll : v;
    }
    double const v = it->get<double>();
    if (!(v >= 0) || v != std::floor(v) || v > 4294967295.0) {
        return 0;
    }
    return static_cast<long long>(v);
}

bool isIpText(std::string const& text)
{
    return network::isValidIPv4(text.c_str()) || network::isValidIPv6(text.c_str());
}

bool pathExists(stl::String const& path)
{
    struct stat info {};
    return ::stat(stl::filesystem::hostPath(std::string(path.c_str())).c_str(), &info) == 0;
}

bool directoryExists(stl::String const& path)
{
    struct stat info {};
    return ::stat(stl::filesystem::hostPath(std::string(path.c_str())).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// IPv4 first, as the cloud expects; the first address of the other version otherwise. A reserved
// name is never looked up: it cannot name a server, and the query would leave the machine.
stl::ErrorE systemResolve(std::string const& name, std::string& ip)
{
    if (CloudStreamClient::isReservedName(name)) {
        return stl::ErrorE::HostNotFound;
    }
    stl::Optional<network::NetworkAddress> resolved;
    stl::ErrorE const result = network::resolve(name.c_str(), resolved, network::IPVerE::IPv4);
    if (result != stl::ErrorE::Ok || !resolved) {
        return result != stl::ErrorE::Ok ? result : stl::ErrorE::HostNotFound;
    }
    ip = resolved.value().getIPStr().c_str();
    return ip.empty() ? stl::ErrorE::HostNotFound : stl::ErrorE::Ok;
}

} // namespace

CloudStreamClient::CloudStreamClient() : Runnable("Cloud-Stream"), m_resolver(&systemResolve)
{
    m_keepAliveTimer.reset();
    m_updateTimer.reset();
    m_historyTimer.reset();
    m_errorTimer.reset();
    m_incidentTimer.reset();
    m_transport.setOnNotification([this](nlohmann::json const& payload) { _onNotification(payload); });
}

void CloudStreamClient::setResolver(Resolver resolver)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_resolver = resolver ? std::move(resolver) : Resolver(&systemResolve);
}

CloudStreamClientConfig CloudStreamClient::config() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_config;
}

stl::ErrorE CloudStreamClient::configLoad()
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_loading = m_config;
    }
    stl::ErrorE const result = _configLoad();
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_config = m_loading;
    return result;
}

stl::ErrorE CloudStreamClient::_configLoad()
{
    CloudStreamClientConfig& cfg = m_loading;
    nlohmann::json section;
    try {
        // A copy taken under the configuration lock: the HTTP API may rewrite the section.
        section = ConfigManager::instance().getSection("cloud_stream");
        if (!section.is_object()) {
            section = nlohmann::json::object();
        }
        if (!readText(section, "address", cfg.address)) {
            readText(section, "ip", cfg.address);
        }
        long long const port = readPort(section);
        bool portOk = true;
        if (port >= 0) {
            if (port >= 1 && port <= 65535) {
                cfg.port = static_cast<uint16_t>(port);
                m_loggedBadPort = -1;
            } else {
                portOk = false;
                if (port != m_loggedBadPort) {
                    LOG_ERROR("[CLOUD] Cloud stream port {} is outside 1-65535", port);
                    m_loggedBadPort = port;
                }
            }
        }
        readText(section, "log_dir", cfg.log_dir);
        if (cfg.address.empty() || cfg.port == 0 || !portOk || cfg.log_dir.empty()) {
            LOG_WARN("Cloud stream config is not valid (missing address/port/log_dir).");
            return stl::ErrorE::InvalidConfig;
        }
    } catch (std::exception const& e) {
        LOG_CRITICAL("Cloud stream config is not valid. Exception occured: {}", e.what());
        return stl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_CRITICAL("Cloud stream config is not valid.");
        return stl::ErrorE::InvalidConfig;
    }

    if (_resolveServerAddress() != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to resolve server address: {}", cfg.address.c_str());
        return stl::ErrorE::HostNotFound;
    }

    try {
        if (readCount(section, "max_request_size", cfg.max_request_size)) {
            cfg.max_request_size = std::max(cfg.max_request_size, kMinMessageSize);
        }
        if (readCount(section, "max_response_size", cfg.max_response_size)) {
            cfg.max_response_size = std::max(cfg.max_response_size, kMinMessageSize);
        }
        readCount(section, "max_file_size", cfg.max_file_size);
        if (readCount(section, "reconnect_timeout_sec", cfg.reconnect_timeout_sec) && cfg.reconnect_timeout_sec == 0) {
            cfg.reconnect_timeout_sec = 1;
        }
        readText(section, "cert_chain_path", cfg.cert_chain_path);
        readText(section, "cert_dir", cfg.cert_dir);
        readText(section, "private_key_dir", cfg.private_key_dir);
        readText(section, "cert_path", cfg.cert_path);
        readText(section, "key_path", cfg.key_path);
        readBool(section, "verify_cert", cfg.verify_cert);
        readBool(section, "skip_hostname_check", cfg.skip_hostname_check);
        // A safety switch: off unless the section says true, also when the key was removed.
        cfg.allow_execute = false;
        readBool(section, "allow_execute", cfg.allow_execute);
    } catch (std::exception const& e) {
        LOG_CRITICAL("Cloud stream config is not valid. Exception occured: {}", e.what());
        return stl::ErrorE::InvalidConfig;
    }
    LOG_DEBUG("Cloud stream config loaded successfully.");
    return stl::ErrorE::Ok;
}

stl::ErrorE CloudStreamClient::_resolveServerAddress()
{
    CloudStreamClientConfig& cfg = m_loading;
    std::string const address(cfg.address.c_str());
    if (isIpText(address)) {
        cfg.resolvedAddress = cfg.address;
        LOG_DEBUG("Server address is IP: {}", address);
        _saveServerIpCache(address.c_str());
        return stl::ErrorE::Ok;
    }
    LOG_DEBUG("Resolving domain: {}", address);
    Resolver resolver;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        resolver = m_resolver;
    }
    std::string ip;
    if (resolver(address, ip) == stl::ErrorE::Ok && isIpText(ip)) {
        cfg.resolvedAddress = stl::String(ip.c_str(), ip.size());
        LOG_DEBUG("Domain \"{}\" resolved to IP: {}", address, ip);
        _saveServerIpCache(ip.c_str());
        return stl::ErrorE::Ok;
    }
    LOG_WARN("DNS resolution failed for \"{}\", trying cached IP", address);
    std::string const cached = _loadServerIpCache();
    if (!cached.empty()) {
        cfg.resolvedAddress = stl::String(cached.c_str(), cached.size());
        LOG_WARN("Using cached server IP: {}", cached);
        return stl::ErrorE::Ok;
    }
    LOG_ERROR("No cached server IP available, cannot connect");
    return stl::ErrorE::HostNotFound;
}

void CloudStreamClient::_saveServerIpCache(char const* address)
{
    int const fd = ::open(kServerIpCacheFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        LOG_WARN("Failed to save server IP to cache file");
        return;
    }
    std::size_t const length = std::strlen(address);
    std::size_t done = 0;
    while (done < length) {
        ssize_t const n = ::write(fd, address + done, length - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done == length) {
        LOG_DEBUG("Saved server IP to cache file: {}", address);
    } else {
        LOG_WARN("Failed to save server IP to cache file");
    }
}

std::string CloudStreamClient::_loadServerIpCache()
{
    if (::access(kServerIpCacheFile, F_OK) != 0) {
        LOG_DEBUG("Server IP cache file does not exist");
        return {};
    }
    int const fd = ::open(kServerIpCacheFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        LOG_WARN("Failed to open server IP cache file");
        return {};
    }
    char buffer[kMaxCachedAddress + 1] = {};
    ssize_t const n = ::read(fd, buffer, kMaxCachedAddress);
    ::close(fd);
    std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    if (text.empty()) {
        LOG_WARN("Server IP cache file is empty");
        return {};
    }
    if (!isIpText(text)) {
        LOG_WARN("Cached server IP is invalid: {}", text);
        return {};
    }
    LOG_DEBUG("Loaded server IP from cache: {}", text);
    return text;
}

bool CloudStreamClient::isReservedName(std::string const& address)
{
    if (address.empty() || isIpText(address)) {
        return false;
    }
    std::string name = address;
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    std::size_t const dot = name.rfind('.');
    std::string label = dot == std::string::npos ? name : name.substr(dot + 1);
    for (char& c : label) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return label == "example" || label == "invalid" || label == "test";
}

bool CloudStreamClient::serverConfigured() const
{
    stl::String address = config().address;
    try {
        nlohmann::json const section = ConfigManager::instance().getSection("cloud_stream");
        if (section.is_object() && !readText(section, "address", address)) {
            readText(section, "ip", address);
        }
    } catch (std::exception const&) {
        // the load reports an unreadable section itself
    }
    return !isReservedName(std::string(address.c_str()));
}

std::string CloudStreamClient::buildUrl(CloudStreamClientConfig const& config)
{
    std::string host(config.resolvedAddress.c_str());
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return "wss://" + host + ":" + std::to_string(config.port);
}

ws::WSClientConfig CloudStreamClient::transportConfig(std::string const& serialNumber) const
{
    CloudStreamClientConfig const cfg = config();
    ws::WSClientConfig out;
    out.url = buildUrl(cfg);
    out.caPath = stl::filesystem::hostPath(std::string(cfg.cert_chain_path.c_str()));
    if (!cfg.cert_path.empty() && !cfg.key_path.empty()) {
        out.certPath = stl::filesystem::hostPath(std::string(cfg.cert_path.c_str()));
        out.keyPath = stl::filesystem::hostPath(std::string(cfg.key_path.c_str()));
        LOG_DEBUG("Using direct cert paths: cert={}, key={}", out.certPath, out.keyPath);
    } else {
        out.certPath = stl::filesystem::hostPath(std::string(cfg.cert_dir.c_str()) + "/" + serialNumber + ".cert.pem");
        out.keyPath = stl::filesystem::hostPath(std::string(cfg.private_key_dir.c_str()) + "/" + serialNumber + ".key.pem");
        LOG_DEBUG("Using constructed cert paths: cert={}, key={}", out.certPath, out.keyPath);
    }
    out.maxRequestSize = cfg.max_request_size;
    out.maxResponseSize = cfg.max_response_size;
    out.maxFileSize = cfg.max_file_size;
    out.verifyServerCert = cfg.verify_cert;
    out.skipHostnameCheck = cfg.skip_hostname_check;
    return out;
}

int CloudStreamClient::connectionStatus() const
{
    stl::String chain;
    stl::String certDir;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        chain = m_config.cert_chain_path;
        certDir = m_config.cert_dir;
    }
    if (!pathExists(chain) || !directoryExists(certDir)) {
        return 2;
    }
    switch (m_workerState.load()) {
    case WorkerStateE::Connect:
        return 1;
    case WorkerStateE::Error:
        return 3;
    case WorkerStateE::KeepAlive:
    case WorkerStateE::Update:
    case WorkerStateE::HistoryCleanup:
    case WorkerStateE::Idle:
    case WorkerStateE::DesfireAuth:
        return 0;
    }
    return 1;
}

} // namespace qelt
