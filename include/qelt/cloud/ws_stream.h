#pragma once
// One incoming message of the cloud link, put together from its frames: frames are ordered by
// sequence number (early ones wait in a bounded reorder buffer), duplicates are dropped, the
// compressed form is undone, and the JSON part and a trailing binary part are handed out once every
// frame has arrived. Threads wait on it for completion.
//
// Bounds: a reorder window of 32 sequence numbers past the expected one, at most 32 buffered frames
// and 16 MiB buffered; the in-order data is capped (16 MiB by default, the file-size limit where a
// file may follow the JSON), beyond which the stream fails and frees its memory. Memory is
// allocated as the data arrives, never ahead of it on the sender's word; a stream given a budget
// takes every byte it allocates from it first.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cloud/ws_memory_budget.h"
#include "qelt/cloud/ws_message_header.h"
#include "stl/error.h"

namespace qelt::ws {

class WSStream {
public:
    enum class StateE : uint8_t { New = 0, Receiving = 2, Complete = 4, Failed = 5 };

    static constexpr uint32_t kReorderWindow = 32;              // sequence numbers past the expected one
    static constexpr std::size_t kMaxBufferedChunks = 32;
    static constexpr uint64_t kMaxBufferedBytes = 16u * 1024 * 1024; // [bytes]
    static constexpr uint64_t kDefaultDataLimit = 16u * 1024 * 1024; // in-order data of a JSON message [bytes]
    static constexpr uint64_t kDefaultTimeoutMs = 30000;             // inactivity limit [ms]
    static constexpr int kMaxJsonDepth = 64;

    // With a budget, the bytes the stream holds (its data's capacity and the buffered frames) are
    // taken from it and given back when freed.
    explicit WSStream(uint32_t streamId, uint64_t dataLimit = kDefaultDataLimit,
                      std::shared_ptr<WSMemoryBudget> budget = nullptr);
    ~WSStream();
    WSStream(WSStream const&) = delete;
    WSStream& operator=(WSStream const&) = delete;

    // Feeds one frame; `payload` holds header.payloadSize bytes. False only when the budget could
    // not give the memory the frame needs: the frame was not taken, and the stream is as before.
    bool processChunk(WSMessageHeader const& header, uint8_t const* payload);

    // The JSON part of a complete message: InvalidState unless Complete, FormatError when not JSON
    // (or nested deeper than 64); an empty message gives an empty object.
    stl::ErrorE getJSON(nlohmann::json& out) const;
    // The same for a caller that reports failures itself (no log line): FormatError with the reason
    // in `error`, also for a JSON part longer than `maxBytes`; `parsedBytes` receives what the
    // parsed value may take (parsedJsonBytes).
    stl::ErrorE getJSON(nlohmann::json& out, std::string& error, std::size_t maxBytes, uint64_t& parsedBytes) const;
    // The bytes that followed the JSON part (empty without a JSON-to-binary switch).
    std::vector<uint8_t> getBinaryData() const;
    // The same bytes moved out without a copy, with the budget's bytes that hold them: `held`
    // receives them, and the caller gives them back to the budget once it frees the bytes. The
    // stream holds no data afterwards, so its JSON part is read first.
    std::vector<uint8_t> takeBinaryData(uint64_t& held);
    // Ok when Complete, ConnectionError when Failed, OperationTimedOut otherwise within `timeoutMs`.
    stl::ErrorE waitForCompletion(uint32_t timeoutMs);
    // Ends every current and later waitForCompletion at once (its owner gave up on the stream).
    void interrupt();
    // No frame for the inactivity limit and not Complete.
    bool isTimedOut() const;

    uint32_t streamId() const { return m_streamId; }
    StateE state() const;
    uint32_t status() const;
    bool hasBinary() const;
    uint32_t receivedChunks() const;
    // Whether the frame of `sequence` was taken (appended or buffered).
    bool holdsSequence(uint32_t sequence) const;
    // Bytes taken from the budget (counted without one too) [bytes].
    uint64_t heldBytes() const;
    // Why the stream failed ("" while it has not): a few words for the line of whoever drops it.
    char const* failureReason() const;

private:
    struct BufferedChunk {
        std::vector<uint8_t> bytes;
        uint16_t flags = 0;
        uint8_t dataType = 0;
    };

    // All with m_mutex held.
    void processReorderBuffer(bool& lastSeen);
    // Appends the payload of the frame next in sequence, noting where the JSON part ends.
    bool appendInOrder(uint8_t dataType, uint8_t const* bytes, std::size_t size);
    // Payload bytes of the buffered frames that follow `from` without a gap, as draining takes them.
    uint64_t drainableBytes(uint64_t from) const;
    // Room for `needed` bytes of data, taken from the budget; false when it has not got enough.
    bool reserveData(uint64_t needed);
    void releaseHeld(uint64_t bytes);
    // `why`: a literal (kept, not copied).
    void fail(char const* why);
    void complete();
    void applyStatus(WSMessageHeader const& header);

    uint32_t const m_streamId;
    uint64_t const m_dataLimit; // [bytes]
    std::shared_ptr<WSMemoryBudget> const m_budget;
    uint64_t m_held = 0; // taken from the budget: data capacity and buffered payload [bytes]
    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    StateE m_state = StateE::New;
    char const* m_failure = "";
    bool m_interrupted = false;
    uint32_t m_status = 0;
    bool m_statusSet = false;
    uint32_t m_totalSize = 0;
    uint32_t m_totalChunks = 0;
    uint32_t m_receivedChunks = 0;
    uint64_t m_nextSequence = 0; // 64 bits: the window test must not wrap near 2^32
    std::vector<uint8_t> m_data;
    bool m_compressed = false;
    uint64_t m_binaryOffset = 0;
    uint8_t m_lastDataType = 0;
    // Every sequence number below m_nextSequence has been accepted; the early ones are the keys here.
    std::map<uint32_t, BufferedChunk> m_reorder;
    uint64_t m_bufferedBytes = 0;
    int64_t m_lastActivityMs; // monotonic [ms]
};

} // namespace qelt::ws
