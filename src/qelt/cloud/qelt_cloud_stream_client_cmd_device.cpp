// Device commands of the cloud.
#include "qelt/cloud/qelt_cloud_stream_client.h"

namespace qelt {

void CloudStreamClient::processDevCfgSetCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevInfoGetCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevDataGetFull(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevPairCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevRebootCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevExecCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processDevLog(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

void CloudStreamClient::processHistoryRefetchCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendErrorResponse("Command not available on this station", stl::ErrorE::NotSupported);
}

} // namespace qelt
