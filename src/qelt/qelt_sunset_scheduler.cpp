#include "qelt/qelt_sunset_scheduler.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <stdexcept>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/sunset_answer.h"
#include "qelt/sunset_data.h"
#include "stl/time.h"

namespace qelt {

namespace {

constexpr time_t kConnectTimeoutSec = 10;
constexpr time_t kReadTimeoutSec = 30;
constexpr time_t kWriteTimeoutSec = 10;

struct LedSettings {
    bool enabled = false;
    bool autoSunset = false;
    double lat = SunsetScheduler::kDefaultLatitude;
    double lng = SunsetScheduler::kDefaultLongitude;
};

bool isTrue(nlohmann::json const& object, char const* key)
{
    if (!object.is_object()) {
        return false;
    }
    auto const it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

double numberOr(nlohmann::json const& object, char const* key, double fallback)
{
    if (!object.is_object()) {
        return fallback;
    }
    auto const it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// What the scheduler reads of the "led" section.
LedSettings readLedSettings()
{
    nlohmann::json const led = ConfigManager::instance().getSection("led");
    LedSettings settings;
    nlohmann::json const night = led.is_object() && led.contains("night_mode") ? led.at("night_mode") : nlohmann::json();
    settings.enabled = isTrue(night, "enabled");
    settings.autoSunset = isTrue(night, "auto_sunset");
    nlohmann::json const location = led.is_object() && led.contains("location") ? led.at("location") : nlohmann::json();
    settings.lat = numberOr(location, "lat", SunsetScheduler::kDefaultLatitude);
    settings.lng = numberOr(location, "lng", SunsetScheduler::kDefaultLongitude);
    return settings;
}

// Writes the window (start = sunset, end = sunrise) into "led"."night_mode", made an object first,
// which marks the configuration changed; saved only when `save`. Throws when "led" is not an object.
stl::ErrorE writeNightWindow(int sunsetHour, int sunsetMinute, int sunriseHour, int sunriseMinute, bool save)
{
    ConfigManager::SectionEdit led = ConfigManager::instance().edit("led");
    if (!led->is_object()) {
        throw std::runtime_error("the led section is not an object");
    }
    nlohmann::json& night = (*led)["night_mode"];
    if (!night.is_object()) {
        night = nlohmann::json::object();
    }
    night["start_hour"] = sunsetHour;
    night["start_minute"] = sunsetMinute;
    night["end_hour"] = sunriseHour;
    night["end_minute"] = sunriseMinute;
    return save ? led.saveIfDirty() : stl::ErrorE::Ok;
}

uint64_t nowSeconds()
{
    return static_cast<uint64_t>(stl::time::Millis(stl::time::getUTCTimestamp()).value() / 1000);
}

} // namespace

SunsetScheduler& SunsetScheduler::instance()
{
    static SunsetScheduler scheduler;
    return scheduler;
}

SunsetScheduler::SunsetScheduler() : Runnable(stl::String("Sunset-Scheduler")) {}

SunsetScheduler::~SunsetScheduler()
{
    RunnableBase::stop();
}

bool SunsetScheduler::start()
{
    try {
        m_firstFetchDue = stl::time::getUpTime() + stl::time::Millis(kStartDelayMs);
        Runnable::start(&SunsetScheduler::worker, this);
        LOG_INFO("Sunset scheduler started - will fetch sunset times once per week (retry after 1h on failure)");
        return true;
    } catch (std::exception const& e) {
        LOG_CRITICAL("Sunset scheduler exception: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Sunset scheduler unknown exception");
    }
    return false;
}

void SunsetScheduler::stop()
{
    try {
        RunnableBase::stop();
        LOG_INFO("Sunset scheduler stopped");
    } catch (...) {
        LOG_CRITICAL("Sunset scheduler stop exception");
    }
}

char const* SunsetScheduler::statusName(FetchStatusE status)
{
    switch (status) {
    case FetchStatusE::NeverRun:
        return "never_run";
    case FetchStatusE::Success:
        return "success";
    case FetchStatusE::Skipped:
        return "skipped";
    case FetchStatusE::ConnectionError:
        return "connection_error";
    case FetchStatusE::ParseError:
        return "parse_error";
    case FetchStatusE::SaveError:
        return "save_error";
    case FetchStatusE::Error:
        return "error";
    }
    return "unknown";
}

nlohmann::json SunsetScheduler::getStatus() const
{
    bool const isRunning = running();
    stl::LockGuard<stl::Mutex> lock(m_statusLock);
    return {
        {"running", isRunning},
        {"last_fetch_time", m_lastFetchTime},
        {"last_success_time", m_lastSuccessTime},
        {"last_fetch_status", statusName(m_lastStatus)},
        {"last_error_message", m_lastErrorMessage},
        {"fetch_count", m_fetchCount},
        {"success_count", m_successCount},
        {"next_retry_scheduled", m_retryScheduled},
    };
}

void SunsetScheduler::_setStatus(FetchStatusE status, char const* message)
{
    stl::LockGuard<stl::Mutex> lock(m_statusLock);
    m_lastStatus = status;
    m_lastErrorMessage = message != nullptr ? message : "";
}

bool SunsetScheduler::_parseIsoTime(char const* text, int& hour, int& minute)
{
    return SunsetAnswer::parseIsoTime(text, hour, minute);
}

SunsetScheduler::Service SunsetScheduler::_service()
{
    Service service{kDefaultHost, kDefaultPort, std::string()};
    if (char const* host = std::getenv("QELT_SUNSET_HOST"); host != nullptr && *host != '\0') {
        service.host = host;
    }
    nlohmann::json const services = ConfigManager::instance().getSection("services");
    if (services.is_object() && services.contains("sunset") && services.at("sunset").is_object()) {
        nlohmann::json const& sunset = services.at("sunset");
        if (sunset.contains("host") && sunset.at("host").is_string() && !sunset.at("host").get_ref<std::string const&>().empty()) {
            service.host = sunset.at("host").get<std::string>();
        }
        if (sunset.contains("port") && sunset.at("port").is_number_integer()) {
            int64_t const port = sunset.at("port").get<int64_t>();
            if (port > 0 && port <= 65535) {
                service.port = static_cast<uint16_t>(port);
            }
        }
        if (sunset.contains("ca_file") && sunset.at("ca_file").is_string()) {
            service.caFile = sunset.at("ca_file").get<std::string>();
        }
    }
    return service;
}

void SunsetScheduler::worker(stl::RunnableBase::Params const* params, SunsetScheduler* self)
{
    if (params == nullptr || self == nullptr) {
        return;
    }
    self->workerLoop(params);
}

bool SunsetScheduler::_waitUntil(stl::RunnableBase::Params const* params, stl::time::TimeValue deadline)
{
    while (!params->stopRequested.load()) {
        if (stl::time::getUpTime() >= deadline) {
            return true;
        }
        (void)params->sleepUntil(deadline);
    }
    return false;
}

void SunsetScheduler::workerLoop(stl::RunnableBase::Params const* params)
{
    if (!_waitUntil(params, m_firstFetchDue)) {
        return;
    }
    _loadCachedSunsetTimes();
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        stl::LockGuard<stl::Mutex> lock(m_fetchLock);
        result = _fetchAndUpdateSunsetTimes();
    }
    while (true) {
        bool const succeeded = result == stl::ErrorE::Ok;
        // The next attempt counts from the end of this one.
        stl::time::TimeValue const due =
            stl::time::getUpTime() + stl::time::Millis(succeeded ? kSuccessWaitMs : kRetryWaitMs);
        if (params->stopRequested.load()) {
            break;
        }
        std::string reason;
        {
            stl::LockGuard<stl::Mutex> lock(m_statusLock);
            m_retryScheduled = !succeeded;
            reason = m_lastErrorMessage;
        }
        if (result == stl::ErrorE::NotSupported) {
            // Night mode or automatic sunset is off: nothing was asked for, which is no failure.
            LOG_INFO("Sunset scheduler: Fetch skipped ({}), will check again in 1 hour", reason);
        } else if (!succeeded) {
            LOG_INFO("Sunset scheduler: Fetch failed, will retry in 1 hour");
        }
        if (!_waitUntil(params, due)) {
            break;
        }
        stl::LockGuard<stl::Mutex> lock(m_fetchLock);
        result = _fetchAndUpdateSunsetTimes();
    }
    stl::LockGuard<stl::Mutex> lock(m_statusLock);
    m_retryScheduled = false;
}

stl::ErrorE SunsetScheduler::_request(Service const& service, std::string const& path, std::string& body)
{
    try {
        httplib::SSLClient client(service.host, service.port);
        LOG_INFO("Sunset scheduler: SSLClient constructed");
        client.enable_server_certificate_verification(true);
        if (!service.caFile.empty()) {
            client.set_ca_cert_path(service.caFile);
        }
        client.set_connection_timeout(kConnectTimeoutSec);
        client.set_read_timeout(kReadTimeoutSec);
        client.set_write_timeout(kWriteTimeoutSec);
        LOG_INFO("Sunset scheduler: GET {}", path);
        // The answer is a few hundred bytes; a longer one is cut off and refused.
        bool tooLong = false;
        httplib::Result result = client.Get(path.c_str(), [&](char const* data, std::size_t length) {
            if (body.size() + length > kMaxAnswerBytes) {
                tooLong = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        if (!result) {
            LOG_ERROR("Sunset scheduler: HTTP request failed: {}", tooLong ? "answer too long" : httplib::to_string(result.error()));
            _setStatus(FetchStatusE::ConnectionError, "Failed to connect to API");
            return stl::ErrorE::ConnectionError;
        }
        LOG_INFO("Sunset scheduler: HTTP {} body {} bytes", result->status, body.size());
        if (result->status != 200) {
            LOG_ERROR("Sunset scheduler: HTTP {} from API", result->status);
            _setStatus(FetchStatusE::ConnectionError, "Failed to connect to API");
            return stl::ErrorE::ConnectionError;
        }
        if (body.empty()) {
            LOG_ERROR("Sunset scheduler: Empty response from API");
            _setStatus(FetchStatusE::ConnectionError, "Empty response from API");
            return stl::ErrorE::NoData;
        }
        return stl::ErrorE::Ok;
    } catch (std::exception const& e) {
        LOG_ERROR("Sunset scheduler: HTTPS exception: {}", e.what());
        _setStatus(FetchStatusE::ConnectionError, "HTTPS exception");
    } catch (...) {
        LOG_ERROR("Sunset scheduler: HTTPS unknown exception");
        _setStatus(FetchStatusE::ConnectionError, "HTTPS unknown exception");
    }
    return stl::ErrorE::ConnectionError;
}

stl::ErrorE SunsetScheduler::_fetchAndUpdateSunsetTimes()
{
    uint64_t const fetchTime = nowSeconds();
    {
        stl::LockGuard<stl::Mutex> lock(m_statusLock);
        m_lastFetchTime = fetchTime;
        ++m_fetchCount;
    }
    LedSettings settings;
    try {
        settings = readLedSettings();
    } catch (...) {
        LOG_WARN("Sunset scheduler: Error reading LED config");
        settings = LedSettings();
    }
    if (!settings.enabled) {
        LOG_DEBUG("Sunset scheduler: Night mode not enabled, skipping fetch");
        _setStatus(FetchStatusE::Skipped, "Night mode not enabled (enable night_mode.enabled first)");
        return stl::ErrorE::NotSupported;
    }
    if (!settings.autoSunset) {
        LOG_DEBUG("Sunset scheduler: Auto sunset not enabled, skipping fetch");
        _setStatus(FetchStatusE::Skipped, "Auto sunset not enabled (enable night_mode.auto_sunset)");
        return stl::ErrorE::NotSupported;
    }

    LOG_INFO("Sunset scheduler: Fetching sunset times for location ({}, {})", settings.lat, settings.lng);
    char path[128];
    std::snprintf(path, sizeof(path), "/json?lat=%.6f&lng=%.6f&formatted=0", settings.lat, settings.lng);
    std::string body;
    stl::ErrorE const requested = _request(_service(), path, body);
    if (requested != stl::ErrorE::Ok) {
        _useCachedSunsetTimes();
        return requested;
    }

    SunsetAnswer answer;
    std::string error;
    stl::ErrorE result = stl::ErrorE::Ok;
    try {
        switch (SunsetAnswer::read(body, answer, error)) {
        case SunsetAnswer::ResultE::Ok:
            break;
        case SunsetAnswer::ResultE::ErrorStatus:
            LOG_ERROR("Sunset scheduler: API returned error status");
            _setStatus(FetchStatusE::ParseError, "API returned error status");
            result = stl::ErrorE::RequestDenied;
            break;
        case SunsetAnswer::ResultE::NoResults:
            LOG_ERROR("Sunset scheduler: No results in API response");
            _setStatus(FetchStatusE::ParseError, "No results in API response");
            result = stl::ErrorE::UnexpectedResponse;
            break;
        case SunsetAnswer::ResultE::MissingTimes:
            LOG_ERROR("Sunset scheduler: Missing sunrise/sunset in response");
            _setStatus(FetchStatusE::ParseError, "Missing sunrise/sunset in response");
            result = stl::ErrorE::UnexpectedResponse;
            break;
        case SunsetAnswer::ResultE::BadTimes:
            LOG_ERROR("Sunset scheduler: Failed to parse time strings");
            _setStatus(FetchStatusE::ParseError, "Failed to parse time strings");
            result = stl::ErrorE::ParserError;
            break;
        case SunsetAnswer::ResultE::NotReadable:
            LOG_ERROR("Sunset scheduler: JSON parse error: {}", error);
            _setStatus(FetchStatusE::ParseError, error.c_str());
            result = stl::ErrorE::ParserError;
            break;
        }
        if (result != stl::ErrorE::Ok) {
            _useCachedSunsetTimes();
            return result;
        }

        LOG_INFO("Sunset scheduler: Sunrise {}:{:02d}, Sunset {}:{:02d}", answer.sunriseHour, answer.sunriseMinute,
                 answer.sunsetHour, answer.sunsetMinute);
        stl::ErrorE const saved =
            writeNightWindow(answer.sunsetHour, answer.sunsetMinute, answer.sunriseHour, answer.sunriseMinute, true);
        if (saved != stl::ErrorE::Ok) {
            LOG_ERROR("Sunset scheduler: Failed to save config");
            _setStatus(FetchStatusE::SaveError, "Failed to save config");
            return saved;
        }
    } catch (std::exception const& e) {
        LOG_ERROR("Sunset scheduler: JSON parse error: {}", e.what());
        _setStatus(FetchStatusE::ParseError, e.what());
        _useCachedSunsetTimes();
        return stl::ErrorE::ParserError;
    } catch (...) {
        LOG_ERROR("Sunset scheduler: Unknown parse error");
        _setStatus(FetchStatusE::ParseError, "Unknown parse error");
        _useCachedSunsetTimes();
        return stl::ErrorE::ParserError;
    }

    _saveSunsetToDatabase(fetchTime, settings.lat, settings.lng, answer.sunriseHour, answer.sunriseMinute,
                          answer.sunsetHour, answer.sunsetMinute);
    LOG_INFO("Sunset scheduler: Updated night mode times based on sunset/sunrise");
    _setStatus(FetchStatusE::Success, "");
    stl::LockGuard<stl::Mutex> lock(m_statusLock);
    m_lastSuccessTime = fetchTime;
    ++m_successCount;
    return stl::ErrorE::Ok;
}

void SunsetScheduler::_saveSunsetToDatabase(uint64_t fetchTime, double lat, double lng, int sunriseHour,
                                            int sunriseMinute, int sunsetHour, int sunsetMinute)
{
    SunsetData data;
    data.lastFetchTime = fetchTime;
    data.lastSuccessTime = fetchTime;
    data.locationLat = lat;
    data.locationLng = lng;
    data.sunriseHour = sunriseHour;
    data.sunriseMinute = sunriseMinute;
    data.sunsetHour = sunsetHour;
    data.sunsetMinute = sunsetMinute;
    if (QELTDatabase::instance().saveSunsetData(data) == stl::ErrorE::Ok) {
        LOG_DEBUG("Sunset scheduler: Saved sunset data to database");
    } else {
        LOG_WARN("Sunset scheduler: Failed to save sunset data to database");
    }
}

void SunsetScheduler::_useCachedSunsetTimes()
{
    SunsetData cached;
    if (QELTDatabase::instance().getSunsetData(cached) != stl::ErrorE::Ok || !cached.valid) {
        LOG_WARN("Sunset scheduler: No cached sunset data available, night mode times unchanged");
        return;
    }
    LOG_INFO("Sunset scheduler: Using cached sunset times from database (sunrise {}:{:02d}, sunset {}:{:02d})",
             cached.sunriseHour, cached.sunriseMinute, cached.sunsetHour, cached.sunsetMinute);
    try {
        (void)writeNightWindow(cached.sunsetHour, cached.sunsetMinute, cached.sunriseHour, cached.sunriseMinute, true);
    } catch (std::exception const& e) {
        LOG_WARN("Sunset scheduler: Could not apply cached times: {}", e.what());
    }
}

void SunsetScheduler::_loadCachedSunsetTimes()
{
    SunsetData cached;
    if (QELTDatabase::instance().getSunsetData(cached) != stl::ErrorE::Ok || !cached.valid) {
        LOG_DEBUG("Sunset scheduler: No cached sunset data found in database");
        return;
    }
    try {
        LedSettings const settings = readLedSettings();
        if (!settings.enabled) {
            LOG_DEBUG("Sunset scheduler: Night mode not enabled, skipping cache load");
            return;
        }
        if (!settings.autoSunset) {
            LOG_DEBUG("Sunset scheduler: Auto sunset not enabled, skipping cache load");
            return;
        }
        LOG_INFO("Sunset scheduler: Loading cached sunset times from database (sunrise {}:{:02d}, sunset {}:{:02d})",
                 cached.sunriseHour, cached.sunriseMinute, cached.sunsetHour, cached.sunsetMinute);
        (void)writeNightWindow(cached.sunsetHour, cached.sunsetMinute, cached.sunriseHour, cached.sunriseMinute, false);
    } catch (...) {
        LOG_WARN("Sunset scheduler: Error reading LED config for cache load");
    }
}

} // namespace qelt
