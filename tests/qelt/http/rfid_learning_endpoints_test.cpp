// Card learning and the RFID status and configuration over real loopback sockets, against the real
// RFID manager with a virtual reader; the 20 s window runs on the test clock.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rfid_http_fixture.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using qelt::test::ScratchStation;

class RFIDLearningEndpoints : public qelt::test::RFIDHttpStation {
protected:
    json status() const { return get("/rfid/card/load/status").body; }
    static json learning(int remaining, char const* word, char const* uid = "")
    {
        return {{"remaining_time_sec", remaining}, {"status", word}, {"uid", uid}};
    }
    // Reads the status until it leaves `word` (real time, at most 5 s: the worker looks every 100 ms).
    json statusOnceNot(char const* word) const
    {
        json now = status();
        for (int i = 0; i < 500 && now["status"] == word; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = status();
        }
        return now;
    }
};

// The window counts down 20 s in whole seconds; a card tapped in it is captured, not used: no
// authorization, no card event, no card stored. After the window the same card charges as usual.
TEST_F(RFIDLearningEndpoints, StartCountdownAndCapture)
{
    EXPECT_EQ(status(), learning(0, "none"));
    qelt::cp::InternalId const cp = addCP(1);
    connectCar(cp);
    ASSERT_EQ(addCard({"04CAFE"}, "fleet"), stl::ErrorE::Ok);
    drain();

    qelt::test::RFIDHttpStation::Answer const started = get("/rfid/card/load/start");
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(started.body, learning(20, "in_progress"));
    clock.advance(stl::time::Millis(5500));
    EXPECT_EQ(status(), learning(14, "in_progress"));

    ASSERT_TRUE(reader()->simulateScan(stl::String("04CAFE")));
    EXPECT_EQ(status(), learning(0, "successful", "04CAFE"));
    EXPECT_TRUE(cardEvents().empty());
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM rfid_cards")[0][0], "1");

    // Outside the window the tap takes the charging road again.
    ASSERT_TRUE(tap("04CAFE"));
    auto const after = cardEvents();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["event"], "rfid_card_accepted");

    // A new window hides the earlier capture.
    EXPECT_EQ(get("/rfid/card/load/start").body, learning(20, "in_progress"));
}

// Without a card the window closes after 20 s; a restart gives a fresh 20 s.
TEST_F(RFIDLearningEndpoints, TimeoutAndRestart)
{
    get("/rfid/card/load/start");
    clock.advance(stl::time::Millis(10000));
    EXPECT_EQ(get("/rfid/card/load/start").body, learning(20, "in_progress"));
    clock.advance(stl::time::Millis(15000));
    EXPECT_EQ(status(), learning(5, "in_progress"));
    clock.advance(stl::time::Millis(6000)); // 21 s after the restart
    EXPECT_EQ(statusOnceNot("in_progress"), learning(0, "timeout"));
}

// Cancel closes an open window; a second cancel answers null as well and changes nothing.
TEST_F(RFIDLearningEndpoints, CancelTwice)
{
    get("/rfid/card/load/start");
    qelt::test::RFIDHttpStation::Answer const first = get("/rfid/card/load/cancel");
    EXPECT_EQ(first.status, 200);
    EXPECT_TRUE(first.body.is_null());
    EXPECT_EQ(status(), learning(0, "canceled"));
    qelt::test::LogCapture log;
    qelt::test::RFIDHttpStation::Answer const second = get("/rfid/card/load/cancel");
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(second.body.is_null());
    EXPECT_EQ(status(), learning(0, "canceled"));
    EXPECT_TRUE(log.has("RFID card adding is not in progress"));
}

// The status lists the readers that run (a disabled one has none), the configuration every reader.
TEST_F(RFIDLearningEndpoints, StatusAndConfiguration)
{
    qelt::rfid::RFIDManagerConfig config = manager().config();
    qelt::rfid::RFIDConfig disabled;
    disabled.manufacturer.set(stl::driver::rfid::ManufacturerE::Virtual);
    disabled.model.set(stl::driver::rfid::ModelE::Virtual);
    disabled.communication.set(stl::driver::rfid::ConnectionTypeE::Virtual);
    disabled.enable.set(false);
    config.readers_config.insert(config.readers_config.begin(), disabled);
    manager().configure(config);

    json const state = get("/rfid/status").body;
    EXPECT_EQ(state["rfid_authorization_enabled"], true);
    ASSERT_EQ(state["rfid_status_list"].size(), 1u);
    EXPECT_EQ(state["rfid_status_list"][0], json({{"connection_state", 2}, {"internal_id", readerId.value()}}));

    json const shown = get("/rfid/config").body;
    EXPECT_EQ(shown, manager().config().serialize());
    ASSERT_EQ(shown["readers_config"].size(), 2u);
    EXPECT_EQ(shown["readers_config"][0]["enable"], false);
    EXPECT_EQ(shown["readers_config"][1]["internal_id"], readerId.value());
    EXPECT_EQ(shown["readers_config"][1]["manufacturer"], "virtual");
}

} // namespace
