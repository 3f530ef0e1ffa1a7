// LED, energy meter, charging point and price commands of the cloud.
#include "qelt/cloud/qelt_cloud_stream_client.h"

namespace qelt {

void CloudStreamClient::processLedConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processChargingPointConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processEnergymeterConfigEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processUpdatePriceValuesCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

} // namespace qelt
