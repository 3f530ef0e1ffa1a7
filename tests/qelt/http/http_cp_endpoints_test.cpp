// The endpoints on existing charging points over real loopback sockets, with curl as the client:
// settings read and write at the three levels, list and capability summary, live status,
// authorize and deauthorize. The charging points are simulated ones and one board on the board
// simulator behind a pseudo-terminal; the station runs on the test clock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cp/manufacturer/morvalex/board_station.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "support/curl_client.h"
#include "support/log_capture.h"

namespace {

using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;
using nlohmann::json;
using qelt::cp::InternalId;
using qelt::test::CurlResponse;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;

constexpr char kNotFound[] = R"({"status":"resource_not_found"})";
constexpr char kInvalid[] = R"({"status":"invalid_arguments"})";
constexpr char kGeneralError[] = R"({"status":"general_error"})";

// The simulator's back-end, counting the authorizations asked of it.
class CountingSimulatorBackend : public qelt::cp::IVendorManager {
public:
    bool ownsCP(InternalId id) const override { return real().ownsCP(id); }
    stl::ErrorE authorize(InternalId id, stl::String const& token, common::AuthorizedByE source) override
    {
        ++authorizations;
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        return real().authorize(id, token, source);
    }
    stl::ErrorE deauthorize(InternalId id) override { return real().deauthorize(id); }
    stl::ErrorE deauthorize(stl::String const& token) override { return real().deauthorize(token); }
    stl::ErrorE pauseCharging(stl::String const& token) override { return real().pauseCharging(token); }
    stl::ErrorE resumeCharging(stl::String const& token) override { return real().resumeCharging(token); }

    std::atomic<int> authorizations{0};
    std::atomic<int> delayMs{0}; // a back-end slow to answer

private:
    static sim::SimulatorVendorManager& real() { return sim::SimulatorVendorManager::instance(); }
};

class CpEndpoints : public ::testing::Test {
protected:
    static constexpr uint32_t kAc = 5;   // simulated, AC 3-phase
    static constexpr uint32_t kAc1 = 17; // simulated, AC 1-phase
    static constexpr uint32_t kDc = 900; // simulated, DC

    void SetUp() override
    {
        qelt::ConfigManager::instance().setSection("services", json{{"http", {{"ip", "127.0.0.1"}, {"port", 0}}}});
        sim::SimulatorManager::seedThisThread(20260309);
        core().registerVendorManager(&backend);
        ASSERT_EQ(addSim(common::CurrentFlowE::AC, "3-phase", kAc), InternalId(kAc));
        ASSERT_EQ(addSim(common::CurrentFlowE::AC, "1-phase", kAc1), InternalId(kAc1));
        ASSERT_EQ(addSim(common::CurrentFlowE::DC, "", kDc), InternalId(kDc));
        impl = std::make_unique<Impl>();
        server = std::thread([this] { impl->run(); });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (impl->boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(impl->boundPort(), 0);
    }

    void TearDown() override
    {
        impl->stop();
        server.join();
        sim::SimulatorManager::instance().stop();
    }

    static qelt::cp::GeneralCPManager& core() { return qelt::cp::GeneralCPManager::instance(); }
    static sim::SimulatorManager& simulator() { return sim::SimulatorManager::instance(); }

    static InternalId addSim(common::CurrentFlowE flow, char const* mode, uint32_t id)
    {
        return simulator().addCP(flow, stl::String("Sim"), stl::String("cable"), stl::String("type2"),
                                 stl::String(mode), 0, 0.0f, 0.0f, InternalId(id), false, false);
    }

    CurlResponse post(std::string const& path, std::string const& body) const
    {
        qelt::test::CurlRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(impl->boundPort()) + path;
        request.body = body;
        request.sendBody = true;
        request.headers = {"Content-Type: application/json"};
        return qelt::test::curl(request);
    }
    CurlResponse get(std::string const& path) const
    {
        return qelt::test::curl("GET", "http://127.0.0.1:" + std::to_string(impl->boundPort()) + path);
    }
    // The JSON answer of a request expected to succeed.
    json read(std::string const& path, uint32_t id) const
    {
        CurlResponse const r = post(path, json{{"internal_id", id}}.dump());
        EXPECT_EQ(r.status, 200) << path << " " << r.body << r.error;
        return json::parse(r.body.empty() ? "null" : r.body);
    }

    static void apply(InternalId id, sim::SimActionTypeE type)
    {
        sim::SimAction action;
        action.type = static_cast<uint32_t>(type);
        ASSERT_TRUE(simulator().applyAction(id, action));
    }
    // One simulated second with `grantW` granted to the charging point.
    void tick(InternalId id, float grantW)
    {
        simulator().getConsumerPtr(id)->setAvailablePower(grantW);
        s.clock.advance(stl::time::Sec(1));
        simulator().tickAll();
    }

    // Simulated seconds with 11 kW granted until the point charges (at most 20); its status then.
    json chargeUntilCharging(InternalId id)
    {
        json status;
        for (int i = 0; i < 20 && !(status.is_object() && status.at("charging") == true); ++i) {
            tick(id, 11000.0f);
            status = read("/user/cp/status", id.value());
        }
        return status;
    }

    qelt::test::BoardStation s;
    CountingSimulatorBackend backend;
    std::unique_ptr<Impl> impl;
    std::thread server;
};

// The charging point is named by a JSON integer in 0 .. 2^32 - 1: a text, a fraction, null, a
// missing key, a negative or larger number and a body that is no object name none. A larger number
// is refused, not cut to its low 32 bits (2^32 + 5 would name point 5). Invalid JSON is answered
// 500. The "/general/" routes warn why; the "/user/" routes answer silently.
TEST_F(CpEndpoints, OneInternalIdTableAcrossAllRoutes)
{
    struct Route {
        char const* path;
        bool logged;
    };
    Route const routes[] = {
        {"/user/cp/config", false},           {"/general/user/cp/config", true},
        {"/general/service/cp/config", true}, {"/general/developer/cp/config", true},
        {"/user/cp/config/set", false},       {"/general/user/cp/config/set", true},
        {"/general/service/cp/config/set", true}, {"/general/developer/cp/config/set", true},
        {"/user/cp/info", false},             {"/general/cp/info", true},
        {"/user/cp/status", false},           {"/general/cp/status", true},
    };
    struct Case {
        char const* body;
        int status;
        char const* warning; // on the "/general/" routes; null: none
        // authorize: the status and "status" word; deauthorize differs only for a body without the key
        int authStatus;
        char const* authWord;
    };
    Case const cases[] = {
        {R"({"internal_id":"17"})", 400, "Invalid internal_id format", 500, "general_error"},
        {R"({"internal_id":12.0})", 400, "Invalid internal_id format", 400, "invalid_arguments"},
        {R"({"internal_id":12.5})", 400, "Invalid internal_id format", 400, "invalid_arguments"},
        {R"({"internal_id":null})", 400, "Missing or null internal_id", 500, "general_error"},
        {R"({})", 400, "Missing or null internal_id", 400, "invalid_arguments"},
        {R"({"internal_id":-1})", 400, "Invalid internal_id format", 400, "invalid_arguments"},
        {R"({"internal_id":4294967301})", 400, "Invalid internal_id format", 400, "invalid_arguments"},
        {R"([{"internal_id":5}])", 400, "Missing or null internal_id", 400, "invalid_arguments"},
        {"", 500, nullptr, 500, "general_error"},
    };
    qelt::test::LogCapture log(spdlog::level::debug);
    // A client's malformed body is no fault of the station: no error line (it would reach the
    // operator as an incident).
    auto expectNoErrorLine = [&log] {
        for (qelt::test::LogCapture::Entry const& entry : log.entries()) {
            EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
        }
    };
    for (Case const& c : cases) {
        for (Route const& route : routes) {
            expectNoErrorLine();
            log.clear();
            CurlResponse const r = post(route.path, c.body);
            EXPECT_EQ(r.status, c.status) << route.path << " " << c.body;
            EXPECT_EQ(r.body, c.status == 400 ? kInvalid : kGeneralError) << route.path << " " << c.body;
            bool const warned = log.has("Missing or null internal_id") || log.has("Invalid internal_id format");
            if (route.logged && c.warning != nullptr) {
                EXPECT_TRUE(log.has(c.warning)) << route.path << " " << c.body << "\n" << log.text();
            } else {
                EXPECT_FALSE(warned) << route.path << " " << c.body << "\n" << log.text();
            }
        }
        for (char const* path : {"/cp/authorize", "/cp/deauthorize"}) {
            CurlResponse const r = post(path, c.body);
            json const answer = json::parse(r.body);
            EXPECT_EQ(r.status, c.authStatus) << path << " " << c.body << " " << r.body;
            EXPECT_EQ(answer.value("status", ""), c.authWord) << path << " " << c.body;
            EXPECT_EQ(answer.value("success", true), false) << path << " " << c.body;
        }
    }
    expectNoErrorLine();
    // Nothing was authorized by any of them: not point 5 (2^32 + 5), not point 12 (12.5).
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(InternalId(kAc), status), stl::ErrorE::Ok);
    EXPECT_FALSE(status.authorized.get());
    EXPECT_EQ(backend.authorizations.load(), 0);
    // A body with neither key names the missing keys.
    EXPECT_EQ(json::parse(post("/cp/authorize", "{}").body).at("error"), "Missing internal_id");
    EXPECT_EQ(json::parse(post("/cp/deauthorize", "[]").body).at("error"), "Missing internal_id or token");
}

// A user write sets every user field, from the body or from a fresh record: with only "name" the
// others go back to their defaults and the power limit to 22000 W capped at the stored maximum.
// Higher-level keys in a user write change nothing. Every successful write answers exactly null.
TEST_F(CpEndpoints, UserWriteResetsTheOtherUserFieldsAndCapsTheLimit)
{
    json service = read("/general/service/cp/config", kAc);
    service["charging_power_max"] = 11000;
    service["connector_id"] = 7;
    service["fee_currency"] = "EUR";
    CurlResponse r = post("/general/service/cp/config/set", service.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");

    r = post("/user/cp/config/set", json{{"internal_id", kAc}, {"name", "Garage"}, {"priority", 4},
                                         {"price_per_kwh", 0.3}, {"fee", 1.5}, {"link", "https://x"},
                                         {"disabled_reason", "maintenance"}, {"enable", false},
                                         {"charging_power_limit", 50000}, {"connector_id", 9},
                                         {"fee_currency", "USD"}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    json stored = read("/general/service/cp/config", kAc);
    EXPECT_EQ(stored.at("priority"), 4);
    EXPECT_EQ(stored.at("enable"), false);
    // 50000 W asked, 11000 W the most this point may be given.
    EXPECT_EQ(stored.at("charging_power_limit"), 11000);
    EXPECT_EQ(stored.at("connector_id"), 7);
    EXPECT_EQ(stored.at("fee_currency"), "EUR");

    r = post("/general/user/cp/config/set", json{{"internal_id", kAc}, {"name", "Carport"}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    stored = read("/general/service/cp/config", kAc);
    EXPECT_EQ(stored.at("name"), "Carport");
    EXPECT_EQ(stored.at("priority"), 0);
    EXPECT_EQ(stored.at("price_per_kwh"), 0);
    EXPECT_EQ(stored.at("fee"), 0);
    EXPECT_EQ(stored.at("link"), "");
    EXPECT_EQ(stored.at("disabled_reason"), "");
    EXPECT_EQ(stored.at("enable"), true);
    EXPECT_EQ(stored.at("charging_power_limit"), 11000);

    // The user view answers defaults for what the user level does not hold.
    json const user = read("/user/cp/config", kAc);
    EXPECT_EQ(user.at("connector_id"), 0);
    EXPECT_EQ(user.at("fee_currency"), "");
    EXPECT_EQ(user.at("stop_active_on_disable"), false);
    EXPECT_EQ(user.at("internal_id"), kAc);

    // An id that no charging point has: the write itself refuses it (500, not 404).
    r = post("/user/cp/config/set", json{{"internal_id", 4242}, {"name", "x"}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kNotFound);
}

// A service write sets every service field: without "led_zone_index" the point shows on zone 0,
// without "connector_id" it has connector 0. Its maximum and phase count are what the capability
// summary answers at once.
TEST_F(CpEndpoints, ServiceWriteSetsEveryFieldAndTheCapabilitySummary)
{
    CurlResponse const r = post("/general/service/cp/config/set",
                                json{{"internal_id", kAc}, {"charging_power_max", 7400}, {"phase_count", 1}}.dump());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    json const stored = read("/general/service/cp/config", kAc);
    EXPECT_EQ(stored.at("led_zone_index"), 0);
    EXPECT_EQ(stored.at("connector_id"), 0);
    EXPECT_EQ(stored.at("charging_power_default"), 11000);
    EXPECT_TRUE(stored.at("paired_energymeter_internal_id").is_null());
    for (char const* path : {"/user/cp/info", "/general/cp/info"}) {
        json const info = read(path, kAc);
        EXPECT_EQ(info.at("charging_power_max"), 7400) << path;
        EXPECT_EQ(info.at("phase_count"), 1) << path;
        EXPECT_EQ(info.at("current_flow"), "ac") << path;
        EXPECT_EQ(info.at("internal_id"), kAc) << path;
    }
    // The change is in the saved section too.
    json const saved = qelt::ConfigManager::instance().getSection("charging_points");
    auto const entry = std::find_if(saved.begin(), saved.end(),
                                    [](json const& e) { return e.value("internal_id", 0u) == kAc; });
    ASSERT_NE(entry, saved.end());
    EXPECT_EQ(entry->at("charging_power_max"), 7400);
    EXPECT_EQ(entry->at("led_zone_index"), 0);
}

// A developer write changes only what the body names (and moves the sync version on).
TEST_F(CpEndpoints, DeveloperWriteWithOnlyTestModeKeepsTheRest)
{
    json const before = read("/general/developer/cp/config", kAc);
    ASSERT_EQ(before.at("test_mode"), false);
    CurlResponse const r = post("/general/developer/cp/config/set", json{{"internal_id", kAc}, {"test_mode", true}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "null");
    json after = read("/general/developer/cp/config", kAc);
    EXPECT_EQ(after.at("test_mode"), true);
    EXPECT_NE(after.at("sync_version"), before.at("sync_version"));
    after["test_mode"] = false;
    after["sync_version"] = before.at("sync_version");
    EXPECT_EQ(after, before);
}

// A connector number belongs to one charging point: a developer write that takes another's is
// refused 409 with the smallest free number, also for an id that no charging point has; the
// point's own number, 0 and a text pass the check.
TEST_F(CpEndpoints, DeveloperWriteRefusesAConnectorOfAnotherPoint)
{
    // Points 5 and 17 take connectors 1 and 2 (the others have none yet).
    for (uint32_t id : {kAc, kAc1}) {
        CurlResponse const r = post("/general/developer/cp/config/set",
                                    json{{"internal_id", id}, {"connector_id", id == kAc ? 1 : 2}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // Numbers in use, as the developer views answer them.
    std::set<uint32_t> used;
    for (uint32_t id : {kAc, kAc1, kDc}) {
        used.insert(read("/general/developer/cp/config", id).at("connector_id").get<uint32_t>());
    }
    uint32_t const mine = read("/general/developer/cp/config", kAc).at("connector_id");
    uint32_t const theirs = read("/general/developer/cp/config", kAc1).at("connector_id");
    ASSERT_NE(mine, theirs);
    uint32_t proposed = 1;
    while (used.count(proposed) != 0) {
        ++proposed;
    }
    std::string const text = "connector_id " + std::to_string(theirs) + " is already used by CP " + std::to_string(kAc1);
    qelt::test::LogCapture log;
    for (uint32_t target : {kAc, 4242u}) {
        CurlResponse const r =
            post("/general/developer/cp/config/set", json{{"internal_id", target}, {"connector_id", theirs}}.dump());
        EXPECT_EQ(r.status, 409) << target;
        EXPECT_EQ(json::parse(r.body),
                  (json{{"status", "invalid_arguments"}, {"error", text}, {"proposed_connector_id", proposed}}));
    }
    EXPECT_TRUE(log.has("Developer config-set rejected: " + text));
    EXPECT_EQ(read("/general/developer/cp/config", kAc).at("connector_id"), mine);

    for (json const& connector : {json(mine), json(0), json("2")}) {
        CurlResponse const r =
            post("/general/developer/cp/config/set", json{{"internal_id", kAc}, {"connector_id", connector}}.dump());
        EXPECT_EQ(r.status, 200) << connector;
        EXPECT_EQ(r.body, "null");
    }
    EXPECT_EQ(read("/general/developer/cp/config", kAc).at("connector_id"), 0);
    // A free number with an unknown id: the read step answers 404.
    CurlResponse const r = post("/general/developer/cp/config/set", json{{"internal_id", 4242}, {"name", "x"}}.dump());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
}

// The general user read derives what the point really charges on: a 3-phase point on a 1- or
// 2-phase installation charges on one phase; a DC point is "dc". Only a board reports its
// supported phases and its info, and its vendor identity ("evse_id", its connector).
TEST_F(CpEndpoints, GeneralUserReadDerivesModeAndBoardFacts)
{
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    struct Case {
        uint32_t id;
        uint64_t installationPhases;
        char const* mode;
        char const* effective;
    };
    Case const cases[] = {
        {kAc, 3, "3-phase", "3-phase"}, {kAc, 2, "3-phase", "1-phase"}, {kAc, 1, "3-phase", "1-phase"},
        {kAc1, 3, "1-phase", "1-phase"}, {kDc, 1, "dc", "dc"},
    };
    for (Case const& c : cases) {
        limits.setPhaseCount(c.installationPhases);
        json const answer = read("/general/user/cp/config", c.id);
        EXPECT_EQ(answer.at("charging_mode"), c.mode) << c.id << " " << c.installationPhases;
        EXPECT_EQ(answer.at("effective_charging_mode"), c.effective) << c.id << " " << c.installationPhases;
        EXPECT_EQ(read("/user/cp/config", c.id).at("charging_mode"), c.mode);
        EXPECT_FALSE(answer.contains("supported_phases"));
        EXPECT_FALSE(answer.contains("evse_info"));
        EXPECT_FALSE(read("/user/cp/config", c.id).contains("effective_charging_mode"));
    }
    limits.setPhaseCount(3);

    InternalId const board = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}});
    s.bringUp(board);
    // The back-end's own document names another connector than the settings record.
    ASSERT_EQ(core().updateVendorConfigsAndSave({{board, json{{"connector_id", 6}}}}), stl::ErrorE::Ok);
    json const answer = read("/general/user/cp/config", board.value());
    // The simulated board names itself three-phase; its info is its identification strings.
    EXPECT_EQ(answer.at("supported_phases"), 3);
    ASSERT_TRUE(answer.at("evse_info").is_object()) << answer;
    EXPECT_EQ(answer.at("evse_info").at("fw_version"), "7.23.3");
    EXPECT_EQ(answer.at("evse_id"), 1);
    EXPECT_EQ(answer.at("connector_id"), 6);
    json const developer = read("/general/developer/cp/config", board.value());
    EXPECT_EQ(developer.at("evse_id"), 1);
    EXPECT_EQ(developer.at("connector_id"), 6);
    EXPECT_FALSE(developer.contains("supported_phases"));
    EXPECT_EQ(read("/user/cp/config", board.value()).at("connector_id"), 0);
}

// Both list routes name every point in ascending id with its flow and manufacturer.
TEST_F(CpEndpoints, ListNamesEveryPointInIdOrder)
{
    for (char const* path : {"/cp/list", "/general/cp/list"}) {
        CurlResponse const r = get(path);
        ASSERT_EQ(r.status, 200) << path;
        json const list = json::parse(r.body);
        ASSERT_TRUE(list.is_array());
        std::vector<uint32_t> ids;
        for (json const& item : list) {
            ids.push_back(item.at("internal_id"));
            EXPECT_TRUE(item.at("manufacturer").is_string());
        }
        EXPECT_EQ(ids, (std::vector<uint32_t>{kAc, kAc1, kDc})) << path;
        EXPECT_EQ(list.back().at("current_flow"), "dc");
    }
}

// A board that has not been reached for more than 60 s reads as offline with charging state
// unknown; an unknown id answers 404 with nothing but "status".
TEST_F(CpEndpoints, StatusOfAPointNotReachedFor60sIsOffline)
{
    InternalId const board = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}});
    s.bringUp(board);
    s.step();
    json status = read("/general/cp/status", board.value());
    EXPECT_EQ(status.at("internal_id"), board.value());
    EXPECT_NE(status.at("connection_state"), "offline");
    {
        // No poll reaches the board while the bus is held.
        stl::LockGuard<stl::Mutex> hold(s.bus().busLock());
        s.clock.advance(stl::time::Millis(59000));
        EXPECT_NE(read("/user/cp/status", board.value()).at("connection_state"), "offline");
        s.clock.advance(stl::time::Millis(1100));
        for (char const* path : {"/user/cp/status", "/general/cp/status"}) {
            status = read(path, board.value());
            EXPECT_EQ(status.at("connection_state"), "offline") << path;
            EXPECT_EQ(status.at("charging_state"), "unknown") << path;
        }
    }
    for (char const* path : {"/user/cp/status", "/general/cp/status"}) {
        CurlResponse const r = post(path, R"({"internal_id":4242})");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, kNotFound);
    }
}

// A session started through the API charges on the simulated point, a repeated authorize with the
// same token asks the back-end nothing more, and the API's stop ends the charging.
TEST_F(CpEndpoints, SessionStartedThroughTheApiChargesAndStops)
{
    InternalId const id(kAc);
    apply(id, sim::SimActionTypeE::ConnectVehicle);
    for (int i = 0; i < 2; ++i) {
        CurlResponse const r = post("/cp/authorize", json{{"internal_id", kAc}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body), (json{{"success", true},
                                             {"message", "Charging point authorized successfully."},
                                             {"internal_id", kAc}}));
    }
    EXPECT_EQ(backend.authorizations.load(), 1);
    json status = chargeUntilCharging(id);
    ASSERT_EQ(status.at("charging"), true) << status;
    EXPECT_EQ(status.at("authorized_by"), "remote");
    EXPECT_EQ(status.at("token"), "api_auth");
    EXPECT_GT(status.at("active_power").get<double>(), 0.0);

    CurlResponse const r = post("/cp/deauthorize", json{{"internal_id", kAc}, {"token", "api_auth"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"success", true},
                                         {"message", "Charging point deauthorized successfully."},
                                         {"internal_id", kAc}}));
    tick(id, 11000.0f);
    status = read("/user/cp/status", kAc);
    EXPECT_EQ(status.at("charging"), false);
    EXPECT_EQ(status.at("authorized"), false);
    // Stopping a point that is not authorized succeeds.
    EXPECT_EQ(post("/cp/deauthorize", json{{"internal_id", kAc}}.dump()).status, 200);
    // A deactivated point refuses authorization; an unknown one is not found.
    ASSERT_EQ(post("/user/cp/config/set", json{{"internal_id", kAc1}, {"enable", false}}.dump()).status, 200);
    CurlResponse refused = post("/cp/authorize", json{{"internal_id", kAc1}}.dump());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(json::parse(refused.body).at("status"), "general_error");
    refused = post("/cp/authorize", json{{"internal_id", 4242}, {"token", "t"}}.dump());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(json::parse(refused.body),
              (json{{"success", false}, {"error", "Failed to authorize charging point"}, {"status", "resource_not_found"}}));
    EXPECT_EQ(backend.authorizations.load(), 1);
}

// Requests that arrive together while the back-end is slow to answer: the same token asks the
// back-end once, and every request is answered 200. Meanwhile the core stays free for others.
TEST_F(CpEndpoints, ConcurrentAuthorizesWithOneTokenAskTheBackEndOnce)
{
    apply(InternalId(kAc), sim::SimActionTypeE::ConnectVehicle);
    backend.delayMs = 300;
    std::vector<int> statuses(8, 0);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] { statuses[i] = post("/cp/authorize", json{{"internal_id", kAc}}.dump()).status; });
    }
    // While the back-end is asked, a status read is answered: the main lock is not held across it.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (backend.authorizations.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(post("/general/cp/status", json{{"internal_id", kAc1}}.dump()).status, 200);
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(8, 200));
    EXPECT_EQ(backend.authorizations.load(), 1);
    EXPECT_EQ(read("/user/cp/status", kAc).at("authorized"), true);
}

// Stopping by token: a token held only by a pending authorization is cleared (200), a token that
// nothing holds is not found; a card session stopped through the API is recorded as
// "deauthorized".
TEST_F(CpEndpoints, DeauthorizeByTokenAndACardSessionStoppedThroughTheApi)
{
    constexpr char kCard[] = "04A1B2C3";
    // No car anywhere: the tap leaves the card pending on every idle point.
    ASSERT_EQ(core().authorizeSession(stl::String(kCard), common::AuthorizedByE::RFID, {}, false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_EQ(read("/user/cp/status", kAc).at("auth_pending"), true);
    CurlResponse r = post("/cp/deauthorize", json{{"token", kCard}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"success", true},
                                         {"message", "Charging point deauthorized successfully."},
                                         {"token", kCard}}));
    for (uint32_t id : {kAc, kAc1, kDc}) {
        json const status = read("/user/cp/status", id);
        EXPECT_EQ(status.at("auth_pending"), false) << id;
        EXPECT_EQ(status.at("token"), "") << id;
    }
    r = post("/cp/deauthorize", json{{"token", "unknown-card"}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), (json{{"success", false},
                                         {"error", "Failed to deauthorize charging point"},
                                         {"status", "resource_not_found"},
                                         {"token", "unknown-card"}}));

    // A card starts a session on the point with the car; the API stops it.
    InternalId const id(kAc);
    apply(id, sim::SimActionTypeE::ConnectVehicle);
    ASSERT_EQ(core().authorizeSession(stl::String(kCard), common::AuthorizedByE::RFID, id, false, nullptr),
              stl::ErrorE::Ok);
    json status = chargeUntilCharging(id);
    ASSERT_EQ(status.at("charging"), true) << status;
    EXPECT_EQ(status.at("authorized_by"), "rfid");
    r = post("/cp/deauthorize", json{{"internal_id", kAc}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    tick(id, 11000.0f);
    apply(id, sim::SimActionTypeE::DisconnectVehicle);
    tick(id, 0.0f);
    qelt::test::Rows const rows = qelt::test::ScratchStation::rows("SELECT stop_reason, rfid_uid FROM charging_reports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "deauthorized");
    EXPECT_EQ(rows[0][1], kCard);
}

} // namespace
