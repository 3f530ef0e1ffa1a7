#include "qelt/protocol/cloud_stream_protocol_adapter.h"

#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/qelt_device.h"

namespace qelt::protocol {

bool CloudStreamProtocolAdapter::start()
{
    if (m_client == nullptr) {
        return false;
    }
    stl::LockGuard<stl::Mutex> lock(m_lifecycle);
    if (m_client->running()) {
        return true;
    }
    // A station that was never given its operator's server keeps the built-in placeholder name:
    // there is nobody to connect to, which is a normal state and not a fault.
    if (!m_client->serverConfigured()) {
        LOG_INFO("Cloud stream: no cloud server configured, not connecting");
        return false;
    }
    if (m_client->configLoad() != stl::ErrorE::Ok) {
        return false;
    }
    return m_client->start(DeviceManager::instance());
}

void CloudStreamProtocolAdapter::stop()
{
    if (m_client != nullptr) {
        stl::LockGuard<stl::Mutex> lock(m_lifecycle);
        m_client->stop();
    }
}

bool CloudStreamProtocolAdapter::running() const { return m_client != nullptr && m_client->running(); }

bool CloudStreamProtocolAdapter::configured() const { return m_client != nullptr && m_client->serverConfigured(); }

stl::ErrorE CloudStreamProtocolAdapter::configLoad()
{
    return m_client != nullptr ? m_client->configLoad() : stl::ErrorE::NotInitialized;
}

ProtocolConnectionStatusE CloudStreamProtocolAdapter::mapClientStatus(int status)
{
    switch (status) {
    case 1:
        return ProtocolConnectionStatusE::Disconnected;
    case 2:
    case 3:
        return ProtocolConnectionStatusE::Error;
    default:
        return ProtocolConnectionStatusE::Connected;
    }
}

ProtocolConnectionStatusE CloudStreamProtocolAdapter::connectionStatus() const
{
    return m_client != nullptr ? mapClientStatus(m_client->connectionStatus()) : ProtocolConnectionStatusE::Disconnected;
}

nlohmann::json CloudStreamProtocolAdapter::statusJson() const
{
    ProtocolConnectionStatusE const status = connectionStatus();
    return {{"running", running()},
            {"connection_status", protocolConnectionStatusToString(status)},
            {"connected", status == ProtocolConnectionStatusE::Connected}};
}

} // namespace qelt::protocol
