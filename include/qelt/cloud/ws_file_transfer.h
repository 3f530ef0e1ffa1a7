#pragma once
// Cuts one file (any readable stream) into the binary frames of the cloud link, one frame of at
// most 64 KiB at a time, so a file of any size is sent with one buffer's worth of memory:
//
//     WSFileTransfer transfer;
//     transfer.startUpload(streamId, file, sizeLimit, 0, false, status);
//     for (auto frame = transfer.getNextUploadChunk(); !frame.empty(); frame = transfer.getNextUploadChunk()) { ... }
//
// "Upload" is the station-to-cloud direction. The first frame carries the status; the last one is
// marked Last. An empty file (or a size limit of 0) gives one Last frame without payload, so the
// cloud sees the answer end.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "qelt/cloud/ws_message_header.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/stream/stream_base.h"

namespace qelt::ws {

class WSFileTransfer {
public:
    enum class DirectionE : uint8_t { Upload = 0, Download = 1 };

    explicit WSFileTransfer(DirectionE direction = DirectionE::Upload) : m_direction(direction) {}
    WSFileTransfer(WSFileTransfer const&) = delete;
    WSFileTransfer& operator=(WSFileTransfer const&) = delete;

    // InvalidState (not an upload), FileNotOpen (source closed), InvalidArgument (more than
    // 4294967295 bytes to send; error set) or Ok. The size sent is the smaller of `sizeLimit` and
    // the source's size [bytes], read from the source's current position.
    stl::ErrorE startUpload(uint32_t streamId, stl::stream::IStreamBase& source, uint64_t sizeLimit,
                            uint32_t firstSequence, bool isRequest, uint32_t status);
    // The next complete frame (header and payload), or empty when the transfer is complete or
    // failed (then error() is set and errorText() says why).
    std::vector<uint8_t> getNextUploadChunk();

    // The frame that ends a transfer of which only the first `framesSent` frames went out (the
    // file shrank, or the send broke off): the sequence number after them, marked Last, without
    // payload, carrying `status`. A receiver that reassembles by sequence number takes it as the
    // end of the message and sees the error, instead of waiting for frames that never come.
    std::vector<uint8_t> getEndChunk(uint32_t framesSent, uint32_t status) const;

    bool complete() const { return m_complete.load(); }
    bool error() const { return m_error.load(); }
    std::string errorText() const;
    uint64_t totalSize() const;
    uint64_t bytesTransferred() const { return m_bytesTransferred.load(); }
    uint32_t totalChunks() const;

private:
    void failLocked(char const* text);
    WSMessageHeader headerLocked(uint32_t sequence, uint32_t chunkIndex, uint32_t payloadSize, bool last,
                                 uint32_t status) const;

    DirectionE m_direction;
    uint32_t m_streamId = 0;
    std::atomic<bool> m_complete{false};
    std::atomic<bool> m_error{false};
    std::string m_errorText;
    uint64_t m_totalSize = 0;                 // [bytes]
    std::atomic<uint64_t> m_bytesTransferred{0}; // [bytes]
    uint32_t m_totalChunks = 0;
    uint32_t m_chunkIndex = 0;
    uint32_t m_sequence = 0;
    uint32_t m_firstSequence = 0;
    stl::stream::IStreamBase* m_source = nullptr; // not owned
    bool m_isRequest = false;
    uint32_t m_status = 0;
    std::vector<uint8_t> m_buffer;            // one frame's payload
    mutable stl::Mutex m_lock{"WSFileTransfer"};
};

} // namespace qelt::ws
