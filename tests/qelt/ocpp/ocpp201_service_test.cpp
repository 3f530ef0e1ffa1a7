// The station as an OCPP 2.0.1 charging station against the test central system: registration,
// connector statuses and transactions of simulated charging points driven through the real core.

#include "ocpp201_service_fixture.h"

#include "qelt/cp/general/general_status.h"

namespace {

using qelt::test::CentralSystem;
using qelt::test::Ocpp201ServiceTest;
using A = qelt::cp::simulator::SimActionTypeE;
using Log = CentralSystem::Log;

// Registration: nothing but BootNotification before the central system accepts the station, a
// Pending answer retried after its interval; then one StatusNotification per EVSE. A plug-in, a
// card accepted at the station and a charge give Occupied once and the TransactionEvents Started
// (seqNo 0), Updated every sample interval (1, 2) and Ended (3) with the card's token type.
TEST_F(Ocpp201ServiceTest, BootThenStatusesThenOneTransaction)
{
    ASSERT_TRUE(startCentralSystem({{"boot", {"Pending", "Accepted"}}, {"pendingInterval", 1}, {"bootInterval", 300}}));
    qelt::cp::InternalId const first = addPoint(1);
    addPoint(2);
    service.init(document());
    ASSERT_TRUE(service.start());
    // The Pending answer's interval passes on the test clock before the second attempt.
    ASSERT_TRUE(waitAdvancing([](Log const& log) { return CentralSystem::calls(log, "BootNotification").size() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("BootNotification"), 1u);
    ASSERT_TRUE(waitAdvancing([](Log const& log) { return CentralSystem::calls(log, "StatusNotification").size() >= 2; },
                              stl::time::Millis(500)));
    Log const log = cs.log();
    Log const boots = CentralSystem::calls(log, "BootNotification");
    ASSERT_EQ(boots.size(), 2u);
    EXPECT_EQ(boots[0]["message"][3]["reason"], "PowerUp");
    // Every CALL before the accepting answer is a BootNotification.
    nlohmann::json const accepted = CentralSystem::answerTo(log, boots[1]["message"][1], "out");
    ASSERT_TRUE(accepted.is_object());
    EXPECT_EQ(accepted["message"][2]["status"], "Accepted");
    for (nlohmann::json const& e : log) {
        if (e.value("dir", "") == "in" && e["message"][0] == 2 && e["seq"].get<int>() < accepted["seq"].get<int>()) {
            EXPECT_EQ(e["message"][2], "BootNotification");
        }
    }
    EXPECT_EQ(service.connectionStatus(), qelt::protocol::ProtocolConnectionStatusE::Connected);
    ASSERT_EQ(statusesOf(1).size(), 1u);
    ASSERT_EQ(statusesOf(2).size(), 1u);
    EXPECT_EQ(statusesOf(1)[0]["connectorStatus"], "Available");
    EXPECT_EQ(statusesOf(1)[0]["connectorId"], 1);

    // The reader reads a vicinity card and asks the central system first.
    EXPECT_EQ(service.authorizeIdTag(stl::String("CARD-15693"), qelt::protocol::IProtocolService::IdTokenTypeE::Iso15693),
              0);
    ASSERT_EQ(payloads("Authorize").at(0)["idToken"]["type"], "ISO15693");
    ASSERT_TRUE(apply(first, A::ConnectVehicle));
    cardAccepted(first, "CARD-15693");
    startCharging(first);
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").size() >= 1; }));
    for (int seq = 1; seq <= 2; ++seq) {
        clock.advance(stl::time::Sec(5)); // MeterValueSampleInterval
        ASSERT_TRUE(waitAdvancing([&](Log const&) { return payloads("TransactionEvent").size() >= std::size_t(seq) + 1; }));
    }
    ASSERT_TRUE(apply(first, A::StopCharging));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").size() >= 4; }));

    std::vector<nlohmann::json> const events = payloads("TransactionEvent");
    ASSERT_EQ(events.size(), 4u);
    std::string const txId = events[0]["transactionInfo"]["transactionId"];
    EXPECT_EQ(txId.size(), 36u);
    struct Expected {
        char const* type;
        char const* trigger;
    };
    Expected const expected[] = {{"Started", "Authorized"},
                                 {"Updated", "MeterValuePeriodic"},
                                 {"Updated", "MeterValuePeriodic"},
                                 {"Ended", "StopAuthorized"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i]["eventType"], expected[i].type) << i;
        EXPECT_EQ(events[i]["triggerReason"], expected[i].trigger) << i;
        EXPECT_EQ(events[i]["seqNo"], i) << i;
        EXPECT_EQ(events[i]["transactionInfo"]["transactionId"], txId) << i;
        EXPECT_EQ(events[i]["evse"]["id"], 1) << i;
        EXPECT_EQ(events[i]["meterValue"].at(0)["sampledValue"].size(), 8u) << i;
    }
    EXPECT_EQ(events[0]["idToken"]["idToken"], "CARD-15693");
    EXPECT_EQ(events[0]["idToken"]["type"], "ISO15693");
    EXPECT_EQ(events[0]["meterValue"][0]["sampledValue"][0]["context"], "Transaction.Begin");
    EXPECT_EQ(events[1]["meterValue"][0]["sampledValue"][0]["context"], "Sample.Periodic");
    EXPECT_EQ(events[3]["transactionInfo"]["stoppedReason"], "Local");
    EXPECT_EQ(events[3]["meterValue"][0]["sampledValue"][7]["context"], "Transaction.End");
    // Plug-in, authorization, charging and its stop all show as one Occupied.
    std::vector<nlohmann::json> const statuses = statusesOf(1);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1]["connectorStatus"], "Occupied");
    EXPECT_TRUE(noValidationFailure());
}

} // namespace
