#pragma once
// What the OCPP 1.6 charge-point stack asks of the program: the central system's requests, the
// connection's events and the meter readings. Every callback runs on one of the stack's threads
// (its RPC dispatch thread or its worker) and must return quickly; work that takes long belongs
// to the program's own worker.

#include <string>
#include <utility>

#include "ocpp/types/datetime.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/ocpp16/meter_value.h"
#include "ocpp/types/optional.h"

namespace ocpp::chargepoint {

class IChargePointEventsHandler {
public:
    virtual ~IChargePointEventsHandler() = default;

    // The central system changed "ConnectionUrl" (ChangeConfiguration); the stack connects there
    // at its next start.
    virtual void connectionUrlChanged(std::string const& url) = 0;

    // A connection attempt failed; `status` is the registration status at that moment.
    virtual void connectionFailed(ocpp::types::ocpp16::RegistrationStatus status) = 0;

    // True once the websocket is up and the central system accepted the BootNotification on it
    // (the session can carry messages); false when such a session is lost.
    virtual void connectionStateChanged(bool isConnected) = 0;

    // Answer of every BootNotification, with the central system's time.
    virtual void bootNotification(ocpp::types::ocpp16::RegistrationStatus status,
                                  ocpp::types::DateTime const& datetime) = 0;

    // The central system's time from a Heartbeat answer.
    virtual void datetimeReceived(ocpp::types::DateTime const& datetime) = 0;

    // ChangeAvailability; connector 0 is the whole charge point.
    virtual ocpp::types::ocpp16::AvailabilityStatus
    changeAvailabilityRequested(unsigned int connectorId, ocpp::types::ocpp16::AvailabilityType availability) = 0;

    // Energy meter reading for meterStart of StartTransaction and meterStop of StopTransaction [Wh].
    virtual unsigned int getTxStartStopMeterValue(unsigned int connectorId) = 0;

    // A reservation was made on the connector (ReserveNow accepted).
    virtual void reservationStarted(unsigned int connectorId) = 0;
    // A reservation ended: canceled by the central system (true) or expired (false).
    virtual void reservationEnded(unsigned int connectorId, bool canceled) = 0;

    // DataTransfer from the central system; `responseData` is sent back when not empty.
    virtual ocpp::types::ocpp16::DataTransferStatus dataTransferRequested(std::string const& vendorId,
                                                                          std::string const& messageId,
                                                                          std::string const& requestData,
                                                                          std::string& responseData) = 0;

    // One sampled value of `measurand` (with its phase when given) on the connector, appended to
    // `meterValue` (whose timestamp the handler sets); false when there is none.
    virtual bool getMeterValue(unsigned int connectorId,
                               std::pair<ocpp::types::ocpp16::Measurand,
                                         ocpp::types::Optional<ocpp::types::ocpp16::Phase>> const& measurand,
                               ocpp::types::ocpp16::MeterValue& meterValue) = 0;

    // RemoteStartTransaction; connector 0 when the central system named none. True accepts.
    virtual bool remoteStartTransactionRequested(unsigned int connectorId, std::string const& idTag) = 0;
    // RemoteStopTransaction of the transaction open on the connector. True accepts.
    virtual bool remoteStopTransactionRequested(unsigned int connectorId) = 0;
    // The central system refused the idTag of the transaction open on the connector (its answer to
    // StartTransaction came back with another status than Accepted after the start was reported
    // to the program as accepted).
    virtual void transactionDeAuthorized(unsigned int connectorId) = 0;

    // Reset; true accepts (the program then resets on its own).
    virtual bool resetRequested(ocpp::types::ocpp16::ResetType resetType) = 0;

    // UnlockConnector on a connector from 1 to NumberOfConnectors.
    virtual ocpp::types::ocpp16::UnlockStatus unlockConnectorRequested(unsigned int connectorId) = 0;
};

} // namespace ocpp::chargepoint
