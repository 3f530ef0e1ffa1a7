#pragma once
// The OCPP 1.6J charge-point stack.
//
//     auto cp = ocpp::chargepoint::IChargePoint::create(stackConfig, ocppConfig, handler);
//     if (!cp || !cp->start()) { ... }
//     std::string parent;
//     if (cp->authorize(0, idTag, parent) == AuthorizationStatus::Accepted) { ... }
//     int txId = 0;
//     cp->startTransaction(1, idTag, txId);     // txId < 0: started offline, id not known yet
//     cp->stopTransaction(1, idTag, Reason::Local);
//     cp->stop();
//
// The stack connects to IChargePointConfig::connexionUrl() + "/" + identity, sends a
// BootNotification on every connection (again after the answered interval while Pending or
// Rejected), a Heartbeat every HeartbeatInterval, clock-aligned meter values every
// ClockAlignedDataInterval, and answers the central system's requests through the events handler
// and the configuration.
//
// Transaction messages (StartTransaction, StopTransaction, and MeterValues of a connector with an
// open transaction) go into a queue in the stack's SQLite database and are sent in order, once
// each, also across restarts of the process. While the central system cannot be reached a
// transaction gets a provisional negative id, replaced by the central system's id when its
// StartTransaction is answered; messages of that transaction that are still queued are sent with
// the real id.
//
// Every operation may be called from any thread. authorize, statusNotification and
// startTransaction block for at most about CallRequestTimeout; stop() ends such calls at once.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ocpp/chargepoint/ichargepoint_events_handler.h"
#include "ocpp/config/ichargepoint_config.h"
#include "ocpp/config/iocpp_config.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/ocpp16/meter_value.h"
#include "ocpp/types/optional.h"

namespace ocpp::chargepoint {

class IChargePoint {
public:
    // A stack over the program's configuration and handler, which outlive it. Null when the
    // database cannot be created or opened.
    static std::unique_ptr<IChargePoint> create(ocpp::config::IChargePointConfig const& stackConfig,
                                                ocpp::config::IOcppConfig& ocppConfig,
                                                IChargePointEventsHandler& eventsHandler);

    virtual ~IChargePoint() = default;

    // Starts connecting (and keeps reconnecting). False when already started or the connection
    // URL is not a ws:// or wss:// URL.
    virtual bool start() = 0;
    // Closes the connection and ends the stack's threads; calls in progress return at once
    // (failed). Queued transaction messages stay in the database. False when not started.
    // Not to be called from inside a handler callback (it waits for the threads that run them).
    virtual bool stop() = 0;
    // Drops the connection about a second later (an answer being sent, e.g. from inside a handler
    // callback, still goes out) and connects again with the current configuration: URL,
    // certificates, authorization key. False when not started.
    virtual bool reconnect() = 0;

    // Status of the last BootNotification answer; Pending until the first one.
    virtual ocpp::types::ocpp16::RegistrationStatus getRegistrationStatus() = 0;

    // StatusNotification. A notification equal to the last one sent for the connector (status,
    // error code and texts) is skipped and answered true, unless `force`. False when it could not
    // be delivered (no accepted session, no answer).
    virtual bool statusNotification(
        unsigned int connectorId, ocpp::types::ocpp16::ChargePointStatus status,
        ocpp::types::ocpp16::ChargePointErrorCode errorCode = ocpp::types::ocpp16::ChargePointErrorCode::NoError,
        std::string const& info = "", std::string const& vendorId = "", std::string const& vendorErrorCode = "",
        bool force = false) = 0;

    // Authorize. Without an answer from the central system the offline rule applies: Accepted
    // when AllowOfflineTxForUnknownId is set, else Invalid.
    virtual ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int connectorId, std::string const& idTag,
                                                               std::string& parentIdTag) = 0;
    // The same; `answered` tells whether the result is a decision (the central system's answer, or
    // the local list while a session is up) or only the offline rule (no session, no answer in
    // time, a CALLERROR or a malformed answer).
    virtual ocpp::types::ocpp16::AuthorizationStatus authorize(unsigned int connectorId, std::string const& idTag,
                                                               std::string& parentIdTag, bool& answered) = 0;

    // StartTransaction with meterStart from the handler's getTxStartMeterValue. Returns the
    // central system's idTag status and id, or, when it cannot answer in time, Accepted and a
    // provisional negative id (the message stays queued). A transaction still open on the
    // connector is stopped first (Reason Other).
    virtual ocpp::types::ocpp16::AuthorizationStatus startTransaction(unsigned int connectorId,
                                                                      std::string const& idTag,
                                                                      int& transactionId) = 0;

    // Queues the StopTransaction of the transaction open on the connector (meterStop from the
    // handler). False when none is open.
    virtual bool stopTransaction(unsigned int connectorId, std::string const& idTag,
                                 ocpp::types::ocpp16::Reason reason) = 0;

    // MeterValues: queued with the transaction id while a transaction is open on the connector,
    // else sent at once (false when that is not possible).
    virtual bool sendMeterValues(unsigned int connectorId,
                                 std::vector<ocpp::types::ocpp16::MeterValue> const& values) = 0;

    // The smart-charging setpoints of the connector now, in `unit`: the charge point's
    // (ChargePointMaxProfile) and the connector's (its TxProfile, else its TxDefaultProfile).
    // Limits of the other unit are converted with OperatingVoltage and the period's phase count
    // (3 when none is given). False with both empty when no profile limits the connector.
    virtual bool getSetpoint(unsigned int connectorId, ocpp::types::Optional<float>& chargePointSetpoint,
                             ocpp::types::Optional<float>& connectorSetpoint,
                             ocpp::types::ocpp16::ChargingRateUnitType unit) = 0;

    // The transaction started and not stopped on the connector, also one from before a restart:
    // its id (the central system's, or the provisional negative id while that is not known) and
    // idTag. False when none is open.
    virtual bool getActiveTransaction(unsigned int connectorId, int& transactionId, std::string& idTag) = 0;

    // Transaction messages (StartTransaction, StopTransaction, MeterValues) still waiting in the
    // queue for the central system's answer.
    virtual std::size_t queuedTransactionMessages() = 0;

    // A security event (OCPP 1.6 security extension: "FirmwareUpdated", "TamperDetectionActivated",
    // ...): kept in the security log (SecurityLogMaxEntriesCount newest) and, with
    // SecurityEventNotificationEnabled, sent as SecurityEventNotification when a session is up.
    // `critical` events are sent first. False for an empty type.
    virtual bool logSecurityEvent(std::string const& type, std::string const& message, bool critical = false) = 0;
};

} // namespace ocpp::chargepoint
