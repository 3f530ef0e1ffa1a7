// The OCPP 1.6 charge point against the local central system (ocpp-rpc in strict mode, which
// validates every message of the station against the OCPP 1.6 JSON schemas).

#include <algorithm>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "log/logger.h"
#include "stl/mask.h"

#include "ocpp16_test_support.h"

using namespace ocpp16test;
using qelt::test::CentralSystem;

namespace {

class Ocpp16ChargePoint : public Ocpp16Fixture {};

} // namespace

// A BootNotification answered Pending is repeated after the answered interval; the session opens
// only with Accepted, and nothing else is sent before it.
TEST_F(Ocpp16ChargePoint, BootPendingThenAccepted)
{
    startCs({{"boot", {"Pending", "Accepted"}}, {"pendingInterval", 1}, {"bootInterval", 300}});
    startCp();
    ASSERT_TRUE(waitSession());
    EXPECT_EQ(m_cp->getRegistrationStatus(), RegistrationStatus::Accepted);

    auto const calls = allCalls(m_cs.log());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "BootNotification");
    EXPECT_EQ(calls[1].first, "BootNotification");
    EXPECT_EQ(calls[0].second["chargePointVendor"], "Qelt");
    EXPECT_EQ(calls[0].second["chargePointModel"], "Wallbox");
    EXPECT_EQ(calls[0].second["chargePointSerialNumber"], "SN-0001");
    EXPECT_EQ(calls[0].second["firmwareVersion"], "1.2.3");

    auto const boots = m_handler.events("bootNotification");
    ASSERT_EQ(boots.size(), 2u);
    EXPECT_EQ(boots[0]["status"], "Pending");
    EXPECT_EQ(boots[1]["status"], "Accepted");
    // The Accepted interval is the heartbeat interval from now on.
    EXPECT_EQ(m_config->heartbeatInterval(), std::chrono::seconds(300));
}

// While the registration is pending, StatusNotification is not sent and reports failure.
TEST_F(Ocpp16ChargePoint, NothingSentWhilePending)
{
    startCs({{"boot", {"Pending"}}, {"pendingInterval", 30}});
    startCp();
    ASSERT_TRUE(m_handler.waitForEvent("bootNotification"));
    EXPECT_EQ(m_cp->getRegistrationStatus(), RegistrationStatus::Pending);
    EXPECT_FALSE(m_cp->statusNotification(1, ChargePointStatus::Available));
    std::string parent;
    EXPECT_EQ(m_cp->authorize(0, "TAG1", parent), AuthorizationStatus::Invalid);
    for (auto const& c : allCalls(m_cs.log())) {
        EXPECT_EQ(c.first, "BootNotification");
    }
    EXPECT_TRUE(m_handler.events("connectionStateChanged").empty());
}

// Heartbeat goes out every HeartbeatInterval (the interval of the BootNotification answer) and
// its time reaches the handler.
TEST_F(Ocpp16ChargePoint, HeartbeatEveryInterval)
{
    startCs({{"bootInterval", 1}});
    startCp();
    ASSERT_TRUE(waitSession());
    EXPECT_EQ(m_config->heartbeatInterval(), std::chrono::seconds(1));
    ASSERT_TRUE(waitCalls("Heartbeat", 2));
    ASSERT_TRUE(m_handler.waitForEvent("datetimeReceived"));
    ocpp::types::DateTime received;
    EXPECT_TRUE(received.assign(m_handler.events("datetimeReceived")[0]["time"].get<std::string>()));
}

// A StatusNotification equal to the last one delivered for its connector is skipped unless
// forced; another status or another connector is sent.
TEST_F(Ocpp16ChargePoint, StatusNotificationSkipsDuplicates)
{
    startCs();
    startCp();
    ASSERT_TRUE(waitSession());
    EXPECT_TRUE(m_cp->statusNotification(1, ChargePointStatus::Available));
    EXPECT_TRUE(m_cp->statusNotification(1, ChargePointStatus::Available));
    EXPECT_TRUE(m_cp->statusNotification(1, ChargePointStatus::Available, ChargePointErrorCode::NoError, "", "", "",
                                         true));
    EXPECT_TRUE(m_cp->statusNotification(2, ChargePointStatus::Available));
    EXPECT_TRUE(m_cp->statusNotification(1, ChargePointStatus::Faulted, ChargePointErrorCode::GroundFailure,
                                         "leak", "Qelt", "E42"));
    EXPECT_TRUE(m_cp->statusNotification(1, ChargePointStatus::Faulted, ChargePointErrorCode::GroundFailure,
                                         "leak", "Qelt", "E42"));

    auto const sent = payloads(m_cs.log(), "StatusNotification");
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["connectorId"], 1);
    EXPECT_EQ(sent[0]["status"], "Available");
    EXPECT_EQ(sent[0]["errorCode"], "NoError");
    EXPECT_EQ(sent[1]["connectorId"], 1);
    EXPECT_EQ(sent[2]["connectorId"], 2);
    EXPECT_EQ(sent[3]["status"], "Faulted");
    EXPECT_EQ(sent[3]["errorCode"], "GroundFailure");
    EXPECT_EQ(sent[3]["info"], "leak");
    EXPECT_EQ(sent[3]["vendorId"], "Qelt");
    EXPECT_EQ(sent[3]["vendorErrorCode"], "E42");
    // A connector beyond NumberOfConnectors is refused.
    EXPECT_FALSE(m_cp->statusNotification(3, ChargePointStatus::Available));
}

// Authorize returns the central system's idTag status and parent idTag.
TEST_F(Ocpp16ChargePoint, AuthorizeAcceptedAndRejected)
{
    startCs({{"rejectedIdTags", {"BAD1"}}, {"idTagStatus", {{"OLD1", "Expired"}}}, {"parentIdTags", {{"TAG1", "FLEET"}}}});
    startCp();
    ASSERT_TRUE(waitSession());
    struct Case {
        char const* idTag;
        AuthorizationStatus status;
        char const* parent;
    };
    for (Case const& c : {Case{"TAG1", AuthorizationStatus::Accepted, "FLEET"},
                          Case{"BAD1", AuthorizationStatus::Invalid, ""},
                          Case{"OLD1", AuthorizationStatus::Expired, ""}}) {
        std::string parent;
        EXPECT_EQ(m_cp->authorize(0, c.idTag, parent), c.status) << c.idTag;
        EXPECT_EQ(parent, c.parent) << c.idTag;
    }
    auto const sent = payloads(m_cs.log(), "Authorize");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (nlohmann::json{{"idTag", "TAG1"}}));
}

// Without an answer the offline rule applies: Invalid, or Accepted with AllowOfflineTxForUnknownId.
TEST_F(Ocpp16ChargePoint, AuthorizeWithoutAnswerFollowsOfflineRule)
{
    startCs({{"noAnswer", {"Authorize"}}});
    startCp([](TestConfig& c) { c.cp("CallRequestTimeout", "300"); });
    ASSERT_TRUE(waitSession());
    std::string parent;
    EXPECT_EQ(m_cp->authorize(0, "TAG1", parent), AuthorizationStatus::Invalid);
    m_config->ocpp("AllowOfflineTxForUnknownId", "true");
    EXPECT_EQ(m_cp->authorize(0, "TAG1", parent), AuthorizationStatus::Accepted);
    // An idTag longer than the protocol's 20 characters is never sent.
    EXPECT_EQ(m_cp->authorize(0, "123456789012345678901", parent), AuthorizationStatus::Invalid);
    EXPECT_EQ(payloads(m_cs.log(), "Authorize").size(), 2u);
}

// StartTransaction carries meterStart from the handler and returns the central system's id; the
// StopTransaction of the connector carries that id, meterStop and the reason.
TEST_F(Ocpp16ChargePoint, StartAndStopTransaction)
{
    startCs({{"transactionIdStart", 100}});
    startCp();
    ASSERT_TRUE(waitSession());
    m_handler.setEnergy(1, 12000);
    int txId = 0;
    EXPECT_EQ(m_cp->startTransaction(1, "TAG1", txId), AuthorizationStatus::Accepted);
    EXPECT_EQ(txId, 100);

    int activeId = 0;
    std::string activeTag;
    ASSERT_TRUE(m_cp->getActiveTransaction(1, activeId, activeTag));
    EXPECT_EQ(activeId, 100);
    EXPECT_EQ(activeTag, "TAG1");
    EXPECT_FALSE(m_cp->getActiveTransaction(2, activeId, activeTag));

    m_handler.setEnergy(1, 15500);
    EXPECT_TRUE(m_cp->stopTransaction(1, "TAG1", Reason::EVDisconnected));
    EXPECT_FALSE(m_cp->getActiveTransaction(1, activeId, activeTag));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));

    auto const starts = payloads(m_cs.log(), "StartTransaction");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["connectorId"], 1);
    EXPECT_EQ(starts[0]["idTag"], "TAG1");
    EXPECT_EQ(starts[0]["meterStart"], 12000);
    auto const stops = payloads(m_cs.log(), "StopTransaction");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["transactionId"], 100);
    EXPECT_EQ(stops[0]["meterStop"], 15500);
    EXPECT_EQ(stops[0]["reason"], "EVDisconnected");
    EXPECT_EQ(stops[0]["idTag"], "TAG1");
    // No open transaction: nothing to stop.
    EXPECT_FALSE(m_cp->stopTransaction(1, "TAG1", Reason::Local));
}

// A StartTransaction refused by the central system returns its status and id; the transaction
// stays open until the program stops it.
TEST_F(Ocpp16ChargePoint, StartTransactionRefused)
{
    startCs({{"rejectedIdTags", {"BAD1"}}, {"transactionIdStart", 7}});
    startCp();
    ASSERT_TRUE(waitSession());
    int txId = 0;
    EXPECT_EQ(m_cp->startTransaction(2, "BAD1", txId), AuthorizationStatus::Invalid);
    EXPECT_EQ(txId, 7);
    EXPECT_TRUE(m_cp->stopTransaction(2, "BAD1", Reason::DeAuthorized));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));
    EXPECT_EQ(payloads(m_cs.log(), "StopTransaction")[0]["reason"], "DeAuthorized");
    // The handler hears no deauthorization: the caller had the answer in hand.
    EXPECT_TRUE(m_handler.events("transactionDeAuthorized").empty());
}

// MeterValues of a connector with an open transaction carry its id; without one they carry none.
// Every field of the sampled values reaches the central system.
TEST_F(Ocpp16ChargePoint, MeterValues)
{
    startCs({{"transactionIdStart", 55}});
    startCp();
    ASSERT_TRUE(waitSession());
    MeterValue mv;
    mv.timestamp.assign("2026-03-09T08:05:03Z");
    SampledValue v;
    v.value = "16.000000";
    v.context = ReadingContext::SamplePeriodic;
    v.measurand = Measurand::CurrentImport;
    v.phase = Phase::L2;
    v.location = Location::Outlet;
    v.unit = UnitOfMeasure::A;
    mv.sampledValue.push_back(v);
    SampledValue e;
    e.value = "1234";
    mv.sampledValue.push_back(e);

    EXPECT_TRUE(m_cp->sendMeterValues(2, {mv}));
    int txId = 0;
    ASSERT_EQ(m_cp->startTransaction(1, "TAG1", txId), AuthorizationStatus::Accepted);
    EXPECT_TRUE(m_cp->sendMeterValues(1, {mv, mv}));
    ASSERT_TRUE(waitCalls("MeterValues", 2));

    auto const sent = payloads(m_cs.log(), "MeterValues");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["connectorId"], 2);
    EXPECT_FALSE(sent[0].contains("transactionId"));
    EXPECT_EQ(sent[1]["connectorId"], 1);
    EXPECT_EQ(sent[1]["transactionId"], 55);
    ASSERT_EQ(sent[1]["meterValue"].size(), 2u);
    auto const& mv0 = sent[1]["meterValue"][0];
    EXPECT_EQ(mv0["timestamp"], "2026-03-09T08:05:03Z");
    EXPECT_EQ(mv0["sampledValue"][0],
              (nlohmann::json{{"value", "16.000000"}, {"context", "Sample.Periodic"}, {"measurand", "Current.Import"},
                              {"phase", "L2"}, {"location", "Outlet"}, {"unit", "A"}}));
    EXPECT_EQ(mv0["sampledValue"][1], (nlohmann::json{{"value", "1234"}}));
}

// RemoteStartTransaction reaches the handler with its connector (0 when none is named);
// RemoteStopTransaction is mapped to the connector of the transaction and an unknown id refused.
TEST_F(Ocpp16ChargePoint, RemoteStartAndStop)
{
    startCs({{"transactionIdStart", 31}});
    startCp();
    ASSERT_TRUE(waitSession());

    auto outcome = csCall("RemoteStartTransaction", {{"connectorId", 2}, {"idTag", "TAG9"}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    outcome = csCall("RemoteStartTransaction", {{"idTag", "TAG8"}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    outcome = csCall("RemoteStartTransaction", {{"connectorId", 5}, {"idTag", "TAG8"}});
    EXPECT_EQ(outcome["result"]["status"], "Rejected");
    m_handler.remoteStartAnswer = false;
    outcome = csCall("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "TAG7"}});
    EXPECT_EQ(outcome["result"]["status"], "Rejected");
    auto const starts = m_handler.events("remoteStart");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], (nlohmann::json{{"cb", "remoteStart"}, {"connector", 2}, {"idTag", "TAG9"}}));
    EXPECT_EQ(starts[1]["connector"], 0);

    int txId = 0;
    ASSERT_EQ(m_cp->startTransaction(2, "TAG9", txId), AuthorizationStatus::Accepted);
    ASSERT_EQ(txId, 31);
    outcome = csCall("RemoteStopTransaction", {{"transactionId", 999}});
    EXPECT_EQ(outcome["result"]["status"], "Rejected");
    outcome = csCall("RemoteStopTransaction", {{"transactionId", 31}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    auto const stops = m_handler.events("remoteStop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["connector"], 2);
}

// GetConfiguration and ChangeConfiguration are answered through the configuration interface.
TEST_F(Ocpp16ChargePoint, GetAndChangeConfiguration)
{
    startCs();
    startCp([](TestConfig& c) { c.ocpp("AuthorizationKey", "0011223344556677"); });
    ASSERT_TRUE(waitSession());

    auto outcome = csCall("ChangeConfiguration", {{"key", "HeartbeatInterval"}, {"value", "60"}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    EXPECT_EQ(m_config->heartbeatInterval(), std::chrono::seconds(60));
    outcome = csCall("ChangeConfiguration", {{"key", "NumberOfConnectors"}, {"value", "9"}});
    EXPECT_EQ(outcome["result"]["status"], "Rejected");
    outcome = csCall("ChangeConfiguration", {{"key", "NoSuchKey"}, {"value", "1"}});
    EXPECT_EQ(outcome["result"]["status"], "NotSupported");
    outcome = csCall("ChangeConfiguration", {{"key", "WebSocketPingInterval"}, {"value", "30"}});
    EXPECT_EQ(outcome["result"]["status"], "RebootRequired");

    outcome = csCall("GetConfiguration", {{"key", {"HeartbeatInterval", "NoSuchKey", "AuthorizationKey"}}});
    auto const& result = outcome["result"];
    ASSERT_EQ(result["configurationKey"].size(), 2u);
    EXPECT_EQ(result["configurationKey"][0],
              (nlohmann::json{{"key", "HeartbeatInterval"}, {"readonly", false}, {"value", "60"}}));
    // A write-only key is reported without its value.
    EXPECT_EQ(result["configurationKey"][1], (nlohmann::json{{"key", "AuthorizationKey"}, {"readonly", false}}));
    EXPECT_EQ(result["unknownKey"], (nlohmann::json{"NoSuchKey"}));

    outcome = csCall("GetConfiguration", nlohmann::json::object());
    EXPECT_EQ(outcome["result"]["configurationKey"].size(), m_config->ini().section("Ocpp").size());
    EXPECT_FALSE(outcome["result"].contains("unknownKey"));
}

// An action the stack does not serve is answered NotImplemented; a malformed payload with the
// OCPP-J error of its fault.
TEST_F(Ocpp16ChargePoint, UnknownActionAndMalformedPayload)
{
    startCs();
    startCp();
    ASSERT_TRUE(waitSession());
    ASSERT_TRUE(m_cs.command({{"cmd", "raw"}, {"message", R"([2,"u1","Frobnicate",{}])"}}));
    ASSERT_TRUE(m_cs.waitFor([](Log const& log) { return !CentralSystem::answerTo(log, "u1", "in").is_null(); }));
    EXPECT_EQ(CentralSystem::answerTo(m_cs.log(), "u1", "in")["message"][2], "NotImplemented");

    struct Case {
        char const* frame;
        char const* code;
    };
    for (Case const& c : {Case{R"([2,"m1","ChangeAvailability",{"connectorId":"one","type":"Operative"}])",
                               "TypeConstraintViolation"},
                          Case{R"([2,"m2","ChangeAvailability",{"type":"Operative"}])", "OccurenceConstraintViolation"},
                          Case{R"([2,"m3","ChangeAvailability",{"connectorId":1,"type":"Sideways"}])",
                               "PropertyConstraintViolation"}}) {
        ASSERT_TRUE(m_cs.command({{"cmd", "raw"}, {"message", c.frame}}));
        std::string const id = nlohmann::json::parse(c.frame)[1];
        ASSERT_TRUE(m_cs.waitFor([&](Log const& log) { return !CentralSystem::answerTo(log, id, "in").is_null(); }))
            << c.frame;
        auto const answer = CentralSystem::answerTo(m_cs.log(), id, "in");
        EXPECT_EQ(answer["message"][0], 4) << c.frame;
        EXPECT_EQ(answer["message"][2], c.code) << c.frame;
    }
    EXPECT_TRUE(m_handler.events("changeAvailability").empty());
}

// ChangeAvailability, Reset, UnlockConnector, DataTransfer and ClearCache are answered from the
// handler (ClearCache by the stack, which keeps no cache); connectors out of range are refused
// without asking the handler.
TEST_F(Ocpp16ChargePoint, CentralSystemRequests)
{
    startCs();
    startCp();
    ASSERT_TRUE(waitSession());
    EXPECT_EQ(csCall("ChangeAvailability", {{"connectorId", 0}, {"type", "Inoperative"}})["result"]["status"],
              "Accepted");
    EXPECT_EQ(csCall("ChangeAvailability", {{"connectorId", 3}, {"type", "Operative"}})["result"]["status"],
              "Rejected");
    EXPECT_EQ(csCall("Reset", {{"type", "Soft"}})["result"]["status"], "Accepted");
    m_handler.resetAnswer = false;
    EXPECT_EQ(csCall("Reset", {{"type", "Hard"}})["result"]["status"], "Rejected");
    EXPECT_EQ(csCall("UnlockConnector", {{"connectorId", 2}})["result"]["status"], "Unlocked");
    EXPECT_EQ(csCall("UnlockConnector", {{"connectorId", 0}})["result"]["status"], "NotSupported");
    auto dt = csCall("DataTransfer", {{"vendorId", "vendor_test"}, {"messageId", "message_test"}, {"data", "x"}});
    EXPECT_EQ(dt["result"], (nlohmann::json{{"status", "Accepted"}, {"data", "Hop!"}}));
    dt = csCall("DataTransfer", {{"vendorId", "other"}});
    EXPECT_EQ(dt["result"], (nlohmann::json{{"status", "UnknownVendorId"}}));
    EXPECT_EQ(csCall("ClearCache", nlohmann::json::object())["result"]["status"], "Accepted");

    auto const availability = m_handler.events("changeAvailability");
    ASSERT_EQ(availability.size(), 1u);
    EXPECT_EQ(availability[0]["connector"], 0);
    EXPECT_EQ(availability[0]["type"], "Inoperative");
    auto const resets = m_handler.events("reset");
    ASSERT_EQ(resets.size(), 2u);
    EXPECT_EQ(resets[0]["type"], "Soft");
    EXPECT_EQ(resets[1]["type"], "Hard");
    auto const unlocks = m_handler.events("unlock");
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0]["connector"], 2);
    auto const transfers = m_handler.events("dataTransfer");
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0]["data"], "x");
    EXPECT_EQ(transfers[1]["messageId"], "");
}

// ReserveNow starts a reservation (Occupied for a connector already reserved under another id),
// CancelReservation ends it as canceled, expiry ends it as expired, and a StartTransaction of the
// reserved idTag carries the reservation id.
TEST_F(Ocpp16ChargePoint, Reservations)
{
    startCs();
    startCp();
    ASSERT_TRUE(waitSession());
    std::string const later = ocpp::types::DateTime(ocpp::types::DateTime::now().timestamp() + 3600).str();
    std::string const soon = ocpp::types::DateTime(ocpp::types::DateTime::now().timestamp() + 1).str();
    auto reserve = [&](int connector, std::string const& expiry, char const* idTag, int id) {
        return csCall("ReserveNow", {{"connectorId", connector},
                                        {"expiryDate", expiry},
                                        {"idTag", idTag},
                                        {"reservationId", id}})["result"]["status"];
    };
    EXPECT_EQ(reserve(1, later, "TAG1", 11), "Accepted");
    EXPECT_EQ(reserve(1, later, "TAG2", 12), "Occupied");
    EXPECT_EQ(reserve(3, later, "TAG2", 13), "Rejected");
    EXPECT_EQ(csCall("CancelReservation", {{"reservationId", 11}})["result"]["status"], "Accepted");
    EXPECT_EQ(csCall("CancelReservation", {{"reservationId", 11}})["result"]["status"], "Rejected");
    EXPECT_EQ(reserve(2, soon, "TAG3", 14), "Accepted");
    ASSERT_TRUE(m_handler.waitForEvent("reservationEnded", 2));
    EXPECT_EQ(reserve(1, later, "TAG4", 15), "Accepted");
    int txId = 0;
    ASSERT_EQ(m_cp->startTransaction(1, "TAG4", txId), AuthorizationStatus::Accepted);

    auto const ended = m_handler.events("reservationEnded");
    EXPECT_EQ(ended[0], (nlohmann::json{{"cb", "reservationEnded"}, {"connector", 1}, {"canceled", true}}));
    EXPECT_EQ(ended[1], (nlohmann::json{{"cb", "reservationEnded"}, {"connector", 2}, {"canceled", false}}));
    EXPECT_EQ(m_handler.events("reservationStarted").size(), 3u);
    EXPECT_EQ(payloads(m_cs.log(), "StartTransaction")[0]["reservationId"], 15);
}

// TriggerMessage is answered first and the requested message follows (a firmware status with
// nothing going on is Idle); a connector beyond the count is Rejected.
TEST_F(Ocpp16ChargePoint, TriggerMessage)
{
    startCs();
    startCp();
    ASSERT_TRUE(waitSession());
    m_handler.setEnergy(2, 777);
    ASSERT_TRUE(m_cp->statusNotification(2, ChargePointStatus::Charging));

    EXPECT_EQ(csCall("TriggerMessage", {{"requestedMessage", "Heartbeat"}})["result"]["status"], "Accepted");
    ASSERT_TRUE(waitCalls("Heartbeat", 1));
    EXPECT_EQ(csCall("TriggerMessage", {{"requestedMessage", "StatusNotification"}, {"connectorId", 2}})["result"]
                  ["status"],
              "Accepted");
    ASSERT_TRUE(waitCalls("StatusNotification", 2));
    EXPECT_EQ(payloads(m_cs.log(), "StatusNotification")[1]["status"], "Charging");
    EXPECT_EQ(csCall("TriggerMessage", {{"requestedMessage", "MeterValues"}, {"connectorId", 2}})["result"]["status"],
              "Accepted");
    ASSERT_TRUE(waitCalls("MeterValues", 1));
    auto const mv = payloads(m_cs.log(), "MeterValues")[0];
    EXPECT_EQ(mv["connectorId"], 2);
    EXPECT_EQ(mv["meterValue"][0]["sampledValue"][0]["value"], "777");
    EXPECT_EQ(mv["meterValue"][0]["sampledValue"][0]["context"], "Trigger");
    EXPECT_EQ(csCall("TriggerMessage", {{"requestedMessage", "BootNotification"}})["result"]["status"], "Accepted");
    ASSERT_TRUE(waitCalls("BootNotification", 2));
    EXPECT_EQ(csCall("TriggerMessage", {{"requestedMessage", "FirmwareStatusNotification"}})["result"]["status"],
              "Accepted");
    ASSERT_TRUE(waitCalls("FirmwareStatusNotification", 1));
    EXPECT_EQ(payloads(m_cs.log(), "FirmwareStatusNotification")[0]["status"], "Idle");
    EXPECT_EQ(csCall("TriggerMessage", {{"requestedMessage", "Heartbeat"}, {"connectorId", 9}})["result"]["status"],
              "Rejected");
    // A triggered BootNotification on an accepted session does not drop the session.
    EXPECT_EQ(m_handler.events("connectionStateChanged").size(), 1u);
}

// Clock-aligned meter values are taken from the handler for every connector each
// ClockAlignedDataInterval, with context Sample.Clock and the time stamp of the interval boundary
// (counted from midnight UTC).
TEST_F(Ocpp16ChargePoint, ClockAlignedMeterValues)
{
    startCs();
    startCp([](TestConfig& c) { c.ocpp("ClockAlignedDataInterval", "2"); });
    m_handler.setEnergy(1, 4242);
    m_handler.setEnergy(2, 17);
    ASSERT_TRUE(waitSession());
    ASSERT_TRUE(waitCalls("MeterValues", 2));
    auto const sent = payloads(m_cs.log(), "MeterValues");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0]["connectorId"], 1);
    EXPECT_EQ(sent[1]["connectorId"], 2);
    EXPECT_EQ(sent[0]["meterValue"][0]["sampledValue"][0]["value"], "4242");
    EXPECT_EQ(sent[1]["meterValue"][0]["sampledValue"][0]["value"], "17");
    for (std::size_t i = 0; i < 2; ++i) {
        auto const& sampled = sent[i]["meterValue"][0]["sampledValue"][0];
        EXPECT_EQ(sampled["context"], "Sample.Clock");
        EXPECT_EQ(sampled["measurand"], "Energy.Active.Import.Register");
        EXPECT_FALSE(sent[i].contains("transactionId"));
        ocpp::types::DateTime at;
        ASSERT_TRUE(at.assign(sent[i]["meterValue"][0]["timestamp"].get<std::string>()));
        EXPECT_EQ(at.timestamp() % 2, 0);
    }
    EXPECT_EQ(sent[0]["meterValue"][0]["timestamp"], sent[1]["meterValue"][0]["timestamp"]);
}

// A transaction message answered with a CALLERROR is sent again after
// TransactionMessageRetryInterval and delivered once the central system accepts it.
TEST_F(Ocpp16ChargePoint, TransactionMessageRetried)
{
    startCs({{"callError", {{"StartTransaction", "InternalError"}}}});
    // Attempts enough that the scenario change below may land after any retry on a loaded machine.
    startCp([](TestConfig& c) {
        c.ocpp("TransactionMessageAttempts", "10");
        c.ocpp("TransactionMessageRetryInterval", "1");
    });
    ASSERT_TRUE(waitSession());
    int txId = 0;
    EXPECT_EQ(m_cp->startTransaction(1, "TAG1", txId), AuthorizationStatus::Accepted);
    EXPECT_LT(txId, 0);
    ASSERT_TRUE(waitCalls("StartTransaction", 1));
    ASSERT_TRUE(m_cs.setScenario({{"callError", nlohmann::json::object()}, {"transactionIdStart", 70}}));
    ASSERT_TRUE(waitCalls("StartTransaction", 2));
    int activeId = 0;
    std::string tag;
    ASSERT_TRUE(m_handler.waitFor([&](auto const&) { return m_cp->getActiveTransaction(1, activeId, tag) && activeId == 70; }));
    EXPECT_TRUE(m_cp->stopTransaction(1, tag, Reason::Local));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));
    EXPECT_EQ(payloads(m_cs.log(), "StopTransaction")[0]["transactionId"], 70);
    // Every attempt but the last got the CALLERROR, the last one was accepted, and none followed it.
    auto const log = m_cs.log();
    std::set<std::string> ids;
    for (auto const& frame : CentralSystem::calls(log, "StartTransaction")) {
        ids.insert(frame["message"][1].get<std::string>());
    }
    std::vector<int> answers;
    for (auto const& e : log) {
        if (e.value("dir", "") == "out" && e["message"].is_array() && e["message"].size() >= 3 &&
            e["message"][1].is_string() && ids.count(e["message"][1].get<std::string>()) != 0) {
            answers.push_back(e["message"][0].get<int>());
        }
    }
    ASSERT_EQ(answers.size(), CentralSystem::calls(log, "StartTransaction").size());
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers.back(), 3);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 4), static_cast<long>(answers.size()) - 1);
}

// After TransactionMessageAttempts failures a StartTransaction is given up, and with it the later
// messages of its transaction (they could only carry an id the central system never gave).
TEST_F(Ocpp16ChargePoint, TransactionMessageGivenUp)
{
    startCs({{"callError", {{"StartTransaction", "InternalError"}}}});
    startCp([](TestConfig& c) {
        c.ocpp("TransactionMessageAttempts", "2");
        c.ocpp("TransactionMessageRetryInterval", "1");
    });
    ASSERT_TRUE(waitSession());
    int txId = 0;
    m_cp->startTransaction(1, "TAG1", txId);
    EXPECT_TRUE(m_cp->stopTransaction(1, "TAG1", Reason::Local));
    ASSERT_TRUE(waitCalls("StartTransaction", 2));
    // The central system chose its CALLERROR for the second attempt as it came in; from here on it
    // accepts, so the next transaction is accepted on its first attempt instead of racing a retry.
    ASSERT_TRUE(m_cs.setScenario({{"callError", nlohmann::json::object()}, {"transactionIdStart", 40}}));
    // A message queued after the given-up transaction still goes out, which shows the queue moved on.
    m_cp->startTransaction(2, "TAG2", txId);
    int activeId = 0;
    std::string tag;
    ASSERT_TRUE(m_handler.waitFor([&](auto const&) { return m_cp->getActiveTransaction(2, activeId, tag) && activeId == 40; }));
    auto const starts = payloads(m_cs.log(), "StartTransaction");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0]["idTag"], "TAG1");
    EXPECT_EQ(starts[1]["idTag"], "TAG1");
    EXPECT_EQ(starts[2]["idTag"], "TAG2");
    EXPECT_TRUE(payloads(m_cs.log(), "StopTransaction").empty());
}

// A transaction message whose answer does not come in time is kept (it may never have reached
// the central system) and sent again, however often that happens.
TEST_F(Ocpp16ChargePoint, TransactionMessageTimeoutNotGivenUp)
{
    startCs({{"noAnswer", {"StartTransaction"}}, {"transactionIdStart", 90}});
    startCp([](TestConfig& c) {
        c.cp("CallRequestTimeout", "300");
        c.ocpp("TransactionMessageAttempts", "1");
        c.ocpp("TransactionMessageRetryInterval", "0");
    });
    ASSERT_TRUE(waitSession());
    int txId = 0;
    EXPECT_EQ(m_cp->startTransaction(1, "TAG1", txId), AuthorizationStatus::Accepted);
    EXPECT_LT(txId, 0);
    ASSERT_TRUE(waitCalls("StartTransaction", 3));
    ASSERT_TRUE(m_cs.setScenario({{"noAnswer", nlohmann::json::array()}}));
    int activeId = 0;
    std::string tag;
    EXPECT_TRUE(m_handler.waitFor([&](auto const&) { return m_cp->getActiveTransaction(1, activeId, tag) && activeId == 90; }));
}

// A transaction started while the central system is away gets a provisional negative id; when it
// comes back, a refused idTag is reported to the handler as a deauthorized transaction.
TEST_F(Ocpp16ChargePoint, LateRefusalDeauthorizes)
{
    startCs({{"rejectedIdTags", {"BAD1"}}});
    startCp();
    ASSERT_TRUE(waitSession());
    ASSERT_TRUE(m_cs.goAway());
    ASSERT_TRUE(m_handler.waitFor([](auto const& events) {
        return !events.empty() && events.back()["cb"] == "connectionStateChanged" && events.back()["connected"] == false;
    }));
    int txId = 0;
    EXPECT_EQ(m_cp->startTransaction(1, "BAD1", txId), AuthorizationStatus::Accepted);
    EXPECT_LT(txId, 0);
    int activeId = 0;
    std::string tag;
    ASSERT_TRUE(m_cp->getActiveTransaction(1, activeId, tag));
    EXPECT_EQ(activeId, txId);
    ASSERT_TRUE(m_cs.comeBack());
    ASSERT_TRUE(m_handler.waitForEvent("transactionDeAuthorized"));
    EXPECT_EQ(m_handler.events("transactionDeAuthorized")[0]["connector"], 1);
    ASSERT_TRUE(m_cp->getActiveTransaction(1, activeId, tag));
    EXPECT_GT(activeId, 0);
}

// stop() ends a call that waits for an answer that never comes.
TEST_F(Ocpp16ChargePoint, StopUnblocksCalls)
{
    startCs({{"noAnswer", {"Authorize"}}});
    startCp([](TestConfig& c) { c.cp("CallRequestTimeout", "600000"); });
    ASSERT_TRUE(waitSession());
    std::thread caller([&] {
        std::string parent;
        EXPECT_EQ(m_cp->authorize(0, "TAG1", parent), AuthorizationStatus::Invalid);
    });
    ASSERT_TRUE(waitCalls("Authorize", 1));
    EXPECT_TRUE(m_cp->stop());
    caller.join();
    // The handler hears of the end of the session.
    auto const states = m_handler.events("connectionStateChanged");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1]["connected"], false);
}

// Losing the connection ends the session; the next connection sends a BootNotification again and
// opens a new session.
TEST_F(Ocpp16ChargePoint, ReconnectBootsAgain)
{
    startCs();
    startCp();
    ASSERT_TRUE(waitSession());
    ASSERT_TRUE(m_cs.closeConnections());
    ASSERT_TRUE(waitSession(2));
    EXPECT_EQ(CentralSystem::calls(m_cs.log(), "BootNotification").size(), 2u);
    auto const states = m_handler.events("connectionStateChanged");
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[1]["connected"], false);
    // reconnect() drops the session and builds a new one as well.
    EXPECT_TRUE(m_cp->reconnect());
    ASSERT_TRUE(waitSession(3));
    EXPECT_EQ(CentralSystem::calls(m_cs.log(), "BootNotification").size(), 3u);
}

// A failed connection attempt is reported with the registration status.
TEST_F(Ocpp16ChargePoint, ConnectionFailedReported)
{
    startCs();
    ASSERT_TRUE(m_cs.goAway());
    startCp();
    ASSERT_TRUE(m_handler.waitForEvent("connectionFailed"));
    EXPECT_EQ(m_handler.events("connectionFailed")[0]["status"], "Pending");
}

// wss:// with a client certificate and Basic authentication (the AuthorizationKey as password).
TEST_F(Ocpp16ChargePoint, SecureConnection)
{
    qelt::test::TestCertificates certs;
    ASSERT_TRUE(certs.create("CP1")) << certs.error();
    CentralSystem::Options options;
    options.tlsCert = certs.serverCert();
    options.tlsKey = certs.serverKey();
    options.tlsCa = certs.caCert();
    options.requestCert = true;
    options.authPassword = "0123456789abcdef";
    ASSERT_TRUE(m_cs.start(options));
    startCp([&](TestConfig& c) {
        c.cp("TlsServerCertificateCa", certs.caCert());
        c.cp("TlsClientCertificate", certs.clientCert());
        c.cp("TlsClientCertificatePrivateKey", certs.clientKey());
        c.ocpp("AuthorizationKey", "0123456789abcdef");
    });
    ASSERT_TRUE(waitSession());
    auto const connects = CentralSystem::events(m_cs.log(), "connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["basicAuth"], true);
    EXPECT_EQ(connects[0]["clientCert"], "CP1");
    EXPECT_EQ(connects[0]["protocol"], "ocpp1.6");

    // A new key from the central system is used from the next connection on.
    auto const outcome = csCall("ChangeConfiguration", {{"key", "AuthorizationKey"}, {"value", "fedcba9876543210"}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    ASSERT_TRUE(m_cs.waitFor([](Log const& log) { return !CentralSystem::events(log, "rejected").empty(); }));
}

// idTags and the authorization key appear in the log only masked.
TEST_F(Ocpp16ChargePoint, SecretsMaskedInLog)
{
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    logging::getLogger()->sinks().push_back(sink);
    logging::getLogger()->set_level(spdlog::level::debug);
    startCs({{"transactionIdStart", 3}});
    startCp();
    ASSERT_TRUE(waitSession());
    std::string parent;
    m_cp->authorize(0, "SECRET0001TAG", parent);
    int txId = 0;
    m_cp->startTransaction(1, "SECRET0001TAG", txId);
    m_cp->stopTransaction(1, "SECRET0001TAG", Reason::Local);
    csCall("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "SECRET0001TAG"}});
    csCall("ReserveNow", {{"connectorId", 1},
                          {"expiryDate", "2099-01-01T00:00:00Z"},
                          {"idTag", "SECRET0001TAG"},
                          {"reservationId", 1}});
    csCall("ChangeConfiguration", {{"key", "AuthorizationKey"}, {"value", "KEY0123456789ABCDEF"}});
    m_cp->stop();
    auto& sinks = logging::getLogger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    std::string const text = captured.str();
    EXPECT_EQ(text.find("SECRET0001TAG"), std::string::npos);
    EXPECT_EQ(text.find("KEY0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(text.find(stl::maskSecret("SECRET0001TAG").c_str()), std::string::npos);
}

// create() gives nothing when the database cannot be made, and start() refuses a URL that is not
// ws:// or wss://.
TEST(Ocpp16Create, RefusesUnusableSetup)
{
    std::string const dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/file") << "x";
    RecordingHandler handler;
    TestConfig bad("ws://127.0.0.1:9", dir + "/file/ocpp16.db");
    EXPECT_EQ(ocpp::chargepoint::IChargePoint::create(bad, bad, handler), nullptr);

    TestConfig http("http://127.0.0.1:9", dir + "/ocpp/ocpp16.db");
    auto cp = ocpp::chargepoint::IChargePoint::create(http, http, handler);
    ASSERT_NE(cp, nullptr);
    EXPECT_FALSE(cp->start());
    EXPECT_FALSE(cp->stop());
    cp.reset();
    removeScratchDir(dir);
}

// A transaction started and not stopped is found again by a new stack on the same database (after
// a restart), with its idTag; a stop then closes it there.
TEST(Ocpp16Create, ActiveTransactionAfterRestart)
{
    std::string const dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    TestConfig config("ws://127.0.0.1:9", dir + "/ocpp/ocpp16.db");
    RecordingHandler handler;
    int started = 0;
    {
        auto cp = ocpp::chargepoint::IChargePoint::create(config, config, handler);
        ASSERT_NE(cp, nullptr);
        ASSERT_EQ(cp->startTransaction(2, "TAG2", started), AuthorizationStatus::Accepted);
        EXPECT_LT(started, 0);
        // The handler gave meterStart.
        EXPECT_EQ(handler.events("getTxStartStopMeterValue").size(), 1u);
    }
    {
        auto cp = ocpp::chargepoint::IChargePoint::create(config, config, handler);
        ASSERT_NE(cp, nullptr);
        int id = 0;
        std::string idTag;
        ASSERT_TRUE(cp->getActiveTransaction(2, id, idTag));
        EXPECT_EQ(id, started);
        EXPECT_EQ(idTag, "TAG2");
        EXPECT_FALSE(cp->getActiveTransaction(1, id, idTag));
        EXPECT_TRUE(cp->stopTransaction(2, "TAG2", Reason::Reboot));
    }
    {
        auto cp = ocpp::chargepoint::IChargePoint::create(config, config, handler);
        int id = 0;
        std::string idTag;
        EXPECT_FALSE(cp->getActiveTransaction(2, id, idTag));
        // Connector 0 and connectors beyond the count have no transactions.
        EXPECT_EQ(cp->startTransaction(0, "TAG", id), AuthorizationStatus::Invalid);
        EXPECT_EQ(cp->startTransaction(3, "TAG", id), AuthorizationStatus::Invalid);
        // No charging profiles yet: no setpoint.
        ocpp::types::Optional<float> cpSetpoint = 1.0f, connectorSetpoint = 2.0f;
        EXPECT_FALSE(cp->getSetpoint(1, cpSetpoint, connectorSetpoint, ChargingRateUnitType::A));
        EXPECT_FALSE(cpSetpoint.has_value());
        EXPECT_FALSE(connectorSetpoint.has_value());
    }
    removeScratchDir(dir);
}

// Starting a transaction on a connector whose earlier transaction was never stopped closes the
// earlier one first (Reason Other), so the central system never sees two open on one connector.
TEST_F(Ocpp16ChargePoint, StaleTransactionClosedBeforeNewStart)
{
    startCs({{"transactionIdStart", 10}});
    startCp();
    ASSERT_TRUE(waitSession());
    int first = 0, second = 0;
    ASSERT_EQ(m_cp->startTransaction(1, "TAG1", first), AuthorizationStatus::Accepted);
    ASSERT_EQ(m_cp->startTransaction(1, "TAG2", second), AuthorizationStatus::Accepted);
    EXPECT_EQ(first, 10);
    EXPECT_EQ(second, 11);
    auto const calls = allCalls(m_cs.log());
    std::vector<std::string> tx;
    for (auto const& c : calls) {
        if (c.first == "StartTransaction" || c.first == "StopTransaction") {
            tx.push_back(c.first);
        }
    }
    EXPECT_EQ(tx, (std::vector<std::string>{"StartTransaction", "StopTransaction", "StartTransaction"}));
    auto const stops = payloads(m_cs.log(), "StopTransaction");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]["transactionId"], 10);
    EXPECT_EQ(stops[0]["reason"], "Other");
}

// A RemoteStopTransaction that the central system sends the moment its StartTransaction answer
// goes out is accepted every time: the id is stored before later requests are handled.
TEST_F(Ocpp16ChargePoint, RemoteStopRightAfterStartAnswerIsAccepted)
{
    startCs({{"transactionIdStart", 200}, {"remoteStopAfterStart", true}});
    startCp();
    ASSERT_TRUE(waitSession());
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        int txId = 0;
        ASSERT_EQ(m_cp->startTransaction(1, "TAG1", txId), AuthorizationStatus::Accepted);
        ASSERT_TRUE(m_cs.waitFor([&](Log const& log) {
            return CentralSystem::events(log, "remoteStopAfterStart").size() >= static_cast<std::size_t>(i + 1);
        }));
        ASSERT_TRUE(m_cp->stopTransaction(1, "TAG1", Reason::Remote));
    }
    auto const outcomes = CentralSystem::events(m_cs.log(), "remoteStopAfterStart");
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(outcomes[i]["transactionId"], 200 + i);
        EXPECT_EQ(outcomes[i]["result"]["status"], "Accepted") << outcomes[i].dump();
    }
    EXPECT_EQ(m_handler.events("remoteStop").size(), static_cast<std::size_t>(kRounds));
}

// Payloads outside the OCPP 1.6 schemas are refused with a CALLERROR and never acted on: a field
// the schema does not have, a DataTransfer "data" that is no text, an integer sent as a float far
// beyond 64 bits. A later request is served as usual.
TEST_F(Ocpp16ChargePoint, PayloadsOutsideTheSchemaAreRefused)
{
    startCs();
    startCp();
    ASSERT_TRUE(waitSession());
    struct Case {
        char const* frame;
        char const* code;
    };
    for (Case const& c : {
             Case{R"([2,"x1","Reset",{"type":"Hard","force":true}])", "FormationViolation"},
             Case{R"([2,"x2","DataTransfer",{"vendorId":"vendor_test","data":{"a":[1,2]}}])", "TypeConstraintViolation"},
             Case{R"([2,"x3","DataTransfer",{"vendorId":"vendor_test","data":7}])", "TypeConstraintViolation"},
             Case{R"([2,"x4","UnlockConnector",{"connectorId":1e20}])", "PropertyConstraintViolation"},
             Case{R"([2,"x5","RemoteStopTransaction",{"transactionId":-1e20}])", "PropertyConstraintViolation"},
             Case{R"([2,"x6","CancelReservation",{"reservationId":92233720368547758080}])",
                  "PropertyConstraintViolation"},
             Case{R"([2,"x7","ChangeAvailability",{"connectorId":0,"type":"Operative","extra":{}}])",
                  "FormationViolation"},
         }) {
        ASSERT_TRUE(m_cs.command({{"cmd", "raw"}, {"message", c.frame}}));
        std::string const id = nlohmann::json::parse(c.frame)[1];
        ASSERT_TRUE(m_cs.waitFor([&](Log const& log) { return !CentralSystem::answerTo(log, id, "in").is_null(); }))
            << c.frame;
        auto const answer = CentralSystem::answerTo(m_cs.log(), id, "in");
        EXPECT_EQ(answer["message"][0], 4) << c.frame;
        EXPECT_EQ(answer["message"][2], c.code) << c.frame;
    }
    for (char const* cb : {"reset", "dataTransfer", "unlock", "remoteStop", "changeAvailability"}) {
        EXPECT_TRUE(m_handler.events(cb).empty()) << cb;
    }
    auto outcome = csCall("DataTransfer", {{"vendorId", "vendor_test"}, {"data", "text"}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    EXPECT_EQ(m_handler.events("dataTransfer").at(0)["data"], "text");
}

// A transaction message keeps its CALL id when it is sent again, after a CALLERROR and after a
// restart of the stack, so the central system can tell a repeat from a new message.
TEST_F(Ocpp16ChargePoint, QueuedMessageKeepsItsIdAcrossRetriesAndRestarts)
{
    startCs({{"callError", {{"StartTransaction", "InternalError"}}}, {"noAnswer", {"StopTransaction"}}});
    // Attempts a second apart, and many of them: the scenario must change after the second attempt
    // and before the last, and back-to-back retries would use them all up while the test reads the log.
    startCp([](TestConfig& c) {
        c.cp("CallRequestTimeout", "300");
        c.ocpp("TransactionMessageAttempts", "10");
        c.ocpp("TransactionMessageRetryInterval", "1");
    });
    ASSERT_TRUE(waitSession());
    int txId = 0;
    m_cp->startTransaction(1, "TAG1", txId);
    ASSERT_TRUE(waitCalls("StartTransaction", 2));
    ASSERT_TRUE(m_cs.setScenario({{"callError", nlohmann::json::object()}}));
    ASSERT_TRUE(m_handler.waitFor([&](auto const&) {
        std::string tag;
        return m_cp->getActiveTransaction(1, txId, tag) && txId > 0;
    }));
    ASSERT_TRUE(m_cp->stopTransaction(1, "TAG1", Reason::Local));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));
    // Killed while the StopTransaction is in flight (never answered): the next run sends it again.
    m_cp->stop();
    m_cp.reset();
    ASSERT_TRUE(m_cs.setScenario({{"noAnswer", nlohmann::json::array()}}));
    m_cp = ocpp::chargepoint::IChargePoint::create(*m_config, *m_config, m_handler);
    ASSERT_NE(m_cp, nullptr);
    ASSERT_TRUE(m_cp->start());
    ASSERT_TRUE(waitCalls("StopTransaction", 2));

    auto const log = m_cs.log();
    for (char const* action : {"StartTransaction", "StopTransaction"}) {
        auto const frames = CentralSystem::calls(log, action);
        ASSERT_GE(frames.size(), 2u) << action;
        std::set<std::string> ids;
        for (auto const& f : frames) {
            ids.insert(f["message"][1].get<std::string>());
        }
        EXPECT_EQ(ids.size(), 1u) << action;
    }
    // Other messages still get ids of their own.
    EXPECT_NE(CentralSystem::calls(log, "BootNotification")[0]["message"][1],
              CentralSystem::calls(log, "StartTransaction")[0]["message"][1]);
}

// The local authorization list: -1 and NotSupported without LocalAuthListEnabled; a Full update
// replaces it, a Differential one needs a higher version and adds or removes entries; an update
// beyond LocalAuthListMaxLength fails and changes nothing. Offline, with LocalAuthorizeOffline,
// Authorize answers from the list (an expired entry as Expired), other idTags by the offline rule.
TEST_F(Ocpp16ChargePoint, LocalAuthorizationList)
{
    startCs();
    startCp([](TestConfig& c) {
        c.ocpp("LocalAuthListEnabled", "false");
        c.ocpp("LocalAuthListMaxLength", "3");
        c.ocpp("SendLocalListMaxLength", "3");
        c.ocpp("LocalAuthorizeOffline", "true");
    });
    ASSERT_TRUE(waitSession());
    auto const version = [&] { return csCall("GetLocalListVersion", nlohmann::json::object())["result"]["listVersion"]; };
    auto const send = [&](int v, char const* type, nlohmann::json list) {
        return csCall("SendLocalList", {{"listVersion", v}, {"updateType", type}, {"localAuthorizationList", list}})
            ["result"]["status"];
    };
    EXPECT_EQ(version(), -1);
    EXPECT_EQ(send(1, "Full", nlohmann::json::array()), "NotSupported");

    m_config->ocpp("LocalAuthListEnabled", "true");
    EXPECT_EQ(version(), 0);
    EXPECT_EQ(send(1, "Full",
                   {{{"idTag", "LOCAL1"}, {"idTagInfo", {{"status", "Accepted"}, {"parentIdTag", "GROUP"}}}},
                    {{"idTag", "LOCAL2"}, {"idTagInfo", {{"status", "Blocked"}}}},
                    {{"idTag", "OLD"}, {"idTagInfo", {{"status", "Accepted"}, {"expiryDate", "2020-01-01T00:00:00Z"}}}}}),
              "Accepted");
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(send(1, "Differential", {{{"idTag", "LOCAL3"}, {"idTagInfo", {{"status", "Accepted"}}}}}), "VersionMismatch");
    EXPECT_EQ(send(2, "Differential", {{{"idTag", "LOCAL3"}, {"idTagInfo", {{"status", "Accepted"}}}}}), "Failed");
    EXPECT_EQ(version(), 1);
    EXPECT_EQ(send(2, "Differential", {{{"idTag", "LOCAL2"}}, {{"idTag", "LOCAL3"}, {"idTagInfo", {{"status", "Accepted"}}}}}),
              "Accepted");
    EXPECT_EQ(send(3, "Differential", {{{"idTag", "LOCAL2"}, {"idTagInfo", {{"status", "Blocked"}}}}}), "Failed");
    EXPECT_EQ(send(3, "Differential", {{{"idTag", "LOCAL3"}}, {{"idTag", "LOCAL2"}, {"idTagInfo", {{"status", "Blocked"}}}}}),
              "Accepted");
    EXPECT_EQ(version(), 3);

    ASSERT_TRUE(m_cs.goAway());
    ASSERT_TRUE(m_handler.waitFor([](auto const& events) {
        return !events.empty() && events.back()["cb"] == "connectionStateChanged" && events.back()["connected"] == false;
    }));
    struct Case {
        char const* idTag;
        AuthorizationStatus status;
        char const* parent;
    };
    for (Case const& c : {Case{"LOCAL1", AuthorizationStatus::Accepted, "GROUP"},
                          Case{"LOCAL2", AuthorizationStatus::Blocked, ""},
                          Case{"LOCAL3", AuthorizationStatus::Invalid, ""}, // removed: offline rule
                          Case{"OLD", AuthorizationStatus::Expired, ""}}) {
        std::string parent;
        EXPECT_EQ(m_cp->authorize(1, c.idTag, parent), c.status) << c.idTag;
        EXPECT_EQ(parent, c.parent) << c.idTag;
    }
}

// With SupportedFeatureProfiles set, the requests of the profiles it leaves out are answered
// NotImplemented; those of the listed profiles are served.
TEST_F(Ocpp16ChargePoint, FeatureProfilesAnnounceTheRequests)
{
    startCs();
    startCp([](TestConfig& c) {
        c.ocpp("SupportedFeatureProfiles", "Core, SmartCharging");
        c.ocpp("ChargeProfileMaxStackLevel", "3");
        c.ocpp("ChargingScheduleMaxPeriods", "5");
        c.ocpp("MaxChargingProfilesInstalled", "5");
    });
    ASSERT_TRUE(waitSession());
    auto outcome = csCall("ReserveNow", {{"connectorId", 1},
                                         {"expiryDate", "2030-01-01T00:00:00Z"},
                                         {"idTag", "TAG1"},
                                         {"reservationId", 5}});
    EXPECT_EQ(outcome["code"], "NotImplemented");
    outcome = csCall("GetLocalListVersion", nlohmann::json::object());
    EXPECT_EQ(outcome["code"], "NotImplemented");
    outcome = csCall("ClearChargingProfile", nlohmann::json::object());
    EXPECT_EQ(outcome["result"]["status"], "Unknown");
    EXPECT_TRUE(m_handler.events("reservationStarted").empty());
}
