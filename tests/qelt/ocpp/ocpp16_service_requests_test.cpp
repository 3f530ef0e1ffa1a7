// The central system's requests to the OCPP 1.6 charge point, each answered truthfully and
// carried out on the charging points through the real core.

#include <set>

#include "ocpp16_service_fixture.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/system/station_stop_request.h"

namespace {

using qelt::cp::common::AuthorizedByE;
using qelt::test::CentralSystem;
using qelt::test::Ocpp16ServiceTest;
namespace sim = qelt::cp::simulator;

class Ocpp16RequestsTest : public Ocpp16ServiceTest {
protected:
    // A point with a vehicle that the central system's idTag authorized; true once its
    // transaction is open.
    bool charging(qelt::cp::InternalId id, std::string const& idTag, std::size_t transactions)
    {
        EXPECT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
        EXPECT_EQ(core().authorizeSession(stl::String(idTag.c_str()), AuthorizedByE::OCPP,
                                          stl::Optional<qelt::cp::InternalId>(id), false, nullptr),
                  stl::ErrorE::Ok);
        return waitCalls("StartTransaction", transactions) && eventually([&] { return statusOf(id).charging.get(); });
    }

    // Two points, on connectors 1 and 2, each charging under a transaction of its own.
    void startTwoCharging(qelt::cp::InternalId& first, qelt::cp::InternalId& second)
    {
        startCentralSystem();
        first = addPoint(1);
        second = addPoint(2);
        startService();
        ASSERT_TRUE(waitStatus(2, "Available"));
        ASSERT_TRUE(charging(first, "TAG-ONE", 1));
        ASSERT_TRUE(charging(second, "TAG-TWO", 2));
    }
};

// RemoteStopTransaction ends the transaction it names and no other session.
TEST_F(Ocpp16RequestsTest, RemoteStopEndsOnlyItsOwnTransaction)
{
    qelt::cp::InternalId first;
    qelt::cp::InternalId second;
    ASSERT_NO_FATAL_FAILURE(startTwoCharging(first, second));
    EXPECT_EQ(call("RemoteStopTransaction", {{"transactionId", transactionIdOf(1)}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitCalls("StopTransaction", 1));
    nlohmann::json const stopped = payloads("StopTransaction")[0];
    EXPECT_EQ(stopped["transactionId"], transactionIdOf(1));
    EXPECT_EQ(stopped["reason"], "Remote");
    ASSERT_TRUE(eventually([&] { return !statusOf(first).authorized.get(); }));
    EXPECT_TRUE(statusOf(second).charging.get());
    EXPECT_TRUE(statusOf(second).authorized.get());
    EXPECT_EQ(payloads("StopTransaction").size(), 1u);
    EXPECT_TRUE(noStrictFailures());
}

// RemoteStartTransaction without a connector lets the station pick the point with the waiting
// car; only that connector is reported Preparing, never an idle or a charging one. A connector id
// without a charging point is refused.
TEST_F(Ocpp16RequestsTest, RemoteStartOnConnectorZeroMarksOnlyThePickedConnector)
{
    startCentralSystem();
    qelt::cp::InternalId const busy = addPoint(1);
    qelt::cp::InternalId const waiting = addPoint(2);
    addPoint(4);
    startService();
    ASSERT_TRUE(waitStatus(4, "Available"));
    ASSERT_TRUE(charging(busy, "TAG-BUSY", 1));
    ASSERT_TRUE(act(waiting, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(waitStatus(2, "Preparing"));
    EXPECT_EQ(call("RemoteStartTransaction", {{"idTag", "TAG-REMOTE"}}), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitCalls("StartTransaction", 2));
    EXPECT_EQ(payloads("StartTransaction")[1]["connectorId"], 2);
    EXPECT_EQ(payloads("StartTransaction")[1]["idTag"], "TAG-REMOTE");
    EXPECT_EQ(statuses(4), std::vector<std::string>({"Available"}));
    std::vector<std::string> const one = statuses(1);
    EXPECT_EQ(one.back(), "Charging");
    EXPECT_EQ(std::count(one.begin(), one.end(), "Preparing"), 1); // its own car only

    EXPECT_EQ(call("RemoteStartTransaction", {{"connectorId", 3}, {"idTag", "TAG-REMOTE"}}),
              nlohmann::json({{"status", "Rejected"}}));
    EXPECT_TRUE(noStrictFailures());
}

// ChangeAvailability: an unknown connector is refused; Inoperative makes one connector Unavailable
// without touching another's session, and its events send nothing until it is Operative again.
TEST_F(Ocpp16RequestsTest, ChangeAvailabilityActsOnItsConnectorOnly)
{
    startCentralSystem();
    qelt::cp::InternalId const idle = addPoint(1);
    qelt::cp::InternalId const busy = addPoint(3);
    startService();
    ASSERT_TRUE(waitStatus(3, "Available"));
    ASSERT_TRUE(charging(busy, "TAG-BUSY", 1));
    EXPECT_EQ(call("ChangeAvailability", {{"connectorId", 2}, {"type", "Inoperative"}}),
              nlohmann::json({{"status", "Rejected"}}));
    EXPECT_EQ(call("ChangeAvailability", {{"connectorId", 1}, {"type", "Inoperative"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitStatus(1, "Unavailable"));
    ASSERT_TRUE(act(idle, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(eventually([&] { return statusOf(idle).vehicle_state.get() == qelt::cp::common::VehicleStateE::Connected; }));
    EXPECT_EQ(call("ChangeAvailability", {{"connectorId", 1}, {"type", "Operative"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitStatus(1, "Preparing"));
    EXPECT_EQ(statuses(1), std::vector<std::string>({"Available", "Unavailable", "Preparing"}));
    EXPECT_TRUE(payloads("StopTransaction").empty());
    EXPECT_TRUE(statusOf(busy).charging.get());
}

// Inoperative for the whole station (connector 0) stops the session of every connector: each open
// transaction with reason Remote, each point left neither charging nor authorized, and every
// connector reported Unavailable.
TEST_F(Ocpp16RequestsTest, InoperativeStationStopsEverySession)
{
    qelt::cp::InternalId first;
    qelt::cp::InternalId second;
    ASSERT_NO_FATAL_FAILURE(startTwoCharging(first, second));
    EXPECT_EQ(call("ChangeAvailability", {{"connectorId", 0}, {"type", "Inoperative"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitCalls("StopTransaction", 2));
    std::set<int> stopped;
    for (nlohmann::json const& stop : payloads("StopTransaction")) {
        EXPECT_EQ(stop["reason"], "Remote");
        stopped.insert(stop["transactionId"].get<int>());
    }
    EXPECT_EQ(stopped, std::set<int>({transactionIdOf(1), transactionIdOf(2)}));
    for (qelt::cp::InternalId id : {first, second}) {
        ASSERT_TRUE(eventually([&] {
            qelt::cp::general::GeneralStatus const status = statusOf(id);
            return !status.charging.get() && !status.authorized.get();
        }));
    }
    ASSERT_TRUE(waitStatus(1, "Unavailable"));
    ASSERT_TRUE(waitStatus(2, "Unavailable"));
    EXPECT_EQ(payloads("StopTransaction").size(), 2u);
    EXPECT_TRUE(noStrictFailures());
}

// While a connector is Inoperative its point takes no authorization: the core refuses a card,
// RemoteStartTransaction for it (or for any connector, when all are Inoperative) is Rejected, and
// no Authorize or StartTransaction goes out. Operative again, a remote start charges.
TEST_F(Ocpp16RequestsTest, InoperativeConnectorTakesNoAuthorization)
{
    startCentralSystem();
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    EXPECT_EQ(call("ChangeAvailability", {{"connectorId", 1}, {"type", "Inoperative"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitStatus(1, "Unavailable"));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(eventually([&] { return statusOf(id).vehicle_state.get() == qelt::cp::common::VehicleStateE::Connected; }));
    EXPECT_NE(core().authorizeSession(stl::String("CARD-INOP"), AuthorizedByE::RFID,
                                      stl::Optional<qelt::cp::InternalId>(id), false, nullptr),
              stl::ErrorE::Ok);
    // Without a target the core finds no point that may take it.
    core().authorizeSession(stl::String("MQTT-INOP"), AuthorizedByE::MQTT, stl::Optional<qelt::cp::InternalId>(),
                            false, nullptr);
    EXPECT_EQ(call("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "REMOTE-INOP"}}),
              nlohmann::json({{"status", "Rejected"}}));
    EXPECT_EQ(call("RemoteStartTransaction", {{"idTag", "REMOTE-INOP"}}), nlohmann::json({{"status", "Rejected"}}));
    qelt::cp::general::GeneralStatus const refused = statusOf(id);
    EXPECT_FALSE(refused.authorized.get());
    EXPECT_FALSE(refused.auth_pending.get());
    EXPECT_FALSE(refused.charging.get());
    EXPECT_TRUE(payloads("Authorize").empty());
    EXPECT_TRUE(payloads("StartTransaction").empty());

    EXPECT_EQ(call("ChangeAvailability", {{"connectorId", 1}, {"type", "Operative"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitStatus(1, "Preparing"));
    EXPECT_EQ(call("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "REMOTE-OPER"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitCalls("StartTransaction", 1));
    EXPECT_EQ(payloads("StartTransaction")[0]["idTag"], "REMOTE-OPER");
    EXPECT_TRUE(noStrictFailures());
}

// Reset stops the station through its clean stop (here the test's stand-in for the process
// entry): accepted, the stop asked for with the reset's kind, and the open transaction stopped
// with reason SoftReset before the service goes.
TEST_F(Ocpp16RequestsTest, SoftResetStopsTransactionsThroughTheCleanStop)
{
    startCentralSystem();
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    // No station stop in this process yet: a reset cannot be carried out and is refused.
    EXPECT_EQ(call("Reset", {{"type", "Soft"}}), nlohmann::json({{"status", "Rejected"}}));
    ASSERT_TRUE(charging(id, "TAG-RESET", 1));
    std::vector<qelt::system::StationStopReasonE> requested;
    std::mutex lock;
    qelt::system::setStationStopHandler([&](qelt::system::StationStopReasonE reason) {
        std::lock_guard<std::mutex> guard(lock);
        requested.push_back(reason);
    });
    EXPECT_EQ(call("Reset", {{"type", "Soft"}}), nlohmann::json({{"status", "Accepted"}}));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(requested, std::vector<qelt::system::StationStopReasonE>({qelt::system::StationStopReasonE::SoftReset}));
    }
    service.stop();
    qelt::system::setStationStopHandler(nullptr);
    ASSERT_TRUE(waitCalls("StopTransaction", 1, 5000));
    EXPECT_EQ(payloads("StopTransaction")[0]["reason"], "SoftReset");
    EXPECT_EQ(payloads("StopTransaction")[0]["transactionId"], transactionIdOf(1));
}

// GetConfiguration and ChangeConfiguration, TriggerMessage, UnlockConnector and DataTransfer.
TEST_F(Ocpp16RequestsTest, BookkeepingRequestsAreAnsweredTruthfully)
{
    startCentralSystem();
    addPoint(1);
    startService({{"authorization_key", "00112233445566778899"}});
    ASSERT_TRUE(waitStatus(1, "Available"));

    nlohmann::json config = call("GetConfiguration", {{"key", {"MeterValueSampleInterval", "NumberOfConnectors"}}});
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["configurationKey"].size(), 2u);
    EXPECT_EQ(call("ChangeConfiguration", {{"key", "MeterValueSampleInterval"}, {"value", "30"}}),
              nlohmann::json({{"status", "Accepted"}}));
    config = call("GetConfiguration", {{"key", {"MeterValueSampleInterval"}}});
    EXPECT_EQ(config["configurationKey"][0]["value"], "30");
    // The central system's key is a secret: it is never read back.
    config = call("GetConfiguration", nlohmann::json::object());
    EXPECT_EQ(config.dump().find("00112233445566778899"), std::string::npos);

    std::size_t const before = statuses(1).size();
    EXPECT_EQ(call("TriggerMessage", {{"requestedMessage", "StatusNotification"}, {"connectorId", 1}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(cs.waitFor([&](CentralSystem::Log const&) { return statuses(1).size() > before; }));

    // The charging points cannot unlock a connector.
    EXPECT_EQ(call("UnlockConnector", {{"connectorId", 1}}), nlohmann::json({{"status", "NotSupported"}}));

    struct Case {
        nlohmann::json request;
        nlohmann::json answer;
    };
    std::vector<Case> const cases = {
        {{{"vendorId", "vendor_test"}, {"messageId", "message_test"}, {"data", "x"}},
         {{"status", "Accepted"}, {"data", "Hop!"}}},
        {{{"vendorId", "vendor_test"}, {"messageId", "message_test"}, {"data", ""}}, {{"status", "Rejected"}}},
        {{{"vendorId", "vendor_test"}, {"messageId", "other"}, {"data", "x"}}, {{"status", "UnknownMessageId"}}},
        {{{"vendorId", "other"}, {"messageId", "message_test"}, {"data", "x"}}, {{"status", "UnknownVendorId"}}},
        {{{"vendorId", "org.openchargealliance.costmsg"}, {"messageId", "RunningCost"},
          {"data", R"({"transactionId":5,"cost":1.25})"}},
         {{"status", "Accepted"}}},
        {{{"vendorId", "org.openchargealliance.costmsg"}, {"messageId", "RunningCost"}, {"data", "not json"}},
         {{"status", "Rejected"}}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(call("DataTransfer", c.request), c.answer) << c.request.dump();
    }
    EXPECT_TRUE(noStrictFailures());
}

} // namespace

namespace {

using ocpp::types::ocpp16::Measurand;
using ocpp::types::ocpp16::MeterValue;
using ocpp::types::ocpp16::Phase;

// The stack's meter-value requests are answered from the charging point configured on the
// connector: the measurands the station measures, in their units, the requested phase's value;
// none for connector 0, a connector without a charging point, or a measurand it does not measure.
TEST_F(Ocpp16RequestsTest, MeterValueRequestsReadTheConnectorsChargingPoint)
{
    startCentralSystem();
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    qelt::Ocpp16ProductionEventsHandler& handler = service.impl()->handler();
    qelt::cp::general::GeneralStatus const status = statusOf(id);

    struct Case {
        unsigned int connector;
        Measurand measurand;
        ocpp::types::Optional<Phase> phase;
        bool answered;
        char const* unit;
    };
    std::vector<Case> const cases = {
        {1, Measurand::Voltage, Phase::L2, true, "V"},
        {1, Measurand::CurrentImport, Phase::L3, true, "A"},
        {1, Measurand::PowerActiveImport, std::nullopt, true, "W"},
        {1, Measurand::EnergyActiveImportRegister, std::nullopt, true, "Wh"},
        {1, Measurand::SoC, std::nullopt, false, ""},
        {1, Measurand::Temperature, std::nullopt, false, ""},
        {0, Measurand::Voltage, std::nullopt, false, ""},
        {2, Measurand::Voltage, std::nullopt, false, ""},
    };
    for (Case const& c : cases) {
        MeterValue value;
        bool const answered = handler.getMeterValue(c.connector, {c.measurand, c.phase}, value);
        EXPECT_EQ(answered, c.answered) << ocpp::types::ocpp16::toString(c.measurand) << " " << c.connector;
        if (!answered) {
            EXPECT_TRUE(value.sampledValue.empty());
            continue;
        }
        ASSERT_EQ(value.sampledValue.size(), 1u);
        EXPECT_EQ(ocpp::types::ocpp16::toString(*value.sampledValue[0].unit), c.unit);
        EXPECT_EQ(*value.sampledValue[0].context, ocpp::types::ocpp16::ReadingContext::SamplePeriodic);
        EXPECT_EQ(value.sampledValue[0].phase, c.phase);
        EXPECT_TRUE(value.timestamp.isValid());
    }
    MeterValue voltage;
    ASSERT_TRUE(handler.getMeterValue(1, {Measurand::Voltage, Phase::L2}, voltage));
    EXPECT_NEAR(std::stod(voltage.sampledValue[0].value), status.voltage_l2.get(), 1.0);
    // A connector without a charging point has no reading: 0 Wh.
    EXPECT_EQ(handler.getTxStartStopMeterValue(2), 0u);
}

} // namespace
