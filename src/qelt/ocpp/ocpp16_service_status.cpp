// The OCPP 1.6 service's connector statuses and transactions: the core's events become
// StatusNotification, StartTransaction and StopTransaction on the worker; remote start and stop,
// availability and the check of transactions taken over after a restart.

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp16_service_impl.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/qelt_database.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/system/station_stop_request.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/mask.h"
#include "stl/optional.h"
#include "stl/thread.h"
#include "stl/time.h"

namespace qelt {

using namespace ocpp::types::ocpp16;
using cp::CPEventE;
using cp::common::AuthorizedByE;
using cp::common::ConnectionStateE;
using cp::common::VehicleStateE;

namespace {

constexpr int64_t kLinkWaitMs = 15000;      // boot statuses wait this long for the charging points' links
constexpr int64_t kResumedVehicleMs = 15000; // a taken-over transaction without its vehicle closes after this

int64_t nowMs() { return stl::time::getUpTime().value(); }

stl::String masked(std::string const& idTag) { return stl::maskSecret(stl::String(idTag.c_str(), idTag.size())); }

stl::String toStl(std::string const& text) { return stl::String(text.c_str(), text.size()); }

bool vehicleThere(VehicleStateE state)
{
    return state == VehicleStateE::Connected || state == VehicleStateE::WantsToCharge ||
        state == VehicleStateE::NeedsToVentilate;
}

// The status an event implies; false for events that imply none.
bool eventStatus(cp::CPEventData const& event, ChargePointStatus& status)
{
    switch (event.type) {
    case CPEventE::VehicleConnected: status = ChargePointStatus::Preparing; return true;
    case CPEventE::VehicleDisconnected: status = ChargePointStatus::Available; return true;
    case CPEventE::ChargingStarted: status = ChargePointStatus::Charging; return true;
    case CPEventE::ChargingPaused: status = ChargePointStatus::SuspendedEV; return true;
    case CPEventE::ChargingResumed: status = ChargePointStatus::Charging; return true;
    case CPEventE::ChargingStopped:
    case CPEventE::ChargingEnded: status = ChargePointStatus::Finishing; return true;
    case CPEventE::Authorized: status = ChargePointStatus::Preparing; return true;
    case CPEventE::ConnectionStateChanged:
        if (event.connectionState == ConnectionStateE::Offline) {
            status = ChargePointStatus::Unavailable;
            return true;
        }
        if (event.connectionState == ConnectionStateE::Online) {
            status = ChargePointStatus::Available;
            return true;
        }
        return false;
    case CPEventE::ErrorRaised: status = ChargePointStatus::Faulted; return true;
    case CPEventE::ErrorsCleared: status = ChargePointStatus::Available; return true;
    default: return false;
    }
}

// The idTag that reports a session. One the station authorized itself is reported under the name
// of its source, as the core's own automatic authorization is ("auto"): a board's automatic and
// timer authorizations carry a token of 32 hexadecimal digits, which no idTag (at most 20
// characters) can carry.
std::string idTagOf(cp::ChargingSessionData const& session)
{
    if (session.authorizedBy == AuthorizedByE::Auto || session.authorizedBy == AuthorizedByE::Timer) {
        stl::String const& name = cp::common::authorizedByToString(session.authorizedBy);
        return std::string(name.c_str(), name.length());
    }
    return std::string(session.token.c_str(), session.token.length());
}

void emitRejected(std::string const& idTag, char const* reason, std::vector<cp::InternalId> ids)
{
    ws::QELTWebsocketService::instance().emit(
        stl::makeUnique<rfid::RFIDCardRejectedEvent>(toStl(idTag), stl::String(reason), std::move(ids)));
}

} // namespace

void Ocpp16Service::Ocpp16ServiceImpl::onCPEvent(cp::CPEventData const& event)
{
    uint32_t connector = 0;
    {
        std::lock_guard<std::mutex> lock(m_connectorMapLock);
        auto const it = m_cpToConnector.find(event.id);
        if (it == m_cpToConnector.end()) {
            return;
        }
        connector = it->second;
    }
    stl::String const& token = event.session.token;
    if (!token.empty() && event.type != CPEventE::VehicleDisconnected && event.type != CPEventE::ChargingStopped &&
        event.type != CPEventE::ChargingEnded && event.type != CPEventE::Deauthorized) {
        std::lock_guard<std::mutex> lock(m_pendingAuthLock);
        m_pendingAuth[connector] =
            PendingAuth{idTagOf(event.session), event.session.authorizedBy != AuthorizedByE::OCPP, nowMs()};
    }
    ChargePointStatus status = ChargePointStatus::Available;
    if (!eventStatus(event, status)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_statusQueueLock);
    m_statusQueue.push_back(StatusQueueEntry{connector, status, event.type});
}

std::vector<cp::InternalId> Ocpp16Service::Ocpp16ServiceImpl::cpsOf(uint32_t connectorId)
{
    cp::InternalId id;
    if (cpForConnector(connectorId, id)) {
        return {id};
    }
    return {};
}

Ocpp16Service::Ocpp16ServiceImpl::ConnectorView Ocpp16Service::Ocpp16ServiceImpl::buildConnectorView(uint32_t connectorId)
{
    ConnectorView view;
    view.unavailable = m_unavailable[connectorId];
    view.openTransaction = m_transactions.count(connectorId) != 0;
    {
        std::lock_guard<std::mutex> lock(m_pendingAuthLock);
        auto const it = m_pendingAuth.find(connectorId);
        view.pendingAuthorization = it != m_pendingAuth.end() && !it->second.idTag.empty();
    }
    cp::InternalId id;
    if (connectorId == 0 || !cpForConnector(connectorId, id)) {
        return view;
    }
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != stl::ErrorE::Ok) {
        return view;
    }
    view.hasStatus = true;
    view.connection = status.connection_state.get();
    view.vehicle = status.vehicle_state.get();
    view.charging = status.charging.get();
    view.authorized = status.authorized.get();
    return view;
}

ChargePointStatus Ocpp16Service::Ocpp16ServiceImpl::mapCPStatusToOCPP(uint32_t connectorId)
{
    ConnectorView const view = buildConnectorView(connectorId);
    cp::InternalId id;
    if (view.unavailable || !cpForConnector(connectorId, id)) {
        return ChargePointStatus::Unavailable; // also a connector id that no charging point has
    }
    if (!view.hasStatus) {
        return ChargePointStatus::Available;
    }
    if (view.connection == ConnectionStateE::Offline) {
        return ChargePointStatus::Unavailable;
    }
    if (view.vehicle == VehicleStateE::Error) {
        return ChargePointStatus::Faulted;
    }
    if (view.charging) {
        return ChargePointStatus::Charging;
    }
    if (vehicleThere(view.vehicle)) {
        return view.openTransaction ? ChargePointStatus::SuspendedEV : ChargePointStatus::Preparing;
    }
    if (view.openTransaction) {
        return ChargePointStatus::Finishing;
    }
    return view.pendingAuthorization ? ChargePointStatus::Preparing : ChargePointStatus::Available;
}

void Ocpp16Service::Ocpp16ServiceImpl::publishConnectorStatus(uint32_t connectorId, ChargePointStatus status, bool force)
{
    if (!m_chargePoint) {
        m_lastSentStatus.erase(connectorId);
        return;
    }
    if (m_chargePoint->statusNotification(connectorId, status, ChargePointErrorCode::NoError, "", "", "", force)) {
        m_lastSentStatus[connectorId] = status;
        return;
    }
    LOG_WARN("OCPP 1.6: StatusNotification connector {} -> {} not delivered; clearing cached status so the reconcile "
             "retries",
             connectorId, toString(status));
    m_lastSentStatus.erase(connectorId);
}

void Ocpp16Service::Ocpp16ServiceImpl::processStatusQueue()
{
    std::vector<StatusQueueEntry> entries;
    {
        std::lock_guard<std::mutex> lock(m_statusQueueLock);
        entries.swap(m_statusQueue);
    }
    for (StatusQueueEntry const& entry : entries) {
        uint32_t const connector = entry.connectorId;
        CPEventE const event = entry.event;
        if (event == CPEventE::VehicleConnected || event == CPEventE::ChargingStarted ||
            event == CPEventE::ChargingResumed) {
            m_vehiclePresent[connector] = true;
        }
        if (event == CPEventE::VehicleDisconnected) {
            m_vehiclePresent[connector] = false;
            m_startPending[connector] = false;
            m_refusedIdTag.erase(connector);
            std::lock_guard<std::mutex> lock(m_pendingAuthLock);
            m_pendingAuth.erase(connector);
        }
        if (event == CPEventE::ChargingStarted) {
            tryEnqueueStartTransaction(connector);
        }
        bool const localStop = event == CPEventE::VehicleDisconnected || event == CPEventE::ChargingStopped ||
            event == CPEventE::ChargingEnded;
        auto const open = m_transactions.find(connector);
        if (localStop && open != m_transactions.end() && m_chargePoint) {
            bool const unplugged = event == CPEventE::VehicleDisconnected;
            Reason reason = unplugged ? Reason::EVDisconnected : Reason::Local;
            // Sessions that end because the station is being reset end for the reset.
            switch (system::pendingStationStop()) {
            case system::StationStopReasonE::SoftReset: reason = Reason::SoftReset; break;
            case system::StationStopReasonE::HardReset: reason = Reason::HardReset; break;
            case system::StationStopReasonE::None: break;
            }
            LOG_INFO("OCPP 1.6: Local stop on connector {} — sending StopTransaction ({})", connector, toString(reason));
            m_chargePoint->stopTransaction(connector, open->second.idTag, reason);
            m_transactions.erase(open);
            m_startPending[connector] = false;
        } else if (localStop && m_startQueued.count(connector) != 0) {
            // The session ended before its StartTransaction went: the start, queued behind this
            // status, is followed by its stop. A stop the core made because the central system
            // took the connector out of operation is the central system's.
            Reason const reason = m_handler.connectorInoperative(connector) ? Reason::Remote
                                  : event == CPEventE::VehicleDisconnected ? Reason::EVDisconnected
                                                                           : Reason::Local;
            m_stopOnStart.emplace(connector, reason);
        }
        ChargePointStatus status = entry.status;
        auto const still = m_transactions.find(connector);
        if ((status == ChargePointStatus::Available || status == ChargePointStatus::Preparing) &&
            still != m_transactions.end()) {
            ChargePointStatus const derived = mapCPStatusToOCPP(connector);
            LOG_INFO("OCPP 1.6: Connector {} event status {} contradicts open transaction {} — reporting {} instead",
                     connector, toString(status), still->second.transactionId, toString(derived));
            status = derived;
        }
        if (m_unavailable[connector]) {
            continue;
        }
        auto const last = m_lastSentStatus.find(connector);
        if (last != m_lastSentStatus.end() && last->second == status) {
            continue;
        }
        LOG_INFO("OCPP 1.6: Connector {} status -> {}", connector, toString(status));
        publishConnectorStatus(connector, status, false);
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::tryEnqueueStartTransaction(uint32_t connectorId)
{
    if (connectorId == 0 || m_startPending[connectorId] || !m_vehiclePresent[connectorId] ||
        m_transactions.count(connectorId) != 0) {
        return;
    }
    std::string idTag;
    {
        std::lock_guard<std::mutex> lock(m_pendingAuthLock);
        auto const it = m_pendingAuth.find(connectorId);
        if (it == m_pendingAuth.end() || it->second.idTag.empty()) {
            return;
        }
        idTag = it->second.idTag;
    }
    auto const refused = m_refusedIdTag.find(connectorId);
    if (refused != m_refusedIdTag.end() && refused->second == idTag) {
        return;
    }
    LOG_INFO("OCPP 1.6: Enqueue StartTransaction for connector {} (idTag={})", connectorId, masked(idTag));
    m_startPending[connectorId] = true;
    m_startQueued.insert(connectorId);
    m_handler.pushCommand({OcppCommand::DeferredStartTransaction, connectorId, idTag});
}

void Ocpp16Service::Ocpp16ServiceImpl::handleDeferredStartTransaction(uint32_t connectorId, std::string const& idTag)
{
    m_startQueued.erase(connectorId);
    stl::Optional<Reason> stopAtOnce;
    if (auto const stop = m_stopOnStart.find(connectorId); stop != m_stopOnStart.end()) {
        stopAtOnce = stop->second;
        m_stopOnStart.erase(stop);
    }
    if (!stopAtOnce.hasValue() && (m_unavailable[connectorId] || m_handler.connectorInoperative(connectorId))) {
        // A session that started on a connector out of operation is stopped by the core.
        stopAtOnce = Reason::Remote;
    }
    if (!m_chargePoint) {
        return;
    }
    if (m_transactions.count(connectorId) != 0) {
        LOG_DEBUG("OCPP 1.6: Connector {} already has active transaction, skipping", connectorId);
        return;
    }
    for (auto const& [other, transaction] : m_transactions) {
        if (transaction.idTag == idTag) {
            LOG_INFO("OCPP 1.6: Connector {} charges locally — connector {} already has OCPP transaction with same "
                     "idTag",
                     connectorId, other);
            return;
        }
    }
    bool locallyOwned = false;
    {
        std::lock_guard<std::mutex> lock(m_pendingAuthLock);
        auto const it = m_pendingAuth.find(connectorId);
        locallyOwned = it != m_pendingAuth.end() && it->second.locallyOwned;
    }
    LOG_INFO("OCPP 1.6: Starting OCPP transaction on connector {}, idTag={} ({})", connectorId, masked(idTag),
             locallyOwned ? "locally-owned" : "CS-owned");
    bool refusedByAuthorize = false;
    if (locallyOwned && authorizeIdTag(idTag) == 1) {
        LOG_WARN("OCPP 1.6: CSMS refused locally-authorized idTag {} on connector {} — not reporting a transaction "
                 "(session keeps charging on its local authorization)",
                 masked(idTag), connectorId);
        m_refusedIdTag[connectorId] = idTag;
        refusedByAuthorize = true;
    }
    if (!refusedByAuthorize) {
        int transactionId = 0;
        AuthorizationStatus const status = m_chargePoint->startTransaction(connectorId, idTag, transactionId);
        if (status == AuthorizationStatus::Accepted) {
            LOG_INFO("OCPP 1.6: Transaction {} started on connector {}", transactionId, connectorId);
            m_refusedIdTag.erase(connectorId);
            m_transactions[connectorId] = ConnectorTransaction{transactionId, idTag};
            pricing::OcppTariffStore::instance().registerTransaction(transactionId, connectorId, toStl(idTag));
            if (transactionId >= 0) {
                cp::InternalId id;
                if (cpForConnector(connectorId, id)) {
                    QELTDatabase::instance().updateLastChargingTransactionId(
                        id.toString(), stl::String(std::to_string(transactionId).c_str()));
                } else {
                    LOG_WARN("OCPP 1.6: cannot map connector {} to a CP for transaction_id update", connectorId);
                }
            }
            if (stopAtOnce.hasValue()) {
                // The session it reports has already been stopped (or is being stopped): the
                // central system gets the whole record, and nothing stays open on the connector.
                LOG_INFO("OCPP 1.6: Transaction {} on connector {} ended before it was reported — sending "
                         "StopTransaction ({})",
                         transactionId, connectorId, toString(*stopAtOnce));
                if (*stopAtOnce == Reason::Remote) {
                    cp::GeneralCPManager::instance().deauthorizeByConnectorId(connectorId, AuthorizedByE::Remote,
                                                                              AuthorizedByE::OCPP);
                }
                m_chargePoint->stopTransaction(connectorId, idTag, *stopAtOnce);
                closeTransaction(connectorId);
            }
        } else {
            LOG_WARN("OCPP 1.6: StartTransaction rejected by CSMS on connector {} (idTag={}, status={}) — stopping "
                     "(DeAuthorized)",
                     connectorId, masked(idTag), toString(status));
            if (transactionId > 0) {
                m_chargePoint->stopTransaction(connectorId, idTag, Reason::DeAuthorized);
            }
            stl::ErrorE const result = cp::GeneralCPManager::instance().deauthorizeByConnectorId(
                connectorId, AuthorizedByE::OCPP, AuthorizedByE::Unknown);
            if (result == stl::ErrorE::Ok) {
                publishConnectorStatus(connectorId, ChargePointStatus::Available, false);
                emitRejected(idTag, "server_rejected", cpsOf(connectorId));
            } else {
                LOG_INFO("OCPP 1.6: StartTransaction rejection on connector {} ignored — connector authorized by a "
                         "non-OCPP source (deauth not applied); keeping the active session",
                         connectorId);
            }
            m_refusedIdTag[connectorId] = idTag;
            m_startPending[connectorId] = false;
        }
    } else {
        m_startPending[connectorId] = false;
    }
    std::lock_guard<std::mutex> lock(m_pendingAuthLock);
    auto const it = m_pendingAuth.find(connectorId);
    if (it != m_pendingAuth.end() && it->second.idTag == idTag) {
        m_pendingAuth.erase(it);
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::waitForConnectorLinks()
{
    int64_t const until = nowMs() + kLinkWaitMs;
    while (!m_stopRequested.load() && !allConnectorLinksReported()) {
        if (nowMs() >= until) {
            LOG_WARN("OCPP 1.6: EVSE link(s) still not online after {}s — announcing boot status from the current "
                     "(offline) view",
                     kLinkWaitMs / 1000);
            return;
        }
        stl::thread::sleepFor(200);
    }
}

bool Ocpp16Service::Ocpp16ServiceImpl::allConnectorLinksReported()
{
    for (uint32_t connector = 1; connector <= numberOfConnectors(); ++connector) {
        cp::InternalId id;
        if (!cpForConnector(connector, id)) {
            continue;
        }
        cp::general::GeneralStatus status;
        if (cp::GeneralCPManager::instance().userGetStatus(id, status) != stl::ErrorE::Ok ||
            status.connection_state.get() != ConnectionStateE::Online) {
            return false;
        }
    }
    return true;
}

void Ocpp16Service::Ocpp16ServiceImpl::sendInitialStatuses()
{
    waitForConnectorLinks();
    for (uint32_t connector = 1; connector <= numberOfConnectors(); ++connector) {
        ChargePointStatus const status =
            m_transactions.count(connector) != 0 ? ChargePointStatus::Charging : mapCPStatusToOCPP(connector);
        publishConnectorStatus(connector, status, false);
    }
    m_initialStatusesSent.store(true);
}

void Ocpp16Service::Ocpp16ServiceImpl::reannounceAllConnectorStatuses()
{
    if (!m_chargePoint) {
        return;
    }
    for (uint32_t connector = 1; connector <= numberOfConnectors(); ++connector) {
        ChargePointStatus const status = mapCPStatusToOCPP(connector);
        LOG_INFO("OCPP 1.6: Re-announce connector {} -> {}", connector, toString(status));
        publishConnectorStatus(connector, status, true);
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::reconcileConnectorStatuses()
{
    if (!m_chargePoint) {
        return;
    }
    for (uint32_t connector = 1; connector <= numberOfConnectors(); ++connector) {
        ChargePointStatus const status = mapCPStatusToOCPP(connector);
        auto const last = m_lastSentStatus.find(connector);
        if (last != m_lastSentStatus.end() && last->second == status) {
            continue;
        }
        LOG_INFO("OCPP 1.6: Reconcile connector {} -> {}", connector, toString(status));
        publishConnectorStatus(connector, status, false);
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::handleSetAvailability(uint32_t connectorId, bool inoperative)
{
    m_unavailable[connectorId] = inoperative;
    // The core refuses every authorization of the point meanwhile: a card, MQTT or the HTTP API
    // would otherwise start a session on a connector the central system took out of operation.
    cp::InternalId id;
    if (cpForConnector(connectorId, id)) {
        cp::GeneralCPManager::instance().setInoperative(id, inoperative);
    }
    publishConnectorStatus(connectorId, mapCPStatusToOCPP(connectorId), false);
    LOG_INFO("OCPP 1.6: Connector {} availability -> {}", connectorId, inoperative ? "Inoperative" : "Operative");
}

void Ocpp16Service::Ocpp16ServiceImpl::applyAvailability(bool serviceRunning)
{
    for (auto const& [connector, inoperative] : m_unavailable) {
        cp::InternalId id;
        if (inoperative && cpForConnector(connector, id)) {
            // Without the service nobody could make the point Operative again.
            cp::GeneralCPManager::instance().setInoperative(id, serviceRunning);
        }
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::handleRemoteStart(uint32_t connectorId, std::string const& idTag)
{
    if (!m_chargePoint) {
        return;
    }
    LOG_INFO("OCPP 1.6: Processing remote start for connector {}, idTag={}", connectorId, masked(idTag));
    m_refusedIdTag.erase(connectorId);
    if (m_config.ocppConfig().authorizeRemoteTxRequests() && authorizeIdTag(idTag) == 1) {
        LOG_WARN("OCPP 1.6: RemoteStart idTag {} rejected by CSMS Authorize — NOT authorizing connector {}",
                 masked(idTag), connectorId);
        emitRejected(idTag, "server_rejected", {});
        return;
    }
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    int64_t const now = nowMs();
    uint32_t const connectors = numberOfConnectors();
    if (connectorId == 0 || connectorId > connectors) {
        // The core picks the charging point: a waiting car, else every idle one waits for a car.
        stl::Optional<cp::InternalId> chosen;
        core.authorizeSession(toStl(idTag), AuthorizedByE::OCPP, stl::Optional<cp::InternalId>(), false, &chosen);
        uint32_t picked = 0;
        if (chosen.hasValue()) {
            std::lock_guard<std::mutex> lock(m_connectorMapLock);
            auto const it = m_cpToConnector.find(chosen.value());
            picked = it != m_cpToConnector.end() ? it->second : 0;
        }
        std::vector<uint32_t> waiting;
        for (uint32_t k = 1; k <= connectors; ++k) {
            if (picked != 0) {
                if (k == picked) {
                    waiting.push_back(k);
                }
                continue;
            }
            // No car yet: the window runs on every idle connector, none is announced Preparing.
            cp::InternalId id;
            ConnectorView const view = buildConnectorView(k);
            if (cpForConnector(k, id) && !view.openTransaction && !view.charging && !view.authorized) {
                waiting.push_back(k);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_pendingAuthLock);
            for (uint32_t k : waiting) {
                m_pendingAuth[k] = PendingAuth{idTag, false, now};
            }
        }
        if (picked != 0) {
            publishConnectorStatus(picked, ChargePointStatus::Preparing, false);
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(m_pendingAuthLock);
            m_pendingAuth[connectorId] = PendingAuth{idTag, false, now};
        }
        core.authorizeByConnectorId(connectorId, toStl(idTag), AuthorizedByE::OCPP, false);
        publishConnectorStatus(connectorId, ChargePointStatus::Preparing, false);
    }
    LOG_INFO("OCPP 1.6: Authorization session started for connector {}", connectorId);
}

void Ocpp16Service::Ocpp16ServiceImpl::handleRemoteStop(uint32_t connectorId)
{
    if (!m_chargePoint) {
        return;
    }
    LOG_INFO("OCPP 1.6: Processing remote stop for connector {}", connectorId);
    auto const open = m_transactions.find(connectorId);
    if (open != m_transactions.end()) {
        cp::GeneralCPManager::instance().deauthorizeByConnectorId(connectorId, AuthorizedByE::Remote,
                                                                  AuthorizedByE::OCPP);
        m_chargePoint->stopTransaction(connectorId, open->second.idTag, Reason::Remote);
        publishConnectorStatus(connectorId, ChargePointStatus::Finishing, false);
        closeTransaction(connectorId);
    } else if (m_startQueued.count(connectorId) != 0) {
        // Charging, with its StartTransaction still queued behind this stop: the session stops
        // now, and its StopTransaction follows the start.
        LOG_INFO("OCPP 1.6: Connector {} has its StartTransaction still queued — stopping its session",
                 connectorId);
        cp::GeneralCPManager::instance().deauthorizeByConnectorId(connectorId, AuthorizedByE::Remote,
                                                                  AuthorizedByE::OCPP);
        m_stopOnStart.emplace(connectorId, Reason::Remote);
    }
    // Other connectors' sessions are theirs: a remote stop ends only the transaction it names.
    std::lock_guard<std::mutex> lock(m_pendingAuthLock);
    m_pendingAuth.erase(connectorId);
}

void Ocpp16Service::Ocpp16ServiceImpl::closeTransaction(uint32_t connectorId)
{
    m_transactions.erase(connectorId);
    pricing::OcppTariffStore::instance().clearConnectorSession(connectorId);
    m_startPending[connectorId] = false;
}

void Ocpp16Service::Ocpp16ServiceImpl::handleTransactionDeAuth(uint32_t connectorId)
{
    if (!m_chargePoint) {
        return;
    }
    LOG_WARN("OCPP 1.6: Transaction deauthorized for connector {}", connectorId);
    auto const open = m_transactions.find(connectorId);
    if (open == m_transactions.end()) {
        LOG_DEBUG("OCPP 1.6: No active transaction for connector {} — ignoring deauth", connectorId);
        return;
    }
    cp::GeneralCPManager::instance().deauthorizeByConnectorId(connectorId, AuthorizedByE::Remote, AuthorizedByE::OCPP);
    m_chargePoint->stopTransaction(connectorId, open->second.idTag, Reason::DeAuthorized);
    publishConnectorStatus(connectorId, ChargePointStatus::Available, false);
    closeTransaction(connectorId);
}

void Ocpp16Service::Ocpp16ServiceImpl::validateResumedTransactions()
{
    if (m_resumedSince.empty() || !m_chargePoint) {
        return;
    }
    int64_t const now = nowMs();
    for (auto it = m_resumedSince.begin(); it != m_resumedSince.end();) {
        uint32_t const connector = it->first;
        cp::InternalId id;
        auto const open = m_transactions.find(connector);
        if (open == m_transactions.end() || connector == 0 || !cpForConnector(connector, id)) {
            it = m_resumedSince.erase(it);
            continue;
        }
        cp::general::GeneralStatus status;
        if (cp::GeneralCPManager::instance().userGetStatus(id, status) != stl::ErrorE::Ok ||
            status.connection_state.get() == ConnectionStateE::Offline ||
            status.vehicle_state.get() == VehicleStateE::Unknown) {
            ++it;
            continue;
        }
        if (status.vehicle_state.get() != VehicleStateE::NotConnected) {
            LOG_INFO("OCPP 1.6: Resumed transaction {} on connector {} confirmed (vehicle still present)",
                     open->second.transactionId, connector);
            it = m_resumedSince.erase(it);
            continue;
        }
        if (now - it->second < kResumedVehicleMs) {
            ++it;
            continue;
        }
        LOG_WARN("OCPP 1.6: Resumed transaction {} on connector {} — vehicle gone after restart, closing "
                 "(EVDisconnected)",
                 open->second.transactionId, connector);
        m_chargePoint->stopTransaction(connector, open->second.idTag, Reason::EVDisconnected);
        closeTransaction(connector);
        m_vehiclePresent[connector] = false;
        publishConnectorStatus(connector, mapCPStatusToOCPP(connector), false);
        it = m_resumedSince.erase(it);
    }
}

} // namespace qelt
