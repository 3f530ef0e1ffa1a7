// The cloud client's worker: connect and identify, keep-alive, the idle sleep, the cloud's
// silence, back-off and the error state.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "log/logger.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/mask.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/device/local_change_hook.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/rfid/rfid_events.h"
#include "stl/process.h"
#include "stl/hex.h"
#include "stl/thread.h"
#include "stl/time.h"

namespace qelt {

namespace {

constexpr uint32_t kGoldenRatio = 2654435789u;
constexpr uint32_t kExceptionPauseMs = 2000; // [ms]
constexpr uint32_t kSlowPollMs = 1000;       // [ms]
// How often a sleep looks at a replaced (test) clock, which moves in steps [ms of real time].
constexpr int64_t kReplacedClockLookMs = stl::Wakeup::kReplacedClockPollMs;

char const* nameOf(stl::ErrorE result) { return stlErrorToString(result); }

// Incident texts come from log lines, which may quote bytes a device sent: invalid UTF-8 becomes
// U+FFFD here, since one unserialisable text would otherwise fail every later flush.
std::string validUtf8(std::string const& text)
{
    return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

} // namespace

CloudStreamClient::~CloudStreamClient()
{
    // The transport first: a worker in a response wait returns at once and the thread stop joins it.
    m_stopping = true;
    m_wakeup.notify();
    m_transport.stop();
    RunnableBase::stop();
    if (m_localChangeHookSet) {
        device::setLocalChangeHook({});
    }
}

uint32_t CloudStreamClient::nextBackoffDelay(uint32_t currentMs, uint32_t baseMs)
{
    if (currentMs < baseMs) {
        return baseMs;
    }
    uint64_t const doubled = static_cast<uint64_t>(currentMs) * 2;
    return static_cast<uint32_t>(std::min<uint64_t>(doubled, kMaxBackoffMs));
}

uint32_t CloudStreamClient::backoffWait(uint32_t delayMs, uint32_t seed)
{
    unsigned int state = seed;
    uint32_t const r = static_cast<uint32_t>(rand_r(&state));
    return delayMs + (r % 10000u) % (delayMs / 5 + 1);
}

uint32_t CloudStreamClient::backoffSeed(uint32_t pid, uint32_t wallUs, uint32_t wallSec, uint32_t uptimeMs)
{
    return pid + (wallUs + (wallSec + uptimeMs) * kGoldenRatio) * kGoldenRatio;
}

uint32_t CloudStreamClient::_backoffWaitMs()
{
    uint32_t const base = config().reconnect_timeout_sec * 1000u;
    m_backoffDelayMs = nextBackoffDelay(m_backoffDelayMs, base);
    auto const wall = std::chrono::system_clock::now().time_since_epoch();
    auto const wallSec = std::chrono::duration_cast<std::chrono::seconds>(wall);
    auto const wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wall - wallSec);
    uint32_t const seed = backoffSeed(static_cast<uint32_t>(stl::proces::getPid()), static_cast<uint32_t>(wallUs.count()),
                                      static_cast<uint32_t>(wallSec.count()),
                                      static_cast<uint32_t>(stl::time::getUpTime().value()));
    uint32_t const wait = backoffWait(m_backoffDelayMs, seed);
    LOG_WARN("Reconnecting in {} ms (backoff)...", wait);
    return wait;
}

bool CloudStreamClient::_sleepSliced(stl::RunnableBase::Params const* params, uint32_t milliseconds)
{
    // The runnable's sleep ends at once on a stop: the same as slices of 100 ms with a check before
    // each, without the slices.
    params->sleepFor(milliseconds);
    return !params->stopRequested.load();
}

bool CloudStreamClient::start(DeviceManager& deviceManager)
{
    try {
        m_deviceManager = &deviceManager;
        m_stopping = false;
        m_transport.connection().setOnActivity([this] { m_wakeup.notify(); });
        device::setLocalChangeHook([this] { m_wakeup.notify(); });
        m_localChangeHookSet = true;
        m_cardEvents.setArrivalWakeup(&m_wakeup);
        rfid::RFIDManager::instance().subscribe(m_cardEvents, [](stl::event::EventBase& event) {
            return event.eventId() == rfid::RFIDEventBase::kEventId &&
                static_cast<rfid::RFIDEventBase&>(event).type() == rfid::RFIDEventTypeE::CardPending;
        });
        Runnable::start(&CloudStreamClient::worker, this);
        return true;
    } catch (std::exception const& e) {
        LOG_CRITICAL("Exception: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Unknown exception");
    }
    return false;
}

void CloudStreamClient::stop()
{
    LOG_WARN("CloudStreamClient stopping (state={})", static_cast<uint32_t>(m_workerState.load()));
    m_stopping = true;
    m_wakeup.notify();
    m_transport.stop();
    try {
        RunnableBase::stop();
    } catch (...) {
        LOG_CRITICAL("{} Unknown exception", "CloudStreamClient");
    }
    if (m_localChangeHookSet) {
        device::setLocalChangeHook({});
        m_localChangeHookSet = false;
    }
    // No link without the worker: the status must not go on showing the last state it reached. A
    // start begins with a connect anyway.
    _setPhase(ConnectionPhaseE::Disconnected);
    _setWorkerState(WorkerStateE::Connect);
    LOG_INFO("CloudStreamClient stopped");
}

bool CloudStreamClient::_stopRequested(stl::RunnableBase::Params const* params) const
{
    return params->stopRequested.load() || m_stopping.load();
}

stl::time::TimeValue CloudStreamClient::_silenceLimit() const
{
    return m_keepAliveTimer.duration() + stl::time::Millis(m_responseTimeoutMs);
}

stl::time::TimeValue CloudStreamClient::_silenceDeadline()
{
    stl::time::TimeValue const lastFrame = m_transport.connection().lastFrameReceived();
    return std::max(lastFrame, m_busyEndedAt) + _silenceLimit();
}

uint32_t CloudStreamClient::_responseWaitMs()
{
    int64_t const left = stl::time::Millis(_silenceDeadline() - stl::time::getUpTime()).value();
    return static_cast<uint32_t>(std::clamp<int64_t>(left, 1, m_responseTimeoutMs));
}

bool CloudStreamClient::_reconnectIfSilent()
{
    WorkerStateE const state = m_workerState.load();
    if (state == WorkerStateE::Connect || state == WorkerStateE::Error || !m_transport.isConnected()) {
        return false;
    }
    stl::time::TimeValue const now = stl::time::getUpTime();
    if (now < _silenceDeadline()) {
        return false;
    }
    stl::time::TimeValue const lastFrame = m_transport.connection().lastFrameReceived();
    LOG_WARN("No frame from the cloud for {} ms — reconnecting", stl::time::Millis(now - lastFrame).value());
    m_transport.disconnect();
    _setPhase(ConnectionPhaseE::Disconnected);
    m_keepAliveFailCount = 0;
    _setWorkerState(WorkerStateE::Connect);
    return true;
}

void CloudStreamClient::_noteDue(stl::timer::Countdown const& countdown)
{
    if (countdown.isRunning()) {
        m_nextDue = std::min(m_nextDue, stl::time::getUpTime() - countdown.elapsed() + countdown.duration());
    }
}

bool CloudStreamClient::_idleWait(stl::RunnableBase::Params const* params, bool pace)
{
    // The card events only wake: the queue itself is read by the Idle pass.
    while (m_cardEvents.receive()) {
    }
    stl::time::TimeValue const deadline = std::min(m_nextDue, _silenceDeadline());
    bool const systemClock = &stl::time::clockSource() == &stl::time::SystemClock::instance();
    auto const slowEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSlowPollMs);
    while (!_stopRequested(params)) {
        int64_t step = stl::time::Millis(deadline - stl::time::getUpTime()).value();
        if (!pace) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(slowEnd - std::chrono::steady_clock::now());
            step = std::min<int64_t>(step, left.count());
        }
        if (step <= 0) {
            return true;
        }
        if (m_wakeup.waitFor(systemClock ? step : std::min(step, kReplacedClockLookMs))) {
            return !_stopRequested(params);
        }
    }
    return false;
}

void CloudStreamClient::worker(stl::RunnableBase::Params const* params, CloudStreamClient* self)
{
    if (params == nullptr || self == nullptr || self->m_deviceManager == nullptr) {
        return;
    }
    LOG_INFO("CloudStreamClient worker started");
    bool pace = true;
    auto exiting = [self] {
        LOG_WARN("CloudStreamClient worker exiting (state={})", static_cast<uint32_t>(self->m_workerState.load()));
    };
    while (true) {
        if (self->_stopRequested(params)) {
            exiting();
            return;
        }
        try {
            WorkerStateE const before = self->m_workerState.load();
            switch (before) {
            case WorkerStateE::Connect:
                pace = self->stateConnect();
                break;
            case WorkerStateE::KeepAlive:
                pace = self->stateKeepAlive();
                break;
            case WorkerStateE::Update:
                pace = self->stateUpdate();
                break;
            case WorkerStateE::HistoryCleanup:
                QELTDatabase::instance().cleanupChargingRecords();
                self->m_historyTimer.reset();
                self->m_busyEndedAt = stl::time::getUpTime();
                self->_setWorkerState(WorkerStateE::Idle);
                break;
            case WorkerStateE::Idle:
                self->stateIdle();
                break;
            case WorkerStateE::DesfireAuth:
                self->stateDesfireAuth();
                break;
            case WorkerStateE::Error:
                self->m_errorTimer.check();
                // The latch is read (and so cleared) every time: a latch left set by an expiry seen
                // as "not running" would repeat the warning at the next quick retry.
                bool const expired = self->m_errorTimer.isExpired();
                if (!self->m_errorTimer.isRunning() || expired) {
                    LOG_WARN("Cloud stream in error state, will retry connection");
                    self->m_errorTimer.reset();
                }
                self->_setWorkerState(WorkerStateE::Connect);
                break;
            }
            bool const silent = self->_reconnectIfSilent();
            WorkerStateE const now = self->m_workerState.load();
            uint32_t waitMs = 0;
            if (before == WorkerStateE::Error || silent || (before == WorkerStateE::Idle && now == WorkerStateE::Connect)) {
                waitMs = self->_backoffWaitMs();
            } else if (before == WorkerStateE::Idle && now == WorkerStateE::Idle && !self->m_idleFoundWork) {
                // Nothing to do: sleep until something comes, a countdown or the silence limit
                // falls due (each is served as soon as it does).
                if (!self->_idleWait(params, pace)) {
                    exiting();
                    return;
                }
                continue;
            } else if (pace) {
                continue;
            } else if (now == WorkerStateE::Connect) {
                waitMs = self->_backoffWaitMs();
            } else {
                waitMs = kSlowPollMs;
            }
            if (!_sleepSliced(params, waitMs)) {
                exiting();
                return;
            }
        } catch (...) {
            LOG_CRITICAL("{} Unknown exception", "CloudStreamClient");
            self->_setWorkerState(WorkerStateE::Connect);
            if (!_sleepSliced(params, kExceptionPauseMs)) {
                exiting();
                return;
            }
        }
    }
}

bool CloudStreamClient::stateConnect()
{
    m_fullDocumentSent = false;
    _clearServerSyncVersions();
    m_transport.reset();
    stl::ErrorE result = configLoad();
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to load config: {}", nameOf(result));
        _setWorkerState(WorkerStateE::Error);
        return false;
    }
    std::string const serial = m_deviceManager->deviceGet().info.serial_number.get().c_str();
    LOG_DEBUG("Got SN: {}", serial);
    ws::WSClientConfig const transport = transportConfig(serial);
    LOG_DEBUG("Cloud connecting to: {}", transport.url);
    m_transport.setConfig(transport);
    result = m_transport.connect();
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to connect: {}", nameOf(result));
        return false;
    }
    LOG_INFO("WebSocket connection established (identified by certificate)");
    m_syncConfigEarly.store(false);
    _setPhase(ConnectionPhaseE::Identifying);
    result = m_transport.sendRequest({{"cmd", "identify"}, {"args", {{"serial_number", serial}}}});
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("[CLOUD] Failed to send identify: {}", nameOf(result));
        _setPhase(ConnectionPhaseE::Disconnected);
        _setWorkerState(WorkerStateE::Connect);
        return false;
    }
    nlohmann::json response;
    uint32_t status = 0xFFFFFFFFu;
    result = m_transport.recvResponseWait(response, status, m_responseTimeoutMs);
    if (result != stl::ErrorE::Ok || status != 0) {
        LOG_WARN("[CLOUD] Identify response failed (wire={}, code={}) — reconnecting", nameOf(result), status);
        _setPhase(ConnectionPhaseE::Disconnected);
        _setWorkerState(WorkerStateE::Connect);
        return false;
    }
    auto const data = response.is_object() ? response.find("data") : response.end();
    bool accepted = false;
    if (data != response.end() && data->is_object()) {
        auto const flag = data->find("accepted");
        // A value that is not a boolean throws: the worker's exception path reconnects.
        accepted = flag != data->end() && flag->get<bool>();
    }
    if (!accepted) {
        LOG_WARN("[CLOUD] identify response missing/false 'accepted' — reconnecting");
        _setPhase(ConnectionPhaseE::Disconnected);
        _setWorkerState(WorkerStateE::Connect);
        return false;
    }
    LOG_INFO("[CLOUD] Device accepted by server → KeepAliveOnly");
    _setPhase(ConnectionPhaseE::KeepAliveOnly);
    if (m_syncConfigEarly.exchange(false)) {
        ServerSyncVersions versions;
        {
            stl::LockGuard<stl::Mutex> lock(m_lock);
            versions = m_serverSyncVersions;
        }
        _startSyncInProgress(versions);
    }
    m_keepAliveFailCount = 0;
    m_backoffDelayMs = 0;
    _setWorkerState(WorkerStateE::Idle);
    return true;
}

bool CloudStreamClient::_keepAliveFailed(char const* what, stl::ErrorE result)
{
    ++m_keepAliveFailCount;
    if (m_keepAliveFailCount < KEEPALIVE_FAIL_LIMIT) {
        LOG_WARN("Keep-alive {} blip ({}/{}) — retrying on same connection: {}", what, m_keepAliveFailCount,
                 KEEPALIVE_FAIL_LIMIT, nameOf(result));
        return false;
    }
    LOG_WARN("Keep-alive {} failed {}x in a row — reconnecting: {}", what, m_keepAliveFailCount, nameOf(result));
    _setWorkerState(WorkerStateE::Connect);
    m_keepAliveFailCount = 0;
    return false;
}

bool CloudStreamClient::stateKeepAlive()
{
    m_keepAliveTimer.reset();
    stl::ErrorE result = m_transport.sendRequest({{"cmd", "device.keep_alive"}});
    if (result == stl::ErrorE::ConnectionError) {
        return _keepAliveFailed("send", result);
    }
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Failed to send keep_alive: {}", nameOf(result));
        return false;
    }
    nlohmann::json response;
    uint32_t status = 0;
    result = m_transport.recvResponseWait(response, status, _responseWaitMs());
    // A server that holds the connection but never answers counts like a lost one.
    if (result == stl::ErrorE::ConnectionError || result == stl::ErrorE::OperationTimedOut) {
        return _keepAliveFailed("response", result);
    }
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Failed to receive keep_alive response: {}", nameOf(result));
        return false;
    }
    m_keepAliveFailCount = 0;
    if (status == static_cast<uint32_t>(stl::ErrorE::NotConfigSynced)) {
        LOG_WARN("[CLOUD] server returned NotConfigSynced (87) on keep-alive — demoting to KeepAliveOnly");
        _setPhase(ConnectionPhaseE::KeepAliveOnly);
        _clearServerSyncVersions();
        m_fullDocumentSent = false;
        _setWorkerState(WorkerStateE::KeepAlive);
        return true;
    }
    _setWorkerState(WorkerStateE::Idle);
    return true;
}

void CloudStreamClient::stateIdle()
{
    m_idleFoundWork = false;
    m_nextDue = stl::time::TimeValue(INT64_MAX);
    if (!m_transport.isConnected()) {
        _setWorkerState(WorkerStateE::Connect);
        return;
    }
    // Called at every pass: taking a request also drops incoming messages left unfinished.
    bool const requestQueued = m_transport.queuedIncoming() > 0;
    _processIncomingRequests();
    // Its file is freed: the budget takes the cloud's next messages in its place, also while this
    // pass goes on to wait for an answer.
    m_transport.requestHandled();
    if (requestQueued) {
        // The cloud waited for the answer, it owed no frame meanwhile; more requests may wait.
        m_busyEndedAt = stl::time::getUpTime();
        m_idleFoundWork = true;
    }
    // A card waiting for the cloud's verification: DESFire cards go through the relay.
    rfid::RFIDManager::PendingVerification pending;
    if (rfid::RFIDManager::instance().getPendingServerVerification(pending)) {
        m_idleFoundWork = true;
        if (pending.desfire) {
            rfid::RFIDManager::instance().requeuePendingVerification(pending);
            _setWorkerState(WorkerStateE::DesfireAuth);
            return;
        }
        LOG_WARN("Non-DESFire card [{}] in server verify queue — rejecting", stl::maskSecret(pending.uid).c_str());
        rfid::RFIDManager::instance().handleServerVerificationResult(pending.uid, false, {}, cp::RegisteredCP::SessionPricing());
    }
    if (m_syncConfigPending.exchange(false)) {
        LOG_DEBUG("[CLOUD] sync_config pending → Update");
        _setWorkerState(WorkerStateE::Update);
        return;
    }
    _noteDue(m_historyTimer);
    if (m_historyTimer.isExpired()) {
        LOG_DEBUG("History cleanup timer expired");
        _setWorkerState(WorkerStateE::HistoryCleanup);
        return;
    }
    // A local change is taken (and lowered) only while updates are allowed; before that the full
    // document carries it.
    if (m_phase.load() == ConnectionPhaseE::UpdatesAllowed && m_deviceManager->takeLocalChange()) {
        LOG_DEBUG("[CLOUD] local config change → Update");
        _setWorkerState(WorkerStateE::Update);
        return;
    }
    _noteDue(m_updateTimer);
    if (m_updateTimer.isExpired()) {
        LOG_DEBUG("Update timer expired");
        _setWorkerState(WorkerStateE::Update);
        return;
    }
    // The keep-alive falls due a keep-alive period after the last one sent, however often the
    // cloud sends meanwhile: the cloud hears one every period. A cloud that goes silent is the
    // silence limit's matter, not this countdown's.
    _noteDue(m_keepAliveTimer);
    if (m_keepAliveTimer.isExpired()) {
        LOG_DEBUG("Keep alive timer expired");
        _setWorkerState(WorkerStateE::KeepAlive);
        return;
    }
    _noteDue(m_incidentTimer);
    if (m_incidentTimer.isExpired()) {
        m_incidentTimer.reset();
        _noteDue(m_incidentTimer);
        flushIncidents();
    }
}

void CloudStreamClient::flushIncidents()
{
    ConnectionPhaseE const now = m_phase.load();
    incident::IncidentReporter* const reporter = incident::instanceSlot();
    if ((now != ConnectionPhaseE::KeepAliveOnly && now != ConnectionPhaseE::SyncInProgress &&
         now != ConnectionPhaseE::UpdatesAllowed) ||
        reporter == nullptr) {
        return;
    }
    incident::Batch batch = reporter->takePending();
    if (batch.incidents.empty()) {
        return;
    }
    nlohmann::json incidents = nlohmann::json::array();
    for (incident::Incident const& i : batch.incidents) {
        incidents.push_back({{"key", validUtf8(i.key)},
                             {"type", validUtf8(i.type)},
                             {"message", validUtf8(i.message)},
                             {"count_delta", i.count_delta},
                             {"first_ts_utc", i.first_ts_utc},
                             {"last_ts_utc", i.last_ts_utc}});
    }
    std::size_t const count = batch.incidents.size();
    nlohmann::json const request = {{"cmd", "incident_report"},
                                    {"args", {{"dropped_count", batch.droppedCount}, {"incidents", std::move(incidents)}}}};
    stl::ErrorE result = stl::ErrorE::UnknownError;
    try {
        result = m_transport.sendRequest(request);
    } catch (...) {
        // A message text that is not valid UTF-8 cannot be serialised; the batch stays queued.
        reporter->requeue(std::move(batch));
        throw;
    }
    if (result == stl::ErrorE::ConnectionError) {
        LOG_WARN("Connection error during sending incident flush: {}", nameOf(result));
        reporter->requeue(std::move(batch));
        _setWorkerState(WorkerStateE::Connect);
        return;
    }
    if (result != stl::ErrorE::Ok) {
        reporter->requeue(std::move(batch));
        LOG_DEBUG("[INCIDENT] flush send failed — requeued {} incident(s)", count);
        return;
    }
    nlohmann::json response;
    uint32_t status = 0xFFFFFFFFu;
    result = m_transport.recvResponseWait(response, status, _responseWaitMs());
    if (result == stl::ErrorE::ConnectionError) {
        LOG_WARN("Connection error during receive incident flush response: {}", nameOf(result));
        reporter->requeue(std::move(batch));
        _setWorkerState(WorkerStateE::Connect);
        return;
    }
    if (result == stl::ErrorE::Ok && status == 0) {
        reporter->acknowledge();
        LOG_DEBUG("[INCIDENT] flushed {} incident(s) to server", count);
        return;
    }
    reporter->requeue(std::move(batch));
    LOG_DEBUG("[INCIDENT] flush rejected by server (code={}) — requeued", result == stl::ErrorE::Ok ? status : 0xFFFFFFFFu);
}

std::vector<uint8_t> CloudStreamClient::hexToBytes(std::string const& hex)
{
    // Each pair is read as a hexadecimal number on its own: the reading stops at its first
    // non-digit, so "4G" gives 4 and "G4" gives 0; a last unpaired character is ignored.
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        int const high = stl::string::hexToNibble(hex[i]);
        int const low = stl::string::hexToNibble(hex[i + 1]);
        out.push_back(static_cast<uint8_t>(high < 0 ? 0 : low < 0 ? high : high * 16 + low));
    }
    return out;
}

void CloudStreamClient::_desfireReject(WorkerStateE next)
{
    rfid::RFIDManager::instance().handleServerVerificationResult(m_desfireUid, false, {}, cp::RegisteredCP::SessionPricing());
    m_desfireStep = 0;
    _setWorkerState(next);
}

void CloudStreamClient::stateDesfireAuth()
{
    rfid::RFIDManager& rfidManager = rfid::RFIDManager::instance();
    std::string const masked = stl::maskSecret(m_desfireUid).c_str();
    if (m_desfireStep == 0) {
        rfid::RFIDManager::PendingVerification pending;
        if (!rfidManager.getPendingServerVerification(pending)) {
            _setWorkerState(WorkerStateE::Idle);
            return;
        }
        m_desfireUid = pending.uid;
        std::string const card = stl::maskSecret(pending.uid).c_str();
        if (!pending.desfire) {
            LOG_WARN("Non-DESFire card [{}] in DESFire auth path — rejecting", card);
            _desfireReject(WorkerStateE::Idle);
            return;
        }
        LOG_DEBUG("DESFire auth: starting for card [{}]", card);
        stl::ErrorE const result = m_transport.sendRequest(
            {{"cmd", "rfid_desfire_auth"}, {"args", {{"step", "auth_first"}, {"uid", m_desfireUid.c_str()}}}});
        if (result == stl::ErrorE::ConnectionError) {
            LOG_WARN("DESFire auth: connection error sending auth_first");
            _desfireReject(WorkerStateE::Connect);
        } else if (result != stl::ErrorE::Ok) {
            LOG_ERROR("DESFire auth: failed to send auth_first to VEK");
            _desfireReject(WorkerStateE::Idle);
        } else {
            m_desfireStep = 1;
        }
        return;
    }
    nlohmann::json response;
    uint32_t status = 0;
    stl::ErrorE result = m_transport.recvResponseWait(response, status, _responseWaitMs());
    char const* const step = m_desfireStep == 1 ? "auth_first" : "auth_verify";
    if (result == stl::ErrorE::ConnectionError) {
        LOG_WARN("DESFire auth: connection error receiving {} response", step);
        _desfireReject(WorkerStateE::Connect);
        return;
    }
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("DESFire auth: failed to receive {} response from VEK", step);
        _desfireReject(WorkerStateE::Idle);
        return;
    }
    auto const data = response.is_object() ? response.find("data") : response.end();
    bool const haveData = data != response.end() && data->is_object();
    if (m_desfireStep == 1) {
        if (!haveData) {
            LOG_ERROR("DESFire auth: no data object in auth_first response");
            _desfireReject(WorkerStateE::Idle);
            return;
        }
        auto const verdict = data->find("status");
        if (verdict != data->end() && verdict->is_string() && verdict->get_ref<std::string const&>() == "rejected") {
            LOG_WARN("DESFire auth: VEK rejected card [{}] at auth_first", masked);
            _desfireReject(WorkerStateE::Idle);
            return;
        }
        auto const apdu = data->find("apdu");
        if (apdu == data->end() || !apdu->is_string()) {
            LOG_ERROR("DESFire auth: no APDU in VEK auth_first response");
            _desfireReject(WorkerStateE::Idle);
            return;
        }
        std::vector<uint8_t> cardAnswer;
        if (!rfidManager.exchangeAPDU(hexToBytes(apdu->get_ref<std::string const&>()), cardAnswer) || cardAnswer.empty()) {
            LOG_ERROR("DESFire auth: APDU exchange with card failed");
            _desfireReject(WorkerStateE::Idle);
            return;
        }
        stl::String const hex = stl::string::toHex(cardAnswer.data(), cardAnswer.size(), true);
        result = m_transport.sendRequest({{"cmd", "rfid_desfire_auth"},
                                          {"args", {{"step", "auth_verify"}, {"uid", m_desfireUid.c_str()}, {"card_response", hex.c_str()}}}});
        if (result == stl::ErrorE::ConnectionError) {
            LOG_WARN("DESFire auth: connection error sending auth_verify");
            _desfireReject(WorkerStateE::Connect);
        } else if (result != stl::ErrorE::Ok) {
            LOG_ERROR("DESFire auth: failed to send auth_verify to VEK");
            _desfireReject(WorkerStateE::Idle);
        } else {
            m_desfireStep = 2;
        }
        return;
    }
    bool authorized = false;
    stl::Optional<unsigned long> energyCap;
    cp::RegisteredCP::SessionPricing pricing;
    if (haveData) {
        auto const a = data->find("authorized");
        authorized = a != data->end() && a->is_boolean() && a->get<bool>();
        auto const cap = data->find("max_session_energy_wh");
        if (cap != data->end() && cap->is_number_unsigned()) {
            energyCap = static_cast<unsigned long>(cap->get<uint64_t>());
        }
        auto const price = data->find("price_per_kwh");
        if (price != data->end() && price->is_number()) {
            pricing.price_per_kwh = price->get<float>();
        }
        auto const currency = data->find("currency");
        if (currency != data->end() && currency->is_string()) {
            std::string const& text = currency->get_ref<std::string const&>();
            pricing.currency = stl::String(text.c_str(), text.size());
        }
    }
    if (authorized) {
        LOG_INFO("DESFire auth: card [{}] accepted by VEK", masked);
    } else {
        LOG_WARN("DESFire auth: card [{}] rejected by VEK", masked);
    }
    rfidManager.handleServerVerificationResult(m_desfireUid, authorized, energyCap, pricing);
    m_desfireStep = 0;
    _setWorkerState(WorkerStateE::Idle);
}

} // namespace qelt
