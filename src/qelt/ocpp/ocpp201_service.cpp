#include "qelt/ocpp/ocpp201_service.h"

#include "log/logger.h"
#include "qelt/ocpp/ocpp201_service_impl.h"
#include "stl/assert.h"

namespace qelt {

Ocpp201Service::Ocpp201Service() = default;

Ocpp201Service::~Ocpp201Service() { destroy(); }

std::shared_ptr<Ocpp201Service::Ocpp201ServiceImpl> Ocpp201Service::implCopy() const
{
    std::lock_guard<std::mutex> lock(m_implLock);
    return m_impl;
}

void Ocpp201Service::init(nlohmann::json const& config)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::shared_ptr<Ocpp201ServiceImpl> previous;
    {
        std::lock_guard<std::mutex> lock(m_implLock);
        previous = std::move(m_impl);
    }
    // The old implementation goes first: both would share the stack's database and the
    // station-wide hooks.
    if (previous) {
        previous->stop();
        previous.reset();
    }
    auto fresh = std::make_shared<Ocpp201ServiceImpl>(config);
    std::lock_guard<std::mutex> lock(m_implLock);
    m_impl = std::move(fresh);
}

bool Ocpp201Service::start()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::shared_ptr<Ocpp201ServiceImpl> const impl = implCopy();
    STL_ASSERT(impl != nullptr);
    return impl->start();
}

void Ocpp201Service::stop()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    if (std::shared_ptr<Ocpp201ServiceImpl> const impl = implCopy()) {
        impl->stop();
    }
}

void Ocpp201Service::destroy()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::shared_ptr<Ocpp201ServiceImpl> impl;
    {
        std::lock_guard<std::mutex> lock(m_implLock);
        impl = std::move(m_impl);
    }
    if (impl) {
        impl->stop();
        impl.reset();
        LOG_DEBUG("OCPP 2.0.1 service destroyed (impl released)");
    }
}

bool Ocpp201Service::running() const
{
    std::shared_ptr<Ocpp201ServiceImpl> const impl = implCopy();
    return impl && impl->running();
}

protocol::ProtocolConnectionStatusE Ocpp201Service::connectionStatus() const
{
    std::shared_ptr<Ocpp201ServiceImpl> const impl = implCopy();
    return impl ? impl->connectionStatus() : protocol::ProtocolConnectionStatusE::Disconnected;
}

void Ocpp201Service::setConnectionStateCallback(ConnectionStateCallback callback)
{
    if (std::shared_ptr<Ocpp201ServiceImpl> const impl = implCopy()) {
        impl->setConnectionStateCallback(std::move(callback));
    }
}

int Ocpp201Service::authorizeIdTag(stl::String const& idTag, protocol::IProtocolService::IdTokenTypeE type)
{
    std::shared_ptr<Ocpp201ServiceImpl> const impl = implCopy();
    if (!impl) {
        return static_cast<int>(protocol::IProtocolService::AuthorizeResultE::NotSupported);
    }
    return impl->authorizeIdTag(std::string(idTag.c_str(), idTag.length()), type);
}

void Ocpp201Service::setStationStopHandler(std::function<void()> handler)
{
    Ocpp201ServiceImpl::setStationStopHandler(std::move(handler));
}

} // namespace qelt
