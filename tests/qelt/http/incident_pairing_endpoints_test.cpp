// The incident, pairing and remote-support endpoints over loopback with curl, against the real
// incident reporter, the device manager's pairing window on the test clock and the configuration
// file.

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/config_manager.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace {

using nlohmann::json;
using qelt::ConfigManager;
using qelt::DeviceManager;
using qelt::test::JsonAnswer;

class IncidentEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        qelt::incident::instanceSlot() = nullptr;
        HttpEndpointTest::TearDown();
    }
    void attachReporter() { qelt::incident::instanceSlot() = &reporter; }

    qelt::incident::IncidentReporter reporter{"", qelt::incident::IncidentReporter::Limits{},
                                              [] { return uint64_t(0); }};
};

// What a client may report: a key it must give, texts of the right kind and within their bounds.
TEST_F(IncidentEndpoints, ReportRules)
{
    attachReporter();
    struct Case {
        char const* name;
        std::string body;
        int status;
        json answer; // null: only "status" and "success" are checked
    };
    json const ok = {{"status", "ok"}};
    json const missing = {{"success", false}, {"error", "Missing key"}, {"status", "invalid_arguments"}};
    Case const cases[] = {
        {"key alone", R"({"key":"x"})", 200, ok},
        {"no key", "{}", 400, missing},
        {"empty key", R"({"key":"","type":"t"})", 400, missing},
        {"key of the wrong kind", R"({"key":5})", 500, json()},
        {"message of the wrong kind", R"({"key":"y","message":[]})", 500, json()},
        {"array body", R"([{"key":"x"}])", 500, json()},
        {"not JSON", R"({"key":)", 500, json()},
        {"longest key", json({{"key", std::string(128, 'k')}}).dump(), 200, ok},
        {"key too long", json({{"key", std::string(129, 'k')}}).dump(), 400, json()},
        {"type too long", json({{"key", "z"}, {"type", std::string(65, 't')}}).dump(), 400, json()},
        {"message too long", json({{"key", "z"}, {"message", std::string(4097, 'm')}}).dump(), 400, json()},
        {"longest message", json({{"key", "z"}, {"message", std::string(4096, 'm')}}).dump(), 200, ok},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        JsonAnswer const r = postText("/incident", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.answer.is_null()) {
            EXPECT_EQ(r.json, c.answer);
        } else if (c.status == 500) {
            EXPECT_EQ(r.json.value("status", ""), "general_error");
            EXPECT_EQ(r.json.value("success", true), false);
            EXPECT_FALSE(r.json.value("error", "").empty());
        } else {
            EXPECT_EQ(r.json.value("status", ""), "invalid_arguments");
        }
    }
    // Only the accepted reports were recorded.
    json const list = get("/incidents").json;
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 3u) << list;
}

// {"key": 5} is answered with the JSON library's own type error text.
TEST_F(IncidentEndpoints, TypeErrorTextIsAnswered)
{
    attachReporter();
    JsonAnswer const r = post("/incident", {{"key", 5}});
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.json.value("error", "").find("type must be string"), std::string::npos) << r.body;
}

// Repeats of one key are one incident: counted, the first non-empty type kept, the latest message
// and time shown.
TEST_F(IncidentEndpoints, RepeatsAreCountedUnderOneKey)
{
    qelt::test::TestClock clock;
    attachReporter();
    ASSERT_EQ(post("/incident", {{"key", "door"}, {"message", "open"}}).status, 200);
    clock.advance(stl::time::Sec(10));
    ASSERT_EQ(post("/incident", {{"key", "door"}, {"type", "hardware"}, {"message", "still open"}}).status, 200);
    clock.advance(stl::time::Sec(5));
    ASSERT_EQ(post("/incident", {{"key", "door"}, {"type", "other"}, {"message", "closed"}}).status, 200);

    JsonAnswer const r = get("/incidents");
    ASSERT_EQ(r.status, 200);
    uint64_t const first = qelt::test::TestClock::kDefaultUtcSec;
    EXPECT_EQ(r.json, json::array({{{"key", "door"},
                                    {"type", "hardware"},
                                    {"last_message", "closed"},
                                    {"count", 3},
                                    {"first_ts_utc", first},
                                    {"last_ts_utc", first + 15}}}));
}

// A process without a reporter answers as if it had recorded, and lists nothing.
TEST_F(IncidentEndpoints, WithoutReporter)
{
    EXPECT_EQ(post("/incident", {{"key", "x"}}).json, json({{"status", "ok"}}));
    JsonAnswer const r = get("/incidents");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
}

class PairingEndpoints : public qelt::test::HttpEndpointTest {
protected:
    static DeviceManager& device() { return DeviceManager::instance(); }
    static bool sixDigits(std::string const& code)
    {
        if (code.size() != 6) {
            return false;
        }
        for (char c : code) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    }
    json answer(char const* path) { return get(path).json; }
    static json expected(std::string const& code, char const* status, char const* last, int remaining)
    {
        return {{"pairing_code", code}, {"status", status}, {"last_response", last}, {"remaining_time_sec", remaining}};
    }

    qelt::test::TestClock clock;
};

// The window's life on the test clock: opened, counted down, restarted with a new code, expired
// 121 s after its start with the old code still shown, and closed.
TEST_F(PairingEndpoints, WindowOnTheClock)
{
    EXPECT_EQ(answer("/pairing/status"), expected("", "not_in_progress", "not_in_progress", 0));

    json const started = answer("/pairing/start");
    std::string const code = started.value("pairing_code", "");
    EXPECT_TRUE(sixDigits(code)) << code;
    EXPECT_EQ(started, expected(code, "in_progress", "none", 120));
    clock.advance(stl::time::Sec(30));
    EXPECT_EQ(answer("/pairing/status"), expected(code, "in_progress", "none", 90));

    // A start within the window draws a new code (three draws alike would be a one in 10^12
    // chance) and a full window again.
    std::string again = answer("/pairing/start").value("pairing_code", "");
    for (int draw = 0; draw < 2 && again == code; ++draw) {
        again = answer("/pairing/start").value("pairing_code", "");
    }
    EXPECT_NE(again, code);
    EXPECT_EQ(answer("/pairing/status"), expected(again, "in_progress", "none", 120));

    clock.advance(stl::time::Sec(121));
    EXPECT_EQ(answer("/pairing/status"), expected(again, "not_in_progress", "timeout", 0));

    answer("/pairing/start");
    JsonAnswer const stopped = get("/pairing/stop");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "null");
    json const after = answer("/pairing/status");
    EXPECT_EQ(after.value("status", ""), "not_in_progress");
    EXPECT_EQ(after.value("last_response", ""), "none");
    EXPECT_EQ(after.value("remaining_time_sec", -1), 0);
    EXPECT_TRUE(sixDigits(after.value("pairing_code", "")));
}

// A successful pairing stays the last response after the window's time has run out.
TEST_F(PairingEndpoints, SuccessOutlivesTheWindow)
{
    std::string const code = answer("/pairing/start").value("pairing_code", "");
    ASSERT_EQ(device().tryPair(code), qelt::device::PairingResponseE::Success);
    clock.advance(stl::time::Sec(121));
    json const status = answer("/pairing/status");
    EXPECT_EQ(status.value("status", ""), "not_in_progress");
    EXPECT_EQ(status.value("last_response", ""), "success");
}

// With every log line captured at the lowest level, the code is in the answers and in no line.
TEST_F(PairingEndpoints, CodeNeverReachesTheLog)
{
    qelt::test::LogCapture log(spdlog::level::trace);
    std::string const code = answer("/pairing/start").value("pairing_code", "");
    ASSERT_TRUE(sixDigits(code));
    EXPECT_EQ(answer("/pairing/status").value("pairing_code", ""), code);
    get("/pairing/stop");
    EXPECT_EQ(answer("/pairing/status").value("pairing_code", ""), code);
    // The requests were logged: the capture saw the server's debug lines.
    EXPECT_TRUE(log.has("HTTP response: /pairing/start"));
    EXPECT_TRUE(log.has("Path: /pairing/status"));
    EXPECT_FALSE(log.has(code)) << log.text();
}

class SupportEndpoints : public qelt::test::HttpEndpointTest {
protected:
    json stored() const { return fileSection("support"); }
};

// Missing keys read as a new station holds them: remote support off.
TEST_F(SupportEndpoints, ReadDefaults)
{
    ConfigManager::instance().setSection("support", json::object());
    JsonAnswer r = get("/device/support/config");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json, json({{"allow_remote_support", false},
                            {"server_address", "support.qelt.example:20000"},
                            {"server_public_key", ""}}));

    // A stored value of another kind is a fault of the file, answered by the server core.
    ConfigManager::instance().setSection("support", {{"allow_remote_support", "yes"}});
    r = get("/device/support/config");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, json({{"status", "general_error"}}));
}

// A change writes only the keys it carries, after checking them all; a wrong kind changes nothing.
TEST_F(SupportEndpoints, ChangeRules)
{
    json const before = stored();
    struct Case {
        char const* name;
        std::string body;
        int status;
        json section; // what the file then holds
    };
    json changed = before;
    changed["allow_remote_support"] = true;
    json const saved = {{"success", true}, {"message", "Support config saved"}};
    Case const cases[] = {
        {"wrong kind", R"({"allow_remote_support":"yes"})", 500, before},
        {"wrong kind after a good key", R"({"server_address":"a.example:1","server_public_key":7})", 500, before},
        {"one key", R"({"allow_remote_support":true,"other":1})", 200, changed},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        JsonAnswer const r = postText("/device/support/config", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json, saved);
        } else {
            EXPECT_EQ(r.json.value("success", true), false);
            EXPECT_NE(r.json.value("message", "").find("type must be"), std::string::npos) << r.body;
        }
        EXPECT_EQ(stored(), c.section);
        EXPECT_EQ(get("/device/support/config").json, c.section);
    }
}

// A body that does not parse is answered without its text reaching the log; a save that fails
// answers failure and leaves memory as the file is.
TEST_F(SupportEndpoints, RefusedChanges)
{
    json const before = stored();
    {
        qelt::test::LogCapture log(spdlog::level::trace);
        JsonAnswer const r = postText("/device/support/config", R"({"server_public_key":"SECRETKEYMATERIAL)");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.json.value("success", true), false);
        EXPECT_FALSE(log.has("SECRETKEYMATERIAL")) << log.text();
    }
    ASSERT_EQ(mkdir(station.path("config.json.tmp").c_str(), 0700), 0);
    JsonAnswer const r = post("/device/support/config", {{"allow_remote_support", true}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json.value("success", true), false);
    EXPECT_EQ(get("/device/support/config").json, before);
    std::filesystem::remove(station.path("config.json.tmp"));
    EXPECT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
    EXPECT_EQ(stored(), before);
}

} // namespace
