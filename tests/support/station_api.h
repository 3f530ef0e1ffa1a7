#pragma once
// The HTTP API of a station process the test started, on the port the station chose and logged:
//
//     qelt::test::StationApi api(station);          // waits for the "listens on" line
//     ASSERT_GT(api.port(), 0) << station.out();
//     api.post("/simulator/action", {{"internal_id", 100001}, {"action", {{"type", "reset"}}}});
//     api.plainOut();                               // the station's output without colours

#include <chrono>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "curl_client.h"
#include "station_process.h"

namespace qelt::test {

class StationApi {
public:
    explicit StationApi(StationProcess& station, std::chrono::seconds limit = std::chrono::seconds(30))
        : m_station(station)
    {
        std::regex const line("HTTP server listens on [0-9.]+:([0-9]+)[^0-9]");
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (m_port == 0 && std::chrono::steady_clock::now() < deadline) {
            m_station.waitForOut("\n[never logged]", std::chrono::milliseconds(200));
            std::smatch match;
            std::string const out = plainOut();
            if (std::regex_search(out, match, line)) {
                m_port = std::stoi(match[1]);
            }
        }
    }

    int port() const { return m_port; }

    CurlResponse get(std::string const& path) const
    {
        return curl("GET", "http://127.0.0.1:" + std::to_string(m_port) + path);
    }

    CurlResponse post(std::string const& path, nlohmann::json const& body) const
    {
        CurlRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(m_port) + path;
        request.body = body.dump();
        request.sendBody = true;
        request.headers.push_back("Content-Type: application/json");
        return curl(request);
    }

    // The report of one simulated charging point from "/simulator/list"; null when it is not listed.
    nlohmann::json simulated(uint32_t internalId) const
    {
        nlohmann::json const list = nlohmann::json::parse(get("/simulator/list").body, nullptr, false);
        if (list.is_array()) {
            for (nlohmann::json const& entry : list) {
                if (entry.value("internal_id", 0u) == internalId) {
                    return entry;
                }
            }
        }
        return nullptr;
    }

    // What the station wrote to standard output so far, without terminal colours.
    std::string plainOut()
    {
        m_station.drain();
        return std::regex_replace(m_station.out(), std::regex("\x1b\\[[0-9;]*m"), "");
    }

private:
    StationProcess& m_station;
    int m_port = 0;
};

} // namespace qelt::test
