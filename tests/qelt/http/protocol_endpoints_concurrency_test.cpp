// Protocol settings changes that overlap: each request's read-change-save holds the configuration
// lock, so no accepted change is lost, and the apply worker runs them one after another.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/http/protocols_settings.h"

namespace {

using nlohmann::json;

class ProtocolEndpointsConcurrency : public qelt::test::HttpEndpointTest {};

// Two clients change different keys of the section at the same time; every last value stays.
TEST_F(ProtocolEndpointsConcurrency, OverlappingChangesKeepEachOthersKeys)
{
    constexpr int kRounds = 20;
    auto const client = [this](char const* key) {
        for (int i = 0; i < kRounds; ++i) {
            auto const r = post("/protocols/developer", {{"mqtt", {{key, std::string(key) + std::to_string(i)}}}});
            EXPECT_EQ(r.status, 200);
        }
    };
    std::thread topic(client, "topic");
    std::thread user(client, "username");
    topic.join();
    user.join();
    qelt::http::waitForProtocolApply();
    json const mqtt = fileSection("protocols").at("mqtt");
    EXPECT_EQ(mqtt.at("topic"), "topic" + std::to_string(kRounds - 1));
    EXPECT_EQ(mqtt.at("username"), "username" + std::to_string(kRounds - 1));
}

} // namespace
