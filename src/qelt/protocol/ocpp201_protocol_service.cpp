#include "qelt/protocol/ocpp201_protocol_service.h"

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/protocol/ocpp_adapter_config.h"

namespace qelt::protocol {

bool Ocpp201ProtocolService::start()
{
    nlohmann::json const ocpp = ocpp_adapter::ocppSection();
    stl::String version;
    switch (ocpp_adapter::checkSection(ocpp, false, version)) {
    case ocpp_adapter::RefusalE::NotConfigured:
        setLastError(stl::String("OCPP not configured"));
        LOG_INFO("OCPP 2.0.1: no ocpp section in config, not starting");
        return false;
    case ocpp_adapter::RefusalE::Disabled:
        setLastError(stl::String("OCPP disabled in config"));
        LOG_INFO("OCPP 2.0.1: disabled in config, not starting");
        return false;
    case ocpp_adapter::RefusalE::VersionMismatch:
        setLastError(stl::String("OCPP version is not 2.0.1"));
        LOG_INFO("OCPP 2.0.1: version mismatch ({}), not starting", version);
        return false;
    case ocpp_adapter::RefusalE::None: break;
    }
    nlohmann::json const device = ConfigManager::instance().getSection(stl::String("device"));
    m_service.init(ocpp_adapter::serviceDocument(ocpp, device, "ocpp20"));
    m_service.setConnectionStateCallback([this](ProtocolConnectionStatusE status) { m_reportedStatus.store(status); });
    bool const started = m_service.start();
    setLastError(started ? stl::String() : stl::String("OCPP 2.0.1 service failed to start"));
    return started;
}

void Ocpp201ProtocolService::stop() { m_service.stop(); }

void Ocpp201ProtocolService::destroy() { m_service.destroy(); }

bool Ocpp201ProtocolService::running() const { return m_service.running(); }

ProtocolConnectionStatusE Ocpp201ProtocolService::connectionStatus() const { return m_service.connectionStatus(); }

nlohmann::json Ocpp201ProtocolService::statusJson() const
{
    ProtocolConnectionStatusE const status = connectionStatus();
    return {{"running", running()},
            {"connection_status", protocolConnectionStatusToString(status)},
            {"connected", status == ProtocolConnectionStatusE::Connected}};
}

nlohmann::json Ocpp201ProtocolService::configJson() const
{
    return ocpp_adapter::maskedSection(ocpp_adapter::ocppSection());
}

bool Ocpp201ProtocolService::applyConfig(nlohmann::json const& config)
{
    (void)config;
    if (!running()) {
        return true;
    }
    LOG_INFO("OCPP 2.0.1: Restarting to apply new config");
    stop();
    return start();
}

stl::String Ocpp201ProtocolService::lastError() const
{
    stl::LockGuard<stl::Mutex> lock(m_errorLock);
    return m_lastError;
}

void Ocpp201ProtocolService::setLastError(stl::String const& text)
{
    stl::LockGuard<stl::Mutex> lock(m_errorLock);
    m_lastError = text;
}

nlohmann::json Ocpp201ProtocolService::testConnection(stl::String const& serverUrl, stl::String const& stationId,
                                                     unsigned int timeoutMs)
{
    (void)timeoutMs;
    return ocpp_adapter::validateConnectionTexts(serverUrl, stationId);
}

IProtocolService::AuthorizeResultE Ocpp201ProtocolService::authorizeIdTag(stl::String const& idTag, IdTokenTypeE type)
{
    if (!running()) {
        return AuthorizeResultE::NotSupported;
    }
    int const result = m_service.authorizeIdTag(idTag, type);
    if (result < 0 || result >= 3) {
        return AuthorizeResultE::NotSupported;
    }
    return static_cast<AuthorizeResultE>(result);
}

} // namespace qelt::protocol
