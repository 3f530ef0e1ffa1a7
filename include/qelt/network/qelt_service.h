#pragma once
// The root service of the station: brings every service of the process up and down in a fixed
// order. Fatal start steps (configuration, local websocket service, device manager, HTTP service)
// make start() return false so that the process ends; tolerated ones (discovery, protocol
// services, coordination, sunset scheduler) are logged and start-up goes on. While the station
// runs, a ticker writes a service status report to the log every 15 s.
//
// A service that is not part of this station yet keeps its step in the order below; the step is
// skipped with a debug line and the status report shows the service STOPPED.

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/cloud/wire_log.h"
#include "stl/thread.h"
#include "stl/wakeup.h"

namespace qelt::network {

inline constexpr uint32_t STATUS_TICKER_INTERVAL_SEC = 15;

class QELTService {
public:
    QELTService();
    QELTService(QELTService const&) = delete;
    QELTService& operator=(QELTService const&) = delete;
    // Stops no service; a ticker still held is joined by its holder, then the cloud client ends.
    ~QELTService();

    // True when every fatal step succeeded; a false return leaves what had started running, and
    // the caller then calls stop().
    bool start();
    // Also after a failed start().
    void stop();

    void startStatusTicker();
    void stopStatusTicker();
    void logServiceStatuses();

    // For the HTTP API's cloud endpoints.
    static bool startCloudService();
    static bool stopCloudService();
    static bool isCloudServiceRunning();
    static char const* cloudConnectionStatusString();
    // The text of a cloud connection status: 0 "connected", 1 "disconnected", 2
    // "certificate_not_found", 3 "unknown_error", anything else "unknown".
    static char const* cloudConnectionStatusText(int status);

    // The cloud transport's log hook: the message formatted into 1024 bytes (longer text cut to
    // 1023 characters) and logged as "[wire] {}" at the transport's level; an unknown level is
    // not logged.
    static void wireLog(wire::LogLevel level, char const* format, va_list args);

    CloudStreamClient& cloudStreamClient() { return m_cloudStreamClient; }

    // Read by HTTP threads (cloud status) while the root service is made and destroyed.
    static std::atomic<QELTService*> s_instance;

private:
    void initializeProtocolManager();
    void initializeCoordinationService();
    void initializeGroupCurrentLimit(stl::String const& stationId);
    void initializeTopologicalSync(stl::String const& stationId, uint64_t topologicalGroupId);
    void statusTickerWorker();
    bool httpRunning() const;

    // First member: the root service's address is also the client's, which the protocol
    // registry's cloud adapter holds.
    CloudStreamClient m_cloudStreamClient;
    stl::Wakeup m_statusTickerWakeup; // ends the ticker's wait on stop; outlives the thread holder
    stl::Thread m_statusTickerThread;
    std::atomic<bool> m_statusTickerStop{false};
    std::atomic<bool> m_httpStarted{false}; // the HTTP service was started by start()
    int64_t m_statusTickerStart = 0; // monotonic [ms]; written before the ticker thread starts
};

} // namespace qelt::network
