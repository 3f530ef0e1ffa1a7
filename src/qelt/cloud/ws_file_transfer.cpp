#include "qelt/cloud/ws_file_transfer.h"

#include <algorithm>
#include <cstring>

#include "qelt/cloud/ws_message_header.h"

namespace qelt::ws {

stl::ErrorE WSFileTransfer::startUpload(uint32_t streamId, stl::stream::IStreamBase& source, uint64_t sizeLimit,
                                        uint32_t firstSequence, bool isRequest, uint32_t status)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_direction != DirectionE::Upload) {
        return stl::ErrorE::InvalidState;
    }
    if (!source.isOpen()) {
        return stl::ErrorE::FileNotOpen;
    }
    m_streamId = streamId;
    m_source = &source;
    m_isRequest = isRequest;
    m_status = status;
    uint64_t const size = source.size();
    uint64_t const position = source.position();
    uint64_t const available = size > position ? size - position : 0;
    m_totalSize = std::min(sizeLimit, available);
    if (m_totalSize > 0xFFFFFFFFull) {
        failLocked("File size exceeds uint32_t maximum");
        return stl::ErrorE::InvalidArgument;
    }
    m_totalChunks = util::calculateChunkCount(static_cast<uint32_t>(m_totalSize));
    m_chunkIndex = 0;
    m_sequence = firstSequence;
    m_firstSequence = firstSequence;
    m_bytesTransferred = 0;
    m_complete = false;
    m_error = false;
    m_errorText.clear();
    return stl::ErrorE::Ok;
}

std::vector<uint8_t> WSFileTransfer::getNextUploadChunk()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_complete.load() || m_error.load()) {
        return {};
    }
    if (m_direction != DirectionE::Upload || m_source == nullptr || !m_source->isOpen()) {
        failLocked("Invalid upload state");
        return {};
    }
    uint64_t const remaining = m_totalSize - m_bytesTransferred.load();
    // An empty answer still needs its one Last frame; later calls find the transfer complete.
    if (remaining == 0 && m_chunkIndex > 0) {
        m_complete = true;
        return {};
    }
    std::size_t const want = static_cast<std::size_t>(std::min<uint64_t>(remaining, kMaxSendPayload));
    m_buffer.resize(want);
    std::size_t got = 0;
    // A regular file reads short only at its end; a file that shrank meanwhile fails the transfer
    // instead of announcing bytes that never come.
    while (got < want) {
        std::size_t const n = m_source->read(m_buffer.data() + got, want - got);
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got < want) {
        failLocked(got == 0 && remaining == m_totalSize ? "Could not read file" : "File shorter than announced");
        return {};
    }
    bool const last = remaining <= kMaxSendPayload;
    std::vector<uint8_t> frame(kHeaderSize + got);
    util::serializeHeader(headerLocked(m_sequence, m_chunkIndex, static_cast<uint32_t>(got), last, m_chunkIndex == 0 ? m_status : 0),
                          frame.data());
    if (got > 0) {
        std::memcpy(frame.data() + kHeaderSize, m_buffer.data(), got);
    }
    m_bytesTransferred += got;
    ++m_chunkIndex;
    ++m_sequence;
    if (last) {
        m_complete = true;
    }
    return frame;
}

std::vector<uint8_t> WSFileTransfer::getEndChunk(uint32_t framesSent, uint32_t status) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    std::vector<uint8_t> frame(kHeaderSize);
    util::serializeHeader(headerLocked(m_firstSequence + framesSent, framesSent, 0, true, status), frame.data());
    return frame;
}

WSMessageHeader WSFileTransfer::headerLocked(uint32_t sequence, uint32_t chunkIndex, uint32_t payloadSize, bool last, uint32_t status) const
{
    WSMessageHeader header;
    header.version = 1;
    header.streamId = m_streamId;
    header.sequence = sequence;
    header.totalChunks = m_totalChunks;
    header.chunkIndex = chunkIndex;
    header.payloadSize = payloadSize;
    header.totalSize = static_cast<uint32_t>(m_totalSize);
    header.flags = static_cast<uint16_t>(flags::File | flags::Chunk | (m_isRequest ? flags::Request : flags::Response) |
                                         (last ? flags::Last : 0));
    header.dataType = static_cast<uint8_t>(DataTypeE::Binary);
    header.priority = kPriorityFile;
    header.status = status;
    return header;
}

std::string WSFileTransfer::errorText() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_errorText;
}

uint64_t WSFileTransfer::totalSize() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_totalSize;
}

uint32_t WSFileTransfer::totalChunks() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_totalChunks;
}

void WSFileTransfer::failLocked(char const* text)
{
    m_error = true;
    m_errorText = text;
}

} // namespace qelt::ws
