#pragma once
// Point-to-point sync sessions between the stations of one topological group: this station, as
// initiator, pushes data sets and media files to one station after another; as target, it answers
// a session from a station of its own group and stores what arrives. Sessions are opened with a
// challenge that the target signs with the group key; each chunk waits for its acknowledgement
// before the next is sent.
//
//     SyncSessionManager manager;
//     manager.setTopologicalGroupId(7);
//     manager.setStationId("SN-1");
//     manager.setCoordinationService(&StationCoordinationService::instance());
//     manager.setMediaDirectory(SYNC_MEDIA_DIRECTORY);
//     StationCoordinationService::instance().setSyncSessionManager(&manager);
//     SyncBroadcastResult r = manager.broadcastToGroup({}, true, 60000); // blocks the caller
//
// Threads: the handlers are called on the thread that delivers coordination messages (the
// websocket I/O thread) and only queue the message; the manager's own worker thread ("Sync-Session")
// does everything that takes time (chunk reading and writing, base64, SHA-256, signing), so a
// large media folder never holds up the other coordination messages. The media folder is listed
// and hashed on the calling thread of syncToStation (hashes are cached by file size and mtime).
// Lock order: the session lock, then the coordination service's lock or the file manager's lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/coordination/pq_authenticator.h"
#include "qelt/coordination/sync/sync_file_manager.h"
#include "stl/function.h"
#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/wakeup.h"

namespace qelt::coordination {

class StationCoordinationService;

// The outcome of one session.
struct StationSyncResult {
    stl::String station; // the peer's address
    bool success = false;
    stl::String error;
    uint32_t items_synced = 0;
    uint32_t files_synced = 0;
    uint64_t bytes_sent = 0; // data set text plus raw file bytes [bytes]
};

// The outcome of a group broadcast.
struct SyncBroadcastResult {
    bool success = false; // at least one station succeeded
    uint32_t stations_succeeded = 0;
    uint32_t stations_failed = 0;
    stl::String error;
    std::vector<StationSyncResult> results; // one per station tried, in order
};

class SyncSessionManager {
public:
    struct SessionStatus {
        bool active = false;
        bool is_initiator = false;
        stl::String peer;
        float progress = 0.0f; // 0 .. 1 (data set bytes can take it past 1)
        stl::String current_item; // always empty
        uint32_t items_completed = 0;
        uint32_t items_total = 0;
        uint32_t files_completed = 0;
        uint32_t files_total = 0;
        uint64_t bytes_transferred = 0; // [bytes]
        uint64_t bytes_total = 0;       // [bytes]
    };

    using DataProvider = stl::Function<stl::String(SyncDataTypeE)>;
    using DataApplier = stl::Function<bool(SyncDataTypeE, stl::String const&)>;

    // Received session messages waiting for the worker beyond this many are dropped (stop and wait
    // keeps one or two in flight; a flood must not grow memory without bound).
    static constexpr std::size_t kMaxPendingMessages = 64;

    // Starts the worker thread.
    SyncSessionManager();
    // cancelSession(), then the worker is stopped; the file manager deletes an unfinished receive.
    ~SyncSessionManager();
    SyncSessionManager(SyncSessionManager const&) = delete;
    SyncSessionManager& operator=(SyncSessionManager const&) = delete;

    void setTopologicalGroupId(uint64_t id);
    void setStationId(stl::String const& id);
    // Not owned; it must outlive the manager's use of it. Its group key signs and verifies the
    // challenges.
    void setCoordinationService(StationCoordinationService* service);
    void setMediaDirectory(stl::String const& directory);
    void setDataProvider(DataProvider provider);
    void setDataApplier(DataApplier applier);

    // Runs one initiator session to the station at `address`; blocks until it ends.
    StationSyncResult syncToStation(stl::String const& address, std::vector<SyncDataTypeE> const& dataTypes,
                                    bool includeFiles, uint32_t timeoutMs);
    // Sessions to every authenticated connected station of the own topological group, in turn.
    SyncBroadcastResult broadcastToGroup(std::vector<SyncDataTypeE> const& dataTypes, bool includeFiles,
                                         uint32_t timeoutPerStationMs);

    // Called by the coordination service with the sender's address; each queues the message and
    // returns at once.
    void handleSyncInit(SyncInitMessage const& message, stl::String const& address);
    void handleSyncAuthResponse(SyncAuthResponseMessage const& message, stl::String const& address);
    void handleSyncDataHeader(SyncDataHeaderMessage const& message, stl::String const& address);
    void handleSyncDataChunk(SyncDataChunkMessage const& message, stl::String const& address);
    void handleSyncDataAck(SyncDataAckMessage const& message, stl::String const& address);
    void handleSyncComplete(SyncCompleteMessage const& message, stl::String const& address);
    void handleSyncResult(SyncResultMessage const& message, stl::String const& address);

    SessionStatus getStatus() const;
    // Ends both sessions; a waiting syncToStation returns with success false.
    void cancelSession();

    // False without an applier.
    bool applyConfigData(SyncDataTypeE type, stl::String const& text);
    // 32 random bytes in base64 (44 characters); "" when the random source fails.
    stl::String generateChallenge();
    // The base64 signature of the decoded challenge; "" without a private key.
    stl::String signChallenge(stl::String const& challenge);
    bool verifySignature(stl::String const& challenge, stl::String const& signedChallenge);
    // Signs `message` with the coordination service and sends it to `address`.
    bool sendMessage(stl::String const& address, CoordinationMessageBase const& message);

    // Every queued message handled and the worker idle (for tests and benchmarks).
    void waitIdle();

    SyncFileManager& fileManager() { return m_fileManager; }

private:
    struct InitiatorSession {
        bool active = false;
        stl::String peer;
        std::vector<SyncDataTypeE> data_types;
        bool include_files = false;
        stl::String challenge;
        bool authenticated = false;
        uint32_t data_type_index = 0;
        uint32_t file_index = 0;
        uint32_t chunk_index = 0; // 0: the current file is not open yet
        bool awaiting_ack = false;
        uint32_t items_sent = 0;
        uint32_t files_sent = 0;
        uint64_t bytes_sent = 0; // [bytes]
        std::vector<SyncFileInfo> files;
        bool result_received = false;
        bool result_success = false;
        stl::String error;
    };

    struct TargetSession {
        bool active = false;
        stl::String peer;
        bool authenticated = false;
        SyncDataHeaderMessage current_header;
        std::vector<uint8_t> data_buffer;
        uint32_t items_applied = 0;
        uint32_t files_applied = 0;
        uint64_t bytes_received = 0; // [bytes of chunk text]
        std::vector<SyncDataTypeResult> data_type_results;
        std::vector<stl::String> failed_files;
    };

    using Lock = std::unique_lock<stl::Mutex>;

    void post(char const* what, std::function<void()> job);
    void workerLoop();

    // What the handlers queue: run on the worker, one message at a time.
    void onSyncInit(SyncInitMessage const& message, stl::String const& address);
    void onSyncAuthResponse(SyncAuthResponseMessage const& message, stl::String const& address);
    void onSyncDataHeader(SyncDataHeaderMessage const& message, stl::String const& address);
    void onSyncDataChunk(SyncDataChunkMessage const& message, stl::String const& address);
    void onSyncDataAck(SyncDataAckMessage const& message, stl::String const& address);
    void onSyncComplete(SyncCompleteMessage const& message, stl::String const& address);
    void onSyncResult(SyncResultMessage const& message, stl::String const& address);

    void sendNextData(Lock& lock);
    void endInitiator(bool success, stl::String const& error); // session lock held
    void resetTarget();                                        // session lock held
    void stamp(CoordinationMessageBase& message) const;        // session lock held

    mutable stl::Mutex m_mutex{stl::String("SyncSessionManager")};
    std::condition_variable_any m_resultSignal;
    std::atomic<bool> m_cancel{false};
    std::atomic<uint64_t> m_cancels{0}; // cancelSession calls; a broadcast stops when it changes
    uint64_t m_topologicalGroupId = 0;
    stl::String m_stationId;
    std::atomic<StationCoordinationService*> m_coordinationService{nullptr};
    SyncFileManager m_fileManager;
    DataProvider m_dataProvider;
    DataApplier m_dataApplier;
    InitiatorSession m_initiator;
    uint64_t m_initiatorGeneration = 0; // counts initiator sessions started
    TargetSession m_target;

    // The worker's queue; a leaf lock, held only to push or pop.
    stl::Mutex m_queueMutex{stl::String("SyncSessionQueue")};
    std::condition_variable_any m_queueIdle;
    std::deque<std::function<void()>> m_queue;
    bool m_working = false;
    std::atomic<bool> m_stop{false};
    stl::Wakeup m_wakeup;
    stl::Thread m_worker;
};

} // namespace qelt::coordination
