// The board family's endpoints over loopback sockets: removal of a board charging point, the bus
// scan, the energy counter reset and the frame capture, against simulated boards on a
// pseudo-terminal behind the real RS485 bus worker and the real charging-point core.
//
// The station's clock is a test clock. While a request may wait for the bus, a pump moves it on at
// five times real speed, so the worker keeps polling and reply time-outs run out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/evse_comm_capture.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/manufacturer/morvalex/board_station.h"
#include "served_api.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using qelt::cp::InternalId;
using qelt::test::BoardStation;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::ServedApi;

// Moves the station's clock 5 ms every real millisecond for its lifetime.
class ClockPump {
public:
    explicit ClockPump(qelt::test::TestClock& clock)
        : m_thread([this, &clock] {
              while (!m_stop.load()) {
                  clock.advance(stl::time::Millis(5));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~ClockPump()
    {
        m_stop.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

uint32_t target(qelt::test::EvseBoardSim::Bytes const& request)
{
    return static_cast<uint32_t>(request[4]) | (static_cast<uint32_t>(request[5]) << 8) |
           (static_cast<uint32_t>(request[6]) << 16) | (static_cast<uint32_t>(request[7]) << 24);
}

class BoardDeveloperEndpoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        id = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}, {"charging_power_max", 11000}});
        ASSERT_TRUE(id.isValid());
        s.bringUp(id);
        api.start();
    }
    void TearDown() override { api.stop(); }

    static bool entryPresent(InternalId cp)
    {
        for (json const& entry : qelt::ConfigManager::instance().getSection("charging_points")) {
            if (entry.value("internal_id", 0u) == cp.value()) {
                return true;
            }
        }
        return false;
    }

    BoardStation s;
    ServedApi api{ServedApi::OnStation{}};
    InternalId id;
};

// A board added at once stores what the request asked for (its board, connector, outlet and zone)
// and the entry's defaults for what it did not name, in the core's settings and in the entry.
TEST_F(BoardDeveloperEndpoints, BoardAddedAtOnceStoresWhatTheRequestAsked)
{
    struct Case {
        json request;
        uint32_t connector;
        char const* outlet;
        uint32_t zone;
    };
    Case const cases[] = {
        {{{"manufacturer", "morvalex"}, {"evse_id", 2}, {"connector_id", 3}, {"outlet_type", "cable"},
          {"led_zone_index", 1}},
         3, "cable", 1},
        {{{"manufacturer", "morvalex"}, {"evse_id", 3}}, 1, "socket", 0},
    };
    for (Case const& c : cases) {
        CurlResponse const r = api.post("/cp/add", c.request);
        ASSERT_EQ(r.status, 200) << r.body;
        json const answer = bodyOf(r);
        ASSERT_EQ(answer.at("instant_activation"), true) << r.body;
        InternalId const added(answer.at("internal_id").get<uint32_t>());
        qelt::cp::general::DeveloperConfig settings;
        ASSERT_EQ(s.core().developerGetConfig(added, settings), stl::ErrorE::Ok);
        EXPECT_EQ(settings.connector_id.get(), c.connector) << c.request;
        EXPECT_EQ(settings.outlet_type.get(), stl::String(c.outlet)) << c.request;
        EXPECT_EQ(settings.led_zone_index.get(), stl::Optional<uint32_t>(c.zone)) << c.request;
        json entry;
        for (json const& e : qelt::ConfigManager::instance().getSection("charging_points")) {
            if (e.value("internal_id", 0u) == added.value()) {
                entry = e;
            }
        }
        EXPECT_EQ(entry.value("connector_id", json()), c.connector) << entry;
        EXPECT_EQ(entry.value("outlet_type", json()), c.outlet) << entry;
        EXPECT_EQ(entry.value("led_zone_index", json()), c.zone) << entry;
        EXPECT_EQ(entry.value("id", json()), c.request["evse_id"]) << entry;
        EXPECT_EQ(entry.value("manufacturer", json()), "morvalex") << entry;
    }
}

// A technician's maximum and phases reach the board, which runs with them and saves them: its own
// next save does not bring the old maximum back (11000 W on three phases before; 7400 W on one
// phase is 32 A of 230 V, which the board stores as 7360 W).
TEST_F(BoardDeveloperEndpoints, ServiceLimitsReachTheBoardAndStayInItsEntry)
{
    CurlResponse const r = api.post("/general/service/cp/config/set",
                                    json{{"internal_id", id.value()}, {"charging_power_max", 7400}, {"phase_count", 1}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(BoardStation::device(id)->evseInternalGet().config.chargingCurrentMaxCustom.get(), 32u);
    // The board's own save, as after a session.
    ASSERT_EQ(BoardStation::boards().updateEvse(id, {{"priority", 0}}, qelt::cp::PrivilegesE::User),
              stl::ErrorE::Ok);
    json entry;
    for (json const& e : qelt::ConfigManager::instance().getSection("charging_points")) {
        if (e.value("internal_id", 0u) == id.value()) {
            entry = e;
        }
    }
    EXPECT_EQ(entry.value("charging_power_max", json()), 7360) << entry;
    EXPECT_EQ(entry.value("phase_count", json()), 1) << entry;
    EXPECT_EQ(entry.value("charging_mode", json()), "1-phase") << entry;
}

// A board that charges is not removed, "force" or not, and keeps its configuration entry; once it
// stops charging it is removed, with its entry.
TEST_F(BoardDeveloperEndpoints, ChargingBoardIsNotRemovedEvenWithForce)
{
    ASSERT_TRUE(entryPresent(id));
    s.board(1, 2, 2);
    s.step();
    ASSERT_NE(BoardStation::device(id)->evseGet().status.chargingState.get(), 1u);
    for (bool force : {true, false}) {
        CurlResponse const r = api.post("/cp/remove", json{{"internal_id", id.value()}, {"force", force}});
        EXPECT_EQ(r.status, 500) << force;
        EXPECT_EQ(bodyOf(r), (json{{"error", "Failed to remove charging point"},
                                   {"status", "general_error"},
                                   {"success", false}}));
        EXPECT_TRUE(BoardStation::boards().exists(id));
        EXPECT_TRUE(entryPresent(id));
    }
    s.board(1, 1, 0);
    s.step();
    CurlResponse const r = api.post("/cp/remove", json{{"internal_id", id.value()}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(BoardStation::boards().exists(id));
    EXPECT_FALSE(entryPresent(id));
}

// A scan over a small range finds the boards in it, in the order they answer, with their texts,
// while the board already on the bus goes on being polled between the scan's exchanges. A channel
// without a bus answers 404; a range nobody answers in gives an empty list.
TEST_F(BoardDeveloperEndpoints, ScanFindsBoardsInRangeWhilePollingGoesOn)
{
    for (uint32_t board : {5u, 6u, 7u, 8u, 9u, 10u, 200u}) {
        s.sim.addBoard(board);
    }
    s.sim.clearRequests();
    // The first request the scan addresses to a found board makes board 1's poll due, however
    // far the pump has moved the clock by then: the scan's next pause for the bus is then the
    // poll's turn.
    std::atomic<bool> madeDue{false};
    s.sim.onRequest([this, &madeDue](qelt::test::EvseBoardSim::Bytes const& request) {
        uint32_t const t = target(request);
        if (t >= 5 && t <= 10 && !madeDue.exchange(true)) {
            s.clock.advance(stl::time::Millis(1500)); // more than its 1 s interval
        }
    });
    CurlResponse r;
    {
        ClockPump pump(s.clock);
        r = api.post("/general/developer/evse/scan", R"({"id_low":2,"id_high":100,"timeout_ms":1000})");
    }
    ASSERT_EQ(r.status, 200) << r.body;
    json const answer = bodyOf(r);
    EXPECT_EQ(answer.at("status"), "ok");
    EXPECT_EQ(answer.at("channel_id"), 1);
    EXPECT_EQ(answer.at("count"), 6);
    std::vector<uint32_t> ids;
    for (json const& board : answer.at("discovered")) {
        ids.push_back(board.at("id").get<uint32_t>());
        EXPECT_EQ(board.at("fw_version"), "7.23.3");
        EXPECT_EQ(board.at("model"), "Morvalex AC22");
        EXPECT_EQ(board.at("phases"), "3-phase");
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 6, 7, 8, 9, 10}));

    std::vector<qelt::test::EvseBoardSim::Bytes> const requests = s.sim.requests();
    auto scanned = [](auto const& request) { uint32_t const t = target(request); return t >= 5 && t <= 10; };
    auto const first = std::find_if(requests.begin(), requests.end(), scanned);
    auto const last = std::find_if(requests.rbegin(), requests.rend(), scanned).base();
    ASSERT_NE(first, requests.end());
    EXPECT_GT(std::count_if(first, last, [](auto const& request) { return target(request) == 1; }), 0)
        << "board 1 was not polled during the scan";
    s.sim.onRequest(nullptr);

    {
        ClockPump pump(s.clock);
        r = api.post("/general/developer/evse/scan", R"({"channel_id":4})");
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"status":"resource_not_found"})");
        r = api.post("/general/developer/evse/scan", R"({"id_low":300,"id_high":400,"timeout_ms":50})");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"channel_id":1,"count":0,"discovered":[],"status":"ok"})");
        r = api.post("/general/developer/evse/scan", "{broken");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"status":"general_error"})");
    }
}

// The reset sets the board's counter to the value given (0 without one) and is logged as a
// warning naming the board, the counter it had and the new value; a board that does not answer
// times out, and a body without a numeric board address is refused.
TEST_F(BoardDeveloperEndpoints, ResetEnergyCounter)
{
    s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.totalEnergy = 12345; });
    s.step();
    qelt::test::LogCapture log;
    CurlResponse r;
    {
        ClockPump pump(s.clock);
        r = api.post("/general/developer/evse/reset-energy", R"({"id":1,"wh_value":500})");
    }
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"id":1,"status":"ok","wh_value":500})");
    EXPECT_EQ(s.sim.board(1).whTotalSet, 500u);
    EXPECT_TRUE(log.has("warning Resetting the total energy counter of EVSE board 1 on channel 1: 12345 Wh -> 500 Wh"))
        << log.text();

    s.sim.update(1, [](BoardStation::Sim::Board& b) { b.whTotalSet = 77; });
    {
        ClockPump pump(s.clock);
        r = api.post("/general/developer/evse/reset-energy", R"({"id":1})");
        EXPECT_EQ(r.body, R"({"id":1,"status":"ok","wh_value":0})");
        EXPECT_EQ(s.sim.board(1).whTotalSet, 0u);
        r = api.post("/general/developer/evse/reset-energy", R"({"id":9,"wh_value":5})");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"id":9,"status":"timeout","wh_value":5})");
        EXPECT_TRUE(log.has("EVSE board 9 on channel 1: unknown Wh -> 5 Wh")) << log.text();
        r = api.post("/general/developer/evse/reset-energy", R"({"id":1,"channel_id":4})");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"id":1,"status":"resource_not_found","wh_value":0})");
    }
    for (char const* body : {"{}", R"({"id":"1"})", "[1]"}) {
        r = api.post("/general/developer/evse/reset-energy", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"status":"invalid_arguments"})") << body;
    }
}

// The capture switch: on starts an empty capture that fills with the board's frames, on again
// empties it, off (also without "enable") drops it; an id is required, "enable" must be a boolean.
TEST_F(BoardDeveloperEndpoints, CaptureSwitch)
{
    qelt::cp::EvseCommCapture& capture = qelt::cp::EvseCommCapture::instance();
    std::string const on = json{{"internal_id", id.value()}, {"enable", true}}.dump();
    CurlResponse r = api.post("/general/developer/cp/comm/capture", on);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"enabled":true,"success":true})");
    s.step();
    EXPECT_FALSE(capture.frames(id).empty());
    ASSERT_EQ(api.post("/general/developer/cp/comm/capture", on).status, 200);
    EXPECT_TRUE(capture.frames(id).empty());
    EXPECT_TRUE(capture.enabled(id));
    r = api.post("/general/developer/cp/comm/capture", json{{"internal_id", id.value()}});
    EXPECT_EQ(r.body, R"({"enabled":false,"success":true})");
    EXPECT_FALSE(capture.enabled(id));
    s.step();
    EXPECT_TRUE(capture.frames(id).empty());

    struct Case {
        char const* body;
        int status;
        char const* answer;
    };
    for (Case const& c : {Case{R"({"enable":true})", 400, R"({"status":"invalid_arguments"})"},
                          Case{R"({"internal_id":"5","enable":true})", 400, R"({"status":"invalid_arguments"})"},
                          Case{R"({"internal_id":5,"enable":"yes"})", 500, R"({"status":"general_error"})"},
                          Case{"[5]", 500, R"({"status":"general_error"})"}}) {
        r = api.post("/general/developer/cp/comm/capture", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

} // namespace
