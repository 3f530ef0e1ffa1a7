#include "qelt/ocpp/ocpp201_service.h"

#include "log/logger.h"
#include "qelt/ocpp/ocpp201_service_impl.h"
#include "stl/assert.h"

namespace qelt {

Ocpp201Service::Ocpp201Service() = default;

Ocpp201Service::~Ocpp201Service() = default;

void Ocpp201Service::init(nlohmann::json const& config)
{
    m_impl.reset();
    m_impl = std::make_unique<Ocpp201ServiceImpl>(config);
}

bool Ocpp201Service::start()
{
    STL_ASSERT(m_impl != nullptr);
    return m_impl->start();
}

void Ocpp201Service::stop()
{
    if (m_impl) {
        m_impl->stop();
    }
}

void Ocpp201Service::destroy()
{
    stop();
    m_impl.reset();
    LOG_DEBUG("OCPP 2.0.1 service destroyed (impl released)");
}

bool Ocpp201Service::running() const { return m_impl && m_impl->running(); }

protocol::ProtocolConnectionStatusE Ocpp201Service::connectionStatus() const
{
    return m_impl ? m_impl->connectionStatus() : protocol::ProtocolConnectionStatusE::Disconnected;
}

void Ocpp201Service::setConnectionStateCallback(ConnectionStateCallback callback)
{
    if (m_impl) {
        m_impl->setConnectionStateCallback(std::move(callback));
    }
}

int Ocpp201Service::authorizeIdTag(stl::String const& idTag, protocol::IProtocolService::IdTokenTypeE type)
{
    if (!m_impl) {
        return static_cast<int>(protocol::IProtocolService::AuthorizeResultE::NotSupported);
    }
    return m_impl->authorizeIdTag(std::string(idTag.c_str(), idTag.length()), type);
}

void Ocpp201Service::setStationStopHandler(std::function<void()> handler)
{
    Ocpp201ServiceImpl::setStationStopHandler(std::move(handler));
}

} // namespace qelt
