#pragma once
// The OCPP 1.6 charge point behind IChargePoint::create (see ichargepoint.h for the contract).
//
// Threads:
// - the RPC client's dispatch thread runs rpcCallReceived and the connection events; it answers
//   requests at once and leaves every message of its own (triggered messages, reconnects) to the
//   worker;
// - the stack's worker sends BootNotification, Heartbeat, clock-aligned MeterValues and the
//   transaction queue, expires reservations and reports the session state to the handler (every
//   connectionStateChanged call comes from it, in order, but the last "down" of stop(), made
//   after the worker ended);
// - the stack's transfer thread runs the uploads and downloads (diagnostics, logs, firmware)
//   through the handler, one at a time, and sends their status notifications;
// - the program's threads call the IChargePoint operations.
// The RPC client lets one CALL be outstanding at a time, whoever sends it.
//
// Locks: m_mutex (worker schedule, session flags, reservations, start waiters), m_statusMutex
// (last statuses) and m_rpcMutex (starting and stopping the RPC client). None is held while
// calling the handler, m_mutex and m_statusMutex never while calling the RPC client; m_mutex is
// held around the store's insertion of a StartTransaction (m_mutex before the store's own lock).
// stop() is not called from a handler callback (it joins the threads that run them).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocpp/chargepoint/ichargepoint.h"
#include "ocpp/chargepoint/local_list.h"
#include "ocpp/chargepoint/transaction_store.h"
#include "ocpp/rpc/rpc_client.h"
#include "ocpp/smartcharging/smart_charging.h"

namespace ocpp::chargepoint {

class ChargePoint : public IChargePoint, public ocpp::rpc::IRpcListener {
public:
    using AuthorizationStatusHolder = ocpp::types::ocpp16::AuthorizationStatus;
    ChargePoint(ocpp::config::IChargePointConfig const& stackConfig, ocpp::config::IOcppConfig& ocppConfig,
                IChargePointEventsHandler& eventsHandler);
    ChargePoint(ChargePoint const&) = delete;
    ChargePoint& operator=(ChargePoint const&) = delete;
    ~ChargePoint() override;

    // Opens the database; false when it cannot be made.
    bool init();

    // IChargePoint
    bool start() override;
    bool stop() override;
    bool reconnect() override;
    ocpp::types::ocpp16::RegistrationStatus getRegistrationStatus() override;
    bool statusNotification(unsigned int connectorId, ocpp::types::ocpp16::ChargePointStatus status,
                            ocpp::types::ocpp16::ChargePointErrorCode errorCode, std::string const& info,
                            std::string const& vendorId, std::string const& vendorErrorCode, bool force) override;
    ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int connectorId, std::string const& idTag,
                                                       std::string& parentIdTag) override;
    ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int connectorId, std::string const& idTag,
                                                       std::string& parentIdTag, bool& answered) override;
    ocpp::types::ocpp16::AuthorizationStatus startTransaction(unsigned int connectorId, std::string const& idTag,
                                                              int& transactionId) override;
    bool stopTransaction(unsigned int connectorId, std::string const& idTag,
                         ocpp::types::ocpp16::Reason reason) override;
    bool sendMeterValues(unsigned int connectorId,
                         std::vector<ocpp::types::ocpp16::MeterValue> const& values) override;
    bool getSetpoint(unsigned int connectorId, ocpp::types::Optional<float>& chargePointSetpoint,
                     ocpp::types::Optional<float>& connectorSetpoint,
                     ocpp::types::ocpp16::ChargingRateUnitType unit) override;
    bool getActiveTransaction(unsigned int connectorId, int& transactionId, std::string& idTag) override;
    std::size_t queuedTransactionMessages() override;
    bool logSecurityEvent(std::string const& type, std::string const& message, bool critical) override;

    // IRpcListener
    void rpcConnected() override;
    void rpcDisconnected() override;
    void rpcConnectionFailed() override;
    bool rpcCallReceived(std::string const& action, nlohmann::json const& request, nlohmann::json& response,
                         std::string& errorCode, std::string& errorDescription) override;

private:
    // The register to report for transaction `record` from the reading `rawWh`, kept monotonic
    // within the transaction and recorded in the store.
    int64_t transactionRegister(TransactionRecord const& record, int64_t rawWh);
    // Applies transactionRegister to the energy-register samples (in Wh) of `values`.
    void liftRegisters(TransactionRecord& record, std::vector<ocpp::types::ocpp16::MeterValue>& values);
    struct StatusRecord {
        ocpp::types::ocpp16::ChargePointStatus status;
        ocpp::types::ocpp16::ChargePointErrorCode errorCode;
        std::string info;
        std::string vendorId;
        std::string vendorErrorCode;
        bool operator==(StatusRecord const& o) const
        {
            return status == o.status && errorCode == o.errorCode && info == o.info && vendorId == o.vendorId &&
                   vendorErrorCode == o.vendorErrorCode;
        }
    };

    struct Trigger {
        ocpp::types::ocpp16::MessageTrigger message;
        ocpp::types::Optional<unsigned int> connectorId;
    };

    struct Reservation {
        unsigned int connectorId = 0;
        std::string idTag;
        std::string parentIdTag;
        int64_t expiryUtcSec = 0; // [s] since the epoch
    };

    // Outcome of a StartTransaction for the caller of startTransaction that waits for it.
    struct StartWaiter {
        bool answered = false;
        bool attemptFailed = false;
        ocpp::types::ocpp16::AuthorizationStatus status = ocpp::types::ocpp16::AuthorizationStatus::Invalid;
        int32_t transactionId = 0;
    };

    // Worker.
    void workerLoop();
    // One pass; true when there is more to do at once.
    bool workerPass();
    void sendBootNotification();
    void sendHeartbeat();
    void sendClockAlignedMeterValues(int64_t alignedAtSec);
    // Sends the first queued transaction message; true when it was delivered or given up.
    bool processQueueFront();
    void processTriggers();
    void expireReservations();
    void reportConnectionState();
    void restartConnection();
    // Asks the worker to reconnect after kReconnectGraceMs (m_mutex held).
    void requestReconnect();
    ocpp::rpc::CallResultE call(std::string const& action, nlohmann::json const& request,
                                nlohmann::json& response, std::string& errorCode);
    ocpp::rpc::CallResultE call(std::string const& action, nlohmann::json const& request,
                                nlohmann::json& response, std::string& errorCode,
                                ocpp::rpc::CallOptions const& options);
    ocpp::websocket::ConnectOptions connectOptions() const;
    void wakeWorker();
    // Builds one meter value of the connector from the measurands of a configuration list
    // ("Current.Import,Energy.Active.Import.Register"); false when the handler gave no value.
    bool buildMeterValue(unsigned int connectorId, std::string const& measurands,
                         ocpp::types::ocpp16::MeterValue& out);
    bool sendStatus(unsigned int connectorId, StatusRecord const& record);

    // Requests of the central system (dispatch thread).
    bool onChangeAvailability(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                              std::string& errorDescription);
    bool onChangeConfiguration(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                               std::string& errorDescription);
    bool onGetConfiguration(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                            std::string& errorDescription);
    bool onClearCache(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                      std::string& errorDescription);
    bool onDataTransfer(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                        std::string& errorDescription);
    bool onRemoteStartTransaction(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                  std::string& errorDescription);
    bool onRemoteStopTransaction(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                 std::string& errorDescription);
    bool onReset(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                 std::string& errorDescription);
    bool onUnlockConnector(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                           std::string& errorDescription);
    bool onTriggerMessage(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                          std::string& errorDescription);
    // A status notification of the connector was delivered, so a triggered one can repeat it.
    bool statusReported(unsigned int connectorId);
    bool onReserveNow(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                      std::string& errorDescription);
    bool onCancelReservation(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                             std::string& errorDescription);
    bool onSetChargingProfile(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                              std::string& errorDescription);
    bool onClearChargingProfile(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                std::string& errorDescription);
    bool onGetCompositeSchedule(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                std::string& errorDescription);

    bool onSendLocalList(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                         std::string& errorDescription);
    bool onGetLocalListVersion(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                               std::string& errorDescription);
    // Security extension and file transfers (charge_point_security.cpp).
    bool onInstallCertificate(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                              std::string& errorDescription);
    bool onDeleteCertificate(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                             std::string& errorDescription);
    bool onGetInstalledCertificateIds(nlohmann::json const& request, nlohmann::json& response,
                                      std::string& errorCode, std::string& errorDescription);
    bool onCertificateSigned(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                             std::string& errorDescription);
    bool onExtendedTriggerMessage(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                  std::string& errorDescription);
    bool onGetLog(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                  std::string& errorDescription);
    bool onSignedUpdateFirmware(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                std::string& errorDescription);
    bool onGetDiagnostics(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                          std::string& errorDescription);
    bool onUpdateFirmware(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                          std::string& errorDescription);
    // Worker: queued security events and extended triggers.
    void processSecurity();
    void sendSignCertificate();
    void sendStatusNotice(ocpp::types::ocpp16::MessageTriggerEnumType which);
    // Transfer thread: uploads and downloads, one at a time, in order.
    void transferLoop();
    void queueTransfer(std::function<void()> job);
    // Waits until the UTC time `atSec` or a stop; false on the stop.
    bool waitUntilUtc(int64_t atSec);
    // Sends a status notification from the transfer thread (delivered when a session is up).
    void notify(std::string const& action, nlohmann::json const& payload);
    // Writes the stack's security log into a new file of `dir`; its path, empty on failure.
    std::string writeSecurityLog(std::string const& dir);

    // False when SupportedFeatureProfiles is set and leaves out the feature profile of `action`.
    bool profileSupported(std::string const& action) const;
    // The local list's answer for an idTag (LocalAuthListEnabled); false when it has none.
    bool localAuthorization(std::string const& idTag, AuthorizationStatusHolder& status, std::string& parentIdTag);

    // Installs the TxProfile of a RemoteStartTransaction for the transaction just started.
    void installRemoteStartProfile(unsigned int connectorId);
    ocpp::smartcharging::ProfileLimits profileLimits() const;

    // The transaction open on the connector, for the charging profiles.
    ocpp::smartcharging::RunningTransaction runningTransaction(unsigned int connectorId);

    ocpp::config::IChargePointConfig const& m_stackConfig;
    ocpp::config::IOcppConfig& m_ocppConfig;
    IChargePointEventsHandler& m_handler;

    TransactionStore m_store;
    LocalList m_localList;
    ocpp::smartcharging::SmartChargingManager m_smartCharging;
    ocpp::rpc::RpcClient m_rpc;
    std::thread m_worker;

    std::mutex m_startStopMutex;    // serialises start, stop and their flags
    std::mutex m_rpcMutex;          // serialises starting and stopping the RPC client (stop, reconnects)
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<ocpp::types::ocpp16::RegistrationStatus> m_registration{
        ocpp::types::ocpp16::RegistrationStatus::Pending};

    std::mutex m_mutex;
    std::condition_variable m_wake;       // wakes the worker
    std::condition_variable m_startDone;  // wakes startTransaction callers
    bool m_connected = false;             // websocket open
    uint64_t m_connectionGen = 0;         // counts opened websockets
    bool m_sessionAccepted = false;       // BootNotification accepted on the open websocket
    uint64_t m_sessionGen = 0;            // counts accepted sessions
    bool m_bootDue = false;
    int64_t m_nextBootAtMs = 0;           // [ms] monotonic
    int64_t m_lastHeartbeatAtMs = 0;      // [ms] monotonic
    int64_t m_queueRetryAtMs = 0;         // [ms] monotonic; the queue front waits until then
    int64_t m_nextAlignedAtSec = 0;       // [s] UTC; 0: not scheduled
    int64_t m_alignedIntervalSec = 0;     // [s] the interval m_nextAlignedAtSec was computed with
    bool m_reconnectRequested = false;
    int64_t m_reconnectAtMs = 0;          // [ms] monotonic; when the requested reconnection is made
    std::vector<Trigger> m_triggers;
    std::map<int32_t, Reservation> m_reservations; // by reservation id
    std::map<int64_t, StartWaiter> m_startWaiters; // by transaction row id
    // Start of each transaction by row id [s UTC], for relative charging schedules; a
    // transaction taken over from before a restart counts from its take-over.
    std::map<int64_t, int64_t> m_txStartSec;
    // The energy register of each open transaction never goes backwards for the central system:
    // a reading below the highest one reported (the point's counter restarted with the process,
    // or its meter is gone at the station's stop) is lifted by this offset, by row id [Wh].
    std::map<int64_t, int64_t> m_registerOffsetWh;
    // TxProfiles of accepted RemoteStartTransaction requests, by connector (0: the first
    // connector that starts), installed when the transaction starts.
    std::map<unsigned int, ocpp::types::ocpp16::ChargingProfile> m_remoteStartProfiles;

    // Security extension and file transfers, under m_mutex.
    struct ExtendedTrigger {
        ocpp::types::ocpp16::MessageTriggerEnumType message;
        ocpp::types::Optional<unsigned int> connectorId;
    };
    std::vector<ExtendedTrigger> m_extendedTriggers;
    std::deque<nlohmann::json> m_securityEvents;   // SecurityEventNotification payloads to send
    std::deque<std::string> m_securityLog;         // newest SecurityLogMaxEntriesCount events
    std::deque<std::function<void()>> m_transferJobs;
    std::condition_variable m_transferWake;
    bool m_transferStop = false;
    ocpp::types::ocpp16::DiagnosticsStatus m_diagnosticsStatus = ocpp::types::ocpp16::DiagnosticsStatus::Idle;
    ocpp::types::ocpp16::FirmwareStatus m_firmwareStatus = ocpp::types::ocpp16::FirmwareStatus::Idle;
    ocpp::types::ocpp16::UploadLogStatusEnumType m_logStatus = ocpp::types::ocpp16::UploadLogStatusEnumType::Idle;
    ocpp::types::Optional<int32_t> m_logRequestId;
    ocpp::types::ocpp16::FirmwareStatusEnumType m_signedFirmwareStatus = ocpp::types::ocpp16::FirmwareStatusEnumType::Idle;
    ocpp::types::Optional<int32_t> m_signedFirmwareRequestId;
    std::thread m_transfer;

    // Worker only.
    bool m_reportedUp = false;
    uint64_t m_reportedGen = 0;

    std::mutex m_statusMutex;
    std::map<unsigned int, StatusRecord> m_lastStatus; // the last notification delivered per connector
};

} // namespace ocpp::chargepoint
