#pragma once
// The station's client of the operator's cloud service over the framed TLS websocket transport.
// This file holds its settings ("cloud_stream" in config.json), the turning of the configured
// server address into an IP address text (with "SERVER_IP" in the working directory as the
// fallback when name resolution fails), the transport settings derived from them and the link
// status that the rest of the station shows.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "stl/function.h"

#include <nlohmann/json.hpp>

#include "qelt/cloud/cloud_stream_com_adapter.h"
#include "qelt/cloud/cloud_stream_websocket.h"
#include "qelt/device/server_sync_versions.h"
#include "stl/error.h"
#include "stl/event/event_channel.h"
#include "stl/mutex.h"
#include "stl/runnable.h"
#include "stl/string.h"
#include "stl/timer.h"
#include "stl/wakeup.h"

namespace qelt {

class DeviceManager;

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
    bool allow_execute = false;                   // the cloud's "execute" may run shell commands
};

// One worker thread, "Cloud-Stream", runs the link's state machine: connect and identify, keep the
// link alive, and back off between attempts (10, 20, 40, 80, then 120 s, each plus a jitter).
// While the link is up and there is nothing to do, the worker sleeps until something comes: a
// frame or the loss of the link, a card for the cloud's verification, a local change, the next
// countdown, a stop. Only frames of the cloud count as its signs of life: a link on which none
// came for a keep-alive period and the answer's time-out is dropped and made again.
class CloudStreamClient
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, CloudStreamClient*), CloudStreamClient*> {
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

    enum class ConnectionPhaseE : uint8_t {
        Disconnected = 0,
        Identifying = 1,
        KeepAliveOnly = 2,
        SyncInProgress = 3,
        UpdatesAllowed = 4,
    };

    static constexpr char const* kServerIpCacheFile = "SERVER_IP";
    // Consecutive failed keep-alive exchanges after which the client reconnects.
    static constexpr uint32_t KEEPALIVE_FAIL_LIMIT = 3;
    static constexpr uint32_t kMaxBackoffMs = 120000;   // [ms]
    static constexpr uint32_t kResponseTimeoutMs = 30000; // [ms]

    CloudStreamClient();
    ~CloudStreamClient() override;
    CloudStreamClient(CloudStreamClient const&) = delete;
    CloudStreamClient& operator=(CloudStreamClient const&) = delete;

    // Loads the section and publishes the settings under the client lock (also after a failure).
    stl::ErrorE configLoad();
    // 0 connected, 1 disconnected, 2 certificate missing, 3 error.
    int connectionStatus() const;
    // Whether the section names a server of the operator: false while its address (or the
    // built-in default) is a name of a reserved top-level domain (".example", ".invalid", ".test",
    // RFC 2606), which no operator's server can have. Such a station has no cloud to talk to.
    bool serverConfigured() const;
    // A host name (not an IP text) whose last label is one of the reserved domains above.
    static bool isReservedName(std::string const& address);
    // A copy of the published settings.
    CloudStreamClientConfig config() const;
    // The transport settings for the published settings and the station's serial number.
    ws::WSClientConfig transportConfig(std::string const& serialNumber) const;
    // "wss://" + resolved address (IPv6 in brackets) + ":" + port.
    static std::string buildUrl(CloudStreamClientConfig const& config);

    // The sync versions the server announced last (all zero before, after a connect and after a
    // status 87).
    ServerSyncVersions serverSyncVersions() const;

    WorkerStateE workerState() const { return m_workerState.load(); }
    ConnectionPhaseE phase() const { return m_phase.load(); }

    // Stores the device manager and starts the worker; false when the thread cannot start.
    bool start(DeviceManager& deviceManager);
    // Stops the transport (a response wait ends at once), then the worker; the link then counts
    // as disconnected.
    void stop();

    // The back-off of reconnect attempts, pure: the next delay after `current` for a base of
    // `baseMs` (the base, else double, at most 120 s) ...
    static uint32_t nextBackoffDelay(uint32_t currentMs, uint32_t baseMs);
    // ... and the wait for that delay: up to a fifth of it (never more than 9999 ms) added from the
    // C library's generator seeded with `seed`.
    static uint32_t backoffWait(uint32_t delayMs, uint32_t seed);
    // The seed of one wait: process id, wall clock [us] and [s] and monotonic uptime [ms].
    static uint32_t backoffSeed(uint32_t pid, uint32_t wallUs, uint32_t wallSec, uint32_t uptimeMs);

    // Host name to IP text; the system resolver by default. Tests put a table here, so that no
    // name lookup leaves the machine.
    using Resolver = stl::Function<stl::ErrorE(std::string const& name, std::string& ip)>;
    void setResolver(Resolver resolver);

    // The command names in the order the "help" answer lists them.
    static std::vector<char const*> const& supportedCommands();

protected:
    // The load itself, on `m_config`'s copy; the connect step calls it at every attempt.
    stl::ErrorE _configLoad();
    stl::ErrorE _resolveServerAddress();
    void _saveServerIpCache(char const* address);
    // The cached address, or empty when there is none usable.
    std::string _loadServerIpCache();
    void _setWorkerState(WorkerStateE state) { m_workerState.store(state); }
    void _setPhase(ConnectionPhaseE phase) { m_phase.store(phase); }

    // The transport's notification handler (receive thread): only versions, phase and the pending
    // flag change here; the worker acts on them.
    void _onNotification(nlohmann::json const& payload);
    void _onSyncConfigNotification(nlohmann::json const& args);
    void _startSyncInProgress(ServerSyncVersions const& versions);
    void _onSyncInvalidateNotification(nlohmann::json const& args);
    // The version keys of one "sync_versions" object over `versions`; a key whose value is not a
    // whole number from 0 to 2^64 - 1 leaves its field as it was.
    static void _parseSyncVersions(nlohmann::json const& syncVersions, ServerSyncVersions& versions);
    void _clearServerSyncVersions();

    // Remote commands of the cloud. One call takes at most one queued request and hands it to
    // the handler of its "cmd" (the worker's Idle step calls it); each handler answers through
    // the request's reply handle, at most once.
    void _processIncomingRequests();
    void processDevHelpCommand(CloudStreamComAdapter& reply);
    void processUnknownCommand(CloudStreamComAdapter& reply, std::string const& name);
    // Device commands (qelt_cloud_stream_client_cmd_device.cpp).
    void processDevCfgSetCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevInfoGetCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevDataGetFull(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevPairCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevRebootCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevExecCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevLog(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processHistoryRefetchCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    // File commands (qelt_cloud_stream_client_cmd_file.cpp). A resolved path may be used when it
    // is one of the roots "/data" and "/var/log" (under the host root) or lies below one.
    static bool pathAllowed(std::string const& resolvedPath);
    void processDevFileGetCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevFilePutCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevFileListCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    // Charging commands (qelt_cloud_stream_client_cmd_charging.cpp).
    void processDevChrgAuthCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevChrgDeauthCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevChrgPauseCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevChrgResumeCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    // Authorization timer commands (qelt_cloud_stream_client_cmd_timer.cpp).
    void processDevChrgTmrAddCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevChrgTmrEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processDevChrgTmrRemCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    // RFID card commands (qelt_cloud_stream_client_cmd_rfid.cpp).
    void processRfidCardAddStartCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processRfidCardAddCancelCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processRfidCardAddStatusCommand(CloudStreamComAdapter& reply);
    void processRfidCardAddCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processRfidCardEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processRfidCardDeleteCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    // LED, energy meter, charging point and price commands (qelt_cloud_stream_client_cmd_config.cpp).
    void processLedConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processChargingPointConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processEnergymeterConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);
    void processUpdatePriceValuesCommand(CloudStreamComAdapter& reply, nlohmann::json const& request);

    static void worker(stl::RunnableBase::Params const* params, CloudStreamClient* self);
    // Each gives whether the step completed its exchange with the server.
    bool stateConnect();
    bool stateKeepAlive();
    bool stateUpdate();
    void stateIdle();
    // Hands the incident reporter's pending incidents to the cloud in one request.
    void flushIncidents();
    // One step of the DESFire relay between the cloud and the card.
    void stateDesfireAuth();
    // The DESFire relay's end for a card that is not accepted; then `next` is the worker state.
    void _desfireReject(WorkerStateE next);
    // Two hexadecimal digits a byte, each pair read on its own.
    static std::vector<uint8_t> hexToBytes(std::string const& hex);
    // The back-off wait in milliseconds for the next attempt (logged).
    uint32_t _backoffWaitMs();
    // Sleeps in slices of at most 100 ms; false when the stop flag ended it.
    static bool _sleepSliced(stl::RunnableBase::Params const* params, uint32_t milliseconds);
    // A keep-alive exchange that failed with `result`; gives false (the step did not complete).
    bool _keepAliveFailed(char const* what, stl::ErrorE result);
    // The stop of the runnable or of stop(), which comes first.
    bool _stopRequested(stl::RunnableBase::Params const* params) const;
    // The idle worker's sleep: until m_wakeup is notified, the nearest countdown (m_nextDue) or the
    // silence limit falls due, or a stop; after an exchange that did not complete (`pace` false) at
    // most 1000 ms of real time. False when a stop ended it.
    bool _idleWait(stl::RunnableBase::Params const* params, bool pace);
    // For stateIdle, before each expiry it reads: a running countdown's expiry joins m_nextDue.
    void _noteDue(stl::timer::Countdown const& countdown);
    // The longest the cloud may stay without a frame on a link taken as up: one keep-alive period
    // and the time-out of its answer.
    stl::time::TimeValue _silenceLimit() const;
    // When that limit runs out: counted from the last frame of the cloud, or from the end of the
    // worker's last long step of its own (a command, the clean-up), during which it asks nothing.
    stl::time::TimeValue _silenceDeadline();
    // The time-out of a response wait [ms]: the response time-out, cut to the silence deadline (at
    // least 1 ms), so that a silent cloud is noticed when its time is up.
    uint32_t _responseWaitMs();
    // A link taken as up on which the silence limit ran out: closes it and goes to Connect; true then.
    bool _reconnectIfSilent();

    mutable stl::Mutex m_lock{"CloudStreamClient"};
    ws::CloudStreamWebSocket m_transport;
    std::atomic<WorkerStateE> m_workerState{WorkerStateE::Connect};
    CloudStreamClientConfig m_config;   // published; read under m_lock
    CloudStreamClientConfig m_loading;  // the worker's copy while a load runs
    long long m_loggedBadPort = -1;     // the out-of-range port already reported
    Resolver m_resolver;

    DeviceManager* m_deviceManager = nullptr;
    std::atomic<ConnectionPhaseE> m_phase{ConnectionPhaseE::Disconnected};
    stl::timer::Countdown m_keepAliveTimer{stl::time::Sec(20)};
    stl::timer::Countdown m_updateTimer{stl::time::Sec(10)};
    stl::timer::Countdown m_historyTimer{stl::time::Hours(24)};
    stl::timer::Countdown m_errorTimer{stl::time::Sec(5)};
    stl::timer::Countdown m_incidentTimer{stl::time::Sec(30)};
    ServerSyncVersions m_serverSyncVersions; // under m_lock
    bool m_fullDocumentSent = false;
    uint32_t m_keepAliveFailCount = 0;
    uint32_t m_backoffDelayMs = 0; // [ms]
    std::atomic<bool> m_syncConfigPending{false};
    // A "server.sync_config" that came while the worker had not yet taken the identify answer in
    // front of it: its versions are kept, and the worker applies it once it is accepted.
    std::atomic<bool> m_syncConfigEarly{false};
    uint32_t m_responseTimeoutMs = kResponseTimeoutMs; // [ms]; shorter in tests
    stl::String m_desfireUid;  // the card being authenticated
    uint32_t m_desfireStep = 0; // 0 start, 1 waiting for "auth_first", 2 waiting for "auth_verify"

    // What the idle worker sleeps on: frames and the loss of the link, cards queued for the
    // cloud's verification, local changes, stop().
    stl::Wakeup m_wakeup;
    std::atomic<bool> m_stopping{false};
    // The card-pending events of the RFID manager; they only wake the worker (after m_wakeup, so
    // that it is released first).
    stl::event::channel::EventReceiver m_cardEvents;
    stl::time::TimeValue m_nextDue;     // nearest expiry of the countdowns at the last Idle pass
    stl::time::TimeValue m_busyEndedAt; // end of the worker's last command or clean-up
    bool m_idleFoundWork = false;       // the last Idle pass served a request or a card
    bool m_localChangeHookSet = false;  // start() installed the device manager's hook
};

} // namespace qelt
