#include "qelt/ocpp/ocpp201_events_handler.h"

#include "log/logger.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general_cp_manager.h"
#include "stl/mask.h"

namespace qelt {

namespace msg = ocpp::messages::ocpp20;
namespace types = ocpp::types::ocpp20;

// Requests answered with one fixed status: the request is logged and nothing else happens.
#define QELT_OCPP201_FIXED(A, STATUS, TEXT)                                                                    \
    bool Ocpp201EventsHandler::on##A(msg::A##Req const& request, msg::A##Conf& response, std::string&,       \
                                     std::string&)                                                          \
    {                                                                                                       \
        (void)request;                                                                                      \
        LOG_DEBUG("OCPP 2.0.1: " TEXT);                                                                     \
        response.status = decltype(response.status)::STATUS;                                                \
        return true;                                                                                        \
    }

stl::ErrorE Ocpp201EventsHandler::withdrawAuthorization(cp::InternalId const& id)
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    cp::general::GeneralStatus status;
    if (core.userGetStatus(id, status) != stl::ErrorE::Ok) {
        return stl::ErrorE::NotFound;
    }
    if (status.authorized_by.get() == cp::common::AuthorizedByE::OCPP) {
        return core.deauthorize(id, cp::common::AuthorizedByE::OCPP);
    }
    return core.deauthorize(id, cp::common::AuthorizedByE::Unknown, cp::common::AuthorizedByE::OCPP);
}

void Ocpp201EventsHandler::setConnectionStateCallback(std::function<void(bool)> callback)
{
    m_connectionStateCallback = std::move(callback);
}

void Ocpp201EventsHandler::setServiceHooks(ServiceHooks hooks) { m_hooks = std::move(hooks); }

void Ocpp201EventsHandler::connectionFailed()
{
    LOG_DEBUG("OCPP 2.0.1: Connection failed"); // the transport logs the outage
    if (m_connectionStateCallback) {
        m_connectionStateCallback(false);
    }
}

void Ocpp201EventsHandler::connectionStateChanged(bool isConnected)
{
    if (isConnected) {
        LOG_INFO("OCPP 2.0.1: Connection state changed: connected");
    } else {
        LOG_WARN("OCPP 2.0.1: Connection state changed: disconnected");
    }
    if (m_connectionStateCallback) {
        m_connectionStateCallback(isConnected);
    }
}

QELT_OCPP201_FIXED(CancelReservation, Rejected, "CancelReservation requested")
QELT_OCPP201_FIXED(CertificateSigned, Rejected, "CertificateSigned received")
// Availability is not managed here: saying Accepted would promise a change that never happens.
QELT_OCPP201_FIXED(ChangeAvailability, Rejected, "ChangeAvailability requested")
QELT_OCPP201_FIXED(ClearCache, Accepted, "ClearCache requested")
QELT_OCPP201_FIXED(ClearChargingProfile, Accepted, "ClearChargingProfile requested")
QELT_OCPP201_FIXED(ClearDisplayMessage, Accepted, "ClearDisplayMessage requested")
QELT_OCPP201_FIXED(CustomerInformation, Accepted, "CustomerInformation requested")
QELT_OCPP201_FIXED(DeleteCertificate, NotFound, "DeleteCertificate requested")
QELT_OCPP201_FIXED(Get15118EVCertificate, Failed, "Get15118EVCertificate requested")
QELT_OCPP201_FIXED(GetBaseReport, NotSupported, "GetBaseReport requested")
QELT_OCPP201_FIXED(GetCertificateStatus, Failed, "GetCertificateStatus requested")
QELT_OCPP201_FIXED(GetChargingProfiles, NoProfiles, "GetChargingProfiles requested")
QELT_OCPP201_FIXED(GetCompositeSchedule, Rejected, "GetCompositeSchedule requested")
QELT_OCPP201_FIXED(GetDisplayMessages, Unknown, "GetDisplayMessages requested")
QELT_OCPP201_FIXED(GetInstalledCertificateIds, NotFound, "GetInstalledCertificateIds requested")
QELT_OCPP201_FIXED(GetLog, Rejected, "GetLog requested")
QELT_OCPP201_FIXED(GetMonitoringReport, NotSupported, "GetMonitoringReport requested")
QELT_OCPP201_FIXED(GetReport, NotSupported, "GetReport requested")
QELT_OCPP201_FIXED(InstallCertificate, Rejected, "InstallCertificate requested")
QELT_OCPP201_FIXED(PublishFirmware, Rejected, "PublishFirmware requested")
QELT_OCPP201_FIXED(ReserveNow, Rejected, "ReserveNow requested")
// No local list is kept.
QELT_OCPP201_FIXED(SendLocalList, Failed, "SendLocalList requested")
// Charging profiles are not applied by this service.
QELT_OCPP201_FIXED(SetChargingProfile, Rejected, "SetChargingProfile requested")
QELT_OCPP201_FIXED(SetDisplayMessage, Accepted, "SetDisplayMessage requested")
QELT_OCPP201_FIXED(SetMonitoringBase, Accepted, "SetMonitoringBase requested")
QELT_OCPP201_FIXED(SetMonitoringLevel, Accepted, "SetMonitoringLevel requested")
// Network profiles are not stored.
QELT_OCPP201_FIXED(SetNetworkProfile, Rejected, "SetNetworkProfile requested")
QELT_OCPP201_FIXED(TriggerMessage, NotImplemented, "TriggerMessage requested")
QELT_OCPP201_FIXED(UnpublishFirmware, NoFirmware, "UnpublishFirmware requested")
// No firmware is fetched.
QELT_OCPP201_FIXED(UpdateFirmware, Rejected, "UpdateFirmware requested")
#undef QELT_OCPP201_FIXED

bool Ocpp201EventsHandler::onClearVariableMonitoring(msg::ClearVariableMonitoringReq const& request,
                                                     msg::ClearVariableMonitoringConf& response, std::string&,
                                                     std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: ClearVariableMonitoring requested");
    for (int id : request.id) {
        types::ClearMonitoringResultType result;
        result.status = types::ClearMonitoringStatusEnumType::Accepted;
        result.id = id;
        response.clearMonitoringResult.push_back(result);
    }
    return true;
}

bool Ocpp201EventsHandler::onDataTransfer(msg::DataTransferReq const& request, msg::DataTransferConf& response,
                                          std::string&, std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: DataTransfer received, vendorId={}", request.vendorId);
    response.status = types::DataTransferStatusEnumType::Accepted;
    return true;
}

bool Ocpp201EventsHandler::onGetLocalListVersion(msg::GetLocalListVersionReq const&,
                                                 msg::GetLocalListVersionConf& response, std::string&, std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: GetLocalListVersion requested");
    response.versionNumber = 0;
    return true;
}

bool Ocpp201EventsHandler::onGetTransactionStatus(msg::GetTransactionStatusReq const& request,
                                                  msg::GetTransactionStatusConf& response, std::string&,
                                                  std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: GetTransactionStatus requested");
    response.messagesInQueue = m_hooks.messagesInQueue ? m_hooks.messagesInQueue() : false;
    if (request.transactionId && m_hooks.evseOfTransaction) {
        response.ongoingIndicator = m_hooks.evseOfTransaction(*request.transactionId) > 0;
    }
    return true;
}

bool Ocpp201EventsHandler::onGetVariables(msg::GetVariablesReq const& request, msg::GetVariablesConf& response,
                                          std::string&, std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: GetVariables requested ({} variables)", request.getVariableData.size());
    for (auto const& item : request.getVariableData) {
        types::GetVariableResultType result;
        result.attributeStatus = types::GetVariableStatusEnumType::NotSupportedAttributeType;
        result.component = item.component;
        result.variable = item.variable;
        response.getVariableResult.push_back(result);
    }
    return true;
}

bool Ocpp201EventsHandler::onSetVariables(msg::SetVariablesReq const& request, msg::SetVariablesConf& response,
                                          std::string&, std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: SetVariables requested ({} variables)", request.setVariableData.size());
    for (auto const& item : request.setVariableData) {
        types::SetVariableResultType result;
        result.attributeStatus = types::SetVariableStatusEnumType::NotSupportedAttributeType;
        result.component = item.component;
        result.variable = item.variable;
        response.setVariableResult.push_back(result);
    }
    return true;
}

bool Ocpp201EventsHandler::onSetVariableMonitoring(msg::SetVariableMonitoringReq const& request,
                                                   msg::SetVariableMonitoringConf& response, std::string&,
                                                   std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: SetVariableMonitoring requested ({} items)", request.setMonitoringData.size());
    for (auto const& item : request.setMonitoringData) {
        types::SetMonitoringResultType result;
        result.status = types::SetMonitoringStatusEnumType::Accepted;
        result.type = item.type;
        result.severity = item.severity;
        result.component = item.component;
        result.variable = item.variable;
        response.setMonitoringResult.push_back(result);
    }
    return true;
}

bool Ocpp201EventsHandler::onUnlockConnector(msg::UnlockConnectorReq const& request,
                                             msg::UnlockConnectorConf& response, std::string&, std::string&)
{
    LOG_DEBUG("OCPP 2.0.1: UnlockConnector requested, evseId={}, connectorId={}", request.evseId,
              request.connectorId);
    // The connectors have no lock this service drives.
    response.status = types::UnlockStatusEnumType::UnlockFailed;
    return true;
}

bool Ocpp201EventsHandler::onRequestStartTransaction(msg::RequestStartTransactionReq const& request,
                                                     msg::RequestStartTransactionConf& response, std::string&,
                                                     std::string&)
{
    LOG_INFO("OCPP 2.0.1: RequestStartTransaction requested, idToken={}",
             stl::maskSecret(stl::String(request.idToken.idToken.c_str())));
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    stl::Optional<cp::InternalId> target;
    if (request.evseId) {
        if (*request.evseId >= 1) {
            target = core.findByConnectorId(static_cast<uint32_t>(*request.evseId));
        }
        if (!target) {
            LOG_WARN("OCPP 2.0.1: Remote start refused: no EVSE {}", *request.evseId);
            response.status = types::RequestStartStopStatusEnumType::Rejected;
            return true;
        }
    }
    stl::ErrorE const result = core.authorizeSession(stl::String(request.idToken.idToken.c_str()),
                                                     cp::common::AuthorizedByE::OCPP, target, false, nullptr);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("OCPP 2.0.1: Remote start authorized");
        response.status = types::RequestStartStopStatusEnumType::Accepted;
    } else {
        LOG_WARN("OCPP 2.0.1: Remote start authorization failed");
        response.status = types::RequestStartStopStatusEnumType::Rejected;
    }
    return true;
}

bool Ocpp201EventsHandler::onRequestStopTransaction(msg::RequestStopTransactionReq const& request,
                                                    msg::RequestStopTransactionConf& response, std::string&,
                                                    std::string&)
{
    LOG_INFO("OCPP 2.0.1: RequestStopTransaction requested, transactionId={}", request.transactionId);
    response.status = types::RequestStartStopStatusEnumType::Rejected;
    int const evse = m_hooks.evseOfTransaction ? m_hooks.evseOfTransaction(request.transactionId) : 0;
    if (evse <= 0) {
        LOG_WARN("OCPP 2.0.1: No open transaction {}", request.transactionId);
        return true;
    }
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    stl::Optional<cp::InternalId> const id = core.findByConnectorId(static_cast<uint32_t>(evse));
    if (id && m_hooks.remoteStopRequested) {
        m_hooks.remoteStopRequested(evse); // the end that follows is the central system's
    }
    if (id && withdrawAuthorization(*id) == stl::ErrorE::Ok) {
        response.status = types::RequestStartStopStatusEnumType::Accepted;
    }
    return true;
}

bool Ocpp201EventsHandler::onReset(msg::ResetReq const& request, msg::ResetConf& response, std::string&,
                                   std::string&)
{
    // Only the whole station can reset; an EVSE of its own cannot.
    if (request.evseId || !m_hooks.requestReset) {
        LOG_WARN("OCPP 2.0.1: Reset of one EVSE refused");
        response.status = types::ResetStatusEnumType::Rejected;
        return true;
    }
    bool const onIdle = request.type == types::ResetEnumType::OnIdle;
    if (onIdle) {
        LOG_WARN("OCPP 2.0.1: OnIdle reset requested — stopping the station once no transaction runs");
    } else {
        LOG_WARN("OCPP 2.0.1: Immediate reset requested — ending transactions and stopping the station");
    }
    bool const idle = m_hooks.requestReset(onIdle);
    response.status = (onIdle && !idle) ? types::ResetStatusEnumType::Scheduled : types::ResetStatusEnumType::Accepted;
    return true;
}

} // namespace qelt
