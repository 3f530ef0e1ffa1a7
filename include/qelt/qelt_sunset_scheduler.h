#pragma once
// Moves the LED night-mode window ("led"."night_mode" start = sunset, end = sunrise) with the sun:
// while "night_mode"."enabled" and "auto_sunset" are true, the worker asks a public sunrise/sunset
// web service over HTTPS, once a week, for the times at "led"."location", writes and saves the
// window and keeps the times in the station database, so that a failed fetch or the next start
// falls back to the last good ones. Failures and skips retry after one hour.
//
// The service is set in "services"."sunset": "host" (default kDefaultHost, or QELT_SUNSET_HOST
// from the environment), "port" (443) and "ca_file" (empty: the system's trusted authorities).
// The server's certificate chain and host name are always verified.
//
// Locks: the fetch lock serialises whole fetches (the worker and the HTTP API's manual fetch);
// the status lock guards only the status fields and is never held across network or file work.

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/runnable.h"
#include "stl/time.h"

namespace qelt {

class SunsetScheduler
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, SunsetScheduler*), SunsetScheduler*> {
public:
    enum class FetchStatusE : uint32_t {
        NeverRun = 0,
        Success = 1,
        Skipped = 2,         // night mode or "auto_sunset" off
        ConnectionError = 3, // no answer, not HTTP 200, empty, or the client threw
        ParseError = 4,      // the answer was not readable or lacked the times
        SaveError = 5,       // the configuration file could not be saved
        Error = 6,
    };

    static constexpr int64_t kStartDelayMs = 30000;          // before the first fetch [ms]
    static constexpr int64_t kSuccessWaitMs = 604800000;     // after a success: a week [ms]
    static constexpr int64_t kRetryWaitMs = 3600000;         // after a failure or a skip [ms]
    static constexpr double kDefaultLatitude = 50.0755;      // [deg]
    static constexpr double kDefaultLongitude = 14.4378;     // [deg]
    static constexpr char kDefaultHost[] = "api.sunrise-sunset.org";
    static constexpr uint16_t kDefaultPort = 443;
    static constexpr std::size_t kMaxAnswerBytes = 64 * 1024; // a longer answer is refused [B]

    static SunsetScheduler& instance();
    ~SunsetScheduler() override;

    bool start();
    void stop();
    // "running", "last_fetch_time", "last_success_time" [s since the epoch], "last_fetch_status",
    // "last_error_message", "fetch_count", "success_count", "next_retry_scheduled".
    nlohmann::json getStatus() const;

    // One fetch; the caller holds fetchLock().
    stl::ErrorE _fetchAndUpdateSunsetTimes();
    stl::Mutex& fetchLock() { return m_fetchLock; }

    static char const* statusName(FetchStatusE status);
    static void worker(stl::RunnableBase::Params const* params, SunsetScheduler* self);

private:
    struct Service {
        std::string host;
        uint16_t port;
        std::string caFile;
    };

    SunsetScheduler();

    void workerLoop(stl::RunnableBase::Params const* params);
    // Waits until `deadline` of the station's monotonic clock; false when a stop came first.
    static bool _waitUntil(stl::RunnableBase::Params const* params, stl::time::TimeValue deadline);
    // The GET; Ok with the answer's body, else the status is set.
    stl::ErrorE _request(Service const& service, std::string const& path, std::string& body);
    void _loadCachedSunsetTimes();
    void _useCachedSunsetTimes();
    void _saveSunsetToDatabase(uint64_t fetchTime, double lat, double lng, int sunriseHour, int sunriseMinute,
                               int sunsetHour, int sunsetMinute);
    void _setStatus(FetchStatusE status, char const* message);
    static bool _parseIsoTime(char const* text, int& hour, int& minute);
    static Service _service();

    stl::Mutex m_fetchLock{stl::String("SunsetFetch")};
    mutable stl::Mutex m_statusLock{stl::String("SunsetStatus")};
    uint64_t m_lastFetchTime = 0;   // [s since the epoch]
    uint64_t m_lastSuccessTime = 0; // [s since the epoch]
    FetchStatusE m_lastStatus = FetchStatusE::NeverRun;
    std::string m_lastErrorMessage;
    uint32_t m_fetchCount = 0;
    uint32_t m_successCount = 0;
    bool m_retryScheduled = false;
    stl::time::TimeValue m_firstFetchDue; // set by start() [monotonic]
};

} // namespace qelt
