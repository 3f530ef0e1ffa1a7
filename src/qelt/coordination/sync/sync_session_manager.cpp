#include "qelt/coordination/sync/sync_session_manager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <openssl/rand.h>

#include "log/logger.h"
#include "qelt/coordination/station_coordination_service.h"
#include "stl/time.h"

namespace qelt::coordination {

namespace {

int64_t monotonicMs()
{
    return stl::time::getUpTime().value();
}

uint64_t utcMs()
{
    return static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
}

// Longest real-time wait between two looks at the station clock, which a test may replace [ms].
constexpr int64_t kClockPollMs = 20;

} // namespace

SyncSessionManager::SyncSessionManager()
{
    m_worker = stl::Thread([this] { workerLoop(); });
}

SyncSessionManager::~SyncSessionManager()
{
    cancelSession();
    m_stop.store(true);
    m_wakeup.notify();
    m_worker.join();
}

void SyncSessionManager::setTopologicalGroupId(uint64_t id)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_topologicalGroupId = id;
}

void SyncSessionManager::setStationId(stl::String const& id)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_stationId = id;
}

void SyncSessionManager::setCoordinationService(StationCoordinationService* service)
{
    m_coordinationService.store(service);
}

void SyncSessionManager::setMediaDirectory(stl::String const& directory)
{
    m_fileManager.setMediaDirectory(directory);
}

void SyncSessionManager::setDataProvider(DataProvider provider)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_dataProvider = std::move(provider);
}

void SyncSessionManager::setDataApplier(DataApplier applier)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_dataApplier = std::move(applier);
}

// ---- the worker ----

void SyncSessionManager::post(char const* what, std::function<void()> job)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_queueMutex);
        if (m_queue.size() >= kMaxPendingMessages) {
            LOG_WARN("SyncSessionManager: {} dropped, {} messages already waiting", what, m_queue.size());
            return;
        }
        m_queue.push_back(std::move(job));
    }
    m_wakeup.notify();
}

void SyncSessionManager::workerLoop()
{
    while (!m_stop.load()) {
        std::function<void()> job;
        {
            stl::LockGuard<stl::Mutex> lock(m_queueMutex);
            if (!m_queue.empty()) {
                job = std::move(m_queue.front());
                m_queue.pop_front();
                m_working = true;
            }
        }
        if (!job) {
            m_queueIdle.notify_all();
            m_wakeup.waitFor(1000);
            continue;
        }
        try {
            job();
        } catch (std::exception const& e) {
            LOG_ERROR("SyncSessionManager: Error handling session message: {}", e.what());
        } catch (...) {
            LOG_ERROR("SyncSessionManager: Error handling session message [{}] Unknown exception", __LINE__);
        }
        {
            stl::LockGuard<stl::Mutex> lock(m_queueMutex);
            m_working = false;
        }
        m_queueIdle.notify_all();
    }
}

void SyncSessionManager::waitIdle()
{
    std::unique_lock<stl::Mutex> lock(m_queueMutex);
    while (!m_queue.empty() || m_working) {
        m_queueIdle.wait_for(lock, std::chrono::milliseconds(kClockPollMs));
    }
}

void SyncSessionManager::handleSyncInit(SyncInitMessage const& message, stl::String const& address)
{
    post("SYNC_INIT", [this, message, address] { onSyncInit(message, address); });
}

void SyncSessionManager::handleSyncAuthResponse(SyncAuthResponseMessage const& message, stl::String const& address)
{
    post("SYNC_AUTH_RESPONSE", [this, message, address] { onSyncAuthResponse(message, address); });
}

void SyncSessionManager::handleSyncDataHeader(SyncDataHeaderMessage const& message, stl::String const& address)
{
    post("SYNC_DATA_HEADER", [this, message, address] { onSyncDataHeader(message, address); });
}

void SyncSessionManager::handleSyncDataChunk(SyncDataChunkMessage const& message, stl::String const& address)
{
    post("SYNC_DATA_CHUNK", [this, message, address] { onSyncDataChunk(message, address); });
}

void SyncSessionManager::handleSyncDataAck(SyncDataAckMessage const& message, stl::String const& address)
{
    post("SYNC_DATA_ACK", [this, message, address] { onSyncDataAck(message, address); });
}

void SyncSessionManager::handleSyncComplete(SyncCompleteMessage const& message, stl::String const& address)
{
    post("SYNC_COMPLETE", [this, message, address] { onSyncComplete(message, address); });
}

void SyncSessionManager::handleSyncResult(SyncResultMessage const& message, stl::String const& address)
{
    post("SYNC_RESULT", [this, message, address] { onSyncResult(message, address); });
}

// ---- helpers ----

bool SyncSessionManager::applyConfigData(SyncDataTypeE type, stl::String const& text)
{
    DataApplier applier;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        applier = m_dataApplier;
    }
    return applier ? applier(type, text) : false;
}

stl::String SyncSessionManager::generateChallenge()
{
    uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        LOG_ERROR("SyncSessionManager: No random bytes for the session challenge");
        return stl::String();
    }
    return SyncFileManager::encodeBase64(bytes, sizeof bytes);
}

stl::String SyncSessionManager::signChallenge(stl::String const& challenge)
{
    StationCoordinationService* service = m_coordinationService.load();
    return service != nullptr ? service->authenticator().signChallenge(challenge) : stl::String();
}

bool SyncSessionManager::verifySignature(stl::String const& challenge, stl::String const& signedChallenge)
{
    StationCoordinationService* service = m_coordinationService.load();
    return service != nullptr && service->authenticator().verifyResponse(challenge, signedChallenge);
}

bool SyncSessionManager::sendMessage(stl::String const& address, CoordinationMessageBase const& message)
{
    StationCoordinationService* service = m_coordinationService.load();
    if (service == nullptr) {
        LOG_ERROR("SyncSessionManager: Coordination service not set");
        return false;
    }
    std::string const text = service->signAndSerializeMessage(message).dump();
    return service->sendMessageToStation(address, text);
}

void SyncSessionManager::stamp(CoordinationMessageBase& message) const
{
    message.station_id = m_stationId;
    message.timestamp = utcMs();
    message.topological_group_id = m_topologicalGroupId;
    message.energy_group_id = 0;
}

void SyncSessionManager::endInitiator(bool success, stl::String const& error)
{
    m_initiator.result_received = true;
    m_initiator.result_success = success;
    if (!success && !error.empty()) {
        m_initiator.error = error;
    }
    if (m_initiator.chunk_index != 0) {
        m_fileManager.closeReadFile();
        m_initiator.chunk_index = 0;
    }
}

void SyncSessionManager::resetTarget()
{
    // A receive left open by an initiator that gave up is not finished by the next one.
    m_fileManager.abortWrite();
    m_target = TargetSession();
}

// ---- initiator ----

StationSyncResult SyncSessionManager::syncToStation(stl::String const& address,
                                                    std::vector<SyncDataTypeE> const& dataTypes, bool includeFiles,
                                                    uint32_t timeoutMs)
{
    StationSyncResult result;
    result.station = address;
    uint64_t generation = 0;
    {
        Lock lock(m_mutex);
        if (m_initiator.active) {
            result.error = "Another sync session is already active";
            return result;
        }
        m_initiator = InitiatorSession();
        m_initiator.active = true;
        m_initiator.peer = address;
        m_initiator.data_types = dataTypes;
        m_initiator.include_files = includeFiles;
        generation = ++m_initiatorGeneration;
    }
    // The folder is listed and hashed without the session lock, so a large folder holds up
    // neither received messages nor the status.
    std::vector<SyncFileInfo> files;
    if (includeFiles) {
        files = m_fileManager.getFilesForSync();
        LOG_DEBUG("SyncSessionManager: {} files to sync", files.size());
    }
    stl::String const challenge = generateChallenge();

    SyncInitMessage init;
    {
        Lock lock(m_mutex);
        if (generation != m_initiatorGeneration || !m_initiator.active) {
            result.error = "Sync cancelled";
            return result;
        }
        m_initiator.files = files;
        m_initiator.challenge = challenge;
        stamp(init);
    }
    init.auth_challenge = challenge;
    init.data_types = dataTypes;
    init.includes_files = includeFiles;
    init.estimated_items = static_cast<uint32_t>(dataTypes.size());
    init.estimated_files = static_cast<uint32_t>(files.size());
    for (SyncFileInfo const& file : files) {
        init.estimated_total_bytes += file.size;
    }

    Lock lock(m_mutex);
    if (!sendMessage(address, init)) {
        if (generation == m_initiatorGeneration) {
            m_initiator = InitiatorSession();
        }
        result.error = "Failed to send sync init message";
        return result;
    }

    int64_t const deadline = monotonicMs() + static_cast<int64_t>(timeoutMs);
    auto const ended = [&] {
        return generation != m_initiatorGeneration || !m_initiator.active || m_initiator.result_received ||
            m_cancel.load();
    };
    while (!ended()) {
        int64_t const left = deadline - monotonicMs();
        if (left <= 0) {
            m_initiator.error = "Sync timed out";
            break;
        }
        m_resultSignal.wait_for(lock, std::chrono::milliseconds(std::min(left, kClockPollMs)));
    }
    if (generation != m_initiatorGeneration || !m_initiator.active) {
        result.error = "Sync cancelled";
        return result;
    }
    result.success = m_initiator.result_received && m_initiator.result_success;
    result.error = m_initiator.error;
    if (!result.success && result.error.empty()) {
        result.error = m_cancel.load() ? "Sync cancelled" : "Sync failed";
    }
    result.items_synced = m_initiator.items_sent;
    result.files_synced = m_initiator.files_sent;
    result.bytes_sent = m_initiator.bytes_sent;
    if (m_initiator.chunk_index != 0) {
        m_fileManager.closeReadFile();
    }
    m_initiator = InitiatorSession();
    return result;
}

void SyncSessionManager::onSyncAuthResponse(SyncAuthResponseMessage const& message, stl::String const& address)
{
    Lock lock(m_mutex);
    if (!m_initiator.active) {
        LOG_WARN("SyncSessionManager: Received SYNC_AUTH_RESPONSE but no initiator session active");
        return;
    }
    if (address != m_initiator.peer || m_initiator.authenticated || m_initiator.result_received) {
        LOG_WARN("SyncSessionManager: Ignoring SYNC_AUTH_RESPONSE from {}, not the session's peer or not awaited",
                 address.c_str());
        return;
    }
    LOG_DEBUG("SyncSessionManager: Received SYNC_AUTH_RESPONSE, ready={}", message.ready);
    stl::String error;
    if (message.ready && verifySignature(m_initiator.challenge, message.signed_challenge)) {
        m_initiator.authenticated = true;
        LOG_DEBUG("SyncSessionManager: Authentication successful, starting data transfer");
        sendNextData(lock);
        return;
    }
    if (message.ready) {
        error = "Authentication failed - signature verification failed";
    } else {
        error = message.error.empty() ? stl::String("Target not ready") : message.error;
    }
    endInitiator(false, error);
    lock.unlock();
    m_resultSignal.notify_all();
}

void SyncSessionManager::sendNextData(Lock& lock)
{
    InitiatorSession& s = m_initiator;
    if (!s.active || !s.authenticated || s.awaiting_ack || s.result_received) {
        return;
    }
    stl::String const peer = s.peer;
    uint64_t const generation = m_initiatorGeneration;

    while (s.data_type_index < s.data_types.size()) {
        SyncDataTypeE const type = s.data_types[s.data_type_index];
        stl::String text;
        DataProvider provider = m_dataProvider;
        if (provider) {
            lock.unlock();
            text = provider(type);
            lock.lock();
            if (generation != m_initiatorGeneration || !s.active || s.result_received) {
                return;
            }
        }
        if (text.empty()) {
            ++s.data_type_index;
            continue;
        }
        SyncDataHeaderMessage header;
        stamp(header);
        header.kind = SyncItemKindE::CONFIG;
        header.data_type = type;
        header.total_size = text.length();
        header.total_chunks = 1;
        header.sync_version = utcMs();
        (void)sendMessage(peer, header);
        SyncDataChunkMessage chunk;
        stamp(chunk);
        chunk.chunk_index = 0;
        chunk.data = text;
        chunk.is_last_chunk = true;
        (void)sendMessage(peer, chunk);
        ++s.data_type_index;
        ++s.items_sent;
        s.bytes_sent += text.length();
        s.awaiting_ack = true;
        return;
    }

    while (s.include_files && s.file_index < s.files.size()) {
        SyncFileInfo const& file = s.files[s.file_index];
        if (s.chunk_index == 0) {
            if (!m_fileManager.openFileForReading(file.path)) {
                LOG_ERROR("SyncSessionManager: Failed to open file: {}", file.path.c_str());
                ++s.file_index;
                continue;
            }
            SyncDataHeaderMessage header;
            stamp(header);
            header.kind = SyncItemKindE::FILE;
            header.filename = file.file_name;
            header.mime_type = file.mime_type;
            header.total_size = file.size;
            header.checksum = file.checksum;
            header.total_chunks =
                static_cast<uint32_t>((file.size + SYNC_FILE_CHUNK_BYTES - 1) / SYNC_FILE_CHUNK_BYTES);
            header.sync_version = static_cast<uint64_t>(std::max<int64_t>(file.modification_time, 0));
            (void)sendMessage(peer, header);
        }
        std::vector<uint8_t> const bytes = m_fileManager.readChunk(SYNC_FILE_CHUNK_BYTES);
        bool const atEnd = m_fileManager.isEOF();
        if (bytes.empty() && atEnd) {
            m_fileManager.closeReadFile();
            s.chunk_index = 0;
            ++s.file_index;
            ++s.files_sent;
            continue;
        }
        SyncDataChunkMessage chunk;
        stamp(chunk);
        chunk.chunk_index = s.chunk_index;
        chunk.data = SyncFileManager::encodeBase64(bytes);
        chunk.is_last_chunk = atEnd;
        (void)sendMessage(peer, chunk);
        s.bytes_sent += bytes.size();
        ++s.chunk_index;
        s.awaiting_ack = true;
        return;
    }

    SyncCompleteMessage complete;
    stamp(complete);
    complete.success = true;
    complete.items_synced = s.items_sent;
    complete.files_synced = s.files_sent;
    complete.total_bytes_sent = s.bytes_sent;
    (void)sendMessage(peer, complete);
}

void SyncSessionManager::onSyncDataAck(SyncDataAckMessage const& message, stl::String const& address)
{
    Lock lock(m_mutex);
    if (!m_initiator.active || !m_initiator.authenticated || m_initiator.result_received) {
        return;
    }
    if (address != m_initiator.peer || !m_initiator.awaiting_ack) {
        LOG_WARN("SyncSessionManager: Ignoring DATA_ACK from {}, not the session's peer or not awaited",
                 address.c_str());
        return;
    }
    LOG_DEBUG("SyncSessionManager: Received DATA_ACK: index={}, success={}", message.chunk_index, message.success);
    if (message.success) {
        m_initiator.awaiting_ack = false;
        sendNextData(lock);
        return;
    }
    endInitiator(false, message.error.empty() ? stl::String("Chunk transfer failed") : message.error);
    lock.unlock();
    m_resultSignal.notify_all();
}

void SyncSessionManager::onSyncResult(SyncResultMessage const& message, stl::String const& address)
{
    Lock lock(m_mutex);
    if (!m_initiator.active || m_initiator.result_received) {
        return;
    }
    if (address != m_initiator.peer || !m_initiator.authenticated) {
        LOG_WARN("SyncSessionManager: Ignoring SYNC_RESULT from {}, not the session's peer", address.c_str());
        return;
    }
    LOG_DEBUG("SyncSessionManager: Received SYNC_RESULT: success={}, items={}, files={}", message.success,
              message.items_applied, message.files_applied);
    stl::String error = message.error;
    if (!message.success && error.empty() && !message.failed_files.empty()) {
        error = stl::String("Files not stored: ") + message.failed_files.front();
    }
    endInitiator(message.success, error);
    lock.unlock();
    m_resultSignal.notify_all();
}

// ---- target ----

void SyncSessionManager::onSyncInit(SyncInitMessage const& message, stl::String const& address)
{
    Lock lock(m_mutex);
    LOG_DEBUG("SyncSessionManager: Received SYNC_INIT from {} (group {})", address.c_str(),
              message.topological_group_id);
    SyncAuthResponseMessage response;
    stamp(response);
    if (message.topological_group_id != m_topologicalGroupId) {
        LOG_WARN("SyncSessionManager: Group ID mismatch (ours: {}, theirs: {})", m_topologicalGroupId,
                 message.topological_group_id);
        response.ready = false;
        response.error = "Group ID mismatch";
        (void)sendMessage(address, response);
        return;
    }
    StationCoordinationService* service = m_coordinationService.load();
    if (service == nullptr || !service->authenticator().hasPrivateKey()) {
        LOG_WARN("SyncSessionManager: No ML-DSA-65 key configured");
        response.ready = false;
        response.error = "No authentication key configured";
        (void)sendMessage(address, response);
        return;
    }
    if (m_target.active) {
        LOG_INFO("SyncSessionManager: Session from {} replaced by one from {}", m_target.peer.c_str(),
                 address.c_str());
    }
    resetTarget();
    m_target.active = true;
    m_target.peer = address;
    response.signed_challenge = signChallenge(message.auth_challenge);
    response.ready = true;
    (void)sendMessage(address, response);
    m_target.authenticated = true;
    LOG_DEBUG("SyncSessionManager: Authenticated, ready to receive sync data");
}

void SyncSessionManager::onSyncDataHeader(SyncDataHeaderMessage const& message, stl::String const& address)
{
    Lock lock(m_mutex);
    if (!m_target.active || !m_target.authenticated || address != m_target.peer) {
        LOG_WARN("SyncSessionManager: Received DATA_HEADER but session not ready");
        return;
    }
    LOG_DEBUG("SyncSessionManager: Received DATA_HEADER: kind={}, dataType={}, filename={}",
              static_cast<unsigned>(message.kind), syncDataTypeToString(message.data_type), message.filename.c_str());
    m_target.current_header = message;
    m_target.data_buffer.clear();
    if (message.kind == SyncItemKindE::FILE) {
        if (!m_fileManager.startFileWrite(message.filename, message.checksum, message.total_size)) {
            LOG_ERROR("SyncSessionManager: Failed to start file write for {}", message.filename.c_str());
        }
    } else if (m_fileManager.isWriting()) {
        // A data set between two files: the file before it announced no chunk.
        m_fileManager.abortWrite();
    }
}

void SyncSessionManager::onSyncDataChunk(SyncDataChunkMessage const& message, stl::String const& address)
{
    Lock lock(m_mutex);
    if (!m_target.active || !m_target.authenticated || address != m_target.peer) {
        LOG_WARN("SyncSessionManager: Received DATA_CHUNK but session not ready");
        return;
    }
    LOG_DEBUG("SyncSessionManager: Received DATA_CHUNK: index={}, last={}, size={}", message.chunk_index,
              message.is_last_chunk, message.data.length());
    bool const isFile = m_target.current_header.kind == SyncItemKindE::FILE;
    SyncDataAckMessage ack;
    stamp(ack);
    ack.chunk_index = message.chunk_index;
    ack.success = true;
    if (isFile) {
        if (!m_fileManager.writeChunkBase64(message.data)) {
            ack.success = false;
            ack.error = "Failed to write file chunk";
        }
    } else {
        char const* text = message.data.c_str();
        m_target.data_buffer.insert(m_target.data_buffer.end(), text, text + message.data.length());
    }
    m_target.bytes_received += message.data.length();
    (void)sendMessage(address, ack);
    if (!message.is_last_chunk || !ack.success) {
        return;
    }
    if (isFile) {
        stl::String const name = m_target.current_header.filename;
        if (m_fileManager.finalizeFile()) {
            ++m_target.files_applied;
            LOG_INFO("SyncSessionManager: File received: {}", name.c_str());
        } else {
            m_target.failed_files.push_back(name);
            LOG_ERROR("SyncSessionManager: Failed to finalize file: {}", name.c_str());
        }
        return;
    }
    SyncDataTypeE const type = m_target.current_header.data_type;
    stl::String text;
    if (!m_target.data_buffer.empty()) {
        text = stl::String(reinterpret_cast<char const*>(m_target.data_buffer.data()), m_target.data_buffer.size());
    }
    m_target.data_buffer.clear();
    lock.unlock();
    bool const applied = applyConfigData(type, text);
    lock.lock();
    if (!m_target.active || m_target.peer != address) {
        return;
    }
    SyncDataTypeResult entry;
    entry.data_type = type;
    entry.success = applied;
    if (applied) {
        ++m_target.items_applied;
        LOG_INFO("SyncSessionManager: Config applied: {}", syncDataTypeToString(type));
    } else {
        LOG_ERROR("SyncSessionManager: Failed to apply config: {}", syncDataTypeToString(type));
        entry.error = "Failed to apply config data";
    }
    m_target.data_type_results.push_back(entry);
}

void SyncSessionManager::onSyncComplete(SyncCompleteMessage const& message, stl::String const& address)
{
    Lock lock(m_mutex);
    if (!m_target.active || address != m_target.peer) {
        return;
    }
    LOG_INFO("SyncSessionManager: Sync complete, items={}, files={}", message.items_synced, message.files_synced);
    SyncResultMessage result;
    stamp(result);
    result.success = m_target.failed_files.empty();
    result.items_applied = m_target.items_applied;
    result.files_applied = m_target.files_applied;
    result.total_bytes_received = m_target.bytes_received;
    result.data_type_results = m_target.data_type_results;
    result.failed_files = m_target.failed_files;
    (void)sendMessage(address, result);
    resetTarget();
}

// ---- group, status, cancel ----

SyncBroadcastResult SyncSessionManager::broadcastToGroup(std::vector<SyncDataTypeE> const& dataTypes,
                                                         bool includeFiles, uint32_t timeoutPerStationMs)
{
    SyncBroadcastResult result;
    StationCoordinationService* service = nullptr;
    uint64_t group = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        service = m_coordinationService.load();
        group = m_topologicalGroupId;
    }
    if (service == nullptr) {
        result.error = "Coordination service not set";
        LOG_ERROR("SyncSessionManager: {}", result.error.c_str());
        return result;
    }
    std::vector<ConnectedStation> stations;
    for (ConnectedStation const& station : service->getConnectedStationsVector()) {
        if (station.topological_group_id == group && station.authenticated) {
            stations.push_back(station);
        }
    }
    if (stations.empty()) {
        result.error = "No stations found in topological group";
        LOG_WARN("SyncSessionManager: {}", result.error.c_str());
        return result;
    }
    LOG_DEBUG("SyncSessionManager: Broadcasting to {} stations in group {}", stations.size(), group);
    // The cancel flag is cleared again as soon as the running session is reset, so a cancel is
    // seen here by its count.
    uint64_t const cancels = m_cancels.load();
    for (ConnectedStation const& station : stations) {
        if (m_cancel.load() || m_cancels.load() != cancels) {
            result.error = "Sync cancelled";
            break;
        }
        LOG_DEBUG("SyncSessionManager: Syncing to station {} ({})", station.station_id.c_str(),
                  station.ip_address.c_str());
        StationSyncResult one = syncToStation(station.ip_address, dataTypes, includeFiles, timeoutPerStationMs);
        if (one.success) {
            ++result.stations_succeeded;
        } else {
            ++result.stations_failed;
            LOG_WARN("SyncSessionManager: Failed to sync to {}: {}", station.ip_address.c_str(), one.error.c_str());
        }
        result.results.push_back(std::move(one));
        if (m_cancels.load() != cancels) {
            result.error = "Sync cancelled";
            break;
        }
    }
    result.success = result.stations_succeeded > 0;
    return result;
}

SyncSessionManager::SessionStatus SyncSessionManager::getStatus() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    SessionStatus status;
    if (m_initiator.active) {
        status.active = true;
        status.is_initiator = true;
        status.peer = m_initiator.peer;
        status.items_completed = m_initiator.items_sent;
        status.items_total = static_cast<uint32_t>(m_initiator.data_types.size());
        status.files_completed = m_initiator.files_sent;
        status.files_total = static_cast<uint32_t>(m_initiator.files.size());
        status.bytes_transferred = m_initiator.bytes_sent;
        for (SyncFileInfo const& file : m_initiator.files) {
            status.bytes_total += file.size;
        }
        if (status.bytes_total > 0) {
            status.progress = static_cast<float>(static_cast<double>(status.bytes_transferred) /
                                                 static_cast<double>(status.bytes_total));
        } else if (status.items_total > 0) {
            status.progress = static_cast<float>(status.items_completed) / static_cast<float>(status.items_total);
        }
    } else if (m_target.active) {
        status.active = true;
        status.peer = m_target.peer;
        status.items_completed = m_target.items_applied;
        status.files_completed = m_target.files_applied;
        status.bytes_transferred = m_target.bytes_received;
    }
    return status;
}

void SyncSessionManager::cancelSession()
{
    ++m_cancels;
    m_cancel.store(true);
    m_resultSignal.notify_all();
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (m_initiator.chunk_index != 0) {
            m_fileManager.closeReadFile();
        }
        m_initiator = InitiatorSession();
        ++m_initiatorGeneration;
        resetTarget();
        m_cancel.store(false);
    }
    m_resultSignal.notify_all();
}

} // namespace qelt::coordination
