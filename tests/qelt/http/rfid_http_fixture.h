#pragma once
// The RFID station of the manager tests with the station's HTTP server in front of it, bound to
// 127.0.0.1 on a free port and served on a thread of the test; requests go out through curl.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/rfid/rfid_manager_fixture.h"
#include "support/curl_client.h"

namespace qelt::test {

class RFIDHttpStation : public RFIDStation {
protected:
    using Impl = http::QELTHTTPService::QELTHTTPServiceImpl;

    void SetUp() override
    {
        RFIDStation::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ConfigManager::instance().setSection(stl::String("services"),
                                             {{"http", {{"ip", "127.0.0.1"}, {"port", 0}}}});
        m_impl = std::make_unique<Impl>();
        m_thread = std::thread([this] { m_impl->run(); });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_impl->boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(m_impl->boundPort(), 0);
    }

    void TearDown() override
    {
        if (m_impl) {
            m_impl->stop();
            m_thread.join();
            m_impl.reset();
        }
        RFIDStation::TearDown();
    }

    std::string url(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_impl->boundPort()) + path;
    }

    struct Answer {
        int status = 0;
        nlohmann::json body; // discarded when the body is not JSON
    };

    Answer call(std::string const& method, std::string const& path, std::string const& body = std::string()) const
    {
        CurlRequest request;
        request.method = method;
        request.url = url(path);
        request.body = body;
        request.sendBody = method == "POST";
        request.headers.push_back("Content-Type: application/json");
        CurlResponse const response = curl(request);
        return Answer{response.status, nlohmann::json::parse(response.body, nullptr, false)};
    }
    Answer post(std::string const& path, nlohmann::json const& body) const { return call("POST", path, body.dump()); }
    Answer get(std::string const& path) const { return call("GET", path); }

private:
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread;
};

} // namespace qelt::test
