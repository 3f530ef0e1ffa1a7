#include "qelt/ocpp/default_charge_point_events_handler.h"

#include "log/logger.h"
#include "qelt/ocpp/ocpp_tariff_store.h"

namespace qelt {

using namespace ocpp::types::ocpp16;

namespace {

stl::String toStl(std::string const& text) { return stl::String(text.c_str(), text.size()); }

} // namespace

DefaultChargePointEventsHandler::DefaultChargePointEventsHandler(ChargePointDemoConfig& config,
                                                                 std::filesystem::path workingDir)
    : m_config(config), m_workingDir(std::move(workingDir))
{
}

void DefaultChargePointEventsHandler::connectionUrlChanged(std::string const& url)
{
    LOG_DEBUG("OCPP: Connection url changed to: {}", url);
}

void DefaultChargePointEventsHandler::connectionFailed(RegistrationStatus status)
{
    LOG_DEBUG("OCPP: Connection failed, status: {}", toString(status));
}

void DefaultChargePointEventsHandler::connectionStateChanged(bool isConnected)
{
    LOG_DEBUG("OCPP: Connection state changed: {}", isConnected ? "connected" : "disconnected");
}

void DefaultChargePointEventsHandler::bootNotification(RegistrationStatus status, ocpp::types::DateTime const& datetime)
{
    LOG_DEBUG("OCPP: Boot notification: {} at {}", toString(status), datetime.str());
}

void DefaultChargePointEventsHandler::datetimeReceived(ocpp::types::DateTime const& datetime)
{
    LOG_DEBUG("OCPP: Date time received: {}", datetime.str()); // the station clock is left alone
}

AvailabilityStatus DefaultChargePointEventsHandler::changeAvailabilityRequested(unsigned int connectorId,
                                                                                AvailabilityType availability)
{
    LOG_DEBUG("OCPP: Change availability requested: {} - {}", connectorId, toString(availability));
    return AvailabilityStatus::Rejected;
}

unsigned int DefaultChargePointEventsHandler::getTxStartStopMeterValue(unsigned int connectorId)
{
    LOG_DEBUG("OCPP: Start/stop meter value requested: {}", connectorId);
    return 0;
}

void DefaultChargePointEventsHandler::reservationStarted(unsigned int connectorId)
{
    LOG_DEBUG("OCPP: Reservation started on connector {}", connectorId);
}

void DefaultChargePointEventsHandler::reservationEnded(unsigned int connectorId, bool canceled)
{
    LOG_DEBUG("OCPP: End of reservation on connector {} ({})", connectorId, canceled ? "canceled" : "expired");
}

DataTransferStatus DefaultChargePointEventsHandler::dataTransferRequested(std::string const& vendorId,
                                                                          std::string const& messageId,
                                                                          std::string const& requestData,
                                                                          std::string& responseData)
{
    pricing::OcppTariffStore& tariffs = pricing::OcppTariffStore::instance();
    if (tariffs.isAcceptedVendorId(toStl(vendorId))) {
        // Cost messages carry the driver's idToken: their data stays out of the log.
        LOG_DEBUG("OCPP: Data transfer received: {} - {} - ({} bytes)", vendorId, messageId, requestData.size());
        switch (tariffs.handlePricingDataTransfer(toStl(messageId), toStl(requestData))) {
        case pricing::DataTransferStatusE::Accepted: return DataTransferStatus::Accepted;
        case pricing::DataTransferStatusE::UnknownMessageId: return DataTransferStatus::UnknownMessageId;
        case pricing::DataTransferStatusE::Rejected: break;
        }
        return DataTransferStatus::Rejected;
    }
    LOG_DEBUG("OCPP: Data transfer received: {} - {} - {}", vendorId, messageId, requestData);
    // The built-in test exchange.
    if (vendorId != "vendor_test") {
        return DataTransferStatus::UnknownVendorId;
    }
    if (messageId != "message_test") {
        return DataTransferStatus::UnknownMessageId;
    }
    if (requestData.empty()) {
        return DataTransferStatus::Rejected;
    }
    responseData = "Hop!";
    return DataTransferStatus::Accepted;
}

bool DefaultChargePointEventsHandler::getMeterValue(
    unsigned int connectorId, std::pair<Measurand, ocpp::types::Optional<Phase>> const& measurand, MeterValue&)
{
    LOG_DEBUG("OCPP: Meter value requested: {} - {}", connectorId, toString(measurand.first));
    return false;
}

bool DefaultChargePointEventsHandler::remoteStartTransactionRequested(unsigned int connectorId, std::string const&)
{
    LOG_DEBUG("OCPP: Remote start transaction requested: {}", connectorId);
    return false;
}

bool DefaultChargePointEventsHandler::remoteStopTransactionRequested(unsigned int connectorId)
{
    LOG_DEBUG("OCPP: Remote stop transaction requested: {}", connectorId);
    return false;
}

void DefaultChargePointEventsHandler::transactionDeAuthorized(unsigned int connectorId)
{
    LOG_DEBUG("OCPP: Transaction deauthorized on connector {}", connectorId);
}

bool DefaultChargePointEventsHandler::getLocalLimitationsSchedule(unsigned int connectorId, unsigned int duration,
                                                                  ChargingSchedule&)
{
    LOG_DEBUG("OCPP: Local limitations schedule requested: {} - {}", connectorId, duration);
    return false; // no local limitation
}

bool DefaultChargePointEventsHandler::resetRequested(ResetType resetType)
{
    LOG_DEBUG("OCPP: Reset requested: {}", toString(resetType));
    return false;
}

UnlockStatus DefaultChargePointEventsHandler::unlockConnectorRequested(unsigned int connectorId)
{
    LOG_DEBUG("OCPP: Unlock connector requested: {}", connectorId);
    return UnlockStatus::NotSupported;
}

} // namespace qelt
