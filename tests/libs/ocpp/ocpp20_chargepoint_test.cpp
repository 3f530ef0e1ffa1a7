// The OCPP 2.0.1 stack against the strict OCPP 2.0.1 test central system (ocpp-rpc, which checks
// every frame against the official schemas): the station's calls, the dispatch of the central
// system's requests to the events handler, and the CALLERRORs of malformed requests.

#include <gtest/gtest.h>

#include "ocpp20_test_support.h"
#include "ocpp/chargepoint/ocpp20/charge_point20.h"

namespace {

using namespace ocpp20test;
using ocpp::chargepoint::ocpp20::IChargePoint20;
using qelt::test::CentralSystem;
using Log = CentralSystem::Log;
using nlohmann::json;

Log strictFailures(Log const& log) { return CentralSystem::events(log, "strictValidationFailure"); }

class Ocpp20Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELT_REQUIRE_CENTRAL_SYSTEM();
        QELT_REQUIRE_OCPP20_SCHEMAS(schemas);
    }

    // Starts the central system with `scenario`, then the stack, and waits for the connection.
    void connect(json const& scenario = json::object())
    {
        CentralSystem::Options o;
        o.protocol = "ocpp2.0.1";
        o.scenario = scenario;
        ASSERT_TRUE(cs.start(o));
        config = std::make_unique<TestConfig20>(cs.url(), schemas.path());
        cp = IChargePoint20::create(*config, handler);
        ASSERT_TRUE(cp);
        ASSERT_TRUE(cp->resetData());
        ASSERT_TRUE(cp->start());
        ASSERT_TRUE(handler.waitFor([&] { return handler.connected() >= 1; }));
    }

    // The station's answer to a raw frame the central system sends, or null.
    json answerToRaw(std::string const& id, std::string const& text)
    {
        EXPECT_TRUE(cs.command({{"cmd", "raw"}, {"message", text}}));
        json answer;
        cs.waitFor([&](Log const& log) {
            answer = CentralSystem::answerTo(log, id, "in");
            return !answer.is_null();
        });
        return answer.is_null() ? answer : answer["message"];
    }

    SchemaFolder schemas;
    CentralSystem cs;
    std::unique_ptr<TestConfig20> config;
    RecordingHandler20 handler;
    std::unique_ptr<IChargePoint20> cp;
};

MeterValueType meterValue(ReadingContextEnumType context)
{
    MeterValueType mv;
    mv.timestamp = ocpp::types::DateTime::now();
    auto sample = [&](MeasurandEnumType measurand, ocpp::types::Optional<PhaseEnumType> phase, double value,
                      char const* unit) {
        SampledValueType s;
        s.value = value;
        s.context = context;
        s.measurand = measurand;
        s.phase = phase;
        UnitOfMeasureType u;
        u.unit = std::string(unit);
        s.unitOfMeasure = u;
        mv.sampledValue.push_back(s);
    };
    sample(MeasurandEnumType::Voltage, PhaseEnumType::L1, 230.1, "V");
    sample(MeasurandEnumType::Current_Import, PhaseEnumType::L1, 15.9, "A");
    sample(MeasurandEnumType::Power_Active_Import, std::nullopt, 3657.0, "W");
    sample(MeasurandEnumType::Energy_Active_Import_Register, std::nullopt, 12345.0, "Wh");
    return mv;
}

// The five messages the station sends reach the strict central system in the 2.0.1 form, over
// subprotocol "ocpp2.0.1", and their answers come back as records: the boot is accepted with the
// central system's interval, a rejected idToken is Invalid in Authorize and TransactionEvent.
TEST_F(Ocpp20Test, StationCallsPassTheStrictCentralSystem)
{
    connect({{"rejectedIdTags", {"BAD-1"}}, {"bootInterval", 120}});
    std::string code;
    std::string message;

    BootNotificationReq boot;
    boot.chargingStation.model = "Wallbox";
    boot.chargingStation.vendorName = "Qelt";
    boot.chargingStation.serialNumber = std::string("SN-0001");
    boot.chargingStation.firmwareVersion = std::string("3.0.0");
    boot.reason = BootReasonEnumType::PowerUp;
    BootNotificationConf bootConf;
    ASSERT_TRUE(cp->call(boot, bootConf, code, message)) << code << " " << message;
    EXPECT_EQ(bootConf.status, RegistrationStatusEnumType::Accepted);
    EXPECT_EQ(bootConf.interval, 120);
    EXPECT_TRUE(bootConf.currentTime.isValid());

    struct AuthCase {
        char const* tag;
        IdTokenEnumType type;
        AuthorizationStatusEnumType expected;
    } const auths[] = {{"TAG-1", IdTokenEnumType::ISO14443, AuthorizationStatusEnumType::Accepted},
                       {"TAG-2", IdTokenEnumType::ISO15693, AuthorizationStatusEnumType::Accepted},
                       {"BAD-1", IdTokenEnumType::ISO14443, AuthorizationStatusEnumType::Invalid}};
    for (auto const& c : auths) {
        AuthorizeReq req;
        req.idToken.idToken = c.tag;
        req.idToken.type = c.type;
        AuthorizeConf conf;
        ASSERT_TRUE(cp->call(req, conf, code, message)) << c.tag << ": " << code;
        EXPECT_EQ(conf.idTokenInfo.status, c.expected) << c.tag;
    }

    HeartbeatConf beat;
    ASSERT_TRUE(cp->call(HeartbeatReq{}, beat, code, message));
    EXPECT_TRUE(beat.currentTime.isValid());

    StatusNotificationReq status;
    status.timestamp = ocpp::types::DateTime::now();
    status.connectorStatus = ConnectorStatusEnumType::Occupied;
    status.evseId = 1;
    status.connectorId = 1;
    StatusNotificationConf statusConf;
    ASSERT_TRUE(cp->call(status, statusConf, code, message));

    struct TxCase {
        TransactionEventEnumType type;
        TriggerReasonEnumType trigger;
        int seqNo;
        char const* tag;
        ocpp::types::Optional<AuthorizationStatusEnumType> expected;
    } const events[] = {
        {TransactionEventEnumType::Started, TriggerReasonEnumType::Authorized, 0, "TAG-1",
         AuthorizationStatusEnumType::Accepted},
        {TransactionEventEnumType::Updated, TriggerReasonEnumType::MeterValuePeriodic, 1, nullptr, std::nullopt},
        {TransactionEventEnumType::Ended, TriggerReasonEnumType::StopAuthorized, 2, "TAG-1",
         AuthorizationStatusEnumType::Accepted},
        {TransactionEventEnumType::Started, TriggerReasonEnumType::Authorized, 0, "BAD-1",
         AuthorizationStatusEnumType::Invalid},
    };
    for (auto const& e : events) {
        TransactionEventReq tx;
        tx.eventType = e.type;
        tx.timestamp = ocpp::types::DateTime::now();
        tx.triggerReason = e.trigger;
        tx.seqNo = e.seqNo;
        tx.transactionInfo.transactionId = "1798300800-1";
        tx.transactionInfo.chargingState =
            e.type == TransactionEventEnumType::Ended ? ChargingStateEnumType::Idle : ChargingStateEnumType::Charging;
        if (e.type == TransactionEventEnumType::Ended) {
            tx.transactionInfo.stoppedReason = ReasonEnumType::Local;
        }
        EVSEType evse;
        evse.id = 1;
        evse.connectorId = 1;
        tx.evse = evse;
        if (e.tag != nullptr) {
            IdTokenType token;
            token.idToken = e.tag;
            token.type = IdTokenEnumType::ISO14443;
            tx.idToken = token;
        }
        ReadingContextEnumType const context = e.type == TransactionEventEnumType::Started ? ReadingContextEnumType::Transaction_Begin
                                               : e.type == TransactionEventEnumType::Ended ? ReadingContextEnumType::Transaction_End
                                                                                            : ReadingContextEnumType::Sample_Periodic;
        tx.meterValue = std::vector<MeterValueType>{meterValue(context)};
        TransactionEventConf conf;
        ASSERT_TRUE(cp->call(tx, conf, code, message)) << code << " " << message;
        ASSERT_EQ(conf.idTokenInfo.has_value(), e.expected.has_value());
        if (e.expected) {
            EXPECT_EQ(conf.idTokenInfo->status, *e.expected);
        }
    }

    Log const log = cs.log();
    EXPECT_TRUE(strictFailures(log).empty()) << strictFailures(log).front().dump();
    auto const connects = CentralSystem::events(log, "connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].value("protocol", ""), "ocpp2.0.1");
    EXPECT_EQ(connects[0].value("identity", ""), "CP201");
    auto const txs = CentralSystem::calls(log, "TransactionEvent");
    ASSERT_EQ(txs.size(), 4u);
    json const& started = txs[0]["message"][3];
    EXPECT_EQ(started["eventType"], "Started");
    EXPECT_EQ(started["seqNo"], 0);
    EXPECT_EQ(started["idToken"]["idToken"], "TAG-1");
    EXPECT_EQ(started["meterValue"][0]["sampledValue"][3]["measurand"], "Energy.Active.Import.Register");
    EXPECT_EQ(started["meterValue"][0]["sampledValue"][3]["context"], "Transaction.Begin");
    EXPECT_EQ(txs[2]["message"][3]["transactionInfo"]["stoppedReason"], "Local");
    auto const boots = CentralSystem::calls(log, "BootNotification");
    ASSERT_EQ(boots.size(), 1u);
    EXPECT_EQ(boots[0]["message"][3]["reason"], "PowerUp");
    EXPECT_EQ(boots[0]["message"][3]["chargingStation"]["vendorName"], "Qelt");
    // The stack sends nothing by itself.
    EXPECT_EQ(CentralSystem::calls(log, "Heartbeat").size(), 1u);
}

// Every request of the central system that the handler serves reaches it as its record, read
// field for field (the record's JSON form is the payload sent), and its answer passes the
// central system's schema check (a CALLRESULT, not a validation error).
TEST_F(Ocpp20Test, EveryRequestIsDispatchedAndAnsweredInItsSchema)
{
    connect();
    std::string const cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    json const componentVariable = {{"component", {{"name", "OCPPCommCtrlr"}}}, {"variable", {{"name", "HeartbeatInterval"}}}};
    std::vector<std::pair<std::string, json>> const requests = {
        {"CancelReservation", {{"reservationId", 3}}},
        {"CertificateSigned", {{"certificateChain", cert}, {"certificateType", "ChargingStationCertificate"}}},
        {"ChangeAvailability", {{"operationalStatus", "Inoperative"}, {"evse", {{"id", 1}}}}},
        {"ClearCache", json::object()},
        {"ClearChargingProfile", {{"chargingProfileId", 5}}},
        {"ClearDisplayMessage", {{"id", 4}}},
        {"ClearVariableMonitoring", {{"id", {5, 7}}}},
        {"CustomerInformation", {{"requestId", 1}, {"report", true}, {"clear", false}}},
        {"DataTransfer", {{"vendorId", "com.qelt"}, {"messageId", "x"}, {"data", {{"a", {1, 2}}}}}},
        {"DeleteCertificate",
         {{"certificateHashData",
           {{"hashAlgorithm", "SHA256"}, {"issuerNameHash", "abc"}, {"issuerKeyHash", "def"}, {"serialNumber", "01"}}}}},
        {"Get15118EVCertificate",
         {{"iso15118SchemaVersion", "urn:iso:15118:2:2013:MsgDef"}, {"action", "Install"}, {"exiRequest", "AAAA"}}},
        {"GetBaseReport", {{"requestId", 2}, {"reportBase", "FullInventory"}}},
        {"GetCertificateStatus",
         {{"ocspRequestData",
           {{"hashAlgorithm", "SHA256"}, {"issuerNameHash", "a"}, {"issuerKeyHash", "b"}, {"serialNumber", "c"},
            {"responderURL", "http://127.0.0.1/ocsp"}}}}},
        {"GetChargingProfiles", {{"requestId", 3}, {"chargingProfile", {{"chargingProfilePurpose", "TxDefaultProfile"}}}}},
        {"GetCompositeSchedule", {{"duration", 3600}, {"evseId", 1}, {"chargingRateUnit", "A"}}},
        {"GetDisplayMessages", {{"requestId", 4}}},
        {"GetInstalledCertificateIds", {{"certificateType", {"V2GRootCertificate"}}}},
        {"GetLocalListVersion", json::object()},
        {"GetLog", {{"log", {{"remoteLocation", "ftp://127.0.0.1/logs"}}}, {"logType", "DiagnosticsLog"}, {"requestId", 5}}},
        {"GetMonitoringReport", {{"requestId", 6}}},
        {"GetReport", {{"requestId", 7}, {"componentCriteria", {"Active"}}}},
        {"GetTransactionStatus", {{"transactionId", "1798300800-1"}}},
        {"GetVariables",
         {{"getVariableData",
           {componentVariable,
            {{"component", {{"name", "AuthCtrlr"}}}, {"variable", {{"name", "Enabled"}}}, {"attributeType", "Actual"}},
            {{"component", {{"name", "EVSE"}, {"evse", {{"id", 1}}}}}, {"variable", {{"name", "AvailabilityState"}}}}}}}},
        {"InstallCertificate", {{"certificateType", "CSMSRootCertificate"}, {"certificate", cert}}},
        {"PublishFirmware",
         {{"location", "http://127.0.0.1/fw.bin"}, {"checksum", "0123456789abcdef0123456789abcdef"}, {"requestId", 8}}},
        {"RequestStartTransaction",
         {{"idToken", {{"idToken", "TAG-1"}, {"type", "ISO14443"}}}, {"remoteStartId", 9}, {"evseId", 2}}},
        {"RequestStopTransaction", {{"transactionId", "1798300800-2"}}},
        {"ReserveNow",
         {{"id", 10}, {"expiryDateTime", "2026-12-26T15:00:00Z"}, {"idToken", {{"idToken", "TAG-2"}, {"type", "Central"}}}}},
        {"Reset", {{"type", "OnIdle"}}},
        {"SendLocalList",
         {{"versionNumber", 2},
          {"updateType", "Full"},
          {"localAuthorizationList",
           {{{"idToken", {{"idToken", "TAG-3"}, {"type", "ISO14443"}}}, {"idTokenInfo", {{"status", "Accepted"}}}}}}}},
        {"SetChargingProfile",
         {{"evseId", 1},
          {"chargingProfile",
           {{"id", 1},
            {"stackLevel", 0},
            {"chargingProfilePurpose", "TxDefaultProfile"},
            {"chargingProfileKind", "Absolute"},
            {"chargingSchedule",
             {{{"id", 1},
               {"chargingRateUnit", "A"},
               {"startSchedule", "2026-12-26T14:00:00Z"},
               {"chargingSchedulePeriod", {{{"startPeriod", 0}, {"limit", 16.5}}}}}}}}}}},
        {"SetDisplayMessage",
         {{"message", {{"id", 1}, {"priority", "NormalCycle"}, {"message", {{"format", "UTF8"}, {"content", "Hallo"}}}}}}},
        {"SetMonitoringBase", {{"monitoringBase", "All"}}},
        {"SetMonitoringLevel", {{"severity", 5}}},
        {"SetNetworkProfile",
         {{"configurationSlot", 1},
          {"connectionData",
           {{"ocppVersion", "OCPP20"},
            {"ocppTransport", "JSON"},
            {"ocppCsmsUrl", "ws://127.0.0.1:9000/ocpp"},
            {"messageTimeout", 30},
            {"securityProfile", 1},
            {"ocppInterface", "Wired0"}}}}},
        {"SetVariableMonitoring",
         {{"setMonitoringData",
           {{{"value", 10.5},
             {"type", "UpperThreshold"},
             {"severity", 4},
             {"component", {{"name", "EVSE"}}},
             {"variable", {{"name", "Power"}}}}}}}},
        {"SetVariables", {{"setVariableData", {{{"attributeValue", "60"}, {"component", {{"name", "OCPPCommCtrlr"}}},
                                                {"variable", {{"name", "HeartbeatInterval"}}}}}}}},
        {"TriggerMessage", {{"requestedMessage", "StatusNotification"}, {"evse", {{"id", 1}, {"connectorId", 1}}}}},
        {"UnlockConnector", {{"evseId", 1}, {"connectorId", 1}}},
        {"UnpublishFirmware", {{"checksum", "0123456789abcdef0123456789abcdef"}}},
        {"UpdateFirmware",
         {{"requestId", 11}, {"firmware", {{"location", "http://127.0.0.1/fw.bin"}, {"retrieveDateTime", "2026-12-26T14:00:00Z"}}}}},
    };
    ASSERT_EQ(requests.size(), 41u); // every request operation of the handler

    std::map<std::string, json> results;
    for (auto const& [action, payload] : requests) {
        json const outcome = cs.call(action, payload);
        ASSERT_EQ(outcome.value("event", ""), "callResult") << action << ": " << outcome.dump();
        results[action] = outcome["result"];
    }
    auto const calls = handler.calls();
    ASSERT_EQ(calls.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(calls[i].action, requests[i].first);
        EXPECT_EQ(calls[i].request, requests[i].second) << requests[i].first;
    }
    // Answers that list one result per requested item keep the request's order.
    EXPECT_EQ(results["ClearVariableMonitoring"]["clearMonitoringResult"],
              json::parse(R"([{"status":"Accepted","id":5},{"status":"Accepted","id":7}])"));
    json const& got = results["GetVariables"]["getVariableResult"];
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["attributeStatus"], "NotSupportedAttributeType");
    EXPECT_EQ(got[0]["component"], componentVariable["component"]);
    EXPECT_EQ(got[2]["component"]["evse"]["id"], 1);
    EXPECT_EQ(got[1]["variable"]["name"], "Enabled");
    EXPECT_TRUE(strictFailures(cs.log()).empty());
}

// Malformed requests never reach the handler and are answered with the OCPP 2.0.1 CALLERROR
// codes: FormatViolation for a bad frame, an unknown field, nesting beyond the bound or an
// oversized frame; OccurrenceConstraintViolation for a missing field or too few items;
// TypeConstraintViolation for a wrong JSON type; PropertyConstraintViolation for a value outside
// its enumeration, length, range or format; NotImplemented for an unknown action, NotSupported for
// a message of the other direction. A Heartbeat afterwards still works.
TEST_F(Ocpp20Test, MalformedRequestsAnsweredWithTheirErrorCodes)
{
    connect();
    std::string const deep = std::string(100, '[') + std::string(100, ']');
    std::string const huge(600 * 1024, 'x');
    struct Case {
        char const* id;
        std::string text;
        char const* code;
    } const cases[] = {
        {"b1", R"([2,"b1","Reset",{"type":"Immediate","extra":1}])", "FormatViolation"},
        {"b2", R"([2,"b2","Reset",{}])", "OccurrenceConstraintViolation"},
        {"b3", R"([2,"b3","Reset",{"type":5}])", "TypeConstraintViolation"},
        {"b4", R"([2,"b4","Reset",{"type":"Soft"}])", "PropertyConstraintViolation"},
        {"b5", R"([2,"b5","UnlockConnector",{"evseId":1e20,"connectorId":1}])", "PropertyConstraintViolation"},
        {"b6", R"([2,"b6","Reset",{"type":"OnIdle","evseId":1.5}])", "TypeConstraintViolation"},
        {"b7", R"([2,"b7","NoSuchAction",{}])", "NotImplemented"},
        {"b8", R"([2,"b8","Heartbeat",{}])", "NotSupported"},
        {"b9", R"([2,"b9","Reset","OnIdle"])", "FormatViolation"},
        {"b10", R"([2,"b10","DataTransfer",{"vendorId":"v","data":)" + deep + "}]", "FormatViolation"},
        {"b11", R"([2,"b11","DataTransfer",{"vendorId":"v","data":")" + huge + "\"}]", "FormatViolation"},
        {"b12", R"([2,"b12","GetVariables",{"getVariableData":[]}])", "OccurrenceConstraintViolation"},
        {"b13", R"([2,"b13","DataTransfer",{"vendorId":")" + std::string(256, 'v') + "\"}]",
         "PropertyConstraintViolation"},
        {"b14", R"([2,"b14","ReserveNow",{"id":1,"expiryDateTime":"tomorrow","idToken":{"idToken":"T","type":"Central"}}])",
         "PropertyConstraintViolation"},
        {"b15", R"([2,"b15","GetVariables",{"getVariableData":[{"component":{"name":"A","extra":true},"variable":{"name":"B"}}]}])",
         "FormatViolation"},
        {"b16", R"([2,"b16","SetVariables",{"setVariableData":[{"attributeValue":"1","component":{},"variable":{"name":"B"}}]}])",
         "OccurrenceConstraintViolation"},
    };
    for (auto const& c : cases) {
        json const answer = answerToRaw(c.id, c.text);
        ASSERT_TRUE(answer.is_array()) << c.id;
        ASSERT_EQ(answer[0], 4) << c.id << ": " << answer.dump();
        EXPECT_EQ(answer[2], c.code) << c.id << ": " << answer.dump();
    }
    EXPECT_TRUE(handler.calls().empty());

    // Values of the right form in edge shapes pass: an integral float for an integer, a text of
    // exactly the longest length counted in characters (not bytes).
    std::string const maxToken = [] {
        std::string s;
        for (int i = 0; i < 36; ++i) {
            s += "\xc3\xa4"; // "ä", two bytes
        }
        return s;
    }();
    json const okStart = {{"idToken", {{"idToken", maxToken}, {"type", "Central"}}}, {"remoteStartId", 2.0}};
    json const answer = answerToRaw("ok1", json::array({2, "ok1", "RequestStartTransaction", okStart}).dump());
    ASSERT_TRUE(answer.is_array());
    EXPECT_EQ(answer[0], 3) << answer.dump();
    ASSERT_EQ(handler.calls().size(), 1u);
    EXPECT_EQ(handler.calls()[0].request["remoteStartId"], 2);

    std::string code;
    std::string message;
    HeartbeatConf beat;
    EXPECT_TRUE(cp->call(HeartbeatReq{}, beat, code, message)) << code;
}

// A handler that refuses answers with its own error code; an answer the handler builds outside its
// schema is never sent: the central system gets InternalError.
TEST_F(Ocpp20Test, HandlerRefusalAndMalformedAnswer)
{
    handler.refuse["ClearCache"] = "GenericError";
    handler.emptyLists = true;
    connect();
    json const refused = cs.call("ClearCache", json::object());
    EXPECT_EQ(refused.value("event", ""), "callError");
    EXPECT_EQ(refused.value("code", ""), "GenericError");
    json const malformed =
        cs.call("GetVariables", {{"getVariableData", {{{"component", {{"name", "A"}}}, {"variable", {{"name", "B"}}}}}}});
    EXPECT_EQ(malformed.value("event", ""), "callError");
    EXPECT_EQ(malformed.value("code", ""), "InternalError");
}

// A call fails with the reason in its error code: the central system's CALLERROR code, "Timeout"
// after CallRequestTimeout, and the schema fault of a request the stack refuses to send (it never
// goes out).
TEST_F(Ocpp20Test, FailedCallsReportTheirReason)
{
    connect({{"callError", {{"Authorize", "SecurityError"}}}, {"noAnswer", {"Heartbeat"}}});
    config->m_callTimeout = std::chrono::milliseconds(300);
    std::string code;
    std::string message;

    AuthorizeReq auth;
    auth.idToken.idToken = "TAG-1";
    auth.idToken.type = IdTokenEnumType::ISO14443;
    AuthorizeConf authConf;
    EXPECT_FALSE(cp->call(auth, authConf, code, message));
    EXPECT_EQ(code, "SecurityError");

    HeartbeatConf beat;
    EXPECT_FALSE(cp->call(HeartbeatReq{}, beat, code, message));
    EXPECT_EQ(code, "Timeout");

    AuthorizeReq tooLong = auth;
    tooLong.idToken.idToken = std::string(37, 'T'); // idToken holds at most 36 characters
    EXPECT_FALSE(cp->call(tooLong, authConf, code, message));
    EXPECT_EQ(code, "PropertyConstraintViolation");
    EXPECT_EQ(CentralSystem::calls(cs.log(), "Authorize").size(), 1u);
}

// Without a connection a call fails at once with NotConnected; the handler hears of the failed
// attempts and, once the central system is there, of the connection and of its loss.
TEST_F(Ocpp20Test, ConnectionEventsAndCallsWithoutConnection)
{
    CentralSystem::Options o;
    o.protocol = "ocpp2.0.1";
    ASSERT_TRUE(cs.start(o));
    ASSERT_TRUE(cs.goAway());
    config = std::make_unique<TestConfig20>(cs.url(), schemas.path());
    cp = IChargePoint20::create(*config, handler);
    ASSERT_TRUE(cp);
    EXPECT_FALSE(cp->stop()); // not started
    ASSERT_TRUE(cp->start());
    EXPECT_FALSE(cp->start()); // already started
    ASSERT_TRUE(handler.waitFor([&] { return handler.failed() >= 1; }));
    std::string code;
    std::string message;
    HeartbeatConf beat;
    EXPECT_FALSE(cp->call(HeartbeatReq{}, beat, code, message));
    EXPECT_EQ(code, "NotConnected");

    ASSERT_TRUE(cs.comeBack());
    ASSERT_TRUE(handler.waitFor([&] { return handler.connected() >= 1; }));
    EXPECT_TRUE(cp->call(HeartbeatReq{}, beat, code, message)) << code;
    ASSERT_TRUE(cs.closeConnections());
    ASSERT_TRUE(handler.waitFor([&] { return handler.disconnected() >= 1; }));
    EXPECT_TRUE(cp->stop());
}

// The stack refuses to be created without the schemas it checks every payload against.
TEST(Ocpp20StackTest, NoSchemasNoStack)
{
    SchemaFolder schemas;
    ASSERT_FALSE(schemas.dir().empty());
    RecordingHandler20 handler;
    TestConfig20 missing("ws://127.0.0.1:1", schemas.dir() + "/none");
    EXPECT_FALSE(IChargePoint20::create(missing, handler));
    qelt::test::runProgram({"rm", "-f", schemas.dir() + "/ocpp2_0_1.json"});
    TestConfig20 empty("ws://127.0.0.1:1", schemas.dir());
    EXPECT_FALSE(IChargePoint20::create(empty, handler));
}

// The stack asks for "ocpp2.0.1" only: a central system that offers only "ocpp1.6" refuses it.
TEST_F(Ocpp20Test, OnlyTheOcpp201SubprotocolIsSpoken)
{
    ASSERT_TRUE(cs.start()); // "ocpp1.6" only
    config = std::make_unique<TestConfig20>(cs.url(), schemas.path());
    cp = IChargePoint20::create(*config, handler);
    ASSERT_TRUE(cp);
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(handler.waitFor([&] { return handler.failed() >= 1; }));
    EXPECT_EQ(handler.connected(), 0);
}

} // namespace

namespace {

// Security profiles 1 and 2 authenticate with HTTP Basic (user = identity, password =
// BasicAuthPassword); profiles 0 and 3 send no Authorization header, whatever the password.
TEST(Ocpp20Security, BasicAuthenticationFollowsTheSecurityProfile)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    ocpp20test::SchemaFolder schemas;
    QELT_REQUIRE_OCPP20_SCHEMAS(schemas);
    struct Case {
        unsigned int profile;
        char const* password;
        bool connects;
    } const cases[] = {{1, "s3cret", true}, {2, "s3cret", true}, {1, "wrong", false}, {0, "s3cret", false}};
    for (auto const& c : cases) {
        qelt::test::CentralSystem cs;
        qelt::test::CentralSystem::Options o;
        o.protocol = "ocpp2.0.1";
        o.authPassword = "s3cret";
        ASSERT_TRUE(cs.start(o));
        ocpp20test::TestConfig20 config(cs.url(), schemas.path());
        config.m_securityProfile = c.profile;
        config.m_password = c.password;
        ocpp20test::RecordingHandler20 handler;
        auto cp = ocpp::chargepoint::ocpp20::IChargePoint20::create(config, handler);
        ASSERT_TRUE(cp);
        ASSERT_TRUE(cp->start());
        ASSERT_TRUE(handler.waitFor([&] { return handler.connected() + handler.failed() >= 1; }))
            << "profile " << c.profile;
        EXPECT_EQ(handler.connected() >= 1, c.connects) << "profile " << c.profile << " " << c.password;
        cp->stop();
    }
}

} // namespace
