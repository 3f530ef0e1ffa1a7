#include "qelt/cloud/ws_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "log/escape.h"
#include "qelt/cloud/bounded_json.h"
#include "qelt/cloud/wire_log.h"
#include "stl/time.h"

namespace qelt::ws {

namespace {
int64_t nowMs() { return stl::time::getUpTime().value(); }
} // namespace

WSStream::WSStream(uint32_t streamId, uint64_t dataLimit, std::shared_ptr<WSMemoryBudget> budget)
    : m_streamId(streamId), m_dataLimit(dataLimit), m_budget(std::move(budget)), m_lastActivityMs(nowMs())
{
}

WSStream::~WSStream() { releaseHeld(m_held); }

void WSStream::releaseHeld(uint64_t bytes)
{
    m_held -= bytes;
    if (m_budget) {
        m_budget->give(bytes);
    }
}

uint64_t WSStream::drainableBytes(uint64_t from) const
{
    uint64_t bytes = 0;
    for (auto it = m_reorder.begin(); it != m_reorder.end() && it->first == from; ++it, ++from) {
        bytes += it->second.bytes.size();
        if ((it->second.flags & flags::Last) != 0 && m_totalChunks == 0) {
            break;
        }
    }
    return bytes;
}

bool WSStream::reserveData(uint64_t needed)
{
    uint64_t const capacity = m_data.capacity();
    if (needed <= capacity) {
        return true;
    }
    // Doubling keeps the appends of a long message linear. It stops at the data limit and at the
    // announced total, so an honest sender's message gets no more room than it fills; a total
    // below what has arrived says nothing and is not used.
    uint64_t const announced = m_totalSize >= needed ? m_totalSize : UINT64_MAX;
    uint64_t const most = std::max(needed, std::min({2 * capacity, m_dataLimit, announced}));
    uint64_t taken = most - capacity;
    if (m_budget && !m_budget->take(needed - capacity, most - capacity, taken)) {
        return false;
    }
    m_data.reserve(static_cast<std::size_t>(capacity + taken));
    m_held += taken;
    return true;
}

void WSStream::applyStatus(WSMessageHeader const& header)
{
    if (header.sequence == 0) {
        m_status = header.status;
        m_statusSet = true;
    } else if (header.status != 0 && !m_statusSet) {
        m_status = header.status;
        m_statusSet = true;
    }
}

char const* WSStream::failureReason() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

void WSStream::fail(char const* why)
{
    m_state = StateE::Failed;
    m_failure = why;
    // A failed message is never read again: give its memory back at once.
    std::vector<uint8_t>().swap(m_data);
    m_reorder.clear();
    m_bufferedBytes = 0;
    releaseHeld(m_held);
    m_done.notify_all();
}

void WSStream::complete()
{
    if (m_compressed && !m_data.empty()) {
        // The inflated form becomes the data: its memory is taken before it is allocated, beside
        // the compressed form until that is freed.
        uint64_t const inflatedSize = compress::announcedSize(m_data.data(), m_data.size());
        if (inflatedSize != 0 && inflatedSize <= compress::kMaxInflatedSize) {
            uint64_t taken = 0;
            if (m_budget && !m_budget->take(inflatedSize, inflatedSize, taken)) {
                wire::logMessage(wire::LogLevel::Debug, "Stream %u: %llu inflated bytes exceed the memory budget",
                                 m_streamId, static_cast<unsigned long long>(inflatedSize));
                fail("its inflated size exceeds the memory budget");
                return;
            }
            m_held += inflatedSize;
        }
        std::vector<uint8_t> plain = compress::inflate(m_data.data(), m_data.size());
        if (plain.empty()) {
            wire::logMessage(wire::LogLevel::Debug, "Stream %u: Failed to decompress message", m_streamId);
            fail("it does not inflate");
            return;
        }
        uint64_t const compressedCapacity = m_data.capacity();
        m_data = std::move(plain);
        releaseHeld(compressedCapacity);
        m_compressed = false;
    }
    m_state = StateE::Complete;
    m_done.notify_all();
}

bool WSStream::appendInOrder(uint8_t dataType, uint8_t const* bytes, std::size_t size)
{
    if (m_data.size() + size > m_dataLimit) {
        wire::logMessage(wire::LogLevel::Debug, "Stream %u: Message exceeds %llu bytes, aborting", m_streamId,
                         static_cast<unsigned long long>(m_dataLimit));
        fail("it exceeds the size limit");
        return false;
    }
    // The JSON part ends where the first binary frame begins in sequence order, whichever order
    // the frames came in.
    if (m_lastDataType == static_cast<uint8_t>(DataTypeE::JSON) && dataType == static_cast<uint8_t>(DataTypeE::Binary)) {
        m_binaryOffset = m_data.size();
        wire::logMessage(wire::LogLevel::Debug, "Stream %u: Detected JSON->Binary transition at offset %zu",
                         m_streamId, m_data.size());
    }
    m_lastDataType = dataType;
    if (size > 0) {
        m_data.insert(m_data.end(), bytes, bytes + size);
    }
    return true;
}

bool WSStream::processChunk(WSMessageHeader const& header, uint8_t const* payload)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == StateE::Complete || m_state == StateE::Failed) {
        return true;
    }
    if (header.streamId != m_streamId) {
        wire::logMessage(wire::LogLevel::Error, "Stream ID mismatch: expected %u got %u", m_streamId, header.streamId);
        return true;
    }
    // A frame the budget refuses leaves the stream as it was, first frame or not.
    int64_t const lastActivityBefore = m_lastActivityMs;
    bool const first = m_state == StateE::New;
    auto const refuse = [&] {
        m_lastActivityMs = lastActivityBefore;
        if (first) {
            m_state = StateE::New;
            m_totalSize = 0;
            m_totalChunks = 0;
            m_compressed = false;
        }
        return false;
    };
    m_lastActivityMs = nowMs();
    if (first) {
        m_state = StateE::Receiving;
        m_totalSize = header.totalSize;
        m_totalChunks = header.totalChunks;
        m_compressed = (header.flags & flags::Compressed) != 0;
    }
    uint32_t const sequence = header.sequence;
    // With the total announced, a sequence number past it belongs to no frame of this message.
    if (m_totalChunks != 0 && sequence >= m_totalChunks) {
        wire::logMessage(wire::LogLevel::Debug, "Stream %u: Sequence %u outside the %u announced chunks, dropped",
                         m_streamId, sequence, m_totalChunks);
        return true;
    }
    if (sequence < m_nextSequence || m_reorder.count(sequence) != 0) {
        wire::logMessage(wire::LogLevel::Debug, "Stream %u: Skipping duplicate sequence %u", m_streamId, sequence);
        return true;
    }
    if (sequence == m_nextSequence) {
        // The room for this frame and the buffered frames it makes due, before anything changes.
        uint64_t const needed = m_data.size() + header.payloadSize + drainableBytes(m_nextSequence + 1);
        if (needed > m_dataLimit) {
            wire::logMessage(wire::LogLevel::Debug, "Stream %u: Message exceeds %llu bytes, aborting", m_streamId,
                             static_cast<unsigned long long>(m_dataLimit));
            fail("it exceeds the size limit");
            return true;
        }
        if (!reserveData(needed)) {
            return refuse();
        }
        if (!appendInOrder(header.dataType, payload, header.payloadSize)) {
            return true;
        }
        ++m_receivedChunks;
        ++m_nextSequence;
        applyStatus(header);
        bool lastSeen = (header.flags & flags::Last) != 0;
        processReorderBuffer(lastSeen);
        if (m_state == StateE::Failed) {
            return true;
        }
        // Announced total: every sequence number 0..total-1 is in (the data below m_nextSequence is
        // contiguous). Not announced: the in-order run reached the frame flagged Last.
        bool const done = m_totalChunks != 0 ? m_nextSequence >= m_totalChunks : lastSeen;
        if (done) {
            complete();
        }
        return true;
    }
    if (static_cast<uint64_t>(sequence) > m_nextSequence + kReorderWindow) {
        wire::logMessage(wire::LogLevel::Debug, "Stream %u: Sequence gap too large (%u > %llu + %u), aborting",
                         m_streamId, sequence, static_cast<unsigned long long>(m_nextSequence), kReorderWindow);
        fail("a frame came past the reorder window");
        return true;
    }
    if (m_reorder.size() >= kMaxBufferedChunks || m_bufferedBytes + header.payloadSize > kMaxBufferedBytes) {
        return true; // not remembered: a later copy is still taken
    }
    uint64_t taken = 0;
    if (m_budget && header.payloadSize != 0 && !m_budget->take(header.payloadSize, header.payloadSize, taken)) {
        return refuse();
    }
    m_held += header.payloadSize;
    wire::logMessage(wire::LogLevel::Debug, "Stream %u: Buffering out-of-order chunk %u (expected %llu)", m_streamId,
                     sequence, static_cast<unsigned long long>(m_nextSequence));
    BufferedChunk& chunk = m_reorder[sequence];
    chunk.bytes.assign(payload, payload + header.payloadSize);
    chunk.flags = header.flags;
    chunk.dataType = header.dataType;
    m_bufferedBytes += header.payloadSize;
    ++m_receivedChunks;
    applyStatus(header);
    return true;
}

void WSStream::processReorderBuffer(bool& lastSeen)
{
    while (!m_reorder.empty() && m_reorder.begin()->first == m_nextSequence) {
        auto entry = m_reorder.begin();
        BufferedChunk chunk = std::move(entry->second);
        m_reorder.erase(entry);
        m_bufferedBytes -= chunk.bytes.size();
        bool const final = (chunk.flags & flags::Last) != 0;
        wire::logMessage(wire::LogLevel::Debug, "Stream %u: Processing buffered chunk %llu%s", m_streamId,
                         static_cast<unsigned long long>(m_nextSequence), final ? " (Final)" : "");
        if (!appendInOrder(chunk.dataType, chunk.bytes.data(), chunk.bytes.size())) {
            return;
        }
        releaseHeld(chunk.bytes.size());
        ++m_nextSequence;
        if (final) {
            lastSeen = true;
            if (m_totalChunks == 0) {
                return;
            }
        }
    }
}

stl::ErrorE WSStream::getJSON(nlohmann::json& out) const
{
    std::string error;
    uint64_t parsedBytes = 0;
    stl::ErrorE const result = getJSON(out, error, SIZE_MAX, parsedBytes);
    if (result == stl::ErrorE::FormatError) {
        wire::logMessage(wire::LogLevel::Warning, "Stream %u: JSON parse error: %s", m_streamId,
                         logging::escaped(error).c_str());
    }
    return result;
}

stl::ErrorE WSStream::getJSON(nlohmann::json& out, std::string& error, std::size_t maxBytes, uint64_t& parsedBytes) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != StateE::Complete) {
        return stl::ErrorE::InvalidState;
    }
    if (m_data.empty()) {
        out = nlohmann::json::object();
        parsedBytes = parsedJsonBytes(0, 1);
        return stl::ErrorE::Ok;
    }
    std::size_t const end = m_binaryOffset != 0 ? static_cast<std::size_t>(std::min<uint64_t>(m_binaryOffset, m_data.size()))
                                                : m_data.size();
    if (end > maxBytes) {
        error = "JSON of " + std::to_string(end) + " bytes exceeds " + std::to_string(maxBytes);
        return stl::ErrorE::FormatError;
    }
    std::size_t elements = 0;
    if (!parseBoundedJson(reinterpret_cast<char const*>(m_data.data()), end, kMaxJsonDepth, out, error, &elements)) {
        return stl::ErrorE::FormatError;
    }
    parsedBytes = parsedJsonBytes(end, elements);
    return stl::ErrorE::Ok;
}

std::vector<uint8_t> WSStream::getBinaryData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_binaryOffset == 0 || m_binaryOffset >= m_data.size()) {
        return {};
    }
    return std::vector<uint8_t>(m_data.begin() + static_cast<std::ptrdiff_t>(m_binaryOffset), m_data.end());
}

std::vector<uint8_t> WSStream::takeBinaryData(uint64_t& held)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    held = 0;
    if (m_binaryOffset == 0 || m_binaryOffset >= m_data.size()) {
        return {};
    }
    m_data.erase(m_data.begin(), m_data.begin() + static_cast<std::ptrdiff_t>(m_binaryOffset));
    std::vector<uint8_t> binary = std::move(m_data);
    m_data.clear();
    m_binaryOffset = 0;
    // The data's share of what the stream holds; the buffered frames' share stays with it.
    held = m_held - m_bufferedBytes;
    m_held = m_bufferedBytes;
    return binary;
}

stl::ErrorE WSStream::waitForCompletion(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this] { return m_interrupted || m_state == StateE::Complete || m_state == StateE::Failed; });
    if (m_state == StateE::Complete) {
        return stl::ErrorE::Ok;
    }
    if (m_state == StateE::Failed) {
        return stl::ErrorE::ConnectionError;
    }
    return stl::ErrorE::OperationTimedOut;
}

void WSStream::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
    }
    m_done.notify_all();
}

bool WSStream::isTimedOut() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state != StateE::Complete && nowMs() - m_lastActivityMs >= static_cast<int64_t>(kDefaultTimeoutMs);
}

WSStream::StateE WSStream::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

uint32_t WSStream::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

bool WSStream::hasBinary() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_binaryOffset != 0;
}

uint32_t WSStream::receivedChunks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receivedChunks;
}

bool WSStream::holdsSequence(uint32_t sequence) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return sequence < m_nextSequence || m_reorder.count(sequence) != 0;
}

uint64_t WSStream::heldBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

} // namespace qelt::ws
