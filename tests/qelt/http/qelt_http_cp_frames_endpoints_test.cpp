// The developer's view of the frames exchanged with an EVSE controller board: a board on the
// board simulator behind a pseudo-terminal, added through POST /cp/add on the real RS485 bus
// worker, its capture read over loopback with curl.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cp/evse_comm_capture.h"
#include "qelt/cp/manufacturer/morvalex/board_station.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "http_endpoint_fixture.h"

namespace {

using nlohmann::json;

class FramesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(api.start()); }
    void TearDown() override
    {
        api.stop();
        qelt::cp::simulator::SimulatorManager::instance().stop();
    }

    std::pair<int, json> post(std::string const& path, std::string const& body)
    {
        qelt::test::JsonAnswer const r = api.postText(path, body);
        return {r.status, r.json};
    }
    json frames(uint32_t id)
    {
        auto const r = post("/general/developer/cp/comm/frames", json{{"internal_id", id}}.dump());
        EXPECT_EQ(r.first, 200);
        return r.second;
    }

    static std::string hex(qelt::test::EvseBoardSim::Bytes const& bytes)
    {
        static char const digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 0xF];
        }
        return out;
    }

    qelt::test::BoardStation st; // before the server: its scratch directory holds the configuration
    qelt::test::ServedApi api;
};

// With capture on, every frame sent to the board and received from it is listed oldest first, as
// upper-case hex with its length, direction and time; the newest 128 are kept; switching the
// capture off empties the list. Reading does not empty it.
TEST_F(FramesTest, BoardFramesOldestFirstNewest128)
{
    auto const added = post("/cp/add", R"({"manufacturer": "morvalex", "evse_id": 1, "rs485_channel_id": 1})");
    ASSERT_EQ(added.first, 200) << added.second;
    ASSERT_EQ(added.second["instant_activation"], true) << added.second;
    qelt::cp::InternalId const id(added.second["internal_id"].get<uint32_t>());
    st.bringUp(id);

    qelt::cp::EvseCommCapture::instance().setEnabled(id, true);
    st.sim.clearRequests();
    st.step();
    st.step();
    json const answer = frames(id.value());
    EXPECT_EQ(answer["vendor"], "morvalex");
    EXPECT_EQ(answer["enabled"], true);
    json const& list = answer["frames"];
    ASSERT_GE(list.size(), 4u) << answer;
    auto const sent = st.sim.requests();
    std::size_t tx = 0;
    int64_t lastTs = 0;
    for (json const& frame : list) {
        ASSERT_TRUE(frame["dir"] == "tx" || frame["dir"] == "rx") << frame;
        std::string const text = frame["hex"].get<std::string>();
        EXPECT_EQ(text.size(), 2 * frame["len"].get<std::size_t>()) << frame;
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << frame;
        EXPECT_GE(frame["ts_ms"].get<int64_t>(), lastTs);
        EXPECT_EQ(frame["ts_ms"].get<int64_t>() % 1000, 0);
        lastTs = frame["ts_ms"].get<int64_t>();
        if (frame["dir"] == "tx") {
            ASSERT_LT(tx, sent.size());
            EXPECT_EQ(text, hex(sent[tx])) << "request " << tx;
            ++tx;
        }
    }
    EXPECT_EQ(tx, sent.size());
    EXPECT_EQ(list[0]["dir"], "tx"); // a poll begins with the station's request
    EXPECT_EQ(frames(id.value())["frames"], list); // reading leaves the capture as it is

    // Each request and its answer are two frames: well over 128 recorded.
    while (st.sim.requestCount() < 70) {
        st.step();
    }
    json const full = frames(id.value())["frames"];
    ASSERT_EQ(full.size(), 128u);
    auto const all = st.sim.requests();
    json lastTx;
    for (json const& frame : full) {
        if (frame["dir"] == "tx") {
            lastTx = frame;
        }
    }
    EXPECT_EQ(lastTx["hex"], hex(all.back())); // the newest are the ones kept

    qelt::cp::EvseCommCapture::instance().setEnabled(id, false);
    json const off = frames(id.value());
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["frames"], json::array());

    // The board's entry keeps where the board is, for the next start.
    json const section = qelt::ConfigManager::instance().getSection("charging_points");
    bool found = false;
    for (json const& entry : section) {
        if (entry.value("internal_id", 0u) == id.value()) {
            found = true;
            EXPECT_EQ(entry["id"], 1) << entry;
            EXPECT_EQ(entry["rs485_channel_id"], 1) << entry;
            EXPECT_EQ(entry["manufacturer"], "morvalex") << entry;
        }
    }
    EXPECT_TRUE(found) << section;
}

// An id that is no integer is refused; an unknown charging point and one that no board drives
// have nothing captured; a body that is no JSON is 500.
TEST_F(FramesTest, RefusalsAndPointsWithoutBoard)
{
    EXPECT_EQ(post("/general/developer/cp/comm/frames", R"({"internal_id": "5"})"),
              std::make_pair(400, json{{"status", "invalid_arguments"}}));
    EXPECT_EQ(post("/general/developer/cp/comm/frames", R"({})"), std::make_pair(400, json{{"status", "invalid_arguments"}}));
    EXPECT_EQ(post("/general/developer/cp/comm/frames", "{x"), std::make_pair(500, json{{"status", "general_error"}}));
    EXPECT_EQ(frames(4242), json({{"vendor", ""}, {"enabled", false}, {"frames", json::array()}}));

    auto const sim = post("/simulator/add", "{}");
    ASSERT_EQ(sim.first, 200) << sim.second;
    uint32_t const id = sim.second["internal_id"].get<uint32_t>();
    qelt::cp::EvseCommCapture::instance().setEnabled(qelt::cp::InternalId(id), true);
    EXPECT_EQ(frames(id), json({{"vendor", "qelt_tech"}, {"enabled", true}, {"frames", json::array()}}));
}

} // namespace
