#pragma once
// Answers the OCPP 2.0.1 central system's requests and passes the stack's connection events on.
//
// The stack calls it on its dispatch thread. RequestStartTransaction and RequestStopTransaction act
// through the charging-point core; Reset, the transaction lookups and the connection events go to
// the OCPP 2.0.1 service through the hooks it installs before the stack starts (never replaced
// while the stack runs, so they are read without a lock). Requests the station does not carry out
// are answered with the status that says so (Rejected, NotSupported, ...).

#include <functional>
#include <string>

#include "ocpp/chargepoint/ocpp20/ichargepoint_events_handler20.h"
#include "qelt/cp/internal_id.h"
#include "stl/error.h"

namespace qelt {

class Ocpp201EventsHandler : public ocpp::chargepoint::ocpp20::IChargePointEventsHandler20 {
public:
    // What the handler asks of the service.
    struct ServiceHooks {
        // EVSE id of the open transaction with this id; 0 when there is none.
        std::function<int(std::string const&)> evseOfTransaction;
        // The central system asked to stop the EVSE's transaction (before its authorization goes).
        std::function<void(int)> remoteStopRequested;
        // True when TransactionEvents wait for delivery.
        std::function<bool()> messagesInQueue;
        // A station reset: OnIdle (true) or Immediate (false). Returns true when no transaction
        // is open at that moment (OnIdle then resets at once).
        std::function<bool(bool onIdle)> requestReset;
    };

    // Ends the authorization of a charging point for the central system: as OCPP when OCPP
    // authorized it, else as an unattributed request with OCPP as the actor (the central system
    // may end transactions that a local card began).
    static stl::ErrorE withdrawAuthorization(cp::InternalId const& id);

    void setConnectionStateCallback(std::function<void(bool)> callback);
    void setServiceHooks(ServiceHooks hooks);

    void connectionFailed() override;
    void connectionStateChanged(bool isConnected) override;

#define QELT_OCPP201_HANDLER(A)                                                                             \
    bool on##A(ocpp::messages::ocpp20::A##Req const& request, ocpp::messages::ocpp20::A##Conf& response,    \
               std::string& errorCode, std::string& errorMessage) override;
    QELT_OCPP201_HANDLER(CancelReservation)
    QELT_OCPP201_HANDLER(CertificateSigned)
    QELT_OCPP201_HANDLER(ChangeAvailability)
    QELT_OCPP201_HANDLER(ClearCache)
    QELT_OCPP201_HANDLER(ClearChargingProfile)
    QELT_OCPP201_HANDLER(ClearDisplayMessage)
    QELT_OCPP201_HANDLER(ClearVariableMonitoring)
    QELT_OCPP201_HANDLER(CustomerInformation)
    QELT_OCPP201_HANDLER(DataTransfer)
    QELT_OCPP201_HANDLER(DeleteCertificate)
    QELT_OCPP201_HANDLER(Get15118EVCertificate)
    QELT_OCPP201_HANDLER(GetBaseReport)
    QELT_OCPP201_HANDLER(GetCertificateStatus)
    QELT_OCPP201_HANDLER(GetChargingProfiles)
    QELT_OCPP201_HANDLER(GetCompositeSchedule)
    QELT_OCPP201_HANDLER(GetDisplayMessages)
    QELT_OCPP201_HANDLER(GetInstalledCertificateIds)
    QELT_OCPP201_HANDLER(GetLocalListVersion)
    QELT_OCPP201_HANDLER(GetLog)
    QELT_OCPP201_HANDLER(GetMonitoringReport)
    QELT_OCPP201_HANDLER(GetReport)
    QELT_OCPP201_HANDLER(GetTransactionStatus)
    QELT_OCPP201_HANDLER(GetVariables)
    QELT_OCPP201_HANDLER(InstallCertificate)
    QELT_OCPP201_HANDLER(PublishFirmware)
    QELT_OCPP201_HANDLER(RequestStartTransaction)
    QELT_OCPP201_HANDLER(RequestStopTransaction)
    QELT_OCPP201_HANDLER(ReserveNow)
    QELT_OCPP201_HANDLER(Reset)
    QELT_OCPP201_HANDLER(SendLocalList)
    QELT_OCPP201_HANDLER(SetChargingProfile)
    QELT_OCPP201_HANDLER(SetDisplayMessage)
    QELT_OCPP201_HANDLER(SetMonitoringBase)
    QELT_OCPP201_HANDLER(SetMonitoringLevel)
    QELT_OCPP201_HANDLER(SetNetworkProfile)
    QELT_OCPP201_HANDLER(SetVariableMonitoring)
    QELT_OCPP201_HANDLER(SetVariables)
    QELT_OCPP201_HANDLER(TriggerMessage)
    QELT_OCPP201_HANDLER(UnlockConnector)
    QELT_OCPP201_HANDLER(UnpublishFirmware)
    QELT_OCPP201_HANDLER(UpdateFirmware)
#undef QELT_OCPP201_HANDLER

private:
    std::function<void(bool)> m_connectionStateCallback;
    ServiceHooks m_hooks;
};

} // namespace qelt
