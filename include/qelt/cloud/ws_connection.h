#pragma once
// The station's single websocket client connection to the cloud service, on libwebsockets: parses
// the server URL, sets up TLS with the station's client certificate, opens the connection and waits
// for it, runs the library's event loop on a service thread of its own, writes frames from a
// priority queue and cuts the received bytes back into frames for one callback. It knows nothing
// of streams or requests.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qelt/cloud/ws_frame_receiver.h"
#include "qelt/cloud/ws_send_queue.h"
#include "stl/error.h"
#include "stl/function.h"
#include "stl/time.h"

struct lws;
struct lws_context;

namespace qelt::ws {

struct WSClientConfig {
    std::string url;             // "wss://host:port/path" or "ws://..."
    std::string caPath;          // PEM CA chain that verifies the server
    std::string certPath;        // PEM client certificate
    std::string keyPath;         // PEM client private key
    uint32_t maxRequestSize = 1048576;    // [bytes], for the client
    uint32_t maxResponseSize = 1048576;   // [bytes], for the client
    uint32_t maxFileSize = 1073741824;    // [bytes], for the client
    uint32_t connectTimeoutSec = 10;      // [s]
    bool verifyServerCert = true;
    bool skipHostnameCheck = false;
    std::string tlsGroups;       // OpenSSL groups list; empty: the library's default
    bool autoReconnect = false;
    uint32_t reconnectInitialDelayMs = 1000; // [ms]
    uint32_t reconnectMaxDelayMs = 30000;    // [ms]
    uint32_t maxReconnectAttempts = 0;       // 0: unlimited
};

// Where a URL points; the pure part of connecting.
struct WSUrl {
    bool tls = false;
    std::string host; // without brackets for an IPv6 address
    uint16_t port = 0;
    std::string path;
};

// Parses "wss://host[:port][/path]", "ws://..." or a bare "host..." (plain). An IPv6 address is
// written in brackets. InvalidArgument for a port that is not a decimal number in 1..65535 or an
// empty host.
stl::ErrorE parseWsUrl(std::string const& url, WSUrl& out);

class WSConnection {
public:
    enum class StateE : uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Closing = 3, Error = 4 };

    static constexpr std::size_t kMaxQueuedFrames = WSSendQueue::kMaxFrames;
    static constexpr int kFramesPerWritable = 16;
    static constexpr char const* kProtocolName = "qelt-cloud-stream";

    WSConnection() = default;
    ~WSConnection();
    WSConnection(WSConnection const&) = delete;
    WSConnection& operator=(WSConnection const&) = delete;

    // Ok once connected; InvalidState, InvalidArgument, NotInitialized or ConnectionError otherwise.
    stl::ErrorE connect(WSClientConfig const& config);
    // Closes everything; safe in any state and repeatedly.
    void disconnect();
    bool isConnected() const { return m_state.load() == StateE::Connected; }
    StateE state() const { return m_state.load(); }
    // Queues a copy of one complete frame; higher priorities are written first, equal ones in order.
    // ConnectionError when not connected, OpWouldBlock when 1024 frames wait.
    stl::ErrorE send(uint8_t const* frame, std::size_t length, uint8_t priority);
    std::size_t queuedFrames() const;
    // Waits until fewer than `frames` frames wait in the send queue: true then; false when the
    // connection is not up or `timeoutMs` [ms] passed without that much room.
    bool waitForRoom(std::size_t frames, uint32_t timeoutMs);
    std::string serverAddress() const;

    void setOnMessage(stl::Function<void(uint8_t const*, std::size_t)> callback);
    void setOnDisconnected(stl::Function<void()> callback);
    void setOnError(stl::Function<void(std::string const&)> callback);
    // Called on the service thread once received bytes have made whole frames (after every one of
    // them went to the message callback) and once the connection went down by itself (after the
    // disconnected or error callback): for an owner that sleeps until the link has news.
    void setOnActivity(stl::Function<void()> callback);
    // The monotonic time (stl::time) of the last whole frame received, or of the establishment of
    // the connection when none came since: the peer's last sign of life. Bytes that make no frame
    // do not count.
    stl::time::Millis lastFrameReceived() const { return stl::time::Millis(m_lastFrameMs.load()); }

    // Library callbacks, on the service thread.
    void handleConnected();
    void handleDisconnected();
    void handleError(std::string const& text);
    void handleWritable();
    void handleReceive(uint8_t const* data, std::size_t length);
    void handleLoadClientVerifyCerts(void* sslContext);

private:
    void serviceThread();
    void destroyContext();
    void notifyActivity();

    lws_context* m_context = nullptr;
    lws* m_wsi = nullptr; // the library clears it when the connection closes
    std::atomic<StateE> m_state{StateE::Disconnected};
    std::atomic<bool> m_running{false};
    WSClientConfig m_config;
    WSUrl m_url;
    std::thread m_thread;
    mutable std::mutex m_queueMutex;
    WSSendQueue m_queue;
    std::condition_variable m_roomSignal; // frames left the queue, or the connection went down
    std::atomic<bool> m_writePending{false};
    WSFrameReceiver m_receiver;
    std::vector<uint8_t> m_writeBuffer;
    mutable std::mutex m_callbackMutex;
    stl::Function<void(uint8_t const*, std::size_t)> m_onMessage;
    stl::Function<void()> m_onDisconnected;
    stl::Function<void(std::string const&)> m_onError;
    stl::Function<void()> m_onActivity;
    std::atomic<int64_t> m_lastFrameMs{0}; // [ms] of stl::time's monotonic clock
    std::mutex m_lifecycleMutex; // connect's set-up and disconnect
    std::mutex m_connectMutex;
    std::condition_variable m_connectSignal;
    mutable std::mutex m_addressMutex;
    std::string m_serverAddress;
};

} // namespace qelt::ws
