// File commands of the cloud.
#include "qelt/cloud/qelt_cloud_stream_client.h"

namespace qelt {

void CloudStreamClient::processDevFileGetCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevFilePutCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevFileListCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

} // namespace qelt
