#include "qelt/cloud/ws_chunked_sender.h"

#include <algorithm>
#include <string>

#include "qelt/cloud/wire_log.h"

namespace qelt::ws {

std::string serializeCloudJson(nlohmann::json const& value)
{
    return value.dump(0, ' ', false, nlohmann::json::error_handler_t::strict);
}

void WSChunkedSender::prepare(uint32_t streamId, DataTypeE dataType, uint8_t const* data, std::size_t length,
                              uint16_t flags, uint8_t priority, bool completeMessage)
{
    m_streamId = streamId;
    m_dataType = dataType;
    m_flags = flags;
    m_priority = priority;
    m_completeMessage = completeMessage;
    m_nextChunk = 0;
    m_data.clear();
    if (length > 0xFFFFFFFFu) {
        wire::logMessage(wire::LogLevel::Error, "Data size %zu exceeds uint32_t maximum", length);
        m_totalChunks = 0;
        return;
    }
    if (completeMessage && dataType == DataTypeE::JSON && length >= compress::kMinDeflateInput) {
        std::vector<uint8_t> packed = compress::deflate(data, length);
        if (!packed.empty()) {
            m_data = std::move(packed);
            m_flags = static_cast<uint16_t>(m_flags | flags::Compressed);
            m_totalChunks = util::calculateChunkCount(static_cast<uint32_t>(m_data.size()));
            return;
        }
    }
    if (length > 0) {
        m_data.assign(data, data + length);
    }
    m_totalChunks = util::calculateChunkCount(static_cast<uint32_t>(length));
}

void WSChunkedSender::prepareJSON(uint32_t streamId, nlohmann::json const& value, uint16_t flags, uint8_t priority,
                                  bool completeMessage)
{
    std::string const text = serializeCloudJson(value);
    prepare(streamId, DataTypeE::JSON, reinterpret_cast<uint8_t const*>(text.data()), text.size(), flags, priority,
            completeMessage);
}

std::vector<uint8_t> WSChunkedSender::getNextChunk()
{
    if (m_nextChunk >= m_totalChunks) {
        return {};
    }
    std::size_t const offset = static_cast<std::size_t>(m_nextChunk) * kMaxSendPayload;
    std::size_t const size = offset < m_data.size() ? std::min<std::size_t>(kMaxSendPayload, m_data.size() - offset) : 0;
    bool const last = m_nextChunk + 1 >= m_totalChunks;

    WSMessageHeader header;
    header.version = 1;
    header.streamId = m_streamId;
    header.sequence = m_sequence;
    header.totalChunks = m_completeMessage ? m_totalChunks : 0;
    header.chunkIndex = m_nextChunk;
    header.payloadSize = static_cast<uint32_t>(size);
    header.totalSize = static_cast<uint32_t>(m_data.size());
    header.flags = static_cast<uint16_t>(m_flags | flags::Chunk | (last && m_completeMessage ? flags::Last : 0));
    header.dataType = static_cast<uint8_t>(m_dataType);
    header.priority = m_priority;
    header.status = 0;

    std::vector<uint8_t> frame(kHeaderSize + size);
    util::serializeHeader(header, frame.data());
    if (size > 0) {
        std::copy_n(m_data.data() + offset, size, frame.data() + kHeaderSize);
    }
    ++m_nextChunk;
    ++m_sequence;
    return frame;
}

} // namespace qelt::ws
