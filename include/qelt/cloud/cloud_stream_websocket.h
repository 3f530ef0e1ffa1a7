#pragma once
// The message layer of the cloud link, over one WSConnection and the stream machinery:
// - requests of the station: one JSON request at a time, then a wait for its response and status;
// - requests of the cloud: frames of streams the station did not open, put together per stream id
//   into complete messages (JSON, optionally followed by binary) and queued for the cloud client,
//   which answers them later by stream id;
// - notifications of the cloud: JSON that expects no answer, handed to a callback;
// - responses of the station: JSON documents on the request's stream id.
//
// The cloud client's worker calls every public operation; the connection's service thread feeds
// the frames and calls the notification handler. Lock order: request mutex, incoming mutex, the
// stream table's lock; no handler is called with a lock of this class held.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cloud/ws_connection.h"
#include "qelt/cloud/ws_memory_budget.h"
#include "qelt/cloud/ws_stream_manager.h"
#include "qelt/rate_limited_log.h"
#include "stl/error.h"
#include "stl/function.h"
#include "stl/stream/stream_base.h"

namespace qelt::ws {

struct IncomingRequest {
    uint32_t streamId = 0;
    nlohmann::json json;          // null when it was unreadable
    std::vector<uint8_t> binary;  // bytes that followed the JSON on the same stream
    bool hasBinary = false;
};

class CloudStreamWebSocket {
public:
    static constexpr std::size_t kMaxIncomingQueue = 128;
    static constexpr std::size_t kMaxPendingIncoming = 256;
    static constexpr uint32_t kWaitStepMs = 500;          // [ms]
    static constexpr int64_t kIncomingSweepMs = 1000;     // how often idle incoming messages are looked for [ms]
    // Memory of all unfinished messages of the cloud together: the largest message (JSON with a
    // file of the configured maximum size behind it) and this margin, so that a JSON request still
    // gets through while a file of that size is arriving [bytes].
    static constexpr uint64_t kIncomingBudgetMargin = WSStream::kDefaultDataLimit;
    // What the parsed JSON of the queued requests may take together, by parsedJsonBytes; an empty
    // queue takes any one request that passed its own bounds (the configured max request size of
    // its text, kMaxJsonElements values) [bytes].
    static constexpr uint64_t kMaxQueuedJsonBytes = 32u * 1024 * 1024;

    using NotificationHandler = stl::Function<void(nlohmann::json const&)>;

    CloudStreamWebSocket();
    ~CloudStreamWebSocket();
    CloudStreamWebSocket(CloudStreamWebSocket const&) = delete;
    CloudStreamWebSocket& operator=(CloudStreamWebSocket const&) = delete;

    void setConfig(WSClientConfig const& config);
    stl::ErrorE connect();
    void disconnect();
    bool isConnected() const;
    // Back to the initial state for a new connection: closed, nothing outstanding or queued.
    void reset();
    // Ends the use: a response wait returns OperationCanceled at once, the connection closes.
    void stop();
    bool isStopping() const { return m_stopping.load(); }
    void setOnNotification(NotificationHandler handler);

    // Ok, ConnectionError, AllocError (stream table full) or a send error of the connection. A
    // text value that is not valid UTF-8 throws the JSON library's type_error.
    stl::ErrorE sendRequest(nlohmann::json const& request);
    // Ok with the response and its status; InvalidState (no request), OperationCanceled (stop),
    // ConnectionError (link lost or stream failed), OperationTimedOut, FormatError (not JSON), or
    // Repeat for a zero time-out. Whatever the result, the request's stream leaves the table.
    stl::ErrorE recvResponseWait(nlohmann::json& response, uint32_t& status, uint32_t timeoutMs);
    // Ok with the oldest queued request of the cloud; Repeat when none; ConnectionError offline.
    // A request's file bytes count against the incoming budget from their first frame until the
    // worker is done with it: requestHandled, the next call (the worker runs one request at a
    // time) or a reset.
    stl::ErrorE recvRequestWithBinary(nlohmann::json& request, std::vector<uint8_t>& binary, bool& hasBinary,
                                      uint32_t& streamId);
    // The request taken last is handled and its bytes are freed: they go back to the budget.
    void requestHandled();
    stl::ErrorE sendResponse(uint32_t streamId, nlohmann::json const& response, uint32_t status);
    stl::ErrorE sendOkResponse(uint32_t streamId);
    stl::ErrorE sendErrorResponse(uint32_t streamId, std::string const& text, uint32_t status);
    // Sends `source` (at most `sizeLimit` bytes) as the whole answer to the request on `streamId`:
    // binary file frames only, the first carrying `status`. Each frame waits for room in the send
    // queue, so a file of any allowed size goes through; JSON frames queued meanwhile overtake it.
    // ConnectionError (offline, the link dropped, or the file could not be read to its announced
    // size), FileNotOpen, OperationCanceled (stop), OperationTimedOut (no frame left the queue for
    // kFileStallMs) or the transfer's own result. `begun` (when given) tells whether frames of the
    // file went out: a failure after that has ended the stream with one more frame, the next
    // sequence number marked Last with the result as its status (a stop excepted), and no other
    // answer may follow on the stream.
    stl::ErrorE sendFileResponse(uint32_t streamId, stl::stream::IStreamBase& source, uint64_t sizeLimit,
                                 uint32_t status, bool* begun = nullptr);
    static constexpr uint32_t kFileStallMs = 30000; // [ms]

    // The reconnect thread; only used when the config turns auto reconnect on.
    void startReconnectThread();
    void stopReconnectThread();

    WSConnection& connection() { return m_connection; }
    WSStreamManager& streams() { return m_streams; }
    std::size_t pendingIncoming() const;
    std::size_t queuedIncoming() const;
    // What the parsed JSON of the queued requests takes, by parsedJsonBytes [bytes].
    uint64_t queuedJsonBytes() const;
    // The memory budget of the messages of the cloud: the unfinished ones, the file bytes of the
    // queued requests and of the one the worker took last.
    WSMemoryBudget const& incomingBudget() const { return *m_budget; }

private:
    void rebindCallbacks();
    void handleMessage(uint8_t const* frame, std::size_t length);
    void handleUnmatchedMessage(WSMessageHeader const& header, uint8_t const* payload, std::size_t length);
    // With m_requestMutex held: forgets the outstanding request and takes its stream out of the table.
    void dropCurrentRequestLocked();
    // With m_incomingMutex held: drops incoming messages idle for the stream time-out.
    void sweepPendingLocked(bool force);
    // With m_incomingMutex held: takes a message out of the pending map and ignores the rest of its
    // frames (until a frame of sequence 0 starts a new message on its id).
    void dropPendingLocked(uint32_t streamId);
    uint32_t newestPendingLocked() const;
    void clearIncoming();
    void reconnectLoop();
    uint64_t incomingDataLimit() const;
    // The longest JSON text a request of the cloud may have: the configured max request size [bytes].
    std::size_t requestJsonLimit() const;
    // With m_incomingMutex held: queues a complete request whose parsed JSON takes `jsonBytes` and
    // whose file holds `fileBytes` of the budget, or drops it (logged, its bytes given back) when
    // the queue is full.
    void queueLocked(IncomingRequest&& request, uint64_t jsonBytes, uint64_t fileBytes, char const* what);

    WSClientConfig m_config;
    mutable std::mutex m_configMutex;
    WSConnection m_connection;
    WSStreamManager m_streams;
    std::atomic<bool> m_stopping{false};

    std::mutex m_requestMutex;
    std::shared_ptr<WSStream> m_currentRequest;
    // The stream a wait is on, so stop() and a lost link can wake it at once.
    std::mutex m_waitMutex;
    std::shared_ptr<WSStream> m_waiting;

    struct PendingIncoming {
        std::shared_ptr<WSStream> stream;
        uint64_t arrival = 0; // order of the first frames, to find the newest message
    };
    // Declared before the streams that give their memory back to it.
    std::shared_ptr<WSMemoryBudget> m_budget;
    mutable std::mutex m_incomingMutex;
    struct Queued {
        IncomingRequest request;
        uint64_t jsonBytes = 0; // its share of m_queuedJsonBytes
        uint64_t fileBytes = 0; // what its file holds of the budget [bytes]
    };
    std::deque<Queued> m_incoming;
    uint64_t m_queuedJsonBytes = 0;
    uint64_t m_takenFileBytes = 0; // of the budget, by the file of the request the worker took last [bytes]
    // Lines of frames refused from the cloud: the first of a kind, then a count at most once a minute.
    RateLimitedLog m_refusals;
    std::map<uint32_t, PendingIncoming> m_pending;
    uint64_t m_arrivals = 0;
    // Ids of dropped messages whose further frames are ignored; the oldest is forgotten first.
    std::set<uint32_t> m_dropped;
    std::deque<uint32_t> m_droppedOrder;
    int64_t m_lastSweepMs = 0;

    std::mutex m_callbackMutex;
    NotificationHandler m_onNotification;

    std::atomic<bool> m_autoReconnect{false};
    uint32_t m_reconnectInitialDelayMs = 1000;
    uint32_t m_reconnectMaxDelayMs = 30000;
    uint32_t m_maxReconnectAttempts = 0;
    std::mutex m_reconnectMutex;
    std::condition_variable m_reconnectSignal;
    std::thread m_reconnectThread;
    std::atomic<bool> m_reconnectActive{false};
};

} // namespace qelt::ws
