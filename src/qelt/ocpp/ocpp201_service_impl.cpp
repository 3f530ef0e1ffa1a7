#include "qelt/ocpp/ocpp201_service_impl.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "drivers/energymeter/energymeter_device_base.h"
#include "log/logger.h"
#include "ocpp/messages/ocpp20/ocpp20_codec.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_config_document.h"
#include "qelt/ocpp/ocpp_session_register.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/mask.h"
#include "stl/time.h"

namespace qelt {

namespace msg = ocpp::messages::ocpp20;
namespace types = ocpp::types::ocpp20;
using protocol::ProtocolConnectionStatusE;

namespace {

constexpr int64_t kPassMs = 100;                 // worker pass period [ms]
constexpr int64_t kBootRetryMs = 10000;          // after a BootNotification without answer [ms]
constexpr int64_t kStatusRetryMs = 5000;         // after a StatusNotification without answer [ms]
constexpr int64_t kAuthorizationTimeoutMs = 30000; // an authorization no vehicle used [ms]
constexpr uint32_t kDefaultSampleIntervalSec = 5;
constexpr uint32_t kMaxBackoffFactor = 32;       // resend waits grow to 32 retry intervals at most
constexpr int kMaxDeliveriesPerPass = 20;
constexpr int64_t kImmediateResetDrainMs = 5000; // delivery of the Ended events before a reset [ms]
constexpr std::size_t kTokenTypesKept = 256;

int64_t nowMs() { return stl::time::getUpTime().value(); }
int64_t utcSec() { return stl::time::getUTCTimestamp().value() / 1000; }

std::mutex& stopHandlerLock()
{
    static std::mutex lock;
    return lock;
}
std::function<void()>& stopHandler()
{
    static std::function<void()> handler;
    return handler;
}

// A random (version 4) UUID: unique across restarts and EVSEs.
std::string newTransactionId()
{
    static std::mutex lock;
    static std::random_device device;
    uint8_t bytes[16];
    {
        std::lock_guard<std::mutex> guard(lock);
        for (std::size_t i = 0; i < sizeof(bytes); i += 4) {
            uint32_t const word = device();
            for (std::size_t j = 0; j < 4; ++j) {
                bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
            }
        }
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string truncated(std::string text, std::size_t limit)
{
    if (text.size() > limit) {
        text.resize(limit);
    }
    return text;
}

bool transientFailure(std::string const& code)
{
    return code == "Timeout" || code == "NotConnected" || code == "Stopped";
}

std::string masked(std::string const& secret) { return stl::maskSecret(stl::String(secret.c_str())).c_str(); }

} // namespace

Ocpp201Service::Ocpp201ServiceImpl::Ocpp201ServiceImpl(nlohmann::json const& config) : m_config(config) {}

Ocpp201Service::Ocpp201ServiceImpl::~Ocpp201ServiceImpl()
{
    stop();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::setStationStopHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(stopHandlerLock());
    stopHandler() = std::move(handler);
}

std::shared_ptr<ocpp::chargepoint::ocpp20::IChargePoint20> Ocpp201Service::Ocpp201ServiceImpl::chargePoint()
{
    std::lock_guard<std::mutex> lock(m_cpLock);
    return m_chargePoint;
}

bool Ocpp201Service::Ocpp201ServiceImpl::start()
{
    if (m_running.load()) {
        LOG_WARN("OCPP 2.0.1 service already running");
        return true;
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    std::string const url = m_config.connexionUrl();
    if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) {
        LOG_WARN("OCPP 2.0.1: no ws:// or wss:// central system URL configured, not starting");
        m_status.store(ProtocolConnectionStatusE::Error);
        return false;
    }
    // Made here so that a station without the message schemas says at once that it cannot start.
    std::shared_ptr<ocpp::chargepoint::ocpp20::IChargePoint20> cp(
        ocpp::chargepoint::ocpp20::IChargePoint20::create(m_config, m_handler));
    if (!cp) {
        LOG_ERROR("OCPP 2.0.1: Failed to create IChargePoint20");
        m_status.store(ProtocolConnectionStatusE::Error);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_cpLock);
        m_chargePoint = cp;
    }
    m_stopRequested.store(false);
    m_linkUp.store(false);
    m_accepted.store(false);
    m_status.store(ProtocolConnectionStatusE::Connecting);
    m_handler.setConnectionStateCallback([this](bool connected) { connectionHook(connected); });
    Ocpp201EventsHandler::ServiceHooks hooks;
    hooks.evseOfTransaction = [this](std::string const& id) { return evseOfTransaction(id); };
    hooks.remoteStopRequested = [this](int evse) { noteRemoteStop(evse); };
    hooks.messagesInQueue = [this] { return m_queue.size() > 0; };
    hooks.requestReset = [this](bool onIdle) { return requestReset(onIdle); };
    m_handler.setServiceHooks(std::move(hooks));
    m_running.store(true);
    m_workerDone.store(false);
    m_worker = std::thread([this] { workerLoop(); });
    LOG_INFO("OCPP 2.0.1 service started (worker thread spawned)");
    return true;
}

void Ocpp201Service::Ocpp201ServiceImpl::stop()
{
    if (!m_running.load()) {
        if (m_worker.joinable() && m_workerDone.load()) {
            m_worker.join();
        }
        return;
    }
    LOG_DEBUG("OCPP 2.0.1 service stopping...");
    m_stopRequested.store(true);
    m_stopWake.notify();
    if (auto cp = chargePoint()) {
        try {
            cp->stop();
        } catch (std::exception const& e) {
            LOG_WARN("OCPP 2.0.1: Exception during stop: {}", e.what());
        } catch (...) {
            LOG_WARN("OCPP 2.0.1: Unknown exception during stop");
        }
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_cpLock);
        m_chargePoint.reset();
    }
    m_queue.close();
    m_running.store(false);
    m_status.store(ProtocolConnectionStatusE::Disconnected);
    reportStatus();
    LOG_INFO("OCPP 2.0.1 service stopped");
}

void Ocpp201Service::Ocpp201ServiceImpl::setConnectionStateCallback(ConnectionStateCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
}

void Ocpp201Service::Ocpp201ServiceImpl::reportStatus()
{
    ConnectionStateCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        callback = m_callback;
    }
    if (callback) {
        callback(m_status.load());
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::connectionHook(bool connected)
{
    m_linkUp.store(connected);
    if (connected) {
        // Registered or not yet: a refused registration stays Rejected until a new answer.
        if (m_accepted.load()) {
            m_status.store(ProtocolConnectionStatusE::Connected);
        } else if (m_status.load() != ProtocolConnectionStatusE::Rejected) {
            m_status.store(ProtocolConnectionStatusE::Connecting);
        }
    } else if (!m_stopRequested.load()) {
        m_status.store(ProtocolConnectionStatusE::Disconnected);
    }
    reportStatus();
}

int Ocpp201Service::Ocpp201ServiceImpl::authorizeIdTag(std::string const& idTag,
                                                       protocol::IProtocolService::IdTokenTypeE type)
{
    auto cp = m_running.load() ? chargePoint() : nullptr;
    if (!cp) {
        return 3;
    }
    // Nothing but BootNotification goes out before the central system accepted the station.
    if (m_status.load() != ProtocolConnectionStatusE::Connected || !m_accepted.load()) {
        return 2;
    }
    types::IdTokenEnumType const tokenType = type == protocol::IProtocolService::IdTokenTypeE::Iso15693
                                                 ? types::IdTokenEnumType::ISO15693
                                                 : types::IdTokenEnumType::ISO14443;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (m_tokenTypes.size() >= kTokenTypesKept) {
            m_tokenTypes.clear();
        }
        m_tokenTypes[idTag] = tokenType;
    }
    msg::AuthorizeReq request;
    request.idToken.idToken = idTag;
    request.idToken.type = tokenType;
    msg::AuthorizeConf answer;
    std::string code;
    std::string message;
    if (!cp->call(request, answer, code, message)) {
        return 2;
    }
    return answer.idTokenInfo.status == types::AuthorizationStatusEnumType::Accepted ? 0 : 1;
}

bool Ocpp201Service::Ocpp201ServiceImpl::cpForConnector(int32_t evseId, cp::InternalId& out)
{
    std::lock_guard<std::mutex> lock(m_connectorMapLock);
    auto const it = m_evseToCp.find(evseId);
    if (it == m_evseToCp.end()) {
        return false;
    }
    out = it->second;
    return true;
}

types::IdTokenEnumType Ocpp201Service::Ocpp201ServiceImpl::tokenTypeFor(std::string const& idTag,
                                                                        cp::common::AuthorizedByE by)
{
    {
        // A card the reader asked the central system about (the session is then OCPP's).
        std::lock_guard<std::mutex> lock(m_pendingLock);
        auto const it = m_tokenTypes.find(idTag);
        if (it != m_tokenTypes.end()) {
            return it->second;
        }
    }
    switch (by) {
    case cp::common::AuthorizedByE::OCPP: return types::IdTokenEnumType::Central;
    case cp::common::AuthorizedByE::RFID: return types::IdTokenEnumType::ISO14443;
    default:
        // Timers, automatic authorization, the local API and the other protocols make their own ids.
        return types::IdTokenEnumType::Local;
    }
}

// --- worker -------------------------------------------------------------------------------------

void Ocpp201Service::Ocpp201ServiceImpl::endWorkerWithoutStack()
{
    {
        std::lock_guard<std::mutex> lock(m_cpLock);
        m_chargePoint.reset();
    }
    m_running.store(false);
    m_workerDone.store(true);
}

void Ocpp201Service::Ocpp201ServiceImpl::workerLoop()
{
    LOG_DEBUG("OCPP 2.0.1 worker thread started");
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    bool listening = false;
    try {
        std::shared_ptr<ocpp::chargepoint::ocpp20::IChargePoint20> const cp = chargePoint();
        if (m_queue.open(m_config.databasePath()) != stl::ErrorE::Ok) {
            LOG_ERROR("OCPP 2.0.1: Transaction queue {} cannot be opened", m_config.databasePath());
            m_status.store(ProtocolConnectionStatusE::Error);
            endWorkerWithoutStack();
            return;
        }
        cp->resetData();
        if (m_stopRequested.load() || !cp->start()) {
            if (!m_stopRequested.load()) {
                LOG_ERROR("OCPP 2.0.1: Failed to start charge point");
                m_status.store(ProtocolConnectionStatusE::Error);
            }
            endWorkerWithoutStack();
            return;
        }
        LOG_INFO("OCPP 2.0.1 Charge Point started. ID: {}", m_config.chargePointIdentifier());
        buildConnectorMap();
        restoreOpenTransactions();
        core.addEventListener(this);
        listening = true;
        if (bootUntilAccepted()) {
            sendInitialStatuses();
            m_lastHeartbeatAt = nowMs();
            while (!m_stopRequested.load()) {
                pass();
                m_stopWake.waitFor(kPassMs);
            }
        }
        core.removeEventListener(this);
        listening = false;
    } catch (std::exception const& e) {
        LOG_ERROR("OCPP 2.0.1 worker exception: {}", e.what());
        m_status.store(ProtocolConnectionStatusE::Error);
    } catch (...) {
        LOG_ERROR("OCPP 2.0.1 worker unknown exception");
        m_status.store(ProtocolConnectionStatusE::Error);
    }
    if (listening) {
        core.removeEventListener(this);
    }
    if (!m_stopRequested.load()) {
        m_running.store(false);
    }
    m_workerDone.store(true);
    LOG_DEBUG("OCPP 2.0.1 worker thread exited");
}

bool Ocpp201Service::Ocpp201ServiceImpl::bootUntilAccepted()
{
    auto cp = chargePoint();
    int64_t nextAttemptAt = 0;
    while (!m_stopRequested.load()) {
        if (!m_linkUp.load() || nowMs() < nextAttemptAt) {
            m_stopWake.waitFor(kPassMs);
            continue;
        }
        msg::BootNotificationReq request;
        request.chargingStation.model = truncated(m_config.chargePointModel(), 20);
        request.chargingStation.vendorName = truncated(m_config.chargePointVendor(), 50);
        std::string const serial = m_config.chargePointSerialNumber();
        if (!serial.empty()) {
            request.chargingStation.serialNumber = truncated(serial, 25);
        }
        std::string const firmware = m_config.firmwareVersion();
        if (!firmware.empty()) {
            request.chargingStation.firmwareVersion = truncated(firmware, 50);
        }
        request.reason = types::BootReasonEnumType::PowerUp;
        msg::BootNotificationConf answer;
        std::string code;
        std::string message;
        if (!cp->call(request, answer, code, message)) {
            LOG_WARN("OCPP 2.0.1: BootNotification call failed: {} - {}", code, message);
            nextAttemptAt = nowMs() + kBootRetryMs;
            continue;
        }
        int64_t const intervalMs = answer.interval > 0 ? int64_t(answer.interval) * 1000 : kBootRetryMs;
        switch (answer.status) {
        case types::RegistrationStatusEnumType::Accepted:
            LOG_INFO("OCPP 2.0.1: BootNotification accepted");
            m_heartbeatIntervalMs = answer.interval > 0 ? intervalMs : int64_t(m_config.heartbeatIntervalSec()) * 1000;
            m_accepted.store(true);
            m_status.store(ProtocolConnectionStatusE::Connected);
            reportStatus();
            return true;
        case types::RegistrationStatusEnumType::Rejected:
            LOG_WARN("OCPP 2.0.1: BootNotification rejected");
            m_status.store(ProtocolConnectionStatusE::Rejected);
            reportStatus();
            break;
        case types::RegistrationStatusEnumType::Pending:
            LOG_WARN("OCPP 2.0.1: BootNotification pending");
            break;
        }
        nextAttemptAt = nowMs() + intervalMs;
    }
    return false;
}

void Ocpp201Service::Ocpp201ServiceImpl::pass()
{
    processStatusQueue();
    sendDueStatuses();
    checkAuthorizationTimeouts();
    sendPeriodicMeterValues();
    sendClockAlignedMeterValues();
    handleReset();
    deliverQueue();
    int64_t const now = nowMs();
    if (m_heartbeatIntervalMs > 0 && now - m_lastHeartbeatAt >= m_heartbeatIntervalMs && m_linkUp.load()) {
        msg::HeartbeatReq request;
        msg::HeartbeatConf answer;
        std::string code;
        std::string message;
        if (chargePoint()->call(request, answer, code, message)) {
            LOG_DEBUG("OCPP 2.0.1: Heartbeat sent");
        }
        m_lastHeartbeatAt = now;
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::buildConnectorMap()
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    std::vector<cp::InternalId> const ids = core.getIds();
    std::vector<std::pair<cp::InternalId, uint32_t>> connectors;
    for (cp::InternalId const& id : ids) {
        connectors.emplace_back(id, core.getConnectorId(id));
    }
    std::size_t mapped = 0;
    {
        std::lock_guard<std::mutex> lock(m_connectorMapLock);
        m_cpToEvse.clear();
        m_evseToCp.clear();
        for (auto const& [id, connector] : connectors) {
            if (!ocppConnectorIdInRange(connector)) {
                continue;
            }
            m_cpToEvse[id] = static_cast<int32_t>(connector);
            m_evseToCp[static_cast<int32_t>(connector)] = id;
        }
        mapped = m_evseToCp.size();
    }
    for (auto const& [id, connector] : connectors) {
        if (connector == 0) {
            LOG_WARN("OCPP 2.0.1: CP {} has no configured connector_id — excluded from OCPP", id.value());
        } else if (!ocppConnectorIdInRange(connector)) {
            LOG_WARN("OCPP 2.0.1: CP {} has connector_id {} outside 1..{} — excluded from OCPP", id.value(), connector,
                     kMaxOcppConnectorId);
        }
    }
    LOG_INFO("OCPP 2.0.1: Mapped {} CPs to EVSE IDs (by configured connector_id)", mapped);
}

Ocpp201Service::Ocpp201ServiceImpl::ConnectorStatus Ocpp201Service::Ocpp201ServiceImpl::mapCPStatusToOCPP(
    cp::InternalId id)
{
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != stl::ErrorE::Ok) {
        return ConnectorStatus::Available;
    }
    if (status.connection_state.get() == cp::common::ConnectionStateE::Offline) {
        return ConnectorStatus::Unavailable;
    }
    switch (status.vehicle_state.get()) {
    case cp::common::VehicleStateE::Error: return ConnectorStatus::Faulted;
    case cp::common::VehicleStateE::NotConnected: return ConnectorStatus::Available;
    default: return ConnectorStatus::Occupied;
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::sendInitialStatuses()
{
    std::map<int32_t, cp::InternalId> evses;
    {
        std::lock_guard<std::mutex> lock(m_connectorMapLock);
        evses = m_evseToCp;
    }
    for (auto const& [evse, id] : evses) {
        m_desiredStatus[evse] = mapCPStatusToOCPP(id);
    }
    sendDueStatuses();
}

bool Ocpp201Service::Ocpp201ServiceImpl::sendStatusNotification(int32_t evseId, ConnectorStatus status)
{
    auto cp = chargePoint();
    if (!cp) {
        return false;
    }
    msg::StatusNotificationReq request;
    request.timestamp = ocpp::types::DateTime::now();
    request.connectorStatus = status;
    request.evseId = evseId;
    request.connectorId = 1;
    msg::StatusNotificationConf answer;
    std::string code;
    std::string message;
    if (!cp->call(request, answer, code, message)) {
        LOG_WARN("OCPP 2.0.1: StatusNotification call failed: {} - {}", code, message);
        return false;
    }
    m_lastSentStatus[evseId] = status;
    return true;
}

void Ocpp201Service::Ocpp201ServiceImpl::sendDueStatuses()
{
    if (!m_linkUp.load() || nowMs() < m_statusRetryAt) {
        return;
    }
    for (auto const& [evse, status] : m_desiredStatus) {
        auto const last = m_lastSentStatus.find(evse);
        if (last != m_lastSentStatus.end() && last->second == status) {
            continue;
        }
        LOG_INFO("OCPP 2.0.1: EVSE {} status -> {}", evse, types::toString(status));
        if (!sendStatusNotification(evse, status)) {
            // Sent again, in EVSE order, once the wait is over.
            m_statusRetryAt = nowMs() + kStatusRetryMs;
            return;
        }
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::onCPEvent(cp::CPEventData const& event)
{
    int32_t evse = 0;
    {
        std::lock_guard<std::mutex> lock(m_connectorMapLock);
        auto const it = m_cpToEvse.find(event.id);
        if (it == m_cpToEvse.end()) {
            return;
        }
        evse = it->second;
    }
    std::string const token(event.session.token.c_str(), event.session.token.length());
    if (!token.empty() && (event.type == cp::CPEventE::Authorized || event.type == cp::CPEventE::ChargingStarted)) {
        PendingAuth auth;
        auth.pendingIdTag = token;
        auth.pendingLocallyOwned = event.session.authorizedBy != cp::common::AuthorizedByE::OCPP;
        auth.authorizedBy = event.session.authorizedBy;
        auth.pendingSince = nowMs();
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pending[evse] = auth;
    }
    ConnectorStatus status = ConnectorStatus::Occupied;
    switch (event.type) {
    case cp::CPEventE::VehicleConnected:
    case cp::CPEventE::ChargingStarted:
    case cp::CPEventE::ChargingPaused:
    case cp::CPEventE::ChargingResumed:
    case cp::CPEventE::ChargingStopped:
    case cp::CPEventE::ChargingEnded:
    case cp::CPEventE::Authorized: status = ConnectorStatus::Occupied; break;
    case cp::CPEventE::VehicleDisconnected:
    case cp::CPEventE::ErrorsCleared: status = ConnectorStatus::Available; break;
    case cp::CPEventE::ErrorRaised: status = ConnectorStatus::Faulted; break;
    default: return;
    }
    StatusQueueEntry entry;
    entry.evseId = evse;
    entry.status = status;
    entry.type = event.type;
    entry.id = event.id;
    entry.token = token;
    entry.authorizedBy = event.session.authorizedBy;
    std::lock_guard<std::mutex> lock(m_statusQueueLock);
    m_statusQueue.push_back(std::move(entry));
}

void Ocpp201Service::Ocpp201ServiceImpl::processStatusQueue()
{
    std::vector<StatusQueueEntry> entries;
    {
        std::lock_guard<std::mutex> lock(m_statusQueueLock);
        entries.swap(m_statusQueue);
    }
    for (StatusQueueEntry const& entry : entries) {
        auto const open = m_transactions.find(entry.evseId);
        bool const hasTx = open != m_transactions.end() && open->second.active;
        switch (entry.type) {
        case cp::CPEventE::ChargingStarted:
            if (!hasTx) {
                PendingAuth auth;
                {
                    std::lock_guard<std::mutex> lock(m_pendingLock);
                    auto const pending = m_pending.find(entry.evseId);
                    if (pending != m_pending.end()) {
                        auth = pending->second;
                    }
                }
                if (!entry.token.empty()) {
                    auth.pendingIdTag = entry.token;
                    auth.authorizedBy = entry.authorizedBy;
                    auth.pendingLocallyOwned = entry.authorizedBy != cp::common::AuthorizedByE::OCPP;
                }
                if (!auth.pendingIdTag.empty()) {
                    startTransaction(entry.evseId, entry.id, auth);
                }
            } else {
                std::lock_guard<std::mutex> lock(m_txLock);
                open->second.evPresent = true;
            }
            break;
        case cp::CPEventE::ChargingStopped:
        case cp::CPEventE::ChargingEnded:
            if (hasTx) {
                bool remote = false;
                {
                    std::lock_guard<std::mutex> lock(m_txLock);
                    remote = m_remoteStops.erase(entry.evseId) != 0;
                }
                Ocpp201ConnectorTransaction const tx = open->second;
                eraseTransaction(entry.evseId);
                if (remote) {
                    LOG_INFO("OCPP 2.0.1: Remote stop on EVSE {} — sending TransactionEvent.Ended", entry.evseId);
                    endTransaction(entry.evseId, tx, types::ReasonEnumType::Remote,
                                   types::TriggerReasonEnumType::RemoteStop);
                } else {
                    LOG_INFO("OCPP 2.0.1: Local stop on EVSE {} — sending TransactionEvent.Ended", entry.evseId);
                    endTransaction(entry.evseId, tx, types::ReasonEnumType::Local,
                                   types::TriggerReasonEnumType::StopAuthorized);
                }
            }
            break;
        case cp::CPEventE::VehicleDisconnected:
            // The cable left with the transaction still open (no stop came first): the vehicle is gone.
            if (hasTx) {
                LOG_INFO("OCPP 2.0.1: Vehicle left EVSE {} — sending TransactionEvent.Ended", entry.evseId);
                Ocpp201ConnectorTransaction tx = open->second;
                tx.evPresent = false;
                eraseTransaction(entry.evseId);
                endTransaction(entry.evseId, tx, types::ReasonEnumType::EVDisconnected,
                               types::TriggerReasonEnumType::EVCommunicationLost);
            }
            break;
        case cp::CPEventE::VehicleConnected:
        case cp::CPEventE::ChargingResumed:
            if (hasTx) {
                std::lock_guard<std::mutex> lock(m_txLock);
                open->second.evPresent = true;
            }
            break;
        default: break;
        }
        m_desiredStatus[entry.evseId] = entry.status;
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::putTransaction(int32_t evseId, Ocpp201ConnectorTransaction const& tx)
{
    std::lock_guard<std::mutex> lock(m_txLock);
    m_transactions[evseId] = tx;
}

void Ocpp201Service::Ocpp201ServiceImpl::eraseTransaction(int32_t evseId)
{
    std::lock_guard<std::mutex> lock(m_txLock);
    m_transactions.erase(evseId);
    m_remoteStops.erase(evseId);
}

void Ocpp201Service::Ocpp201ServiceImpl::noteRemoteStop(int evseId)
{
    std::lock_guard<std::mutex> lock(m_txLock);
    if (m_transactions.count(evseId) != 0) {
        m_remoteStops.insert(evseId);
    }
}

int Ocpp201Service::Ocpp201ServiceImpl::evseOfTransaction(std::string const& transactionId)
{
    std::lock_guard<std::mutex> lock(m_txLock);
    for (auto const& [evse, tx] : m_transactions) {
        if (tx.active && tx.transactionId == transactionId) {
            return evse;
        }
    }
    return 0;
}

bool Ocpp201Service::Ocpp201ServiceImpl::requestReset(bool onIdle)
{
    int const wanted = onIdle ? 1 : 2;
    int current = m_resetRequest.load();
    while (current < wanted && !m_resetRequest.compare_exchange_weak(current, wanted)) {
    }
    std::lock_guard<std::mutex> lock(m_txLock);
    return m_transactions.empty();
}

bool Ocpp201Service::Ocpp201ServiceImpl::enqueue(int32_t evseId, Ocpp201ConnectorTransaction const& tx,
                                                 msg::TransactionEventReq const& request, bool open)
{
    auto cp = chargePoint();
    Ocpp201TransactionQueue::Entry entry;
    entry.messageId = cp ? cp->newMessageId() : newTransactionId();
    entry.transactionId = tx.transactionId;
    entry.evseId = evseId;
    entry.payload = msg::toJson(request).dump();
    Ocpp201TransactionQueue::OpenTransaction state;
    state.transactionId = tx.transactionId;
    state.evseId = evseId;
    state.idTag = tx.idTag;
    state.tokenType = static_cast<int32_t>(tx.tokenType);
    state.seqNo = tx.seqNo;
    return m_queue.push(entry, state, open) == stl::ErrorE::Ok;
}

void Ocpp201Service::Ocpp201ServiceImpl::startTransaction(int32_t evseId, cp::InternalId id, PendingAuth const& auth)
{
    if (!chargePoint()) {
        return;
    }
    Ocpp201ConnectorTransaction tx;
    tx.transactionId = newTransactionId();
    tx.idTag = auth.pendingIdTag;
    tx.tokenType = tokenTypeFor(auth.pendingIdTag, auth.authorizedBy);
    tx.seqNo = 0;
    tx.locallyOwned = auth.pendingLocallyOwned;
    tx.since = auth.pendingSince;
    tx.lastPeriodicAt = nowMs();
    LOG_INFO("OCPP 2.0.1: Starting transaction {} on EVSE {}, idTag={} ({})", tx.transactionId, evseId,
             masked(tx.idTag), tx.locallyOwned ? "locally-owned" : "CS-owned");
    msg::TransactionEventReq request;
    request.eventType = types::TransactionEventEnumType::Started;
    int64_t const now = utcSec();
    request.timestamp = ocpp::types::DateTime(static_cast<std::time_t>(now));
    request.triggerReason = types::TriggerReasonEnumType::Authorized;
    request.seqNo = 0;
    request.transactionInfo.transactionId = tx.transactionId;
    request.transactionInfo.chargingState = types::ChargingStateEnumType::Charging;
    request.evse = types::EVSEType{evseId, 1};
    request.idToken = types::IdTokenType{std::nullopt, tx.idTag, tx.tokenType};
    std::vector<types::MeterValueType> values;
    if (buildMeterValue(id, types::ReadingContextEnumType::Transaction_Begin, now, values)) {
        request.meterValue = values;
    }
    enqueue(evseId, tx, request, true);
    putTransaction(evseId, tx);
    QELTDatabase::instance().updateLastChargingTransactionId(stl::String(std::to_string(id.value()).c_str()),
                                                             stl::String(tx.transactionId.c_str()));
    std::lock_guard<std::mutex> lock(m_pendingLock);
    m_pending.erase(evseId);
}

void Ocpp201Service::Ocpp201ServiceImpl::endTransaction(int32_t evseId, Ocpp201ConnectorTransaction tx,
                                                        types::ReasonEnumType reason,
                                                        types::TriggerReasonEnumType trigger)
{
    ++tx.seqNo;
    msg::TransactionEventReq request;
    request.eventType = types::TransactionEventEnumType::Ended;
    int64_t const now = utcSec();
    request.timestamp = ocpp::types::DateTime(static_cast<std::time_t>(now));
    request.triggerReason = trigger;
    request.seqNo = tx.seqNo;
    request.transactionInfo.transactionId = tx.transactionId;
    request.transactionInfo.chargingState = types::ChargingStateEnumType::Idle;
    request.transactionInfo.stoppedReason = reason;
    request.evse = types::EVSEType{evseId, 1};
    request.idToken = types::IdTokenType{std::nullopt, tx.idTag, tx.tokenType};
    cp::InternalId id;
    std::vector<types::MeterValueType> values;
    if (cpForConnector(evseId, id) && buildMeterValue(id, types::ReadingContextEnumType::Transaction_End, now, values)) {
        request.meterValue = values;
    }
    enqueue(evseId, tx, request, false);
}

void Ocpp201Service::Ocpp201ServiceImpl::sendUpdated(int32_t evseId, Ocpp201ConnectorTransaction& tx,
                                                     types::ReadingContextEnumType context,
                                                     types::TriggerReasonEnumType trigger, int64_t atSec)
{
    cp::InternalId id;
    std::vector<types::MeterValueType> values;
    if (!cpForConnector(evseId, id) || !buildMeterValue(id, context, atSec, values)) {
        return;
    }
    Ocpp201ConnectorTransaction next = tx;
    ++next.seqNo;
    msg::TransactionEventReq request;
    request.eventType = types::TransactionEventEnumType::Updated;
    request.timestamp = ocpp::types::DateTime(static_cast<std::time_t>(atSec));
    request.triggerReason = trigger;
    request.seqNo = next.seqNo;
    request.transactionInfo.transactionId = next.transactionId;
    request.transactionInfo.chargingState = types::ChargingStateEnumType::Charging;
    request.evse = types::EVSEType{evseId, 1};
    request.meterValue = values;
    if (enqueue(evseId, next, request, true)) {
        putTransaction(evseId, next);
        tx = next;
    }
}

bool Ocpp201Service::Ocpp201ServiceImpl::buildMeterValue(cp::InternalId id, types::ReadingContextEnumType context,
                                                         int64_t atSec, std::vector<types::MeterValueType>& out)
{
    stl::driver::energymeter::Measurement reading;
    bool const metered = EnergymeterManager::instance().getMeterReadingForCP(id, reading);
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != stl::ErrorE::Ok) {
        return false;
    }
    double voltage[3];
    double current[3];
    double power = 0.0;
    double energy = 0.0;
    if (metered) {
        for (int i = 0; i < 3; ++i) {
            voltage[i] = reading.lines[i].voltage;
            current[i] = reading.lines[i].current;
        }
        power = reading.totalPower;
        energy = reading.totalEnergy;
    } else {
        voltage[0] = status.voltage_l1.get();
        voltage[1] = status.voltage_l2.get();
        voltage[2] = status.voltage_l3.get();
        current[0] = status.current_l1.get();
        current[1] = status.current_l2.get();
        current[2] = status.current_l3.get();
        power = status.active_power.get();
        energy = status.overall_energy.get();
    }
    // The transaction's register follows its session's source, as the history row does.
    float sessionWh = 0.0f;
    OcppSessionReadingE const which = context == types::ReadingContextEnumType::Transaction_Begin
                                          ? OcppSessionReadingE::Start
                                          : OcppSessionReadingE::Latest;
    if (ocppSessionRegisterWh(id, which, sessionWh)) {
        energy = sessionWh;
    }
    types::MeterValueType value;
    value.timestamp = ocpp::types::DateTime(static_cast<std::time_t>(atSec));
    auto sample = [&](double v, types::MeasurandEnumType measurand, std::optional<types::PhaseEnumType> phase,
                      char const* unit) {
        types::SampledValueType s;
        s.value = v;
        s.context = context;
        s.measurand = measurand;
        s.phase = phase;
        types::UnitOfMeasureType u;
        u.unit = unit;
        s.unitOfMeasure = u;
        value.sampledValue.push_back(s);
    };
    types::PhaseEnumType const phases[3] = {types::PhaseEnumType::L1, types::PhaseEnumType::L2,
                                            types::PhaseEnumType::L3};
    for (int i = 0; i < 3; ++i) {
        sample(voltage[i], types::MeasurandEnumType::Voltage, phases[i], "V");
    }
    for (int i = 0; i < 3; ++i) {
        sample(current[i], types::MeasurandEnumType::Current_Import, phases[i], "A");
    }
    sample(power, types::MeasurandEnumType::Power_Active_Import, std::nullopt, "W");
    sample(energy, types::MeasurandEnumType::Energy_Active_Import_Register, std::nullopt, "Wh");
    out.push_back(std::move(value));
    return true;
}

void Ocpp201Service::Ocpp201ServiceImpl::restoreOpenTransactions()
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    for (Ocpp201TransactionQueue::OpenTransaction const& open : m_queue.openTransactions()) {
        Ocpp201ConnectorTransaction tx;
        tx.transactionId = open.transactionId;
        tx.idTag = open.idTag;
        tx.tokenType = static_cast<types::IdTokenEnumType>(open.tokenType);
        tx.seqNo = open.seqNo;
        tx.since = nowMs();
        tx.lastPeriodicAt = nowMs();
        cp::InternalId id;
        cp::general::GeneralStatus status;
        bool const resumable = cpForConnector(open.evseId, id) && core.userGetStatus(id, status) == stl::ErrorE::Ok &&
                               status.authorized.get() &&
                               std::string(status.token.get().c_str()) == open.idTag &&
                               status.vehicle_state.get() != cp::common::VehicleStateE::NotConnected;
        if (resumable && m_transactions.find(open.evseId) == m_transactions.end()) {
            LOG_INFO("OCPP 2.0.1: Resuming transaction {} on EVSE {}", tx.transactionId, open.evseId);
            putTransaction(open.evseId, tx);
            continue;
        }
        LOG_INFO("OCPP 2.0.1: Transaction {} on EVSE {} did not survive the restart — sending TransactionEvent.Ended",
                 tx.transactionId, open.evseId);
        endTransaction(open.evseId, tx, types::ReasonEnumType::Reboot, types::TriggerReasonEnumType::AbnormalCondition);
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::deliverQueue()
{
    deliverEvents();
    std::vector<int32_t> evses;
    evses.swap(m_statusAfterDelivery);
    for (int32_t evse : evses) {
        LOG_INFO("OCPP 2.0.1: EVSE {} status -> {}", evse, types::toString(m_desiredStatus[evse]));
        if (!sendStatusNotification(evse, m_desiredStatus[evse])) {
            m_statusRetryAt = nowMs() + kStatusRetryMs;
        }
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::deliverEvents()
{
    auto cp = chargePoint();
    if (!cp || !m_linkUp.load() || !m_accepted.load() || nowMs() < m_deliveryAt) {
        return;
    }
    for (int i = 0; i < kMaxDeliveriesPerPass && !m_stopRequested.load(); ++i) {
        Ocpp201TransactionQueue::Entry head;
        if (!m_queue.front(head)) {
            m_deliveryFailures = 0;
            return;
        }
        msg::TransactionEventReq request;
        nlohmann::json const payload = nlohmann::json::parse(head.payload, nullptr, false);
        if (payload.is_discarded() || !msg::fromJson(payload, request)) {
            LOG_WARN("OCPP 2.0.1: Stored TransactionEvent of {} unreadable — dropped", head.transactionId);
            m_queue.pop(head.seq);
            continue;
        }
        msg::TransactionEventConf answer;
        std::string code;
        std::string message;
        if (cp->call(request, head.messageId, answer, code, message)) {
            m_queue.pop(head.seq);
            m_deliveryFailures = 0;
            handleAnswer(request, answer, head.evseId);
            continue;
        }
        LOG_WARN("OCPP 2.0.1: TransactionEvent.{} call failed: {} - {}", types::toString(request.eventType), code,
                 message);
        if (!transientFailure(code)) {
            // An answer that is an error would be the same again: only so many attempts.
            m_queue.countAttempt(head.seq);
            uint32_t const attempts = std::max<uint32_t>(m_config.transactionMessageAttempts(), 1);
            if (static_cast<uint32_t>(head.attempts + 1) >= attempts) {
                LOG_WARN("OCPP 2.0.1: TransactionEvent {} seqNo {} dropped after {} refused attempts",
                         head.transactionId, request.seqNo, attempts);
                m_queue.pop(head.seq);
                continue;
            }
        }
        ++m_deliveryFailures;
        uint32_t const factor = std::min<uint32_t>(1u << std::min<uint32_t>(m_deliveryFailures - 1, 5), kMaxBackoffFactor);
        int64_t const retryMs = int64_t(std::max<uint32_t>(m_config.transactionMessageRetryIntervalSec(), 1)) * 1000;
        m_deliveryAt = nowMs() + retryMs * factor;
        return;
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::handleAnswer(msg::TransactionEventReq const& request,
                                                      msg::TransactionEventConf const& answer, int32_t evseId)
{
    if (request.eventType != types::TransactionEventEnumType::Started || !answer.idTokenInfo ||
        answer.idTokenInfo->status == types::AuthorizationStatusEnumType::Accepted) {
        return;
    }
    auto const open = m_transactions.find(evseId);
    if (open == m_transactions.end() || open->second.transactionId != request.transactionInfo.transactionId) {
        return;
    }
    LOG_WARN("OCPP 2.0.1: CSMS rejected idToken for transaction {} on EVSE {} — stopping (DeAuthorized)",
             request.transactionInfo.transactionId, evseId);
    rejectTransaction(evseId);
}

void Ocpp201Service::Ocpp201ServiceImpl::rejectTransaction(int32_t evseId)
{
    Ocpp201ConnectorTransaction const tx = m_transactions.at(evseId);
    eraseTransaction(evseId);
    endTransaction(evseId, tx, types::ReasonEnumType::DeAuthorized, types::TriggerReasonEnumType::Deauthorized);
    cp::InternalId id;
    if (cpForConnector(evseId, id)) {
        Ocpp201EventsHandler::withdrawAuthorization(id);
    }
    // Shown once the Ended is out, in the order the central system must see them.
    m_desiredStatus[evseId] = ConnectorStatus::Available;
    m_statusAfterDelivery.push_back(evseId);
    ws::QELTWebsocketService::instance().emit(stl::makeUnique<rfid::RFIDCardRejectedEvent>(
        stl::String(tx.idTag.c_str()), stl::String("server_rejected"), std::vector<cp::InternalId>()));
}

void Ocpp201Service::Ocpp201ServiceImpl::checkAuthorizationTimeouts()
{
    std::map<int32_t, PendingAuth> pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        pending = m_pending;
    }
    int64_t const now = nowMs();
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    for (auto const& [evse, auth] : pending) {
        if (now - auth.pendingSince < kAuthorizationTimeoutMs) {
            continue;
        }
        bool expired = m_transactions.find(evse) == m_transactions.end();
        cp::InternalId id;
        cp::general::GeneralStatus status;
        if (expired && cpForConnector(evse, id) && core.userGetStatus(id, status) == stl::ErrorE::Ok &&
            status.vehicle_state.get() != cp::common::VehicleStateE::NotConnected) {
            continue; // a vehicle is there: the authorization keeps waiting for it
        }
        {
            std::lock_guard<std::mutex> lock(m_pendingLock);
            auto const it = m_pending.find(evse);
            if (it != m_pending.end() && it->second.pendingSince == auth.pendingSince) {
                m_pending.erase(it);
            }
        }
        if (!expired) {
            continue; // a transaction took it
        }
        if (auth.authorizedBy != cp::common::AuthorizedByE::OCPP) {
            // The card reader, the HTTP API or a timer gave it: its own rules end it, not ours.
            LOG_DEBUG("OCPP 2.0.1: Authorization on EVSE {} not given by OCPP — left to its source", evse);
            continue;
        }
        LOG_WARN("OCPP 2.0.1: Authorization timeout after {}s on EVSE {} — deauthorizing it",
                 (now - auth.pendingSince) / 1000, evse);
        if (cpForConnector(evse, id)) {
            // As OCPP: the core refuses it should another source hold the point by now.
            core.deauthorize(id, cp::common::AuthorizedByE::OCPP);
        }
        m_desiredStatus[evse] = ConnectorStatus::Available;
        ws::QELTWebsocketService::instance().emit(stl::makeUnique<rfid::RFIDCardRejectedEvent>(
            stl::String(auth.pendingIdTag.c_str()), stl::String("timeout"), std::vector<cp::InternalId>()));
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::sendPeriodicMeterValues()
{
    uint32_t const configured = m_config.meterValueSampleIntervalSec();
    int64_t const intervalMs = int64_t(configured > 0 ? configured : kDefaultSampleIntervalSec) * 1000;
    int64_t const now = nowMs();
    std::vector<int32_t> evses;
    for (auto const& [evse, tx] : m_transactions) {
        if (tx.active && now - tx.lastPeriodicAt >= intervalMs) {
            evses.push_back(evse);
        }
    }
    for (int32_t evse : evses) {
        Ocpp201ConnectorTransaction tx = m_transactions.at(evse);
        tx.lastPeriodicAt = now;
        putTransaction(evse, tx);
        sendUpdated(evse, tx, types::ReadingContextEnumType::Sample_Periodic,
                    types::TriggerReasonEnumType::MeterValuePeriodic, utcSec());
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::sendClockAlignedMeterValues()
{
    uint32_t const interval = m_config.clockAlignedDataIntervalSec();
    if (interval == 0) {
        return;
    }
    // Followed on every pass, with or without transactions: an aligned value is sent only for a
    // boundary that passed while its transaction was open, never late for an earlier one.
    int64_t const slot = utcSec() / interval;
    if (m_lastClockSlot == 0 || slot < m_lastClockSlot) {
        m_lastClockSlot = slot;
        return;
    }
    if (slot == m_lastClockSlot) {
        return;
    }
    m_lastClockSlot = slot;
    std::vector<int32_t> evses;
    for (auto const& [evse, tx] : m_transactions) {
        if (tx.active) {
            evses.push_back(evse);
        }
    }
    for (int32_t evse : evses) {
        Ocpp201ConnectorTransaction tx = m_transactions.at(evse);
        // Stamped with the boundary itself: the reading belongs to the interval that just began.
        sendUpdated(evse, tx, types::ReadingContextEnumType::Sample_Clock, types::TriggerReasonEnumType::MeterValueClock,
                    slot * interval);
    }
}

void Ocpp201Service::Ocpp201ServiceImpl::handleReset()
{
    int const request = m_resetRequest.load();
    if (request == 0 || m_stationStopRequested) {
        return;
    }
    if (request == 1 && !m_transactions.empty()) {
        return; // OnIdle: the running transactions end first
    }
    if (request == 2 && !m_transactions.empty()) {
        std::map<int32_t, Ocpp201ConnectorTransaction> const open = m_transactions;
        for (auto const& [evse, tx] : open) {
            eraseTransaction(evse);
            endTransaction(evse, tx, types::ReasonEnumType::ImmediateReset, types::TriggerReasonEnumType::ResetCommand);
        }
        // Give the Ended events their chance before the station goes down; the queue keeps the rest.
        int64_t const end = nowMs() + kImmediateResetDrainMs;
        auto const realEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kImmediateResetDrainMs);
        while (!m_stopRequested.load() && m_queue.size() > 0 && nowMs() < end &&
               std::chrono::steady_clock::now() < realEnd) {
            deliverQueue();
            if (m_queue.size() > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs));
            }
        }
    }
    m_stationStopRequested = true;
    LOG_WARN("OCPP 2.0.1: Executing {} reset — stopping the station", request == 1 ? "OnIdle" : "Immediate");
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(stopHandlerLock());
        handler = stopHandler();
    }
    if (handler) {
        handler();
    } else {
        // The station's own stop: services stopped, sessions closed, exit status 0.
        ::kill(::getpid(), SIGTERM);
    }
}

} // namespace qelt
