#pragma once
// The station's client of the operator's cloud service over the framed TLS websocket transport.
// This file holds its settings ("cloud_stream" in config.json), the turning of the configured
// server address into an IP address text (with "SERVER_IP" in the working directory as the
// fallback when name resolution fails), the transport settings derived from them and the link
// status that the rest of the station shows.

#include <atomic>
#include <cstdint>
#include <string>

#include "stl/function.h"

#include <nlohmann/json.hpp>

#include "qelt/cloud/cloud_stream_websocket.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {

struct CloudStreamClientConfig {
    // Fields in the order of the section's keys; a key that is missing or of another JSON type
    // leaves its field as it was.
    stl::String address{"cloud.qelt.example"};   // "address", else "ip"; the operator's server
    stl::String resolvedAddress;                  // IP text the URL uses; never read from the section
    uint16_t port = 20020;                        // 1..65535
    stl::String log_dir{"/var/log/qelt"};
    uint32_t max_request_size = 1048576;          // [bytes], at least 512
    uint32_t max_response_size = 1048576;         // [bytes], at least 512
    uint32_t max_file_size = 1073741824;          // [bytes]
    uint32_t reconnect_timeout_sec = 10;          // [s], at least 1; base of the back-off
    stl::String cert_chain_path{"/data/cert/ca/server-ca-chain.cert.pem"};
    stl::String cert_dir{"../cert/client"};
    stl::String private_key_dir{"../cert/client"};
    stl::String cert_path;
    stl::String key_path;
    bool verify_cert = true;
    bool skip_hostname_check = false;
};

class CloudStreamClient {
public:
    enum class WorkerStateE : uint32_t {
        Connect = 0,
        KeepAlive = 1,
        Update = 2,
        HistoryCleanup = 3,
        Idle = 4,
        DesfireAuth = 6,
        Error = 7,
    };

    static constexpr char const* kServerIpCacheFile = "SERVER_IP";

    CloudStreamClient();
    virtual ~CloudStreamClient() = default;
    CloudStreamClient(CloudStreamClient const&) = delete;
    CloudStreamClient& operator=(CloudStreamClient const&) = delete;

    // Loads the section and publishes the settings under the client lock (also after a failure).
    stl::ErrorE configLoad();
    // 0 connected, 1 disconnected, 2 certificate missing, 3 error.
    int connectionStatus() const;
    // A copy of the published settings.
    CloudStreamClientConfig config() const;
    // The transport settings for the published settings and the station's serial number.
    ws::WSClientConfig transportConfig(std::string const& serialNumber) const;
    // "wss://" + resolved address (IPv6 in brackets) + ":" + port.
    static std::string buildUrl(CloudStreamClientConfig const& config);

    WorkerStateE workerState() const { return m_workerState.load(); }

    // Host name to IP text; the system resolver by default. Tests put a table here, so that no
    // name lookup leaves the machine.
    using Resolver = stl::Function<stl::ErrorE(std::string const& name, std::string& ip)>;
    void setResolver(Resolver resolver);

protected:
    // The load itself, on `m_config`'s copy; the connect step calls it at every attempt.
    stl::ErrorE _configLoad();
    stl::ErrorE _resolveServerAddress();
    void _saveServerIpCache(char const* address);
    // The cached address, or empty when there is none usable.
    std::string _loadServerIpCache();
    void _setWorkerState(WorkerStateE state) { m_workerState.store(state); }

    mutable stl::Mutex m_lock{"CloudStreamClient"};
    ws::CloudStreamWebSocket m_transport;
    std::atomic<WorkerStateE> m_workerState{WorkerStateE::Connect};
    CloudStreamClientConfig m_config;   // published; read under m_lock
    CloudStreamClientConfig m_loading;  // the worker's copy while a load runs
    long long m_loggedBadPort = -1;     // the out-of-range port already reported
    Resolver m_resolver;
};

} // namespace qelt
