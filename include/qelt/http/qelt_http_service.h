#pragma once
// The station's local REST API over plain HTTP/1.1: one process-wide service whose worker thread
// "HTTP" runs the accept loop of the embedded server; the requests themselves are served on the
// server's pool of 32 threads.
//
//     qelt::http::QELTHTTPService& http = qelt::http::QELTHTTPService::instance(); // reads config
//     http.start(qelt::DeviceManager::instance());
//     ...
//     http.stop();
//
// The first instance() reads section "services"."http" of the configuration, so the
// configuration manager is initialised before. Settings: "port" (25430), "ip" ("0.0.0.0"),
// "exec_token" (empty: POST /system/exec refused). The environment variable QELT_HTTP_PORT, when
// set to a decimal port, takes the place of "port"; 0 lets the system choose a free port
// (development runs and tests beside a station that holds 25430).

#include <cstdint>

#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/runnable.h"

namespace qelt {
class DeviceManager;
namespace coordination {
class SyncSessionManager;
}
} // namespace qelt

namespace qelt::http {

class QELTHTTPService;

class QELTHTTPService
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, QELTHTTPService*), QELTHTTPService*> {
public:
    class QELTHTTPServiceImpl;

    static QELTHTTPService& instance();

    QELTHTTPService(QELTHTTPService const&) = delete;
    QELTHTTPService& operator=(QELTHTTPService const&) = delete;
    ~QELTHTTPService() override;

    // Spawns the "HTTP" thread; true when it runs (a bind failure is logged by the thread, which
    // then ends, so running() turns false).
    bool start(DeviceManager& deviceManager);
    // Stops the server (at most 5 s) and the thread (at most 3 s more); never throws.
    void stop();
    bool running() const { return RunnableBase::running(); }
    // Valid after start().
    DeviceManager& deviceManager();
    // The station's one sync session manager, made by the first call (the first start of
    // coordination over the API) and kept until the process ends; the caller configures it.
    coordination::SyncSessionManager& syncSessionManager();
    // Null until syncSessionManager() made it.
    coordination::SyncSessionManager* findSyncSessionManager();
    // The port the server listens on, known once it is bound; 0 before and after.
    uint16_t boundPort() const;

private:
    QELTHTTPService();

    static void worker(stl::RunnableBase::Params const* params, QELTHTTPService* self);

    stl::UniquePtr<QELTHTTPServiceImpl> m_impl;
    stl::Mutex m_mutex{"QELTHTTPService"}; // guards QELTHTTPServiceImpl::s_syncSessionManager
    DeviceManager* m_deviceManager = nullptr;
};

} // namespace qelt::http
