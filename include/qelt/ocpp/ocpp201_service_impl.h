#pragma once
// Inside of the OCPP 2.0.1 service (see ocpp201_service.h).
//
// Threads: the worker makes every call to the central system except Authorize (card readers call
// authorizeIdTag on their own threads; the stack serialises the calls). Charging-point events and
// the stack's callbacks only record under short locks. Locks are never nested; the transaction
// map is written by the worker only, under m_txLock so that request handlers can read it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocpp/chargepoint/ocpp20/ichargepoint20.h"
#include "qelt/cp/cp_event_listener.h"
#include "qelt/ocpp/ocpp201_config.h"
#include "qelt/ocpp/ocpp201_connector_transaction.h"
#include "qelt/ocpp/ocpp201_events_handler.h"
#include "qelt/ocpp/ocpp201_service.h"
#include "qelt/ocpp/ocpp201_transaction_queue.h"
#include "stl/wakeup.h"

namespace qelt {

class Ocpp201Service::Ocpp201ServiceImpl : public cp::CPEventListener {
public:
    explicit Ocpp201ServiceImpl(nlohmann::json const& config);
    ~Ocpp201ServiceImpl() override;
    Ocpp201ServiceImpl(Ocpp201ServiceImpl const&) = delete;
    Ocpp201ServiceImpl& operator=(Ocpp201ServiceImpl const&) = delete;

    bool start();
    void stop();
    bool running() const { return m_running.load(); }
    protocol::ProtocolConnectionStatusE connectionStatus() const { return m_status.load(); }
    void setConnectionStateCallback(ConnectionStateCallback callback);
    int authorizeIdTag(std::string const& idTag, protocol::IProtocolService::IdTokenTypeE type);
    bool cpForConnector(int32_t evseId, cp::InternalId& out);

    void onCPEvent(cp::CPEventData const& event) override;

    static void setStationStopHandler(std::function<void()> handler);

private:
    using ConnectorStatus = ocpp::types::ocpp20::ConnectorStatusEnumType;

    struct StatusQueueEntry {
        int32_t evseId = 0;
        ConnectorStatus status = ConnectorStatus::Available;
        cp::CPEventE type = cp::CPEventE::Unknown;
        cp::InternalId id;
        std::string token; // of the event's session; empty when it carries none
        cp::common::AuthorizedByE authorizedBy = cp::common::AuthorizedByE::Unknown;
    };
    // An authorization that waits for a transaction on its EVSE.
    struct PendingAuth {
        std::string pendingIdTag;
        bool pendingLocallyOwned = true;
        cp::common::AuthorizedByE authorizedBy = cp::common::AuthorizedByE::Unknown;
        int64_t pendingSince = 0; // monotonic [ms]
    };

    void workerLoop();
    // A worker that could not bring the stack up: releases it and ends the running period.
    void endWorkerWithoutStack();
    void connectionHook(bool connected);
    void reportStatus();
    std::shared_ptr<ocpp::chargepoint::ocpp20::IChargePoint20> chargePoint();
    bool bootUntilAccepted();
    void pass();
    void buildConnectorMap();
    ConnectorStatus mapCPStatusToOCPP(cp::InternalId id);
    void sendInitialStatuses();
    bool sendStatusNotification(int32_t evseId, ConnectorStatus status);
    void sendDueStatuses();
    void processStatusQueue();
    void startTransaction(int32_t evseId, cp::InternalId id, PendingAuth const& auth);
    void endTransaction(int32_t evseId, Ocpp201ConnectorTransaction tx, ocpp::types::ocpp20::ReasonEnumType reason,
                        ocpp::types::ocpp20::TriggerReasonEnumType trigger);
    void sendUpdated(int32_t evseId, Ocpp201ConnectorTransaction& tx,
                     ocpp::types::ocpp20::ReadingContextEnumType context,
                     ocpp::types::ocpp20::TriggerReasonEnumType trigger, int64_t utcSec);
    bool enqueue(int32_t evseId, Ocpp201ConnectorTransaction const& tx,
                 ocpp::messages::ocpp20::TransactionEventReq const& request, bool open);
    void putTransaction(int32_t evseId, Ocpp201ConnectorTransaction const& tx);
    void eraseTransaction(int32_t evseId);
    void restoreOpenTransactions();
    void deliverQueue();
    void deliverEvents();
    void handleAnswer(ocpp::messages::ocpp20::TransactionEventReq const& request,
                      ocpp::messages::ocpp20::TransactionEventConf const& answer, int32_t evseId);
    void rejectTransaction(int32_t evseId);
    bool buildMeterValue(cp::InternalId id, ocpp::types::ocpp20::ReadingContextEnumType context, int64_t utcSec,
                         std::vector<ocpp::types::ocpp20::MeterValueType>& out);
    void checkAuthorizationTimeouts();
    void sendPeriodicMeterValues();
    void sendClockAlignedMeterValues();
    void handleReset();
    int evseOfTransaction(std::string const& transactionId);
    // RequestStopTransaction for the EVSE's open transaction: its end is reported as Remote.
    void noteRemoteStop(int evseId);
    bool requestReset(bool onIdle);
    ocpp::types::ocpp20::IdTokenEnumType tokenTypeFor(std::string const& idTag, cp::common::AuthorizedByE by);

    Ocpp201Config m_config;
    Ocpp201EventsHandler m_handler;
    Ocpp201TransactionQueue m_queue;

    std::mutex m_cpLock;
    std::shared_ptr<ocpp::chargepoint::ocpp20::IChargePoint20> m_chargePoint; // under m_cpLock

    std::thread m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    stl::Wakeup m_stopWake; // ends the worker's waits at a stop
    std::atomic<bool> m_workerDone{true};
    std::atomic<bool> m_linkUp{false};
    std::atomic<bool> m_accepted{false};
    std::atomic<protocol::ProtocolConnectionStatusE> m_status{protocol::ProtocolConnectionStatusE::Disconnected};

    std::mutex m_statusQueueLock;
    std::vector<StatusQueueEntry> m_statusQueue;
    // Worker only: the status each EVSE should show and the last one the central system took.
    std::map<int32_t, ConnectorStatus> m_desiredStatus;
    std::map<int32_t, ConnectorStatus> m_lastSentStatus;
    int64_t m_statusRetryAt = 0; // monotonic [ms]
    std::vector<int32_t> m_statusAfterDelivery; // EVSEs whose status follows the events in the queue

    std::mutex m_connectorMapLock;
    std::map<cp::InternalId, int32_t> m_cpToEvse;
    std::map<int32_t, cp::InternalId> m_evseToCp;

    std::mutex m_txLock;
    std::map<int32_t, Ocpp201ConnectorTransaction> m_transactions; // written by the worker only
    std::set<int32_t> m_remoteStops; // EVSEs whose transaction the central system asked to stop

    std::mutex m_pendingLock;
    std::map<int32_t, PendingAuth> m_pending;
    std::map<std::string, ocpp::types::ocpp20::IdTokenEnumType> m_tokenTypes; // as the readers read them

    // Worker only.
    int64_t m_lastClockSlot = 0;
    int64_t m_lastHeartbeatAt = 0;  // monotonic [ms]
    int64_t m_heartbeatIntervalMs = 0;
    int64_t m_deliveryAt = 0;       // monotonic [ms]; no TransactionEvent attempt before
    uint32_t m_deliveryFailures = 0;
    bool m_stationStopRequested = false;

    std::atomic<int> m_resetRequest{0}; // 0 none, 1 OnIdle, 2 Immediate

    std::mutex m_callbackLock;
    ConnectionStateCallback m_callback;
};

} // namespace qelt
