#include "qelt/ocpp/ocpp201_service.h"

#include "log/logger.h"

namespace qelt {

void Ocpp201Service::init(nlohmann::json const& config)
{
    (void)config;
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_initialized = true;
    m_callback = nullptr; // a fresh implementation starts without the old callback
}

bool Ocpp201Service::start()
{
    LOG_INFO("OCPP 2.0.1: no charge-point implementation in this build, not starting");
    return false;
}

void Ocpp201Service::stop() {}

void Ocpp201Service::destroy()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_initialized = false;
    m_callback = nullptr;
}

bool Ocpp201Service::running() const { return false; }

protocol::ProtocolConnectionStatusE Ocpp201Service::connectionStatus() const
{
    return protocol::ProtocolConnectionStatusE::Disconnected;
}

void Ocpp201Service::setConnectionStateCallback(ConnectionStateCallback callback)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_initialized) {
        m_callback = std::move(callback);
    }
}

int Ocpp201Service::authorizeIdTag(stl::String const& idTag, protocol::IProtocolService::IdTokenTypeE type)
{
    (void)idTag;
    (void)type;
    return static_cast<int>(protocol::IProtocolService::AuthorizeResultE::NotSupported);
}

} // namespace qelt
