#include "qelt/cloud/cloud_stream_websocket.h"

#include <algorithm>
#include <chrono>

#include "log/escape.h"
#include "qelt/cloud/bounded_json.h"
#include "qelt/cloud/wire_log.h"
#include "qelt/cloud/ws_chunked_sender.h"
#include "qelt/cloud/ws_file_transfer.h"
#include "stl/time.h"

namespace qelt::ws {

namespace {
int64_t nowMs() { return stl::time::getUpTime().value(); }

// The source of every refusal line: there is one peer.
std::string const kCloud = "the cloud";

uint64_t incomingBudgetFor(WSClientConfig const& config)
{
    return WSStream::kDefaultDataLimit + config.maxFileSize + CloudStreamWebSocket::kIncomingBudgetMargin;
}
} // namespace

CloudStreamWebSocket::CloudStreamWebSocket()
    : m_budget(std::make_shared<WSMemoryBudget>(incomingBudgetFor(m_config)))
{
    rebindCallbacks();
}

CloudStreamWebSocket::~CloudStreamWebSocket()
{
    stopReconnectThread();
    stop();
    disconnect();
}

void CloudStreamWebSocket::rebindCallbacks()
{
    m_connection.setOnMessage([this](uint8_t const* frame, std::size_t length) { handleMessage(frame, length); });
    m_connection.setOnDisconnected([this] {
        wire::logMessage(wire::LogLevel::Warning, "WebSocket disconnected");
        {
            // A wait on the lost link ends now rather than at its next step.
            std::lock_guard<std::mutex> lock(m_waitMutex);
            if (m_waiting) {
                m_waiting->interrupt();
            }
        }
        if (m_autoReconnect.load() && !m_stopping.load()) {
            startReconnectThread();
        }
    });
    m_connection.setOnError([](std::string const& text) {
        wire::logMessage(wire::LogLevel::Error, "WebSocket error: %s", text.c_str());
    });
    m_streams.setOnUnmatchedMessage([this](WSMessageHeader const& header, uint8_t const* payload, std::size_t length) {
        handleUnmatchedMessage(header, payload, length);
    });
}

void CloudStreamWebSocket::setConfig(WSClientConfig const& config)
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_config = config;
    m_autoReconnect = config.autoReconnect;
    m_reconnectInitialDelayMs = config.reconnectInitialDelayMs;
    m_reconnectMaxDelayMs = config.reconnectMaxDelayMs;
    m_maxReconnectAttempts = config.maxReconnectAttempts;
    m_budget->setLimit(incomingBudgetFor(config));
}

std::size_t CloudStreamWebSocket::requestJsonLimit() const
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    return m_config.maxRequestSize;
}

uint64_t CloudStreamWebSocket::incomingDataLimit() const
{
    std::lock_guard<std::mutex> lock(m_configMutex);
    // A request of the cloud is JSON and may carry a file behind it.
    return WSStream::kDefaultDataLimit + m_config.maxFileSize;
}

stl::ErrorE CloudStreamWebSocket::connect()
{
    WSClientConfig config;
    {
        std::lock_guard<std::mutex> lock(m_configMutex);
        config = m_config;
    }
    stl::ErrorE const result = m_connection.connect(config);
    if (result != stl::ErrorE::Ok && m_autoReconnect.load() && !m_stopping.load()) {
        startReconnectThread();
    }
    return result;
}

void CloudStreamWebSocket::disconnect() { m_connection.disconnect(); }

bool CloudStreamWebSocket::isConnected() const { return m_connection.isConnected(); }

void CloudStreamWebSocket::clearIncoming()
{
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    for (Queued const& queued : m_incoming) {
        m_budget->give(queued.fileBytes);
    }
    m_incoming.clear();
    m_queuedJsonBytes = 0;
    m_budget->give(m_takenFileBytes);
    m_takenFileBytes = 0;
    m_pending.clear();
    m_dropped.clear();
    m_droppedOrder.clear();
}

void CloudStreamWebSocket::reset()
{
    m_connection.disconnect();
    std::lock_guard<std::mutex> lock(m_requestMutex);
    dropCurrentRequestLocked();
    m_stopping = false;
    clearIncoming();
    m_streams.clearAllStreams();
}

void CloudStreamWebSocket::stop()
{
    wire::logMessage(wire::LogLevel::Debug, "CloudStreamWebSocket::stop() called");
    m_stopping = true;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        if (m_waiting) {
            m_waiting->interrupt();
        }
    }
    stopReconnectThread();
    m_connection.disconnect();
}

void CloudStreamWebSocket::setOnNotification(NotificationHandler handler)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onNotification = std::move(handler);
}

void CloudStreamWebSocket::dropCurrentRequestLocked()
{
    if (m_currentRequest) {
        m_streams.removeStream(m_currentRequest->streamId());
        m_currentRequest.reset();
    }
}

stl::ErrorE CloudStreamWebSocket::sendRequest(nlohmann::json const& request)
{
    if (!isConnected()) {
        return stl::ErrorE::ConnectionError;
    }
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // A request without its wait is abandoned: its stream must not hold a place in the table.
    dropCurrentRequestLocked();
    m_currentRequest = m_streams.createStream();
    if (!m_currentRequest) {
        return stl::ErrorE::AllocError;
    }
    WSChunkedSender sender;
    try {
        sender.prepareJSON(m_currentRequest->streamId(), request, flags::Request, kPriorityJson, true);
    } catch (...) {
        dropCurrentRequestLocked();
        throw;
    }
    while (sender.hasMore()) {
        std::vector<uint8_t> const frame = sender.getNextChunk();
        stl::ErrorE const sent = m_connection.send(frame.data(), frame.size(), kPriorityJson);
        if (sent != stl::ErrorE::Ok) {
            dropCurrentRequestLocked();
            return sent;
        }
    }
    wire::logMessage(wire::LogLevel::Debug, "Sent request on stream %u", m_currentRequest->streamId());
    return stl::ErrorE::Ok;
}

stl::ErrorE CloudStreamWebSocket::recvResponseWait(nlohmann::json& response, uint32_t& status, uint32_t timeoutMs)
{
    std::shared_ptr<WSStream> stream;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        stream = m_currentRequest;
    }
    if (!stream) {
        return stl::ErrorE::InvalidState;
    }
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_waiting = stream;
    }
    auto const finish = [this, &stream](stl::ErrorE result) {
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
            m_waiting.reset();
        }
        std::lock_guard<std::mutex> lock(m_requestMutex);
        if (m_currentRequest == stream) {
            dropCurrentRequestLocked();
        } else {
            m_streams.removeStream(stream->streamId());
        }
        return result;
    };
    stl::ErrorE result = stl::ErrorE::Repeat;
    uint32_t waited = 0;
    while (waited < timeoutMs) {
        if (m_stopping.load()) {
            wire::logMessage(wire::LogLevel::Debug, "recvResponseWait interrupted by stop flag");
            return finish(stl::ErrorE::OperationCanceled);
        }
        if (!isConnected()) {
            wire::logMessage(wire::LogLevel::Debug, "recvResponseWait interrupted by disconnect");
            return finish(stl::ErrorE::ConnectionError);
        }
        uint32_t const step = std::min(kWaitStepMs, timeoutMs - waited);
        result = stream->waitForCompletion(step);
        if (result == stl::ErrorE::Ok) {
            status = stream->status();
            stl::ErrorE const parsed = stream->getJSON(response);
            finish(parsed);
            m_streams.cleanupStreams();
            return parsed;
        }
        if (result == stl::ErrorE::ConnectionError) {
            break;
        }
        if (m_stopping.load() || !isConnected()) {
            continue; // the checks at the top give the result
        }
        waited += step;
    }
    return finish(result);
}

stl::ErrorE CloudStreamWebSocket::recvRequestWithBinary(nlohmann::json& request, std::vector<uint8_t>& binary,
                                                       bool& hasBinary, uint32_t& streamId)
{
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    m_budget->give(m_takenFileBytes);
    m_takenFileBytes = 0;
    if (!isConnected()) {
        return stl::ErrorE::ConnectionError;
    }
    sweepPendingLocked(false);
    if (m_incoming.empty()) {
        return stl::ErrorE::Repeat;
    }
    IncomingRequest& front = m_incoming.front().request;
    streamId = front.streamId;
    request = std::move(front.json);
    binary = std::move(front.binary);
    hasBinary = front.hasBinary;
    m_queuedJsonBytes -= m_incoming.front().jsonBytes;
    m_takenFileBytes = m_incoming.front().fileBytes;
    m_incoming.pop_front();
    return stl::ErrorE::Ok;
}

void CloudStreamWebSocket::requestHandled()
{
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    m_budget->give(m_takenFileBytes);
    m_takenFileBytes = 0;
}

stl::ErrorE CloudStreamWebSocket::sendResponse(uint32_t streamId, nlohmann::json const& response, uint32_t status)
{
    if (!isConnected()) {
        return stl::ErrorE::ConnectionError;
    }
    WSChunkedSender sender;
    sender.prepareJSON(streamId, response, flags::Response, kPriorityJson, true);
    bool first = true;
    while (sender.hasMore()) {
        std::vector<uint8_t> frame = sender.getNextChunk();
        if (first) {
            WSMessageHeader header;
            util::deserializeHeader(frame.data(), header);
            header.status = status;
            util::serializeHeader(header, frame.data());
            first = false;
        }
        stl::ErrorE const sent = m_connection.send(frame.data(), frame.size(), kPriorityJson);
        if (sent != stl::ErrorE::Ok) {
            return sent;
        }
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE CloudStreamWebSocket::sendOkResponse(uint32_t streamId)
{
    return sendResponse(streamId, nlohmann::json::object(), 0);
}

stl::ErrorE CloudStreamWebSocket::sendErrorResponse(uint32_t streamId, std::string const& text, uint32_t status)
{
    return sendResponse(streamId, nlohmann::json{{"error", text}}, status);
}

stl::ErrorE CloudStreamWebSocket::sendFileResponse(uint32_t streamId, stl::stream::IStreamBase& source,
                                                   uint64_t sizeLimit, uint32_t status, bool* begun)
{
    if (begun != nullptr) {
        *begun = false;
    }
    if (!isConnected()) {
        return stl::ErrorE::ConnectionError;
    }
    if (!source.isOpen()) {
        return stl::ErrorE::FileNotOpen;
    }
    WSFileTransfer transfer;
    stl::ErrorE const started = transfer.startUpload(streamId, source, sizeLimit, 0, false, status);
    if (started != stl::ErrorE::Ok) {
        return started;
    }
    uint32_t framesSent = 0;
    // Once frames of the file are out, the stream is the file's: a failure ends it with the frame
    // that follows them, marked Last and carrying the result. A stop closes the link instead.
    auto const fail = [&](stl::ErrorE result) {
        if (framesSent > 0 && result != stl::ErrorE::OperationCanceled) {
            std::vector<uint8_t> const end = transfer.getEndChunk(framesSent, static_cast<uint32_t>(result));
            m_connection.send(end.data(), end.size(), kPriorityFile);
        }
        return result;
    };
    // Room kept free for the JSON frames of other senders while a file fills the queue.
    constexpr std::size_t kFileFrameLimit = WSConnection::kMaxQueuedFrames - 16;
    while (!transfer.complete() && !transfer.error()) {
        if (isStopping()) {
            return stl::ErrorE::OperationCanceled;
        }
        std::vector<uint8_t> frame = transfer.getNextUploadChunk();
        if (frame.empty()) {
            break;
        }
        auto stalledSince = std::chrono::steady_clock::now();
        std::size_t before = m_connection.queuedFrames();
        while (!m_connection.waitForRoom(kFileFrameLimit, kWaitStepMs)) {
            if (!m_connection.isConnected()) {
                return stl::ErrorE::ConnectionError;
            }
            if (isStopping()) {
                return stl::ErrorE::OperationCanceled;
            }
            std::size_t const now = m_connection.queuedFrames();
            if (now < before) {
                stalledSince = std::chrono::steady_clock::now();
            }
            before = now;
            if (std::chrono::steady_clock::now() - stalledSince >= std::chrono::milliseconds(kFileStallMs)) {
                wire::logMessage(wire::LogLevel::Error, "File upload stalled: the send queue did not move for %u ms",
                                 kFileStallMs);
                return fail(stl::ErrorE::OperationTimedOut);
            }
        }
        stl::ErrorE const sent = m_connection.send(frame.data(), frame.size(), kPriorityFile);
        if (sent != stl::ErrorE::Ok) {
            return fail(sent);
        }
        ++framesSent;
        if (begun != nullptr) {
            *begun = true;
        }
    }
    if (transfer.error()) {
        wire::logMessage(wire::LogLevel::Error, "File upload error: %s", transfer.errorText().c_str());
        return fail(stl::ErrorE::ConnectionError);
    }
    wire::logMessage(wire::LogLevel::Info, "File sent successfully");
    return stl::ErrorE::Ok;
}

std::size_t CloudStreamWebSocket::pendingIncoming() const
{
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    return m_pending.size();
}

std::size_t CloudStreamWebSocket::queuedIncoming() const
{
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    return m_incoming.size();
}

uint64_t CloudStreamWebSocket::queuedJsonBytes() const
{
    std::lock_guard<std::mutex> lock(m_incomingMutex);
    return m_queuedJsonBytes;
}

void CloudStreamWebSocket::queueLocked(IncomingRequest&& request, uint64_t jsonBytes, uint64_t fileBytes,
                                       char const* what)
{
    if (m_incoming.size() >= kMaxIncomingQueue) {
        m_budget->give(fileBytes);
        m_refusals.refuse("queue full", kCloud, [&](std::string const& more) {
            wire::logMessage(wire::LogLevel::Warning, "Incoming request queue full (%zu), dropping %s%s",
                             kMaxIncomingQueue, what, more.c_str());
        });
        return;
    }
    // Parsed JSON takes many times its text: the queue is bounded by that too, not by its count alone.
    if (!m_incoming.empty() && m_queuedJsonBytes + jsonBytes > kMaxQueuedJsonBytes) {
        m_budget->give(fileBytes);
        m_refusals.refuse("queue memory", kCloud, [&](std::string const& more) {
            wire::logMessage(wire::LogLevel::Warning,
                             "Incoming requests hold %llu of %llu bytes, dropping %s on stream %u%s",
                             static_cast<unsigned long long>(m_queuedJsonBytes),
                             static_cast<unsigned long long>(kMaxQueuedJsonBytes), what, request.streamId,
                             more.c_str());
        });
        return;
    }
    m_queuedJsonBytes += jsonBytes;
    m_incoming.push_back(Queued{std::move(request), jsonBytes, fileBytes});
}

void CloudStreamWebSocket::handleMessage(uint8_t const* frame, std::size_t length)
{
    if (length <= kHeaderSize - 1) {
        wire::logMessage(wire::LogLevel::Error, "Received message too small");
        return;
    }
    m_streams.processMessage(frame, length);
}

void CloudStreamWebSocket::sweepPendingLocked(bool force)
{
    int64_t const now = nowMs();
    if (!force && now - m_lastSweepMs < kIncomingSweepMs) {
        return;
    }
    m_lastSweepMs = now;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.stream->isTimedOut()) {
            wire::logMessage(wire::LogLevel::Warning, "Incomplete incoming message on stream %u timed out, dropped",
                             it->first);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void CloudStreamWebSocket::dropPendingLocked(uint32_t streamId)
{
    m_pending.erase(streamId);
    if (m_dropped.insert(streamId).second) {
        m_droppedOrder.push_back(streamId);
    }
    while (m_droppedOrder.size() > kMaxPendingIncoming) {
        m_dropped.erase(m_droppedOrder.front());
        m_droppedOrder.pop_front();
    }
}

uint32_t CloudStreamWebSocket::newestPendingLocked() const
{
    uint32_t newest = 0;
    uint64_t arrival = 0;
    for (auto const& [streamId, entry] : m_pending) {
        if (entry.arrival >= arrival) {
            arrival = entry.arrival;
            newest = streamId;
        }
    }
    return newest;
}

void CloudStreamWebSocket::handleUnmatchedMessage(WSMessageHeader const& header, uint8_t const* payload,
                                                  std::size_t length)
{
    if ((header.flags & flags::Request) == 0) {
        m_refusals.refuse("unmatched", kCloud, [&header](std::string const& more) {
            wire::logMessage(wire::LogLevel::Warning, "Received unmatched response for stream %u%s", header.streamId,
                             more.c_str());
        });
        return;
    }
    std::size_t const jsonLimit = requestJsonLimit();
    bool haveNotification = false;
    nlohmann::json notification;
    {
        std::lock_guard<std::mutex> lock(m_incomingMutex);
        sweepPendingLocked(false);
        if (m_dropped.count(header.streamId) != 0) {
            if (header.sequence != 0) {
                return; // the rest of a message that was dropped and reported
            }
            // Sequence 0 starts a new message on the id.
            m_dropped.erase(header.streamId);
            m_droppedOrder.erase(std::find(m_droppedOrder.begin(), m_droppedOrder.end(), header.streamId));
        }
        // A compressed message says in its first frame how long its text is: one that would inflate
        // beyond the limit, or whose first frame is too short to say, is dropped before anything is
        // inflated or parsed.
        if (header.sequence == 0 && (header.flags & flags::Compressed) != 0) {
            if (length < 4) {
                m_refusals.refuse("no length", kCloud, [&](std::string const& more) {
                    wire::logMessage(wire::LogLevel::Warning,
                                     "Request on stream %u is compressed and its first frame of %zu bytes holds no "
                                     "length, dropped%s",
                                     header.streamId, length, more.c_str());
                });
                dropPendingLocked(header.streamId);
                return;
            }
            uint32_t const announced = compress::announcedSize(payload, length);
            if (announced > jsonLimit) {
                m_refusals.refuse("too large", kCloud, [&](std::string const& more) {
                    wire::logMessage(wire::LogLevel::Warning,
                                     "Request on stream %u inflates to %u bytes, more than %zu, dropped%s",
                                     header.streamId, announced, jsonLimit, more.c_str());
                });
                dropPendingLocked(header.streamId);
                return;
            }
        }
        std::shared_ptr<WSStream> stream;
        auto pending = m_pending.find(header.streamId);
        if (pending != m_pending.end() && header.sequence == 0 && pending->second.stream->holdsSequence(0)) {
            // Frame 0 again: the cloud begins the message anew under the same id (a retried
            // transfer). What it sent before belongs to a message it gave up and must not be
            // mixed into this one, so the new message starts from nothing, as on a dropped id.
            wire::logMessage(wire::LogLevel::Debug, "Stream %u: frame 0 again, the message starts anew",
                             header.streamId);
            m_pending.erase(pending);
            pending = m_pending.end();
        }
        if (pending != m_pending.end()) {
            stream = pending->second.stream;
        } else if ((header.flags & flags::Last) != 0 && header.totalChunks == 1 &&
                   header.dataType == static_cast<uint8_t>(DataTypeE::JSON) && length != 0) {
            std::vector<uint8_t> inflated;
            char const* text = reinterpret_cast<char const*>(payload);
            std::size_t textLength = length;
            if ((header.flags & flags::Compressed) != 0) {
                inflated = compress::inflate(payload, length);
                if (inflated.empty()) {
                    m_refusals.refuse("inflate", kCloud, [&header](std::string const& more) {
                        wire::logMessage(wire::LogLevel::Error,
                                         "Failed to decompress single-chunk request on stream %u%s", header.streamId,
                                         more.c_str());
                    });
                    return;
                }
                text = reinterpret_cast<char const*>(inflated.data());
                textLength = inflated.size();
            }
            nlohmann::json value;
            std::string error;
            std::size_t elements = 0;
            if (textLength > jsonLimit) {
                error = "JSON of " + std::to_string(textLength) + " bytes exceeds " + std::to_string(jsonLimit);
            }
            if (!error.empty() || !parseBoundedJson(text, textLength, WSStream::kMaxJsonDepth, value, error, &elements)) {
                m_refusals.refuse("json", kCloud, [&error](std::string const& more) {
                    wire::logMessage(wire::LogLevel::Error, "Failed to parse single-chunk JSON: %s%s",
                                     logging::escaped(error).c_str(), more.c_str());
                });
                return;
            }
            if ((header.flags & flags::Notification) != 0) {
                haveNotification = true;
                notification = std::move(value);
            } else {
                IncomingRequest entry;
                entry.streamId = header.streamId;
                entry.json = std::move(value);
                queueLocked(std::move(entry), parsedJsonBytes(textLength, elements), 0, "request");
            }
        } else {
            if (m_pending.size() >= kMaxPendingIncoming) {
                sweepPendingLocked(true);
            }
            if (m_pending.size() >= kMaxPendingIncoming) {
                m_refusals.refuse("pending full", kCloud, [](std::string const& more) {
                    wire::logMessage(wire::LogLevel::Warning,
                                     "Pending incoming requests map full (%zu), dropping request%s",
                                     kMaxPendingIncoming, more.c_str());
                });
                return;
            }
            stream = std::make_shared<WSStream>(header.streamId, incomingDataLimit(), m_budget);
            m_pending[header.streamId] = PendingIncoming{stream, ++m_arrivals};
            wire::logMessage(wire::LogLevel::Debug, "Created stream for incoming multi-chunk request %u", header.streamId);
        }
        // Past the memory budget the newest message is dropped, until the frame fits or its own
        // message was the newest: the older ones are the nearer to being complete.
        while (stream && !stream->processChunk(header, payload)) {
            uint32_t const newest = newestPendingLocked();
            m_refusals.refuse("budget", kCloud, [&](std::string const& more) {
                wire::logMessage(wire::LogLevel::Warning,
                                 "Incoming messages exceed their memory budget (%llu bytes), dropping request on "
                                 "stream %u%s",
                                 static_cast<unsigned long long>(m_budget->limit()), newest, more.c_str());
            });
            dropPendingLocked(newest);
            if (newest == header.streamId) {
                stream.reset();
            }
        }
        if (stream) {
            WSStream::StateE const state = stream->state();
            if (state == WSStream::StateE::Failed) {
                // A broken message frees its place at once, so broken messages cannot fill the map.
                m_refusals.refuse("failed", kCloud, [&header, &stream](std::string const& more) {
                    wire::logMessage(wire::LogLevel::Warning, "Incoming message on stream %u failed (%s), dropped%s",
                                     header.streamId, stream->failureReason(), more.c_str());
                });
                dropPendingLocked(header.streamId);
            } else if (state == WSStream::StateE::Complete) {
                IncomingRequest entry;
                entry.streamId = header.streamId;
                std::string error;
                uint64_t jsonBytes = 0;
                stl::ErrorE const parsed = stream->getJSON(entry.json, error, jsonLimit, jsonBytes);
                if (parsed != stl::ErrorE::Ok) {
                    m_refusals.refuse("json", kCloud, [&](std::string const& more) {
                        wire::logMessage(wire::LogLevel::Warning, "Failed to extract JSON from completed stream %u: %d (%s)%s",
                                         header.streamId, static_cast<int>(parsed), logging::escaped(error).c_str(),
                                         more.c_str());
                    });
                    entry.json = nullptr;
                }
                // The file goes on to the queue with the budget's bytes that hold it, so that queued
                // uploads stay within the budget as their frames did.
                uint64_t fileBytes = 0;
                if (stream->hasBinary()) {
                    entry.binary = stream->takeBinaryData(fileBytes);
                    entry.hasBinary = true;
                    wire::logMessage(wire::LogLevel::Debug, "Stream %u completed with %zu bytes of binary data",
                                     header.streamId, entry.binary.size());
                }
                m_pending.erase(header.streamId);
                if ((header.flags & flags::Notification) != 0) {
                    m_budget->give(fileBytes);
                    haveNotification = true;
                    notification = std::move(entry.json);
                } else {
                    queueLocked(std::move(entry), jsonBytes, fileBytes, "completed request");
                }
            }
        }
    }
    if (haveNotification) {
        NotificationHandler handler;
        {
            std::lock_guard<std::mutex> lock(m_callbackMutex);
            handler = m_onNotification;
        }
        if (handler) {
            handler(notification);
        }
    }
}

void CloudStreamWebSocket::startReconnectThread()
{
    std::lock_guard<std::mutex> lock(m_reconnectMutex);
    if (m_reconnectActive.load() || m_stopping.load()) {
        return;
    }
    if (m_reconnectThread.joinable()) {
        // Never the calling thread: a running loop keeps reconnect active set until it ends.
        m_reconnectThread.join();
    }
    m_reconnectActive = true;
    m_reconnectThread = std::thread(&CloudStreamWebSocket::reconnectLoop, this);
}

void CloudStreamWebSocket::stopReconnectThread()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_reconnectMutex);
        m_reconnectActive = false;
        m_reconnectSignal.notify_all();
        thread = std::move(m_reconnectThread);
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    } else if (thread.joinable()) {
        thread.detach();
    }
}

void CloudStreamWebSocket::reconnectLoop()
{
    wire::logMessage(wire::LogLevel::Info, "Auto-reconnect thread started");
    uint32_t delay = m_reconnectInitialDelayMs;
    uint32_t attempts = 0;
    while (m_reconnectActive.load() && !m_stopping.load()) {
        if (m_maxReconnectAttempts != 0 && attempts >= m_maxReconnectAttempts) {
            wire::logMessage(wire::LogLevel::Warning, "Auto-reconnect: max attempts (%u) reached, giving up",
                             m_maxReconnectAttempts);
            break;
        }
        if (isConnected()) {
            wire::logMessage(wire::LogLevel::Info, "Auto-reconnect: already connected, stopping");
            break;
        }
        ++attempts;
        wire::logMessage(wire::LogLevel::Info, "Auto-reconnect: attempt %u in %u ms", attempts, delay);
        {
            std::unique_lock<std::mutex> lock(m_reconnectMutex);
            m_reconnectSignal.wait_for(lock, std::chrono::milliseconds(delay),
                                       [this] { return !m_reconnectActive.load() || m_stopping.load(); });
        }
        if (!m_reconnectActive.load() || m_stopping.load()) {
            break;
        }
        m_connection.disconnect();
        {
            std::lock_guard<std::mutex> lock(m_requestMutex);
            dropCurrentRequestLocked();
        }
        clearIncoming();
        m_streams.clearAllStreams();
        WSClientConfig config;
        {
            std::lock_guard<std::mutex> lock(m_configMutex);
            config = m_config;
        }
        stl::ErrorE const result = m_connection.connect(config);
        if (result == stl::ErrorE::Ok) {
            wire::logMessage(wire::LogLevel::Info, "Auto-reconnect: connected successfully after %u attempts", attempts);
            break;
        }
        wire::logMessage(wire::LogLevel::Warning, "Auto-reconnect: attempt %u failed (error %d)", attempts,
                         static_cast<int>(result));
        delay = std::min(delay * 2, m_reconnectMaxDelayMs);
    }
    m_reconnectActive = false;
    wire::logMessage(wire::LogLevel::Info, "Auto-reconnect thread stopped");
}

} // namespace qelt::ws
