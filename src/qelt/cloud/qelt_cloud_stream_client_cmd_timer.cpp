// Authorization timer commands of the cloud.
#include "qelt/cloud/qelt_cloud_stream_client.h"

namespace qelt {

void CloudStreamClient::processDevChrgTmrAddCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevChrgTmrEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevChrgTmrRemCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

} // namespace qelt
