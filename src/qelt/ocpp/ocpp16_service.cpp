#include "qelt/ocpp/ocpp16_service.h"

#include "log/logger.h"

namespace qelt {

void Ocpp16Service::init(nlohmann::json const& config)
{
    (void)config;
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_initialized = true;
    m_callback = nullptr; // a fresh implementation starts without the old callback
}

bool Ocpp16Service::start()
{
    LOG_INFO("OCPP 1.6: no charge-point implementation in this build, not starting");
    return false;
}

void Ocpp16Service::stop() {}

void Ocpp16Service::destroy()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_initialized = false;
    m_callback = nullptr;
}

bool Ocpp16Service::running() const { return false; }

protocol::ProtocolConnectionStatusE Ocpp16Service::connectionStatus() const
{
    return protocol::ProtocolConnectionStatusE::Disconnected;
}

void Ocpp16Service::setConnectionStateCallback(ConnectionStateCallback callback)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_initialized) {
        m_callback = std::move(callback);
    }
}

int Ocpp16Service::authorizeIdTag(stl::String const& idTag)
{
    (void)idTag;
    return static_cast<int>(protocol::IProtocolService::AuthorizeResultE::NotSupported);
}

} // namespace qelt
