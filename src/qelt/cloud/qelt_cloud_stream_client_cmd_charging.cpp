// Charging commands of the cloud.
#include "qelt/cloud/qelt_cloud_stream_client.h"

namespace qelt {

void CloudStreamClient::processDevChrgAuthCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevChrgDeauthCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevChrgPauseCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevChrgResumeCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

} // namespace qelt
