#include "qelt/http/qelt_http_service.h"

#include <exception>
#include <utility>

#include "log/logger.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "stl/assert.h"
#include "stl/thread.h"

namespace qelt::http {

namespace {

constexpr int kThreadWaitSteps = 30;     // polls of the thread's end after the server stopped
constexpr int64_t kThreadWaitStepMs = 100;

} // namespace

stl::UniquePtr<coordination::SyncSessionManager> QELTHTTPService::QELTHTTPServiceImpl::s_syncSessionManager;

QELTHTTPService& QELTHTTPService::instance()
{
    static QELTHTTPService service;
    return service;
}

QELTHTTPService::QELTHTTPService() : Runnable("HTTP"), m_impl(stl::makeUnique<QELTHTTPServiceImpl>())
{
}

QELTHTTPService::~QELTHTTPService()
{
    stop();
    // The sync session manager goes with the service, before the server it was made for; it is
    // destroyed (its worker joined) after the lock is released.
    stl::UniquePtr<coordination::SyncSessionManager> manager;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        manager = std::move(QELTHTTPServiceImpl::s_syncSessionManager);
    }
}

bool QELTHTTPService::start(DeviceManager& deviceManager)
{
    m_deviceManager = &deviceManager;
    try {
        Runnable::start(&QELTHTTPService::worker, this);
        return true;
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        return false;
    }
}

void QELTHTTPService::stop()
{
    try {
        if (!m_impl) {
            return;
        }
        LOG_DEBUG("Signaling HTTP server to stop...");
        m_impl->stop();
        // The thread ends as soon as the server stopped: wait for that, not for a fixed step.
        if (running() && !waitForStop(kThreadWaitSteps * kThreadWaitStepMs)) {
            LOG_WARN("HTTP service thread did not stop in {}ms, forcing stop", kThreadWaitSteps * kThreadWaitStepMs);
        }
        // Joins an ended thread; one still serving is detached by the runnable base after its
        // own wait.
        RunnableBase::stop();
    } catch (std::exception const& e) {
        LOG_CRITICAL("HTTP service error: {}", e.what());
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
    }
}

DeviceManager& QELTHTTPService::deviceManager()
{
    STL_ASSERT(m_deviceManager != nullptr);
    return *m_deviceManager;
}

coordination::SyncSessionManager& QELTHTTPService::syncSessionManager()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    stl::UniquePtr<coordination::SyncSessionManager>& manager = QELTHTTPServiceImpl::s_syncSessionManager;
    if (!manager) {
        manager = stl::makeUnique<coordination::SyncSessionManager>();
    }
    return *manager;
}

coordination::SyncSessionManager* QELTHTTPService::findSyncSessionManager()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return QELTHTTPServiceImpl::s_syncSessionManager.get();
}

uint16_t QELTHTTPService::boundPort() const
{
    return m_impl ? m_impl->boundPort() : 0;
}

void QELTHTTPService::worker(stl::RunnableBase::Params const* params, QELTHTTPService* self)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(self != nullptr);
    STL_ASSERT(self->m_impl);
    self->m_impl->run();
}

} // namespace qelt::http
