#include "qelt/ocpp/ocpp16_service.h"

#include "log/logger.h"
#include "qelt/ocpp/ocpp16_service_impl.h"
#include "stl/assert.h"

namespace qelt {

Ocpp16Service::Ocpp16Service() = default;

Ocpp16Service::~Ocpp16Service() { destroy(); }

std::shared_ptr<Ocpp16Service::Ocpp16ServiceImpl> Ocpp16Service::implCopy() const
{
    std::lock_guard<std::mutex> lock(m_implLock);
    return m_impl;
}

void Ocpp16Service::init(nlohmann::json const& config)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    auto fresh = std::make_shared<Ocpp16ServiceImpl>(config);
    std::shared_ptr<Ocpp16ServiceImpl> previous;
    {
        std::lock_guard<std::mutex> lock(m_implLock);
        previous = std::move(m_impl);
        m_impl = std::move(fresh);
    }
    if (previous) {
        previous->stop();
    }
}

bool Ocpp16Service::start()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::shared_ptr<Ocpp16ServiceImpl> const impl = implCopy();
    STL_ASSERT(impl != nullptr);
    std::string error;
    bool const started = impl->start(error);
    std::lock_guard<std::mutex> lock(m_implLock);
    m_startError = error;
    return started;
}

void Ocpp16Service::stop()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    if (std::shared_ptr<Ocpp16ServiceImpl> const impl = implCopy()) {
        impl->stop();
    }
}

void Ocpp16Service::destroy()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::shared_ptr<Ocpp16ServiceImpl> impl;
    {
        std::lock_guard<std::mutex> lock(m_implLock);
        impl = std::move(m_impl);
    }
    if (impl) {
        impl->stop();
        impl.reset();
        LOG_DEBUG("OCPP 1.6 service destroyed (impl released)");
    }
}

bool Ocpp16Service::running() const
{
    std::shared_ptr<Ocpp16ServiceImpl> const impl = implCopy();
    return impl && impl->running();
}

protocol::ProtocolConnectionStatusE Ocpp16Service::connectionStatus() const
{
    std::shared_ptr<Ocpp16ServiceImpl> const impl = implCopy();
    return impl ? impl->connectionStatus() : protocol::ProtocolConnectionStatusE::Disconnected;
}

void Ocpp16Service::setConnectionStateCallback(ConnectionStateCallback callback)
{
    if (std::shared_ptr<Ocpp16ServiceImpl> const impl = implCopy()) {
        impl->setConnectionStateCallback(std::move(callback));
    }
}

int Ocpp16Service::authorizeIdTag(stl::String const& idTag)
{
    std::shared_ptr<Ocpp16ServiceImpl> const impl = implCopy();
    if (!impl) {
        return static_cast<int>(protocol::IProtocolService::AuthorizeResultE::NotSupported);
    }
    return impl->authorizeIdTag(std::string(idTag.c_str(), idTag.length()));
}

std::string Ocpp16Service::startError() const
{
    std::lock_guard<std::mutex> lock(m_implLock);
    return m_startError;
}

} // namespace qelt
