// The cloud client's data synchronisation: the server's sync notifications, the phases they drive
// and the update exchange (the full station document first on every connection, deltas after it).

#include <cmath>
#include <string>
#include <vector>

#include "log/escape.h"
#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"

namespace qelt {

namespace {

// The status of an update response that means the cloud persisted the document.
constexpr uint32_t kUpdateAcknowledged = 1;

char const* nameOf(stl::ErrorE result) { return stlErrorToString(result); }

// What the full-document line shows: sizes and versions, never the document, which carries card
// UIDs and tokens.
std::string documentSummary(nlohmann::json const& args)
{
    nlohmann::json summary = {{"bytes", args.dump().size()}};
    if (args.is_object()) {
        for (auto const& [key, value] : args.items()) {
            if (key == "sync_version" || key == "update_scope") {
                summary[key] = value;
            } else if (value.is_array() || value.is_object()) {
                summary["sections"][key] = value.size();
            }
        }
    }
    return summary.dump(2);
}

// A version is a whole number from 0 to 2^64 - 1. A negative, fractional or larger number, or a
// value of another type, is no version: the caller keeps what it had.
bool readSyncVersion(nlohmann::json const& value, uint64_t& version)
{
    if (value.is_number_unsigned()) {
        version = value.get<uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        int64_t const number = value.get<int64_t>();
        if (number < 0) {
            return false;
        }
        version = static_cast<uint64_t>(number);
        return true;
    }
    if (!value.is_number_float()) {
        return false;
    }
    double const number = value.get<double>();
    // 18446744073709551616.0 is 2^64, the first value a u64 cannot hold; NaN fails both tests.
    if (!(number >= 0.0 && number < 18446744073709551616.0) || std::trunc(number) != number) {
        return false;
    }
    version = static_cast<uint64_t>(number);
    return true;
}

} // namespace

ServerSyncVersions CloudStreamClient::serverSyncVersions() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_serverSyncVersions;
}

void CloudStreamClient::_clearServerSyncVersions()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_serverSyncVersions = ServerSyncVersions();
}

void CloudStreamClient::_onNotification(nlohmann::json const& payload)
{
    try {
        if (!payload.is_object()) {
            return;
        }
        auto const cmd = payload.find("cmd");
        if (cmd == payload.end() || !cmd->is_string()) {
            return;
        }
        auto const found = payload.find("args");
        nlohmann::json const args = found != payload.end() ? *found : nlohmann::json::object();
        std::string const& name = cmd->get_ref<std::string const&>();
        if (name == "server.sync_config") {
            _onSyncConfigNotification(args);
        } else if (name == "server.sync_invalidate") {
            _onSyncInvalidateNotification(args);
        } else {
            LOG_DEBUG("[CLOUD] ignoring unknown notification cmd: {}", logging::escaped(name));
        }
    } catch (...) {
        // Nothing may leave into the transport's receive thread.
        LOG_WARN("[CLOUD] notification could not be handled");
    }
}

void CloudStreamClient::_parseSyncVersions(nlohmann::json const& syncVersions, ServerSyncVersions& versions)
{
    if (!syncVersions.is_object()) {
        return;
    }
    struct Field {
        char const* key;
        uint64_t ServerSyncVersions::*field;
    };
    static Field const fields[] = {
        {"config", &ServerSyncVersions::config},           {"timer", &ServerSyncVersions::timer},
        {"rfid_card", &ServerSyncVersions::rfid_card},     {"energymeter", &ServerSyncVersions::energymeter},
        {"evse", &ServerSyncVersions::evse},               {"rfid_card_reader", &ServerSyncVersions::rfid_card_reader},
    };
    for (Field const& f : fields) {
        auto const value = syncVersions.find(f.key);
        uint64_t version = 0;
        if (value != syncVersions.end() && readSyncVersion(*value, version)) {
            versions.*f.field = version;
        }
    }
}

void CloudStreamClient::_onSyncConfigNotification(nlohmann::json const& args)
{
    ConnectionPhaseE now = m_phase.load();
    // The cloud may send it right behind its identify answer: this thread can then see it before
    // the worker has taken the answer in and left Identifying.
    if (now != ConnectionPhaseE::KeepAliveOnly && now != ConnectionPhaseE::Identifying) {
        LOG_WARN("[CLOUD] sync_config received in wrong phase ({}) — ignoring", static_cast<uint32_t>(now));
        return;
    }
    auto const syncVersions = args.is_object() ? args.find("sync_versions") : args.end();
    if (!args.is_object() || syncVersions == args.end()) {
        LOG_WARN("[CLOUD] sync_config missing sync_versions — ignoring");
        return;
    }
    ServerSyncVersions versions;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        _parseSyncVersions(*syncVersions, m_serverSyncVersions);
        m_serverSyncVersions.valid = true;
        versions = m_serverSyncVersions;
    }
    if (now == ConnectionPhaseE::Identifying) {
        m_syncConfigEarly.store(true);
        // Whoever takes the flag back starts the synchronisation: the worker once it has accepted
        // the identify answer, or this thread if the worker did so meanwhile.
        if (m_phase.load() == ConnectionPhaseE::Identifying || !m_syncConfigEarly.exchange(false)) {
            LOG_INFO("[CLOUD] sync_config received before the identify answer was taken in: applied once accepted");
            return;
        }
        if (m_phase.load() != ConnectionPhaseE::KeepAliveOnly) {
            return; // the identification failed: the next connection starts over
        }
    }
    _startSyncInProgress(versions);
}

void CloudStreamClient::_startSyncInProgress(ServerSyncVersions const& versions)
{
    LOG_INFO("[CLOUD] sync_config received (config={}, evse={}, rfid_card={}) → SyncInProgress", versions.config,
             versions.evse, versions.rfid_card);
    _setPhase(ConnectionPhaseE::SyncInProgress);
    m_syncConfigPending.store(true);
}

void CloudStreamClient::_onSyncInvalidateNotification(nlohmann::json const& args)
{
    ConnectionPhaseE const now = m_phase.load();
    if (now != ConnectionPhaseE::SyncInProgress && now != ConnectionPhaseE::UpdatesAllowed) {
        return;
    }
    auto const reason = args.is_object() ? args.find("reason") : args.end();
    std::string const text =
        args.is_object() && reason != args.end() && reason->is_string() ? reason->get<std::string>() : "(unspecified)";
    LOG_INFO("[CLOUD] sync_invalidate received (reason={}) → KeepAliveOnly", logging::escaped(text));
    _setPhase(ConnectionPhaseE::KeepAliveOnly);
}

bool CloudStreamClient::stateUpdate()
{
    ConnectionPhaseE const began = m_phase.load();
    if (began != ConnectionPhaseE::SyncInProgress && began != ConnectionPhaseE::UpdatesAllowed) {
        _setWorkerState(WorkerStateE::KeepAlive);
        return true;
    }
    // An update does not put off the keep-alive: that one keeps its own period.
    m_updateTimer.reset();

    // Taken before the document is built: every tombstone at or below it is in the document.
    uint64_t const mark = m_deviceManager->tombstoneHighWaterMark();
    nlohmann::json request;
    std::vector<uint64_t> ids;
    bool const full = !m_fullDocumentSent;
    if (full) {
        request["args"] = m_deviceManager->getDataJSON(serverSyncVersions());
        m_fullDocumentSent = true;
        LOG_INFO("[FULL-UPDATE-DUMP-BEGIN]\n{}\n[FULL-UPDATE-DUMP-END]", documentSummary(request["args"]));
    } else {
        nlohmann::json delta;
        if (!m_deviceManager->getDeltaDataJSON(delta, ids)) {
            _setWorkerState(WorkerStateE::Idle);
            return false;
        }
        request["args"] = std::move(delta);
    }
    request["cmd"] = "update";
    request["serial_number"] = m_deviceManager->deviceGet().info.serial_number.get().c_str();

    // A document the cloud did not take: a full one goes again whole at the next pass (the cloud
    // cannot apply deltas to a document it never stored); a delta's content travels in the next one.
    auto notTaken = [this, full] {
        if (full) {
            m_fullDocumentSent = false;
        } else {
            m_deviceManager->requeueDeltaData();
        }
    };

    stl::ErrorE result = stl::ErrorE::UnknownError;
    try {
        result = m_transport.sendRequest(request);
    } catch (...) {
        notTaken();
        throw;
    }
    if (result == stl::ErrorE::ConnectionError) {
        LOG_WARN("Connection error during sending update: {}", nameOf(result));
        notTaken();
        _setWorkerState(WorkerStateE::Connect);
        return false;
    }
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Failed to send update: {}", nameOf(result));
        notTaken();
        _setWorkerState(WorkerStateE::Idle);
        return false;
    }
    nlohmann::json response;
    uint32_t status = 0xFFFFFFFFu;
    result = m_transport.recvResponseWait(response, status, _responseWaitMs());
    if (result == stl::ErrorE::ConnectionError) {
        LOG_WARN("Connection error during receive update response: {}", nameOf(result));
        notTaken();
        _setWorkerState(WorkerStateE::Connect);
        return false;
    }
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Failed to receive update response: {}", nameOf(result));
        notTaken();
        _setWorkerState(WorkerStateE::Idle);
        return false;
    }
    if (status == static_cast<uint32_t>(stl::ErrorE::NotConfigSynced)) {
        LOG_WARN("[CLOUD] server returned NotConfigSynced (87) — demoting to KeepAliveOnly");
        if (!full) {
            m_deviceManager->requeueDeltaData();
        }
        _setPhase(ConnectionPhaseE::KeepAliveOnly);
        _clearServerSyncVersions();
        m_fullDocumentSent = false;
        _setWorkerState(WorkerStateE::KeepAlive);
        return true;
    }
    // The response's body is the cloud's and may echo card data: its size only.
    LOG_DEBUG("Sent {} records, received: {} bytes (code={})", ids.size(), response.dump().size(), status);
    if (status == kUpdateAcknowledged) {
        if (!ids.empty()) {
            QELTDatabase::instance().markChargingRecordsAsSent(ids);
        }
        if (!full) {
            m_deviceManager->deltaDataAcknowledged();
        }
        if (mark != 0) {
            m_deviceManager->purgeTombstonesUpTo(mark);
        }
        if (began == ConnectionPhaseE::SyncInProgress) {
            LOG_INFO("[CLOUD] Sync update ACKed → UpdatesAllowed");
            _setPhase(ConnectionPhaseE::UpdatesAllowed);
        }
    } else {
        LOG_WARN("[CLOUD] update not acknowledged as persisted (code={}) — retaining {} record(s) for retry on next {}",
                 status, ids.size(), full ? "full update" : "delta");
        notTaken();
    }
    _setWorkerState(WorkerStateE::Idle);
    return true;
}

} // namespace qelt
