// The station as an OCPP 2.0.1 charging station against the test central system: registration,
// connector statuses and transactions of simulated charging points driven through the real core.

#include "ocpp201_service_fixture.h"

#include "ocpp/types/datetime.h"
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
    ASSERT_NO_FATAL_FAILURE(chargeWithCard(first, "CARD-15693"));
    for (int seq = 1; seq <= 2; ++seq) {
        advanceSettled(stl::time::Sec(5)); // MeterValueSampleInterval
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


// The central system refuses the token of a Started: the station ends that transaction
// (DeAuthorized / Deauthorized), takes the authorization back in the core and shows Available.
TEST_F(Ocpp201ServiceTest, StartedWithInvalidTokenIsEndedAndDeauthorized)
{
    ASSERT_TRUE(startCentralSystem({{"rejectedIdTags", {"BAD1"}}}));
    qelt::cp::InternalId const id = addPoint(1);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(plugCardCharge(id, "BAD1"));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").size() >= 2; }));
    std::vector<nlohmann::json> const events = payloads("TransactionEvent");
    EXPECT_EQ(events[0]["eventType"], "Started");
    EXPECT_EQ(events[1]["eventType"], "Ended");
    EXPECT_EQ(events[1]["seqNo"], 1);
    EXPECT_EQ(events[1]["triggerReason"], "Deauthorized");
    EXPECT_EQ(events[1]["transactionInfo"]["stoppedReason"], "DeAuthorized");
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(id, status), stl::ErrorE::Ok);
    EXPECT_FALSE(status.authorized.get());
    // Available follows the Ended.
    EXPECT_TRUE(waitAdvancing([](Log const& log) {
        int endedSeq = 0;
        for (nlohmann::json const& e : CentralSystem::calls(log, "TransactionEvent")) {
            if (e["message"][3]["eventType"] == "Ended") {
                endedSeq = e["seq"];
            }
        }
        bool availableAfter = false;
        for (nlohmann::json const& e : CentralSystem::calls(log, "StatusNotification")) {
            availableAfter |= e["seq"].get<int>() > endedSeq && e["message"][3]["connectorStatus"] == "Available";
        }
        return availableAfter;
    }));
    EXPECT_TRUE(noValidationFailure());
}

// Clock-aligned meter values fall on the interval boundary (ClockAlignedDataInterval 100 s), and
// the central system's requests: GetVariables answers each item in order, RequestStartTransaction
// reaches the point of the EVSE it names (and is refused for an EVSE that does not exist),
// RequestStopTransaction is refused for a transaction the station does not have.
TEST_F(Ocpp201ServiceTest, ClockAlignedValuesAndCentralSystemRequests)
{
    // 3 s before a 100 s boundary.
    int64_t const boundary = (qelt::test::TestClock::kDefaultUtcSec / 100 + 1) * 100;
    clock.setUtc(stl::time::Sec(boundary - 3));
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const first = addPoint(1);
    qelt::cp::InternalId const second = addPoint(2);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(chargeWithCard(first, "TAG-1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a pass with the transaction open
    advanceSettled(stl::time::Sec(3));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").size() >= 2; }));
    nlohmann::json const aligned = payloads("TransactionEvent")[1];
    EXPECT_EQ(aligned["triggerReason"], "MeterValueClock");
    ocpp::types::DateTime at;
    ASSERT_TRUE(at.assign(aligned["meterValue"][0]["timestamp"].get<std::string>()));
    EXPECT_EQ(at.timestamp(), boundary);
    EXPECT_EQ(aligned["meterValue"][0]["sampledValue"][0]["context"], "Sample.Clock");

    nlohmann::json const items = {
        {{"component", {{"name", "OCPPCommCtrlr"}}}, {"variable", {{"name", "HeartbeatInterval"}}}},
        {{"component", {{"name", "AuthCtrlr"}}}, {"variable", {{"name", "Enabled"}}}},
        {{"component", {{"name", "SampledDataCtrlr"}}}, {"variable", {{"name", "TxUpdatedInterval"}}}}};
    nlohmann::json const got = cs.call("GetVariables", {{"getVariableData", items}});
    ASSERT_EQ(got["event"], "callResult") << got.dump();
    ASSERT_EQ(got["result"]["getVariableResult"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got["result"]["getVariableResult"][i]["component"], items[i]["component"]);
        EXPECT_EQ(got["result"]["getVariableResult"][i]["variable"], items[i]["variable"]);
        EXPECT_EQ(got["result"]["getVariableResult"][i]["attributeStatus"], "NotSupportedAttributeType");
    }

    ASSERT_TRUE(apply(second, A::ConnectVehicle));
    nlohmann::json const start = cs.call("RequestStartTransaction",
                                         {{"idToken", {{"idToken", "CS-TOKEN"}, {"type", "Central"}}},
                                          {"remoteStartId", 7}, {"evseId", 2}});
    EXPECT_EQ(start["result"]["status"], "Accepted") << start.dump();
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(second, status), stl::ErrorE::Ok);
    EXPECT_TRUE(status.authorized.get());
    EXPECT_EQ(status.authorized_by.get(), qelt::cp::common::AuthorizedByE::OCPP);
    ASSERT_EQ(core().userGetStatus(first, status), stl::ErrorE::Ok);
    EXPECT_EQ(status.authorized_by.get(), qelt::cp::common::AuthorizedByE::RFID);
    startCharging(second);
    ASSERT_TRUE(waitAdvancing([this](Log const&) {
        for (nlohmann::json const& p : payloads("TransactionEvent")) {
            if (p["eventType"] == "Started" && p["evse"]["id"] == 2) {
                return true;
            }
        }
        return false;
    }));
    for (nlohmann::json const& p : payloads("TransactionEvent")) {
        if (p["eventType"] == "Started" && p["evse"]["id"] == 2) {
            EXPECT_EQ(p["idToken"]["type"], "Central");
            EXPECT_NE(p["transactionInfo"]["transactionId"], payloads("TransactionEvent")[0]["transactionInfo"]["transactionId"]);
        }
    }

    nlohmann::json const missing = cs.call("RequestStartTransaction",
                                           {{"idToken", {{"idToken", "CS-TOKEN"}, {"type", "Central"}}},
                                            {"remoteStartId", 8}, {"evseId", 9}});
    EXPECT_EQ(missing["result"]["status"], "Rejected") << missing.dump();
    nlohmann::json const stop = cs.call("RequestStopTransaction", {{"transactionId", "never-issued"}});
    EXPECT_EQ(stop["result"]["status"], "Rejected") << stop.dump();
    ASSERT_EQ(core().userGetStatus(first, status), stl::ErrorE::Ok);
    EXPECT_TRUE(status.authorized.get());
    ASSERT_EQ(core().userGetStatus(second, status), stl::ErrorE::Ok);
    EXPECT_TRUE(status.authorized.get());

    // Requests the station does not carry out say so.
    struct Refused {
        char const* action;
        nlohmann::json payload;
        char const* status;
    };
    std::vector<Refused> const refused = {
        {"ChangeAvailability", {{"operationalStatus", "Inoperative"}}, "Rejected"},
        {"UnlockConnector", {{"evseId", 1}, {"connectorId", 1}}, "UnlockFailed"},
        {"SendLocalList", {{"versionNumber", 1}, {"updateType", "Full"}}, "Failed"},
        {"UpdateFirmware",
         {{"requestId", 1}, {"firmware", {{"location", "ftp://127.0.0.1/fw"}, {"retrieveDateTime", "2026-03-09T08:00:00Z"}}}},
         "Rejected"},
        {"Reset", {{"type", "Immediate"}, {"evseId", 1}}, "Rejected"},
    };
    for (Refused const& r : refused) {
        nlohmann::json const answer = cs.call(r.action, r.payload);
        EXPECT_EQ(answer["result"]["status"], r.status) << r.action << " " << answer.dump();
    }
    EXPECT_EQ(stationStops.load(), 0);
    EXPECT_TRUE(noValidationFailure());
}

// RequestStopTransaction names one transaction: only its point stops (Ended on that EVSE, with
// stoppedReason Remote and trigger RemoteStop: the central system's own stop, not one at the
// station), the other keeps charging.
TEST_F(Ocpp201ServiceTest, RequestStopEndsOnlyTheNamedTransaction)
{
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const first = addPoint(1);
    qelt::cp::InternalId const second = addPoint(2);
    startAccepted();
    for (auto id : {first, second}) {
        ASSERT_TRUE(apply(id, A::ConnectVehicle));
        ASSERT_EQ(core().authorizeSession(stl::String("CS-TOKEN"), qelt::cp::common::AuthorizedByE::OCPP,
                                          stl::Optional<qelt::cp::InternalId>(id), false, nullptr),
                  stl::ErrorE::Ok);
        startCharging(id);
    }
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").size() >= 2; }));
    std::string txOfSecond;
    for (nlohmann::json const& p : payloads("TransactionEvent")) {
        if (p["evse"]["id"] == 2) {
            txOfSecond = p["transactionInfo"]["transactionId"];
        }
    }
    nlohmann::json const stop = cs.call("RequestStopTransaction", {{"transactionId", txOfSecond}});
    EXPECT_EQ(stop["result"]["status"], "Accepted") << stop.dump();
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").size() >= 3; }));
    nlohmann::json const ended = payloads("TransactionEvent")[2];
    EXPECT_EQ(ended["eventType"], "Ended");
    EXPECT_EQ(ended["transactionInfo"]["transactionId"], txOfSecond);
    EXPECT_EQ(ended["transactionInfo"]["stoppedReason"], "Remote");
    EXPECT_EQ(ended["triggerReason"], "RemoteStop");
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(first, status), stl::ErrorE::Ok);
    EXPECT_TRUE(status.authorized.get());
    EXPECT_TRUE(noValidationFailure());
}

// An authorization that no vehicle uses within 30 s is withdrawn on its own EVSE only: the EVSE
// charging under another card keeps its authorization and its status.
TEST_F(Ocpp201ServiceTest, AuthorizationTimeoutIsPerEvse)
{
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const charging = addPoint(1);
    qelt::cp::InternalId const waiting = addPoint(2);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(chargeWithCard(charging, "TAG-A"));
    cardAccepted(waiting, "TAG-B");
    // The time-out runs from when the worker takes the authorization in, which the test cannot
    // see: the clock moves on by more than the time-out until the authorization is withdrawn.
    qelt::cp::general::GeneralStatus status;
    ASSERT_TRUE(waitAdvancing([&](Log const&) {
        return core().userGetStatus(waiting, status) == stl::ErrorE::Ok && !status.authorized.get();
    }, stl::time::Sec(31)));
    ASSERT_EQ(core().userGetStatus(charging, status), stl::ErrorE::Ok);
    EXPECT_TRUE(status.authorized.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<nlohmann::json> const statuses = statusesOf(1);
    EXPECT_EQ(statuses.back()["connectorStatus"], "Occupied");
    for (nlohmann::json const& p : payloads("TransactionEvent")) {
        EXPECT_NE(p["eventType"], "Ended");
    }
    EXPECT_TRUE(noValidationFailure());
}

// The 30 s time-out withdraws only what OCPP gave: a point the HTTP API authorized without a vehicle
// keeps its authorization (its own source ends it), while the one the central system's token
// authorized loses it.
TEST_F(Ocpp201ServiceTest, AuthorizationTimeoutWithdrawsOnlyOcppAuthorizations)
{
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const ocppGiven = addPoint(1);
    qelt::cp::InternalId const httpGiven = addPoint(2);
    startAccepted();
    ASSERT_EQ(core().authorize(httpGiven, stl::String("HTTP-TOKEN"), qelt::cp::common::AuthorizedByE::Remote),
              stl::ErrorE::Ok);
    ASSERT_EQ(core().authorize(ocppGiven, stl::String("CS-TOKEN"), qelt::cp::common::AuthorizedByE::OCPP),
              stl::ErrorE::Ok);
    // The time-out runs from when the worker takes the authorizations in: the clock moves on by
    // more than the time-out until the central system's one is withdrawn.
    qelt::cp::general::GeneralStatus status;
    ASSERT_TRUE(waitAdvancing([&](Log const&) {
        return core().userGetStatus(ocppGiven, status) == stl::ErrorE::Ok && !status.authorized.get();
    }, stl::time::Sec(31)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // further passes of the worker
    ASSERT_EQ(core().userGetStatus(httpGiven, status), stl::ErrorE::Ok);
    EXPECT_TRUE(status.authorized.get());
    EXPECT_EQ(status.authorized_by.get(), qelt::cp::common::AuthorizedByE::Remote);
    EXPECT_TRUE(noValidationFailure());
}

// Unplugging while the transaction is still open ends it (EVDisconnected); a StatusNotification
// that failed is sent again until the central system takes it.
TEST_F(Ocpp201ServiceTest, UnplugEndsTheTransactionAndFailedStatusIsResent)
{
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const id = addPoint(1);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(chargeWithCard(id, "TAG-1"));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return statusesOf(1).size() >= 2; }));
    ASSERT_TRUE(cs.setScenario({{"callError", {{"StatusNotification", "InternalError"}}}}));
    ASSERT_TRUE(apply(id, A::DisconnectVehicle));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").size() >= 2; }));
    nlohmann::json const ended = payloads("TransactionEvent")[1];
    EXPECT_EQ(ended["eventType"], "Ended");
    EXPECT_EQ(ended["transactionInfo"]["stoppedReason"], "EVDisconnected");
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return statusesOf(1).size() >= 3; }));
    ASSERT_TRUE(cs.setScenario({{"callError", nlohmann::json::object()}}));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return statusesOf(1).size() >= 4; }, stl::time::Sec(1)));
    std::vector<nlohmann::json> const statuses = statusesOf(1);
    EXPECT_EQ(statuses[2]["connectorStatus"], "Available");
    EXPECT_EQ(statuses[3]["connectorStatus"], "Available");
    EXPECT_TRUE(noValidationFailure());
}


// TransactionEvents the central system did not answer survive a restart of the service in their
// order, each resent with the CALL id of its first attempt; the transaction still charging is
// resumed (its seqNo goes on), not begun again.
TEST_F(Ocpp201ServiceTest, UndeliveredEventsSurviveARestartInOrderWithTheirIds)
{
    callTimeoutMs = 2000;
    ASSERT_TRUE(startCentralSystem({{"noAnswer", {"TransactionEvent"}}}));
    qelt::cp::InternalId const id = addPoint(1);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(chargeWithCard(id, "TAG-1"));
    std::string const firstId = CentralSystem::calls(cs.log(), "TransactionEvent")[0]["message"][1];
    // The call times out (2 s) and a sample interval (5 s) passes: Started and Updated wait.
    clock.advance(stl::time::Sec(6));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    service.stop();
    ASSERT_TRUE(cs.setScenario({{"noAnswer", nlohmann::json::array()}}));

    service.init(document());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return count("TransactionEvent") >= 3; }, stl::time::Sec(1)));
    Log const calls = CentralSystem::calls(cs.log(), "TransactionEvent");
    EXPECT_EQ(calls[1]["message"][1], firstId);
    EXPECT_EQ(calls[1]["message"][3]["eventType"], "Started");
    EXPECT_EQ(calls[2]["message"][3]["eventType"], "Updated");
    EXPECT_EQ(calls[2]["message"][3]["seqNo"], 1);
    std::string const txId = calls[1]["message"][3]["transactionInfo"]["transactionId"];
    std::size_t const before = count("TransactionEvent");
    ASSERT_TRUE(apply(id, A::StopCharging));
    ASSERT_TRUE(waitAdvancing([&](Log const&) {
        std::vector<nlohmann::json> const events = payloads("TransactionEvent");
        return !events.empty() && events.back()["eventType"] == "Ended";
    }));
    std::vector<nlohmann::json> const events = payloads("TransactionEvent");
    EXPECT_GT(events.size(), before);
    EXPECT_EQ(events.back()["transactionInfo"]["transactionId"], txId);
    EXPECT_EQ(events.back()["seqNo"], events[events.size() - 2]["seqNo"].get<int>() + 1);
    for (std::size_t i = before; i < events.size(); ++i) {
        EXPECT_NE(events[i]["eventType"], "Started");
    }
    EXPECT_TRUE(noValidationFailure());
}

// A transaction whose charge ended while the service was down is ended at the next start, not
// left open at the central system.
TEST_F(Ocpp201ServiceTest, TransactionThatDidNotSurviveARestartIsEnded)
{
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const id = addPoint(1);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(plugCardCharge(id, "TAG-1"));
    ASSERT_TRUE(waitAdvancing([](Log const& log) {
        Log const calls = CentralSystem::calls(log, "TransactionEvent");
        return !calls.empty() && CentralSystem::answerTo(log, calls[0]["message"][1], "out").is_object();
    }));
    ASSERT_TRUE(waitEventsDelivered()); // the answer reached the station
    service.stop();
    ASSERT_TRUE(apply(id, A::StopCharging));
    ASSERT_TRUE(apply(id, A::DisconnectVehicle));
    service.init(document());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return count("TransactionEvent") >= 2; }, stl::time::Sec(1)));
    std::vector<nlohmann::json> const events = payloads("TransactionEvent");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["eventType"], "Ended");
    EXPECT_EQ(events[1]["seqNo"], 1);
    EXPECT_EQ(events[1]["transactionInfo"]["transactionId"], events[0]["transactionInfo"]["transactionId"]);
    EXPECT_EQ(events[1]["transactionInfo"]["stoppedReason"], "Reboot");
    // Only once: the next start has nothing left to end.
    ASSERT_TRUE(waitAdvancing([](Log const& log) {
        return CentralSystem::answerTo(log, CentralSystem::calls(log, "TransactionEvent")[1]["message"][1], "out")
            .is_object();
    }));
    ASSERT_TRUE(waitEventsDelivered());
    service.stop();
    service.init(document());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return count("BootNotification") >= 3; }, stl::time::Sec(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count("TransactionEvent"), 2u);
    EXPECT_TRUE(noValidationFailure());
}

// Reset OnIdle waits for the running transaction to end (answer Scheduled) and then stops the
// station; Immediate ends the transaction first (ImmediateReset / ResetCommand) and stops it.
TEST_F(Ocpp201ServiceTest, ResetStopsTheStationAfterItsTransactions)
{
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const id = addPoint(1);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(chargeWithCard(id, "TAG-1"));
    nlohmann::json const onIdle = cs.call("Reset", {{"type", "OnIdle"}});
    EXPECT_EQ(onIdle["result"]["status"], "Scheduled") << onIdle.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(stationStops.load(), 0);
    ASSERT_TRUE(apply(id, A::StopCharging));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return stationStops.load() == 1; }));
    EXPECT_EQ(payloads("TransactionEvent").back()["eventType"], "Ended");

    service.stop();
    stationStops = 0;
    service.init(document());
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return count("BootNotification") >= 2; }, stl::time::Sec(1)));
    ASSERT_TRUE(apply(id, A::DisconnectVehicle));
    ASSERT_NO_FATAL_FAILURE(plugCardCharge(id, "TAG-2"));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return payloads("TransactionEvent").back()["eventType"] == "Started"; }));
    nlohmann::json const immediate = cs.call("Reset", {{"type", "Immediate"}});
    EXPECT_EQ(immediate["result"]["status"], "Accepted") << immediate.dump();
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return stationStops.load() == 1; }));
    nlohmann::json const ended = payloads("TransactionEvent").back();
    EXPECT_EQ(ended["eventType"], "Ended");
    EXPECT_EQ(ended["triggerReason"], "ResetCommand");
    EXPECT_EQ(ended["transactionInfo"]["stoppedReason"], "ImmediateReset");
    EXPECT_TRUE(noValidationFailure());
}


// Without the message schemas nothing could be checked: the service does not start at all.
TEST_F(Ocpp201ServiceTest, WithoutSchemasTheServiceDoesNotStart)
{
    ASSERT_TRUE(startCentralSystem());
    ASSERT_TRUE(qelt::test::runProgram({"rm", "-rf", station.path("schemas")}));
    service.init(document());
    EXPECT_FALSE(service.start());
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.connectionStatus(), qelt::protocol::ProtocolConnectionStatusE::Error);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(CentralSystem::events(cs.log(), "connect").empty());
}


// The Heartbeat interval is the one of the accepting BootNotification answer (here 40 s, not the
// configured 300 s).
TEST_F(Ocpp201ServiceTest, HeartbeatFollowsTheBootAnswer)
{
    ASSERT_TRUE(startCentralSystem({{"bootInterval", 40}}));
    addPoint(1);
    startAccepted();
    advanceSettled(stl::time::Sec(39));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count("Heartbeat"), 0u);
    advanceSettled(stl::time::Sec(1));
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return count("Heartbeat") == 1; }, stl::time::Sec(1)));
    advanceSettled(stl::time::Sec(38));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count("Heartbeat"), 1u);
    ASSERT_TRUE(waitAdvancing([this](Log const&) { return count("Heartbeat") == 2; }, stl::time::Sec(1)));
    EXPECT_TRUE(noValidationFailure());
}

} // namespace
