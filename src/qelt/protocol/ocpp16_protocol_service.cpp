#include "qelt/protocol/ocpp16_protocol_service.h"

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/protocol/ocpp_adapter_config.h"

namespace qelt::protocol {

bool Ocpp16ProtocolService::start()
{
    nlohmann::json const ocpp = ocpp_adapter::ocppSection();
    stl::String version;
    switch (ocpp_adapter::checkSection(ocpp, true, version)) {
    case ocpp_adapter::RefusalE::NotConfigured:
        setLastError(stl::String("OCPP not configured"));
        LOG_INFO("OCPP 1.6: no ocpp section in config, not starting");
        return false;
    case ocpp_adapter::RefusalE::Disabled:
        setLastError(stl::String("OCPP disabled in config"));
        LOG_INFO("OCPP 1.6: disabled in config, not starting");
        return false;
    case ocpp_adapter::RefusalE::VersionMismatch:
        setLastError(stl::String("OCPP version is not 1.6"));
        LOG_INFO("OCPP 1.6: version mismatch ({}), not starting", version);
        return false;
    case ocpp_adapter::RefusalE::None: break;
    }
    nlohmann::json const device = ConfigManager::instance().getSection(stl::String("device"));
    m_service.init(ocpp_adapter::serviceDocument(ocpp, device, "ocpp16"));
    m_service.setConnectionStateCallback([this](ProtocolConnectionStatusE status) { m_reportedStatus.store(status); });
    bool const started = m_service.start();
    std::string const why = m_service.startError();
    setLastError(started ? stl::String()
                         : stl::String(why.empty() ? "OCPP 1.6 service failed to start" : why.c_str()));
    return started;
}

void Ocpp16ProtocolService::stop() { m_service.stop(); }

void Ocpp16ProtocolService::destroy() { m_service.destroy(); }

bool Ocpp16ProtocolService::running() const { return m_service.running(); }

ProtocolConnectionStatusE Ocpp16ProtocolService::connectionStatus() const { return m_service.connectionStatus(); }

nlohmann::json Ocpp16ProtocolService::statusJson() const
{
    ProtocolConnectionStatusE const status = connectionStatus();
    return {{"running", running()},
            {"connection_status", protocolConnectionStatusToString(status)},
            {"connected", status == ProtocolConnectionStatusE::Connected}};
}

nlohmann::json Ocpp16ProtocolService::configJson() const
{
    return ocpp_adapter::maskedSection(ocpp_adapter::ocppSection());
}

bool Ocpp16ProtocolService::applyConfig(nlohmann::json const& config)
{
    (void)config;
    if (!running()) {
        return true;
    }
    LOG_INFO("OCPP 1.6: Restarting to apply new config");
    stop();
    return start();
}

stl::String Ocpp16ProtocolService::lastError() const
{
    stl::LockGuard<stl::Mutex> lock(m_errorLock);
    return m_lastError;
}

void Ocpp16ProtocolService::setLastError(stl::String const& text)
{
    stl::LockGuard<stl::Mutex> lock(m_errorLock);
    m_lastError = text;
}

nlohmann::json Ocpp16ProtocolService::testConnection(stl::String const& serverUrl, stl::String const& stationId,
                                                     unsigned int timeoutMs)
{
    (void)timeoutMs;
    return ocpp_adapter::validateConnectionTexts(serverUrl, stationId);
}

IProtocolService::AuthorizeResultE Ocpp16ProtocolService::authorizeIdTag(stl::String const& idTag, IdTokenTypeE type)
{
    (void)type; // OCPP 1.6 has no token type
    if (!running()) {
        return AuthorizeResultE::NotSupported;
    }
    int const result = m_service.authorizeIdTag(idTag);
    if (result < 0 || result >= 3) {
        return AuthorizeResultE::NotSupported;
    }
    return static_cast<AuthorizeResultE>(result);
}

} // namespace qelt::protocol
