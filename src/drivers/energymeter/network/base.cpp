#include "drivers/energymeter/network/base.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <httplib.h>

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/bounded_json.h"

namespace stl {
namespace driver {
namespace energymeter {

EnergymeterNetworkBase::EnergymeterNetworkBase(network::NetworkAddress address, stl::time::Millis pollInterval)
    : Runnable("EnergymeterNetworkBase"), m_address(std::move(address)), m_pollTimer(pollInterval)
{
}

EnergymeterNetworkBase::~EnergymeterNetworkBase()
{
    stop();
    closeTrackedSockets();
}

void EnergymeterNetworkBase::worker(stl::RunnableBase::Params const* params, EnergymeterNetworkBase* self)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(self != nullptr);
    self->m_pollTimer.reset();
    LOG_INFO("EnergymeterNetwork worker started.");
    while (!params->stopRequested.load() && !self->m_stopping.load()) {
        self->m_pollTimer.check();
        if (self->m_pollTimer.isExpired()) {
            stl::ErrorE const result = self->update();
            if (params->stopRequested.load() || self->m_stopping.load()) {
                break; // an update cut short by the stop says nothing about the meter
            }
            bool const wasOnline = self->m_online.load();
            if (wasOnline && result != stl::ErrorE::Ok) {
                LOG_WARN("Energymeter OFFLINE");
            } else if (!wasOnline && result == stl::ErrorE::Ok) {
                LOG_INFO("Energymeter ONLINE");
            }
            self->m_online.store(result == stl::ErrorE::Ok);
            self->m_pollTimer.reset();
        }
        params->sleepFor(kWorkerStepMs);
    }
}

void EnergymeterNetworkBase::stop()
{
    m_stopping.store(true);
    abortRequests();
    // The owner destroys the driver as soon as this returns, so the worker must have ended, even
    // when a status callback keeps it longer than the platform's stop would wait before it lets
    // the thread go. The stop mark ends the worker once the update in hand has returned.
    if (!waitForStop(kStopNoticeMs)) {
        LOG_INFO("EnergymeterNetwork worker still busy with an update, waiting for it to end");
        while (!waitForStop(kStopNoticeMs)) {
        }
    }
    RunnableBase::stop();
}

void EnergymeterNetworkBase::abortRequests()
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (int fd : m_sockets) {
        // Wakes a connect, send or receive on the socket at once; the descriptor is our own
        // duplicate, so it cannot be a reused number.
        ::shutdown(fd, SHUT_RDWR);
    }
}

void EnergymeterNetworkBase::closeTrackedSockets()
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    for (int fd : m_sockets) {
        ::close(fd);
    }
    m_sockets.clear();
}

EnergymeterNetworkBase::FetchResultE EnergymeterNetworkBase::fetch(char const* path, char const* logPrefix,
                                                                    std::string& body)
{
    httplib::Client client(m_address.getIPStr().c_str(), m_address.getPort());
    client.set_connection_timeout(kHttpTimeoutSec, 0);
    client.set_read_timeout(kHttpTimeoutSec, 0);
    client.set_write_timeout(kHttpTimeoutSec, 0);
    client.set_socket_options([this](socket_t sock) {
        int const copy = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_sockets.push_back(copy);
        if (m_stopping.load()) {
            ::shutdown(copy, SHUT_RDWR);
        }
    });

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (m_stopping.load()) {
            return FetchResultE::Aborted;
        }
        std::string received;
        bool tooLarge = false;
        httplib::Result result = client.Get(path, [&](char const* data, std::size_t length) {
            if (received.size() + length > kMaxBodyBytes) {
                tooLarge = true;
                return false;
            }
            received.append(data, length);
            return true;
        });
        closeTrackedSockets();
        if (tooLarge) {
            return FetchResultE::TooLarge;
        }
        if (result) {
            body = std::move(received);
            return FetchResultE::Answered;
        }
        if (m_stopping.load()) {
            return FetchResultE::Aborted;
        }
        LOG_DEBUG(fmt::runtime(std::string(logPrefix) + ": HTTP request retry {}/3"), attempt);
    }
    return FetchResultE::NoAnswer;
}

nlohmann::json EnergymeterNetworkBase::parseBounded(std::string const& body)
{
    if (body.size() > kMaxBodyBytes) {
        throw std::length_error("body larger than 1 MiB");
    }
    stl::parser::JsonBounds bounds;
    bounds.maxDepth = kMaxJsonDepth;
    stl::parser::BoundedJson parsed = stl::parser::parseBoundedJson(body.data(), body.data() + body.size(), bounds);
    if (parsed.result == stl::parser::JsonBoundE::TooDeep) {
        throw std::length_error("JSON nested too deeply");
    }
    if (parsed.result != stl::parser::JsonBoundE::Ok) {
        std::rethrow_exception(parsed.malformed);
    }
    return std::move(parsed.value);
}

} // namespace energymeter
} // namespace driver
} // namespace stl
