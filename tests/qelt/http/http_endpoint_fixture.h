#pragma once
// The HTTP service of a scratch station served on loopback from a thread of the test, with the
// real charging-point core, back-ends and managers behind it; requests made by curl.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "support/curl_client.h"
#include "support/station_scratch.h"

namespace qelt::test {

struct JsonAnswer {
    int status = 0;
    std::string body;
    nlohmann::json json; // null when the body is no JSON
};

// The service of the process's configuration served on a thread of the test.
class ServedApi {
public:
    using Impl = http::QELTHTTPService::QELTHTTPServiceImpl;

    // Serves on a free loopback port; false when it did not bind within 20 s.
    bool start()
    {
        ConfigManager::instance().setSection("services",
                                             nlohmann::json{{"http", {{"ip", "127.0.0.1"}, {"port", 0}}}});
        m_impl = std::make_unique<Impl>();
        m_thread = std::thread([this] { m_impl->run(); });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_impl->boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_impl->boundPort() != 0;
    }
    void stop()
    {
        if (m_impl) {
            m_impl->stop();
            m_thread.join();
            m_impl.reset();
        }
    }
    ~ServedApi() { stop(); }

    JsonAnswer request(char const* method, std::string const& path, std::string const& body)
    {
        CurlRequest request;
        request.method = method;
        request.url = "http://127.0.0.1:" + std::to_string(m_impl->boundPort()) + path;
        request.body = body;
        request.sendBody = std::string(method) == "POST";
        request.headers.push_back("Content-Type: application/json");
        CurlResponse const r = curl(request);
        JsonAnswer answer;
        answer.status = r.status;
        answer.body = r.body;
        answer.json = nlohmann::json::parse(r.body, nullptr, false);
        if (answer.json.is_discarded()) {
            answer.json = nlohmann::json();
        }
        return answer;
    }
    uint16_t port() const { return m_impl->boundPort(); }
    JsonAnswer post(std::string const& path, nlohmann::json const& body) { return request("POST", path, body.dump()); }
    JsonAnswer postText(std::string const& path, std::string const& body) { return request("POST", path, body); }
    JsonAnswer get(std::string const& path) { return request("GET", path, std::string()); }

private:
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread;
};

class HttpEndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        ASSERT_TRUE(api.start());
    }

    void TearDown() override { api.stop(); }

    JsonAnswer post(std::string const& path, nlohmann::json const& body) { return api.post(path, body); }
    JsonAnswer postText(std::string const& path, std::string const& body) { return api.postText(path, body); }
    JsonAnswer get(std::string const& path) { return api.get(path); }

    static cp::GeneralCPManager& core() { return cp::GeneralCPManager::instance(); }

    // A section as the configuration file holds it; null when missing.
    nlohmann::json fileSection(char const* name = "charging_points") const
    {
        nlohmann::json const document = nlohmann::json::parse(readFile(station.path("config.json")));
        return document.contains(name) ? document[name] : nlohmann::json();
    }
    // The file's charging-point entry with the id; null when none.
    nlohmann::json fileEntry(uint32_t id) const
    {
        for (nlohmann::json const& entry : fileSection()) {
            if (entry.is_object() && entry.value("internal_id", 0u) == id) {
                return entry;
            }
        }
        return nlohmann::json();
    }

    ScratchStation station;
    ServedApi api;
};

} // namespace qelt::test
