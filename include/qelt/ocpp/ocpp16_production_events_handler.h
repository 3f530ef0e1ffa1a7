#pragma once
// The OCPP 1.6 service's answers to the stack: requests that act on charging sessions are
// answered at once and queued for the service's worker; meter readings come from the charging
// points and their meters; Reset stops the station cleanly through its root service.

#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "qelt/cp/general/general_status.h"
#include "qelt/cp/internal_id.h"
#include "qelt/ocpp/default_charge_point_events_handler.h"
#include "qelt/ocpp/ocpp_command.h"
#include "qelt/ocpp/ocpp_session_register.h"
#include "drivers/energymeter/energymeter_device_base.h"

namespace qelt {

// The readings of the charging point configured with `connectorId` (the first in the core's order
// when several share it): its paired meter's measurement and its own status. False when there is
// no such charging point or neither reading.
bool resolveConnectorReading(unsigned int connectorId, stl::driver::energymeter::Measurement& measurement,
                             bool& fromMeter, cp::general::GeneralStatus& status, bool& haveStatus);

class Ocpp16ProductionEventsHandler : public DefaultChargePointEventsHandler {
public:
    using DefaultChargePointEventsHandler::DefaultChargePointEventsHandler;

    void setConnectionStateCallback(std::function<void(bool)> hook);
    // The charging point of a connector id, false when it has none; requests for others are
    // refused.
    void setConnectorLookup(std::function<bool(unsigned int, cp::InternalId&)> lookup);
    void pushCommand(OcppCommand command);
    std::vector<OcppCommand> drainCommands();
    // Whether the central system set the connector Inoperative (connector 0: every connector is).
    bool connectorInoperative(unsigned int connectorId);

    void connectionFailed(ocpp::types::ocpp16::RegistrationStatus status) override;
    void connectionStateChanged(bool isConnected) override;
    void bootNotification(ocpp::types::ocpp16::RegistrationStatus status,
                          ocpp::types::DateTime const& datetime) override;
    ocpp::types::ocpp16::AvailabilityStatus
    changeAvailabilityRequested(unsigned int connectorId, ocpp::types::ocpp16::AvailabilityType availability) override;
    unsigned int getTxStartStopMeterValue(unsigned int connectorId) override;
    unsigned int getTxStartMeterValue(unsigned int connectorId) override;
    bool getMeterValue(unsigned int connectorId,
                       std::pair<ocpp::types::ocpp16::Measurand,
                                 ocpp::types::Optional<ocpp::types::ocpp16::Phase>> const& measurand,
                       ocpp::types::ocpp16::MeterValue& meterValue) override;
    bool remoteStartTransactionRequested(unsigned int connectorId, std::string const& idTag) override;
    bool remoteStopTransactionRequested(unsigned int connectorId) override;
    void transactionDeAuthorized(unsigned int connectorId) override;
    bool resetRequested(ocpp::types::ocpp16::ResetType resetType) override;
    ocpp::types::ocpp16::UnlockStatus unlockConnectorRequested(unsigned int connectorId) override;

private:
    // meterStart or meterStop [Wh]: the connector's session register, else its usual reading.
    unsigned int transactionMeterValue(unsigned int connectorId, OcppSessionReadingE which);
    void notifyConnection(bool connected);
    bool connectorKnown(unsigned int connectorId, cp::InternalId* id = nullptr);

    std::mutex m_hookLock; // the two hooks are replaced at service start, called from the stack
    std::function<void(bool)> m_connectionHook;
    std::function<bool(unsigned int, cp::InternalId&)> m_connectorLookup;
    std::mutex m_queueLock;
    std::vector<OcppCommand> m_commands;
    // Availability as the central system last set it, recorded when the request is answered so a
    // RemoteStart right after it is judged by it.
    std::mutex m_availabilityLock;
    std::set<unsigned int> m_inoperative; // connector ids, 1..NumberOfConnectors
};

} // namespace qelt
