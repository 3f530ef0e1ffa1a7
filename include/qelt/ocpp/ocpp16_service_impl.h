#pragma once
// The OCPP 1.6 charge-point service's implementation: the stack, its settings, the events handler
// with its command queue, the connector mapping and the worker that does all traffic with the
// central system.
//
// Threads: facade callers (start, stop, authorizeIdTag), the worker, the stack's threads (events
// handler, connection hook) and the core's event delivery (onCPEvent). Locks, each held only for
// a copy, a swap or a map update and never across a stack call: the status-queue lock, the
// connector-map lock (taken before the core's main lock), the pending-auth lock, the callback lock
// and the handler's own locks. Everything not behind a lock is the worker's alone.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocpp/chargepoint/ichargepoint.h"
#include "qelt/cp/cp_event_listener.h"
#include "qelt/cp/internal_id.h"
#include "qelt/ocpp/charge_point_demo_config.h"
#include "qelt/ocpp/ocpp16_production_events_handler.h"
#include "qelt/ocpp/ocpp16_service.h"
#include "qelt/ocpp/ocpp_command.h"
#include "qelt/protocol/protocol_types.h"
#include "stl/wakeup.h"

namespace qelt {

class Ocpp16Service::Ocpp16ServiceImpl : public cp::CPEventListener {
public:
    using ChargePointStatus = ocpp::types::ocpp16::ChargePointStatus;

    struct PendingAuth {
        std::string idTag;
        bool locallyOwned = false; // authorized by another source: the central system has not seen it
        int64_t since = 0;         // monotonic [ms]
    };
    struct StatusQueueEntry {
        uint32_t connectorId = 0;
        ChargePointStatus status = ChargePointStatus::Available;
        cp::CPEventE event = cp::CPEventE::Unknown;
    };
    // Snapshot of one connector for the status and window decisions.
    struct ConnectorView {
        bool hasStatus = false;
        bool unavailable = false;
        cp::common::ConnectionStateE connection = cp::common::ConnectionStateE::Offline;
        cp::common::VehicleStateE vehicle = cp::common::VehicleStateE::NotConnected;
        bool charging = false;
        bool authorized = false;
        bool pendingAuthorization = false;
        bool openTransaction = false;
    };

    explicit Ocpp16ServiceImpl(nlohmann::json const& config);
    ~Ocpp16ServiceImpl() override;

    bool start(std::string& error);
    void stop();
    bool running() const { return m_running.load(); }
    protocol::ProtocolConnectionStatusE connectionStatus() const { return m_connectionStatus.load(); }
    void setConnectionStateCallback(ConnectionStateCallback callback);
    int authorizeIdTag(std::string const& idTag);
    bool cpForConnector(uint32_t connectorId, cp::InternalId& out);
    // ConnectionTimeOut, at least 60 [s].
    uint32_t connectionTimeoutSec();

    void onCPEvent(cp::CPEventData const& event) override;

    ChargePointDemoConfig& config() { return m_config; }
    Ocpp16ProductionEventsHandler& handler() { return m_handler; }
    // The charging point's own current cap from a connector-level profile [A]; negative: none.
    float connectorCapA(uint32_t connectorId);
    float appliedStationLimitA() const { return m_lastAppliedLimitA; }

private:
    // Lifecycle and worker.
    void workerLoop();
    bool initChargePoint();
    void waitForRegistration();
    void buildConnectorMap();
    void recoverResumedTransactions();
    void processCommands();
    void onConnectionHook(bool connected);
    void setStatus(protocol::ProtocolConnectionStatusE status);
    uint32_t numberOfConnectors();
    void stopTransactionsForReset();
    // Stops and releases the stack; callers of the shared side are done when it returns.
    void releaseStack();

    // Connector status and transactions.
    ConnectorView buildConnectorView(uint32_t connectorId);
    ChargePointStatus mapCPStatusToOCPP(uint32_t connectorId);
    void publishConnectorStatus(uint32_t connectorId, ChargePointStatus status, bool force);
    void processStatusQueue();
    void tryEnqueueStartTransaction(uint32_t connectorId);
    void waitForConnectorLinks();
    bool allConnectorLinksReported();
    void sendInitialStatuses();
    void reannounceAllConnectorStatuses();
    void reconcileConnectorStatuses();
    void handleRemoteStart(uint32_t connectorId, std::string const& idTag);
    void handleRemoteStop(uint32_t connectorId);
    void handleTransactionDeAuth(uint32_t connectorId);
    void handleDeferredStartTransaction(uint32_t connectorId, std::string const& idTag);
    void handleSetAvailability(uint32_t connectorId, bool inoperative);
    // Hands the connectors' Inoperative state to the core (true), or takes it back (false) when
    // the service goes.
    void applyAvailability(bool serviceRunning);
    void validateResumedTransactions();
    void closeTransaction(uint32_t connectorId);
    std::vector<cp::InternalId> cpsOf(uint32_t connectorId);

    // Authorization windows, meter values and charging limit.
    void checkAuthorizationTimeouts();
    void publishAuthCountdowns();
    void sendPeriodicMeterValues();
    void applyOcppChargingLimit();
    void releaseChargingLimits();
    bool buildMeterValue(cp::InternalId id, ocpp::types::ocpp16::ReadingContext context,
                         std::vector<ocpp::types::ocpp16::MeterValue>& out);

    std::filesystem::path m_workingDir;
    ChargePointDemoConfig m_config;
    Ocpp16ProductionEventsHandler m_handler;
    std::unique_ptr<ocpp::chargepoint::IChargePoint> m_chargePoint;
    // Callers outside the worker (authorizeIdTag) use the stack under the shared side; stop()
    // releases it under the exclusive side, after the stack's stop() ended their calls.
    std::shared_mutex m_stackUseLock;
    std::thread m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    stl::Wakeup m_stopWake; // ends the worker's waits at a stop
    std::atomic<protocol::ProtocolConnectionStatusE> m_connectionStatus{protocol::ProtocolConnectionStatusE::Disconnected};

    std::mutex m_statusQueueLock;
    std::vector<StatusQueueEntry> m_statusQueue;
    std::map<uint32_t, ChargePointStatus> m_lastSentStatus;
    std::atomic<bool> m_initialStatusesSent{false};
    std::atomic<bool> m_reannounceRequested{false};

    std::mutex m_connectorMapLock;
    std::map<cp::InternalId, uint32_t> m_cpToConnector;
    std::map<uint32_t, cp::InternalId> m_connectorToCp;

    std::map<uint32_t, ConnectorTransaction> m_transactions;
    std::map<uint32_t, bool> m_vehiclePresent;
    std::map<uint32_t, bool> m_startPending;
    // Connectors whose StartTransaction is queued for this pass, and the reason of a stop that
    // reached one of them first: its StopTransaction follows the start at once.
    std::set<uint32_t> m_startQueued;
    std::map<uint32_t, ocpp::types::ocpp16::Reason> m_stopOnStart;
    std::map<uint32_t, std::string> m_refusedIdTag;
    std::map<uint32_t, bool> m_unavailable;
    std::map<uint32_t, int64_t> m_resumedSince; // monotonic [ms]

    std::mutex m_pendingAuthLock;
    std::map<uint32_t, PendingAuth> m_pendingAuth;

    int64_t m_lastMeterValuesAt = INT64_MIN / 2; // monotonic [ms]
    int64_t m_lastLimitCheckAt = INT64_MIN / 2;  // monotonic [ms]
    int64_t m_lastReconcileAt = 0;               // monotonic [ms]
    std::atomic<float> m_lastAppliedLimitA{-1.0f}; // station-wide cap handed to current limiting [A]
    std::mutex m_capLock;
    std::map<uint32_t, float> m_connectorCapsA; // connector-level caps applied [A]

    std::mutex m_callbackLock;
    ConnectionStateCallback m_callback;
};

} // namespace qelt
