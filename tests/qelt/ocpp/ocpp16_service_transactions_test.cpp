// OCPP 1.6 transactions of the simulated charging points: a card tapped first, refused
// StartTransaction answers, and transactions taken over after a restart of the service.

#include <ctime>
#include <set>

#include "ocpp16_service_fixture.h"
#include "support/log_capture.h"

namespace {

using qelt::cp::common::AuthorizedByE;
using qelt::test::CentralSystem;
using qelt::test::Ocpp16ServiceTest;
using qelt::test::ScratchStation;
namespace sim = qelt::cp::simulator;

std::size_t indexOf(std::vector<std::string> const& list, std::string const& item, std::size_t from = 0)
{
    for (std::size_t i = from; i < list.size(); ++i) {
        if (list[i] == item) {
            return i;
        }
    }
    return list.size();
}

// The card is checked with the central system before its transaction is reported (it is a card
// the central system has not seen): Authorize, StartTransaction with the card, MeterValues of that
// transaction every MeterValueSampleInterval, StopTransaction EVDisconnected on unplugging; the
// central system's transaction id reaches the session's history row.
TEST_F(Ocpp16ServiceTest, CardFirstTransactionReachesTheCentralSystemInOrder)
{
    startCentralSystem({{"transactionIdStart", 41}});
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    ASSERT_EQ(call("ChangeConfiguration", {{"key", "MeterValueSampleInterval"}, {"value", "2"}}),
              nlohmann::json({{"status", "Accepted"}}));

    ASSERT_EQ(core().authorizeSession(stl::String("CARD-7731"), AuthorizedByE::RFID,
                                      stl::Optional<qelt::cp::InternalId>(id), false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(waitCalls("StartTransaction", 1));
    // The transaction's own values; a clock-aligned MeterValues (no transaction) comes between
    // them when the test crosses an aligned time.
    auto periodic = [this] {
        std::vector<nlohmann::json> values;
        for (nlohmann::json const& m : payloads("MeterValues")) {
            if (m.contains("transactionId")) {
                values.push_back(m);
            }
        }
        return values;
    };
    ASSERT_TRUE(eventually([&] { return periodic().size() >= 2; }));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::DisconnectVehicle));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));

    std::vector<std::string> const order = actions();
    std::size_t const authorize = indexOf(order, "Authorize");
    std::size_t const start = indexOf(order, "StartTransaction");
    std::size_t const meter = indexOf(order, "MeterValues", start);
    std::size_t const stop = indexOf(order, "StopTransaction");
    EXPECT_LT(authorize, start);
    EXPECT_LT(start, meter);
    EXPECT_LT(meter, stop);
    EXPECT_LT(stop, order.size());

    EXPECT_EQ(payloads("Authorize")[0]["idTag"], "CARD-7731");
    nlohmann::json const started = payloads("StartTransaction")[0];
    EXPECT_EQ(started["idTag"], "CARD-7731");
    EXPECT_EQ(started["connectorId"], 1);
    std::vector<nlohmann::json> const meters = periodic();
    ASSERT_GE(meters.size(), 2u);
    EXPECT_EQ(meters[0]["transactionId"], 41);
    EXPECT_EQ(meters[0]["connectorId"], 1);
    // Eight sampled values: three voltages, three currents, power and the energy register.
    EXPECT_EQ(meters[0]["meterValue"][0]["sampledValue"].size(), 8u);
    EXPECT_EQ(meters[0]["meterValue"][0]["sampledValue"][7]["measurand"], "Energy.Active.Import.Register");
    // Periodic values are sampled no faster than the interval (2 s). Their own timestamps count, not
    // when they arrived: a message can wait in the queue behind the StartTransaction answer.
    auto sampledAt = [](nlohmann::json const& meterValues) {
        std::tm tm{};
        std::string const text = meterValues["meterValue"][0]["timestamp"].get<std::string>();
        EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << text;
        return static_cast<int64_t>(timegm(&tm));
    };
    EXPECT_GE(sampledAt(meters[1]) - sampledAt(meters[0]), 2);
    nlohmann::json const stopped = payloads("StopTransaction")[0];
    EXPECT_EQ(stopped["transactionId"], 41);
    EXPECT_EQ(stopped["reason"], "EVDisconnected");
    EXPECT_TRUE(noStrictFailures());

    ASSERT_TRUE(eventually([] {
        qelt::test::Rows const rows = ScratchStation::rows("SELECT transaction_id FROM charging_reports");
        return !rows.empty() && rows.back()[0] == "41";
    }));
}

// A remote-started idTag that StartTransaction answers Invalid is withdrawn: StopTransaction
// DeAuthorized for the id that came back, the core's authorization withdrawn with source OCPP,
// and the connector reported Available.
TEST_F(Ocpp16ServiceTest, InvalidStartTransactionWithdrawsARemoteStart)
{
    startCentralSystem({{"rejectedIdTags", {"BAD-REMOTE"}}});
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    // Authorize would refuse the idTag first; the central system asks for no check of remote starts.
    ASSERT_EQ(call("ChangeConfiguration", {{"key", "AuthorizeRemoteTxRequests"}, {"value", "false"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(waitStatus(1, "Preparing"));
    EXPECT_EQ(call("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "BAD-REMOTE"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));
    EXPECT_EQ(payloads("StopTransaction")[0]["reason"], "DeAuthorized");
    EXPECT_EQ(payloads("StopTransaction")[0]["transactionId"], 1);
    ASSERT_TRUE(eventually([&] { return !statusOf(id).authorized.get(); }));
    ASSERT_TRUE(cs.waitFor([&](CentralSystem::Log const&) {
        std::vector<std::string> const all = statuses(1);
        return indexOf(all, "Available", indexOf(all, "Charging")) < all.size();
    }));
    EXPECT_TRUE(noStrictFailures());
}

// The same Invalid answer for a session a card known to the station authorized leaves the session
// charging: the station's own authorization is not the central system's to withdraw.
TEST_F(Ocpp16ServiceTest, InvalidStartTransactionKeepsAnRfidSessionCharging)
{
    // Authorize accepts the card; StartTransaction, answered later, refuses it.
    startCentralSystem({{"delayMs", {{"StartTransaction", 1500}}}});
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
    qelt::test::LogCapture log;
    ASSERT_EQ(core().authorizeSession(stl::String("CARD-LOCAL"), AuthorizedByE::RFID,
                                      stl::Optional<qelt::cp::InternalId>(id), false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_TRUE(waitCalls("Authorize", 1));
    ASSERT_TRUE(cs.setScenario({{"rejectedIdTags", {"CARD-LOCAL"}}}));
    ASSERT_TRUE(eventually([&] { return log.has("ignored — connector authorized by a non-OCPP source"); }));
    qelt::cp::general::GeneralStatus const status = statusOf(id);
    EXPECT_TRUE(status.authorized.get());
    EXPECT_TRUE(status.charging.get());
    // The idTag is a secret: never in a log line in full.
    EXPECT_FALSE(log.has("CARD-LOCAL"));
}

// A session that ended before its StartTransaction went (its start and its stop reach the worker in
// the same pass) is reported whole: the StartTransaction, then at once its StopTransaction with
// reason Local, while the vehicle is still plugged in.
TEST_F(Ocpp16ServiceTest, SessionEndedBeforeItsStartWentIsReportedWhole)
{
    startCentralSystem();
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    // The worker waits for the answer to the vehicle's Preparing while the session starts and ends.
    ASSERT_TRUE(cs.setScenario({{"delayMs", {{"StatusNotification", 3000}}}}));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(waitStatus(1, "Preparing"));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::Authorize, "CARD-5", AuthorizedByE::RFID));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::StartCharging));
    ASSERT_EQ(core().deauthorize(id, AuthorizedByE::RFID), stl::ErrorE::Ok);
    ASSERT_TRUE(cs.setScenario({{"delayMs", 0}}));

    ASSERT_TRUE(waitCalls("StopTransaction", 1));
    ASSERT_EQ(payloads("StartTransaction").size(), 1u);
    EXPECT_EQ(payloads("StartTransaction")[0]["idTag"], "CARD-5");
    nlohmann::json const stopped = payloads("StopTransaction")[0];
    EXPECT_EQ(stopped["transactionId"], transactionIdOf(1));
    EXPECT_EQ(stopped["reason"], "Local");
    EXPECT_EQ(statusOf(id).vehicle_state.get(), qelt::cp::common::VehicleStateE::Connected);
    EXPECT_TRUE(noStrictFailures());
}

// A session the station authorized itself is reported under the name of its source: a board's
// automatic and timer authorizations carry a token of 32 hexadecimal digits, which an idTag (at
// most 20 characters) cannot carry, so the session would otherwise never reach the central system.
TEST_F(Ocpp16ServiceTest, SessionTheStationAuthorizedItselfIsReported)
{
    struct Case {
        AuthorizedByE source;
        uint32_t connector;
        char const* idTag;
    };
    Case const cases[] = {{AuthorizedByE::Auto, 1, "auto"}, {AuthorizedByE::Timer, 2, "timer"}};
    std::string const boardToken = "0123456789abcdef0123456789abcdef";
    startCentralSystem();
    std::vector<qelt::cp::InternalId> points;
    for (Case const& c : cases) {
        points.push_back(addPoint(c.connector));
    }
    startService();
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_TRUE(waitStatus(cases[i].connector, "Available"));
        ASSERT_TRUE(act(points[i], sim::SimActionTypeE::Authorize, boardToken, cases[i].source));
        ASSERT_TRUE(act(points[i], sim::SimActionTypeE::ConnectVehicle));
    }
    ASSERT_TRUE(waitCalls("StartTransaction", points.size()));
    for (qelt::cp::InternalId const& id : points) {
        ASSERT_TRUE(act(id, sim::SimActionTypeE::DisconnectVehicle));
    }
    ASSERT_TRUE(waitCalls("StopTransaction", points.size()));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.idTag);
        std::vector<std::string> idTags;
        for (nlohmann::json const& p : payloads("StartTransaction")) {
            if (p["connectorId"] == c.connector) {
                idTags.push_back(p["idTag"].get<std::string>());
            }
        }
        EXPECT_EQ(idTags, std::vector<std::string>{c.idTag});
    }
    EXPECT_TRUE(noStrictFailures());
}

// An Authorize that fails (a CALLERROR, or no answer within the call time-out) is no refusal: a
// card the station authorized itself and an accepted remote start both charge, and each session
// has its StartTransaction, so the central system can bill it.
TEST_F(Ocpp16ServiceTest, FailedAuthorizeIsNoRefusal)
{
    startCentralSystem();
    qelt::cp::InternalId const card = addPoint(1);
    qelt::cp::InternalId const remote = addPoint(2);
    startService({{"call_request_timeout_ms", 2000}});
    ASSERT_TRUE(waitStatus(2, "Available"));
    struct Case {
        char const* name;
        nlohmann::json scenario;
    };
    std::vector<Case> const cases = {
        {"CALLERROR", {{"callError", {{"Authorize", "InternalError"}}}}},
        {"time-out", {{"callError", nlohmann::json::object()}, {"noAnswer", {"Authorize"}}}},
    };
    std::size_t round = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cs.setScenario(c.scenario));
        std::string const cardTag = "CARD-" + std::to_string(round);
        std::string const remoteTag = "REMOTE-" + std::to_string(round);
        ++round;
        ASSERT_EQ(core().authorizeSession(stl::String(cardTag.c_str()), AuthorizedByE::RFID,
                                          stl::Optional<qelt::cp::InternalId>(card), false, nullptr),
                  stl::ErrorE::Ok);
        ASSERT_TRUE(act(card, sim::SimActionTypeE::ConnectVehicle));
        ASSERT_TRUE(act(remote, sim::SimActionTypeE::ConnectVehicle));
        EXPECT_EQ(call("RemoteStartTransaction", {{"connectorId", 2}, {"idTag", remoteTag}}),
                  nlohmann::json({{"status", "Accepted"}}));
        ASSERT_TRUE(waitCalls("StartTransaction", 2 * round, 30000));
        std::set<std::string> started;
        for (nlohmann::json const& p : payloads("StartTransaction")) {
            started.insert(p["idTag"].get<std::string>());
        }
        EXPECT_EQ(started.count(cardTag), 1u);
        EXPECT_EQ(started.count(remoteTag), 1u);
        EXPECT_TRUE(statusOf(remote).authorized.get());
        ASSERT_TRUE(act(card, sim::SimActionTypeE::DisconnectVehicle));
        ASSERT_TRUE(act(remote, sim::SimActionTypeE::DisconnectVehicle));
        ASSERT_TRUE(waitCalls("StopTransaction", 2 * round, 30000));
        ASSERT_TRUE(waitStatus(1, "Available"));
        ASSERT_TRUE(waitStatus(2, "Available"));
    }
    EXPECT_TRUE(noStrictFailures());
}

// A transaction the stack still holds after a restart of the service is announced Charging at
// boot; it is confirmed while the vehicle is there, and closed with EVDisconnected 15 s after the
// take-over when the vehicle is gone.
TEST_F(Ocpp16ServiceTest, RestartDuringChargingTakesTheTransactionOver)
{
    clock = std::make_unique<qelt::test::TestClock>();
    startCentralSystem();
    qelt::cp::InternalId const present = addPoint(1);
    qelt::cp::InternalId const gone = addPoint(2);
    startService();
    ASSERT_TRUE(waitStatus(2, "Available"));
    for (qelt::cp::InternalId id : {present, gone}) {
        ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
        std::string const tag = "REMOTE-" + std::to_string(id.value());
        ASSERT_EQ(core().authorizeSession(stl::String(tag.c_str()), AuthorizedByE::OCPP,
                                          stl::Optional<qelt::cp::InternalId>(id), false, nullptr),
                  stl::ErrorE::Ok);
    }
    ASSERT_TRUE(pumpClockUntil([&] {
        return lastStatus(1) == "Charging" && lastStatus(2) == "Charging" && payloads("StartTransaction").size() == 2;
    }));

    service.stop();
    ASSERT_TRUE(act(gone, sim::SimActionTypeE::DisconnectVehicle));
    std::size_t const before = payloads("StatusNotification").size();
    qelt::test::LogCapture log;
    startService();
    ASSERT_TRUE(cs.waitFor([&](CentralSystem::Log const&) { return payloads("StatusNotification").size() >= before + 2; }));
    std::vector<nlohmann::json> const all = payloads("StatusNotification");
    EXPECT_EQ(all[before]["status"], "Charging");
    EXPECT_EQ(all[before + 1]["status"], "Charging");
    ASSERT_TRUE(eventually([&] { return log.has("confirmed (vehicle still present)"); }));
    EXPECT_TRUE(payloads("StopTransaction").empty());

    clock->advance(stl::time::Sec(14));
    stl::thread::sleepFor(500); // several passes at 14 s: still waiting
    EXPECT_TRUE(payloads("StopTransaction").empty());
    clock->advance(stl::time::Sec(2));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));
    nlohmann::json const stopped = payloads("StopTransaction")[0];
    EXPECT_EQ(stopped["reason"], "EVDisconnected");
    EXPECT_EQ(stopped["transactionId"], transactionIdOf(2));
    ASSERT_TRUE(waitStatus(2, "Available"));
    EXPECT_EQ(payloads("StopTransaction").size(), 1u); // connector 1 goes on
}

} // namespace
