#pragma once
// A scratch station (configuration file, station database) and the HTTP API server built on it,
// listening on a free loopback port and served on a thread of the test; requests go through curl.
//
//     qelt::test::ServedApi api;
//     auto const r = api.post("/history/page", R"({"offset":0,"limit":10})");

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "support/curl_client.h"
#include "support/station_scratch.h"

namespace qelt::test {

class ServedApi {
public:
    using Impl = http::QELTHTTPService::QELTHTTPServiceImpl;

    // `config` is the whole configuration document before the start; "services"."http" is set to
    // a loopback address with a free port.
    explicit ServedApi(nlohmann::json config = nlohmann::json::object()) : m_station(std::make_unique<ScratchStation>(true))
    {
        config["version"] = "1.0";
        config["services"]["http"] = kLoopback();
        writeFile(m_station->path("config.json"), config.dump());
        m_station->initConfig();
    }
    // Served on a station the test made itself (its configuration loaded already).
    struct OnStation {};
    explicit ServedApi(OnStation) { ConfigManager::instance().setSection("services", {{"http", kLoopback()}}); }
    ~ServedApi() { stop(); }
    ServedApi(ServedApi const&) = delete;
    ServedApi& operator=(ServedApi const&) = delete;

    // Starts the server (after the test has set up the managers it needs).
    void start()
    {
        m_impl = std::make_unique<Impl>();
        m_thread = std::thread([this] { m_impl->run(); });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_impl->boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(m_impl->boundPort(), 0);
    }
    void stop()
    {
        if (m_impl) {
            m_impl->stop();
            m_thread.join();
            m_impl.reset();
        }
    }

    ScratchStation& station() { return *m_station; }

    std::string url(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_impl->boundPort()) + path;
    }
    CurlResponse get(std::string const& path) const { return curl("GET", url(path)); }
    CurlResponse del(std::string const& path) const { return curl("DELETE", url(path)); }
    CurlResponse post(std::string const& path, std::string const& body) const
    {
        CurlRequest request;
        request.method = "POST";
        request.url = url(path);
        request.body = body;
        request.sendBody = true;
        request.headers.push_back("Content-Type: application/json");
        return curl(request);
    }
    CurlResponse post(std::string const& path, char const* body) const { return post(path, std::string(body)); }
    CurlResponse post(std::string const& path, nlohmann::json const& body) const { return post(path, body.dump()); }

private:
    static nlohmann::json kLoopback() { return {{"ip", "127.0.0.1"}, {"port", 0}}; }

    std::unique_ptr<ScratchStation> m_station;
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread;
};

// The answer's body as JSON (null when it is none).
inline nlohmann::json bodyOf(CurlResponse const& r)
{
    return nlohmann::json::parse(r.body, nullptr, false);
}

} // namespace qelt::test
