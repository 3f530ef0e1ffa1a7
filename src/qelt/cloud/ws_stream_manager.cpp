#include "qelt/cloud/ws_stream_manager.h"

#include <mutex>

#include "qelt/cloud/wire_log.h"

namespace qelt::ws {

std::shared_ptr<WSStream> WSStreamManager::createStream()
{
    uint32_t const id = util::generateStreamId();
    auto stream = std::make_shared<WSStream>(id);
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (m_streams.size() >= kMaxStreams) {
        wire::logMessage(wire::LogLevel::Error, "Maximum concurrent streams reached (%zu)", kMaxStreams);
        return {};
    }
    m_streams[id] = stream;
    return stream;
}

std::shared_ptr<WSStream> WSStreamManager::getStream(uint32_t streamId) const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    auto const found = m_streams.find(streamId);
    return found != m_streams.end() ? found->second : nullptr;
}

void WSStreamManager::removeStream(uint32_t streamId)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_streams.erase(streamId);
}

void WSStreamManager::processMessage(uint8_t const* frame, std::size_t length)
{
    if (frame == nullptr || length < kHeaderSize) {
        wire::logMessage(wire::LogLevel::Error, "Message too small for header");
        return;
    }
    WSMessageHeader header;
    if (!util::deserializeHeader(frame, header)) {
        wire::logMessage(wire::LogLevel::Error, "Invalid message header CRC");
        return;
    }
    if (header.payloadSize > length - kHeaderSize) {
        wire::logMessage(wire::LogLevel::Error, "Payload size mismatch");
        return;
    }
    uint8_t const* payload = frame + kHeaderSize;
    // Only an answer goes to a stream of the station: a request of the cloud that happens to use the
    // id of an open stream is still a request.
    bool const answer = (header.flags & flags::Response) != 0 && (header.flags & flags::Request) == 0;
    std::shared_ptr<WSStream> stream;
    UnmatchedHandler handler;
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        if (answer) {
            auto const found = m_streams.find(header.streamId);
            if (found != m_streams.end()) {
                stream = found->second;
            }
        }
        if (!stream) {
            handler = m_unmatched;
        }
    }
    if (stream) {
        stream->processChunk(header, payload);
        return;
    }
    if (!handler) {
        wire::logMessage(wire::LogLevel::Debug, "Received message for unknown stream %u", header.streamId);
        return;
    }
    handler(header, payload, header.payloadSize);
}

void WSStreamManager::setOnUnmatchedMessage(UnmatchedHandler handler)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_unmatched = std::move(handler);
}

void WSStreamManager::cleanupStreams()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        WSStream::StateE const state = it->second->state();
        if (state == WSStream::StateE::Complete || state == WSStream::StateE::Failed || it->second->isTimedOut()) {
            it = m_streams.erase(it);
        } else {
            ++it;
        }
    }
}

void WSStreamManager::clearAllStreams()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_streams.clear();
}

std::size_t WSStreamManager::size() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_streams.size();
}

} // namespace qelt::ws
