// The OCPP 1.6 service's lifecycle: start and stop, the worker thread and its pass, the command
// queue, the connector mapping and the transactions taken over after a restart.

#include <algorithm>
#include <set>
#include <system_error>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp16_service_impl.h"
#include "qelt/ocpp/ocpp_config_document.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/system/station_stop_request.h"
#include "stl/mask.h"
#include "stl/thread.h"
#include "stl/time.h"

namespace qelt {

using namespace ocpp::types::ocpp16;
using protocol::ProtocolConnectionStatusE;

namespace {

constexpr int kRegistrationRounds = 30;       // 1 s each
constexpr int64_t kPassMs = 100;               // one worker pass
constexpr int64_t kReconcileMs = 30000;        // statuses compared with the live view
constexpr int kResetDrainPasses = 50;           // a reset waits this many passes for the queue

int64_t nowMs() { return stl::time::getUpTime().value(); }

stl::String masked(std::string const& idTag) { return stl::maskSecret(stl::String(idTag.c_str(), idTag.size())); }

} // namespace

Ocpp16Service::Ocpp16ServiceImpl::Ocpp16ServiceImpl(nlohmann::json const& config)
    : m_workingDir(std::filesystem::current_path()), m_config(config), m_handler(m_config, m_workingDir)
{
}

Ocpp16Service::Ocpp16ServiceImpl::~Ocpp16ServiceImpl() { stop(); }

void Ocpp16Service::Ocpp16ServiceImpl::setStatus(ProtocolConnectionStatusE status) { m_connectionStatus.store(status); }

uint32_t Ocpp16Service::Ocpp16ServiceImpl::numberOfConnectors() { return m_config.ocppConfig().numberOfConnectors(); }

uint32_t Ocpp16Service::Ocpp16ServiceImpl::connectionTimeoutSec()
{
    auto const seconds = static_cast<uint32_t>(m_config.ocppConfig().connectionTimeOut().count());
    return std::max<uint32_t>(seconds, 60);
}

void Ocpp16Service::Ocpp16ServiceImpl::setConnectionStateCallback(ConnectionStateCallback callback)
{
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
}

bool Ocpp16Service::Ocpp16ServiceImpl::start(std::string& error)
{
    error.clear();
    std::string const url = m_config.stackConfig().connexionUrl();
    if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) {
        error = "no central system: server_url is not a ws:// or wss:// URL";
        LOG_WARN("OCPP 1.6: {} — not starting", error);
        return false;
    }
    // Two charging points on one connector id would be reported as one connector: refuse.
    {
        cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
        std::map<uint32_t, cp::InternalId> seen;
        for (cp::InternalId const& id : core.getIds()) {
            uint32_t const connector = core.getConnectorId(id);
            if (!ocppConnectorIdInRange(connector)) {
                continue; // left out of OCPP by buildConnectorMap
            }
            auto const [it, fresh] = seen.emplace(connector, id);
            if (!fresh) {
                error = "charging points " + std::string(it->second.toString().c_str()) + " and " +
                    std::string(id.toString().c_str()) + " are both configured with connector_id " +
                    std::to_string(connector);
                LOG_ERROR("OCPP 1.6: {} — not starting", error);
                return false;
            }
        }
    }
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true)) {
        LOG_WARN("OCPP 1.6 service already running");
        return true;
    }
    if (m_worker.joinable()) {
        m_worker.join(); // a worker that ended on its own
    }
    m_stopRequested.store(false);
    m_initialStatusesSent.store(false);
    m_reannounceRequested.store(false);
    setStatus(ProtocolConnectionStatusE::Connecting);
    m_handler.setConnectionStateCallback([this](bool connected) { onConnectionHook(connected); });
    m_handler.setConnectorLookup(
        [this](unsigned int connectorId, cp::InternalId& id) { return cpForConnector(connectorId, id); });
    m_worker = std::thread([this] { workerLoop(); });
    LOG_INFO("OCPP 1.6 service started (worker thread spawned)");
    return true;
}

void Ocpp16Service::Ocpp16ServiceImpl::stop()
{
    if (!m_running.load()) {
        if (m_worker.joinable()) {
            m_worker.join();
        }
        return;
    }
    LOG_DEBUG("OCPP 1.6 service stopping...");
    m_stopRequested.store(true);
    m_stopWake.notify();
    m_handler.pushCommand({OcppCommand::Shutdown, 0, std::string()});
    bool const resetting = system::pendingStationStop() != system::StationStopReasonE::None;
    if (!resetting) {
        // Ends a stack call the worker may be blocked in; a reset still needs the session.
        std::shared_lock<std::shared_mutex> use(m_stackUseLock);
        if (m_chargePoint) {
            m_chargePoint->stop();
        }
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    // The worker is gone: its maps are ours now.
    stopTransactionsForReset();
    releaseChargingLimits();
    applyAvailability(false);
    releaseStack();
    m_running.store(false);
    setStatus(ProtocolConnectionStatusE::Disconnected);
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        if (m_callback) {
            m_callback(ProtocolConnectionStatusE::Disconnected);
        }
    }
    LOG_INFO("OCPP 1.6 service stopped");
}

// A reset stops the station through its clean stop: the central system learns why each open
// transaction ended before the connection goes. The stack keeps an undelivered StopTransaction in
// its database and sends it after the restart.
void Ocpp16Service::Ocpp16ServiceImpl::stopTransactionsForReset()
{
    system::StationStopReasonE const reset = system::pendingStationStop();
    if (reset == system::StationStopReasonE::None || !m_chargePoint) {
        return;
    }
    Reason const reason = reset == system::StationStopReasonE::HardReset ? Reason::HardReset : Reason::SoftReset;
    for (auto const& [connector, transaction] : m_transactions) {
        LOG_INFO("OCPP 1.6: Stopping transaction {} on connector {} for the reset ({})", transaction.transactionId,
                 connector, toString(reason));
        m_chargePoint->stopTransaction(connector, transaction.idTag, reason);
        pricing::OcppTariffStore::instance().clearConnectorSession(connector);
    }
    m_transactions.clear();
    m_startPending.clear();
    m_resumedSince.clear();
    // Bounded wait so the StopTransaction messages can go out while the session is still up.
    for (int i = 0; i < kResetDrainPasses && m_connectionStatus.load() == ProtocolConnectionStatusE::Connected &&
         m_chargePoint->queuedTransactionMessages() > 0;
         ++i) {
        stl::thread::sleepFor(kPassMs);
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::releaseStack()
{
    std::unique_lock<std::shared_mutex> use(m_stackUseLock);
    if (m_chargePoint) {
        m_chargePoint->stop();
    }
    m_handler.setChargePoint(nullptr);
    m_chargePoint.reset();
}

void Ocpp16Service::Ocpp16ServiceImpl::onConnectionHook(bool connected)
{
    if (connected) {
        setStatus(ProtocolConnectionStatusE::Connected);
        if (m_initialStatusesSent.load()) {
            m_reannounceRequested.store(true);
        }
    } else if (!m_stopRequested.load()) {
        setStatus(ProtocolConnectionStatusE::Disconnected);
    }
    std::lock_guard<std::mutex> lock(m_callbackLock);
    if (m_callback) {
        m_callback(m_connectionStatus.load());
    }
}

int Ocpp16Service::Ocpp16ServiceImpl::authorizeIdTag(std::string const& idTag)
{
    using Result = protocol::IProtocolService::AuthorizeResultE;
    std::shared_lock<std::shared_mutex> use(m_stackUseLock);
    if (!m_running.load() || !m_chargePoint) {
        return static_cast<int>(Result::NotSupported);
    }
    if (m_connectionStatus.load() != ProtocolConnectionStatusE::Connected) {
        return static_cast<int>(Result::CsmsUnavailable);
    }
    std::string parent;
    bool answered = false;
    AuthorizationStatus const status = m_chargePoint->authorize(0, idTag, parent, answered);
    if (!answered) {
        // A CALLERROR, a time-out or a lost session is no refusal: the caller goes on as it does
        // while the central system is away.
        LOG_WARN("OCPP 1.6: Authorize of idTag {} failed (no answer from the central system)", masked(idTag));
        return static_cast<int>(Result::CsmsUnavailable);
    }
    return static_cast<int>(status == AuthorizationStatus::Accepted ? Result::Accepted : Result::Rejected);
}

bool Ocpp16Service::Ocpp16ServiceImpl::cpForConnector(uint32_t connectorId, cp::InternalId& out)
{
    std::lock_guard<std::mutex> lock(m_connectorMapLock);
    auto const it = m_connectorToCp.find(connectorId);
    if (it == m_connectorToCp.end()) {
        return false;
    }
    out = it->second;
    return true;
}

void Ocpp16Service::Ocpp16ServiceImpl::workerLoop()
{
    LOG_DEBUG("OCPP 1.6 worker thread started");
    bool listening = false;
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    try {
        if (initChargePoint()) {
            waitForRegistration();
            if (!m_stopRequested.load()) {
                buildConnectorMap();
                applyAvailability(true);
                recoverResumedTransactions();
                // Listening before the announcement: an event during it is queued for the first
                // pass instead of being lost between the announced view and the first pass.
                core.addEventListener(this);
                listening = true;
                sendInitialStatuses();
                m_lastReconcileAt = nowMs();
                while (true) {
                    if (m_stopRequested.load()) {
                        core.removeEventListener(this);
                        listening = false;
                        break;
                    }
                    processStatusQueue();
                    processCommands();
                    checkAuthorizationTimeouts();
                    publishAuthCountdowns();
                    sendPeriodicMeterValues();
                    applyOcppChargingLimit();
                    validateResumedTransactions();
                    int64_t const now = nowMs();
                    if (m_reannounceRequested.exchange(false)) {
                        LOG_INFO("OCPP 1.6: CSMS session re-established — re-announcing all connector statuses");
                        reannounceAllConnectorStatuses();
                        m_lastReconcileAt = now;
                    } else if (now - m_lastReconcileAt >= kReconcileMs) {
                        reconcileConnectorStatuses();
                        m_lastReconcileAt = now;
                    }
                    m_stopWake.waitFor(kPassMs);
                }
            }
        }
    } catch (std::exception const& e) {
        LOG_ERROR("OCPP 1.6 worker exception: {}", e.what());
        setStatus(ProtocolConnectionStatusE::Error);
    } catch (...) {
        LOG_ERROR("OCPP 1.6 worker unknown exception");
        setStatus(ProtocolConnectionStatusE::Error);
    }
    if (listening) {
        core.removeEventListener(this);
    }
    if (!m_stopRequested.load()) {
        // Ended on its own: the facade's stop() then only joins, so the caps go here.
        releaseChargingLimits();
        applyAvailability(false);
        releaseStack();
        m_running.store(false);
    }
    LOG_DEBUG("OCPP 1.6 worker thread exited");
}

bool Ocpp16Service::Ocpp16ServiceImpl::initChargePoint()
{
    std::filesystem::path const database(m_config.stackConfig().databasePath());
    std::filesystem::path const folder = database.parent_path();
    if (!folder.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(folder, failure);
        if (failure) {
            LOG_ERROR("OCPP 1.6: cannot create database directory {}: {}", folder.string(), failure.message());
            setStatus(ProtocolConnectionStatusE::Error);
            return false;
        }
    }
    std::unique_ptr<ocpp::chargepoint::IChargePoint> stack =
        ocpp::chargepoint::IChargePoint::create(m_config.stackConfig(), m_config.ocppConfig(), m_handler);
    if (!stack) {
        LOG_ERROR("OCPP 1.6: Failed to create IChargePoint");
        setStatus(ProtocolConnectionStatusE::Error);
        return false;
    }
    {
        std::unique_lock<std::shared_mutex> use(m_stackUseLock);
        m_chargePoint = std::move(stack);
        m_handler.setChargePoint(m_chargePoint.get());
    }
    if (!m_chargePoint->start()) {
        LOG_ERROR("OCPP 1.6: Failed to start charge point");
        setStatus(ProtocolConnectionStatusE::Error);
        return false;
    }
    LOG_INFO("OCPP 1.6 Charge Point started. ID: {}", m_config.stackConfig().chargePointIdentifier());
    return true;
}

void Ocpp16Service::Ocpp16ServiceImpl::waitForRegistration()
{
    RegistrationStatus status = m_chargePoint->getRegistrationStatus();
    int round = 0;
    for (; round < kRegistrationRounds; ++round) {
        status = m_chargePoint->getRegistrationStatus();
        if (m_stopRequested.load() || status == RegistrationStatus::Accepted) {
            break;
        }
        m_stopWake.waitFor(1000);
    }
    if (round == kRegistrationRounds) {
        LOG_WARN("OCPP 1.6: Registration timeout after {}s, continuing anyway", kRegistrationRounds);
    }
    if (m_stopRequested.load()) {
        return;
    }
    status = m_chargePoint->getRegistrationStatus();
    if (status == RegistrationStatus::Accepted) {
        LOG_INFO("OCPP 1.6 Charge Point registered and accepted by Central System");
        setStatus(ProtocolConnectionStatusE::Connected);
    } else if (status == RegistrationStatus::Rejected) {
        LOG_WARN("OCPP 1.6 Charge Point rejected by Central System");
        setStatus(ProtocolConnectionStatusE::Rejected);
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::buildConnectorMap()
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    std::vector<cp::InternalId> const ids = core.getIds();
    std::size_t mapped = 0;
    {
        std::lock_guard<std::mutex> lock(m_connectorMapLock);
        m_cpToConnector.clear();
        m_connectorToCp.clear();
        for (cp::InternalId const& id : ids) {
            uint32_t const connector = core.getConnectorId(id);
            if (connector == 0) {
                LOG_WARN("OCPP 1.6: CP {} has no configured connector_id — excluded from OCPP", id.toString());
                continue;
            }
            if (!ocppConnectorIdInRange(connector)) {
                LOG_WARN("OCPP 1.6: CP {} has connector_id {} outside 1..{} — excluded from OCPP", id.toString(),
                         connector, kMaxOcppConnectorId);
                continue;
            }
            m_cpToConnector[id] = connector;
            m_connectorToCp[connector] = id;
        }
        mapped = m_connectorToCp.size();
    }
    LOG_INFO("OCPP 1.6: Mapped {} CPs to connector IDs (by configured connector_id)", mapped);
}

void Ocpp16Service::Ocpp16ServiceImpl::recoverResumedTransactions()
{
    if (!m_chargePoint) {
        return;
    }
    for (uint32_t connector = 1; connector <= numberOfConnectors(); ++connector) {
        int transactionId = 0;
        std::string idTag;
        if (!m_chargePoint->getActiveTransaction(connector, transactionId, idTag) || transactionId < 1) {
            continue;
        }
        LOG_INFO("OCPP 1.6: Recovered in-progress transaction {} on connector {} (idTag={}) after restart",
                 transactionId, connector, masked(idTag));
        m_transactions[connector] = ConnectorTransaction{transactionId, idTag};
        pricing::OcppTariffStore::instance().registerTransaction(transactionId, connector,
                                                                 stl::String(idTag.c_str(), idTag.size()));
        m_startPending[connector] = true;
        m_vehiclePresent[connector] = true;
        m_resumedSince[connector] = nowMs();
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::processCommands()
{
    for (OcppCommand const& command : m_handler.drainCommands()) {
        switch (command.type) {
        case OcppCommand::RemoteStart: handleRemoteStart(command.connectorId, command.argument); break;
        case OcppCommand::RemoteStop: handleRemoteStop(command.connectorId); break;
        case OcppCommand::TransactionDeAuth: handleTransactionDeAuth(command.connectorId); break;
        case OcppCommand::DeferredStartTransaction:
            handleDeferredStartTransaction(command.connectorId, command.argument);
            break;
        case OcppCommand::SetAvailability: {
            bool const inoperative = command.argument == "inoperative";
            if (command.connectorId == 0) {
                for (uint32_t connector = 1; connector <= numberOfConnectors(); ++connector) {
                    handleSetAvailability(connector, inoperative);
                }
            } else {
                handleSetAvailability(command.connectorId, inoperative);
            }
            break;
        }
        case OcppCommand::Shutdown:
            LOG_DEBUG("OCPP 1.6: Shutdown command received");
            m_stopRequested.store(true);
            break;
        default: break;
        }
    }
}

} // namespace qelt
