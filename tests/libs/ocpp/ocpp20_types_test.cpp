// OCPP 2.0.1 records, their JSON form and the schema check, without a network.

#include <fstream>

#include <gtest/gtest.h>

#include "ocpp20_test_support.h"
#include "ocpp/messages/message_schemas.h"

namespace {

using namespace ocpp20test;
using ocpp::messages::MessageSchemas;
using nlohmann::json;

// The numeric values of the enumerations follow the order in which the standard lists their
// values; the station stores and compares them by these numbers.
TEST(Ocpp20Types, EnumerationsNumberedInTheStandardsOrder)
{
    struct Case {
        int value;
        int expected;
        char const* name;
    } const cases[] = {
        {static_cast<int>(ConnectorStatusEnumType::Available), 0, "Available"},
        {static_cast<int>(ConnectorStatusEnumType::Occupied), 1, "Occupied"},
        {static_cast<int>(ConnectorStatusEnumType::Reserved), 2, "Reserved"},
        {static_cast<int>(ConnectorStatusEnumType::Unavailable), 3, "Unavailable"},
        {static_cast<int>(ConnectorStatusEnumType::Faulted), 4, "Faulted"},
        {static_cast<int>(TransactionEventEnumType::Ended), 0, "Ended"},
        {static_cast<int>(TransactionEventEnumType::Started), 1, "Started"},
        {static_cast<int>(TransactionEventEnumType::Updated), 2, "Updated"},
        {static_cast<int>(TriggerReasonEnumType::Authorized), 0, "Authorized"},
        {static_cast<int>(TriggerReasonEnumType::Deauthorized), 4, "Deauthorized"},
        {static_cast<int>(TriggerReasonEnumType::MeterValueClock), 8, "MeterValueClock"},
        {static_cast<int>(TriggerReasonEnumType::MeterValuePeriodic), 9, "MeterValuePeriodic"},
        {static_cast<int>(TriggerReasonEnumType::StopAuthorized), 13, "StopAuthorized"},
        {static_cast<int>(ReasonEnumType::DeAuthorized), 0, "DeAuthorized"},
        {static_cast<int>(ReasonEnumType::Local), 6, "Local"},
        {static_cast<int>(ChargingStateEnumType::Charging), 0, "Charging"},
        {static_cast<int>(ChargingStateEnumType::Idle), 4, "Idle"},
        {static_cast<int>(IdTokenEnumType::ISO14443), 2, "ISO14443"},
        {static_cast<int>(IdTokenEnumType::ISO15693), 3, "ISO15693"},
        {static_cast<int>(ReadingContextEnumType::Sample_Clock), 3, "Sample.Clock"},
        {static_cast<int>(ReadingContextEnumType::Sample_Periodic), 4, "Sample.Periodic"},
        {static_cast<int>(ReadingContextEnumType::Transaction_Begin), 5, "Transaction.Begin"},
        {static_cast<int>(ReadingContextEnumType::Transaction_End), 6, "Transaction.End"},
        {static_cast<int>(RegistrationStatusEnumType::Accepted), 0, "Accepted"},
        {static_cast<int>(RegistrationStatusEnumType::Pending), 1, "Pending"},
        {static_cast<int>(RegistrationStatusEnumType::Rejected), 2, "Rejected"},
        {static_cast<int>(BootReasonEnumType::PowerUp), 3, "PowerUp"},
        {static_cast<int>(ReserveNowStatusEnumType::Rejected), 3, "Rejected"},
        {static_cast<int>(TriggerMessageStatusEnumType::NotImplemented), 2, "NotImplemented"},
        {static_cast<int>(GetVariableStatusEnumType::NotSupportedAttributeType), 4, "NotSupportedAttributeType"},
        {static_cast<int>(SetVariableStatusEnumType::NotSupportedAttributeType), 4, "NotSupportedAttributeType"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.value, c.expected) << c.name;
    }
    // Texts with the standard's punctuation map to their values and back.
    MeasurandEnumType m{};
    ASSERT_TRUE(fromString("Energy.Active.Import.Register", m));
    EXPECT_EQ(m, MeasurandEnumType::Energy_Active_Import_Register);
    EXPECT_STREQ(toString(PhaseEnumType::L1_N), "L1-N");
    EXPECT_STREQ(toString(ReadingContextEnumType::Sample_Clock), "Sample.Clock");
    EXPECT_FALSE(fromString("Energy_Active_Import_Register", m));
}

class Ocpp20Codec : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELT_REQUIRE_OCPP20_SCHEMAS(folder);
        ASSERT_TRUE(schemas.load(folder.path()));
    }
    SchemaFolder folder;
    MessageSchemas schemas{ocpp::rpc::RpcErrorCodes::ocpp201()};
};

// A record's JSON form leaves empty optional fields out, passes its schema and reads back to the
// same record.
TEST_F(Ocpp20Codec, RecordsRoundTripThroughTheirSchema)
{
    TransactionEventReq tx;
    tx.eventType = TransactionEventEnumType::Ended;
    tx.timestamp.assign("2026-12-26T14:05:03Z");
    tx.triggerReason = TriggerReasonEnumType::StopAuthorized;
    tx.seqNo = 7;
    tx.transactionInfo.transactionId = "1798300800-2";
    tx.transactionInfo.chargingState = ChargingStateEnumType::Idle;
    tx.transactionInfo.stoppedReason = ReasonEnumType::Local;
    IdTokenType token;
    token.idToken = "04A1B2C3";
    token.type = IdTokenEnumType::ISO14443;
    tx.idToken = token;
    MeterValueType mv;
    mv.timestamp = tx.timestamp;
    SampledValueType s;
    s.value = 12345.5;
    s.measurand = MeasurandEnumType::Energy_Active_Import_Register;
    s.context = ReadingContextEnumType::Transaction_End;
    mv.sampledValue.push_back(s);
    tx.meterValue = std::vector<MeterValueType>{mv};

    json const j = toJson(tx);
    EXPECT_EQ(j, json::parse(R"({"eventType":"Ended","timestamp":"2026-12-26T14:05:03Z","triggerReason":"StopAuthorized",
        "seqNo":7,"transactionInfo":{"transactionId":"1798300800-2","chargingState":"Idle","stoppedReason":"Local"},
        "idToken":{"idToken":"04A1B2C3","type":"ISO14443"},
        "meterValue":[{"timestamp":"2026-12-26T14:05:03Z","sampledValue":[{"value":12345.5,
        "measurand":"Energy.Active.Import.Register","context":"Transaction.End"}]}]})"));
    std::string code;
    std::string why;
    EXPECT_TRUE(schemas.validate("TransactionEvent", MessageSchemas::KindE::Request, j, code, why)) << code << why;
    TransactionEventReq back;
    ASSERT_TRUE(fromJson(j, back));
    EXPECT_EQ(toJson(back), j);
}

// The readers refuse values of the wrong JSON type or out of the 32-bit range without throwing,
// also when no schema check ran before them.
TEST_F(Ocpp20Codec, ReadersRefuseWrongValuesWithoutThrowing)
{
    struct Case {
        char const* text;
        bool ok;
    } const cases[] = {
        {R"({"evseId":1,"connectorId":1})", true},
        {R"({"evseId":2.0,"connectorId":1})", true},
        {R"({"evseId":1e20,"connectorId":1})", false},
        {R"({"evseId":-3000000000,"connectorId":1})", false},
        {R"({"evseId":1.5,"connectorId":1})", false},
        {R"({"evseId":"1","connectorId":1})", false},
        {R"({"evseId":1})", false},
        {R"([1,1])", false},
    };
    for (auto const& c : cases) {
        UnlockConnectorReq req;
        EXPECT_EQ(fromJson(json::parse(c.text), req), c.ok) << c.text;
    }
    HeartbeatConf beat;
    EXPECT_FALSE(fromJson(json::parse(R"({"currentTime":"noon"})"), beat));
    ResetReq reset;
    EXPECT_FALSE(fromJson(json::parse(R"({"type":"Soft"})"), reset));
}

// Schemas are found by their "$id" in either naming ("urn:Reset.req" or the standard's
// "urn:OCPP:Cp:2:2020:3:ResetRequest"); a file that is no JSON is skipped; a message without a
// schema is refused as a format violation.
TEST(Ocpp20Schemas, LoadsBothNamingsAndRefusesUnknownMessages)
{
    SchemaFolder folder;
    ASSERT_FALSE(folder.dir().empty());
    std::string const d = folder.dir();
    qelt::test::runProgram({"rm", "-f", d + "/ocpp2_0_1.json"});
    std::ofstream(d + "/ResetRequest.json")
        << R"({"$id":"urn:OCPP:Cp:2:2020:3:ResetRequest","type":"object","additionalProperties":false,
              "properties":{"type":{"type":"string","enum":["Immediate","OnIdle"]},"evseId":{"type":"integer"}},
              "required":["type"]})";
    std::ofstream(d + "/ResetResponse.json") << R"({"$id":"urn:OCPP:Cp:2:2020:3:ResetResponse","type":"object"})";
    std::ofstream(d + "/broken.json") << "{";
    MessageSchemas schemas(ocpp::rpc::RpcErrorCodes::ocpp201());
    ASSERT_TRUE(schemas.load(d));
    EXPECT_EQ(schemas.size(), 2u);
    EXPECT_TRUE(schemas.has("Reset", MessageSchemas::KindE::Request));
    EXPECT_TRUE(schemas.has("Reset", MessageSchemas::KindE::Response));
    std::string code;
    std::string why;
    EXPECT_TRUE(schemas.validate("Reset", MessageSchemas::KindE::Request, {{"type", "OnIdle"}}, code, why));
    EXPECT_FALSE(schemas.validate("Reset", MessageSchemas::KindE::Request, {{"type", "OnIdle"}, {"x", 1}}, code, why));
    EXPECT_EQ(code, "FormatViolation");
    EXPECT_EQ(why, "x: field not allowed");
    EXPECT_FALSE(schemas.validate("Heartbeat", MessageSchemas::KindE::Request, json::object(), code, why));
    EXPECT_EQ(code, "FormatViolation");
}

} // namespace
