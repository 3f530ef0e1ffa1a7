// OCPP 1.6 types of the stack: date-times, enumeration texts, the in-memory INI document and the
// JSON form of records with the checks of incoming payloads.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ocpp/helpers/ini_file.h"
#include "ocpp/messages/ocpp16_codec.h"
#include "ocpp/types/ci_string_type.h"
#include "ocpp/types/datetime.h"
#include "ocpp/types/ocpp16/enums.h"
#include "test_clock.h"

using namespace ocpp::types::ocpp16;
using ocpp::helpers::IniFile;
using ocpp::types::DateTime;

// ISO 8601 texts are read as UTC, with offsets applied and fractions dropped; the text form is
// always UTC with "Z". 2026-03-09T08:05:03Z is 1773043503 s after the epoch.
TEST(Ocpp16DateTime, ParsesIso8601)
{
    struct Case {
        char const* text;
        std::time_t expected;
    };
    for (Case const& c : {Case{"2026-03-09T08:05:03Z", 1773043503}, Case{"2026-03-09T08:05:03.250Z", 1773043503},
                          Case{"2026-03-09T09:05:03+01:00", 1773043503}, Case{"2026-03-09T03:35:03-0430", 1773043503},
                          Case{"2026-03-09T08:05:03", 1773043503}, Case{"1970-01-01T00:00:01Z", 1},
                          Case{"2024-02-29T00:00:00Z", 1709164800}, Case{"2000-03-01T00:00:00Z", 951868800}}) {
        DateTime dt;
        ASSERT_TRUE(dt.assign(c.text)) << c.text;
        EXPECT_EQ(dt.timestamp(), c.expected) << c.text;
    }
    EXPECT_EQ(DateTime(1773043503).str(), "2026-03-09T08:05:03Z");
    EXPECT_EQ(DateTime().str(), "");
}

// Texts that are no date-time leave the value as it was.
TEST(Ocpp16DateTime, RejectsMalformedText)
{
    for (char const* text : {"", "2026-03-09", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                             "2026-03-09T24:00:00Z", "2026-03-09T08:05:03Q", "2026-03-09T08:05:03.Z",
                             "2026-03-09T08:05:03+1", "26-03-09T08:05:03Z", "2026-03-09T08:05:03Z "}) {
        DateTime dt(42);
        EXPECT_FALSE(dt.assign(text)) << text;
        EXPECT_EQ(dt.timestamp(), 42) << text;
    }
}

// now() follows the process's replaceable wall clock.
TEST(Ocpp16DateTime, NowReadsTheProcessClock)
{
    qelt::test::TestClock clock;
    EXPECT_EQ(DateTime::now().timestamp(), qelt::test::TestClock::kDefaultUtcSec);
    clock.advance(stl::time::Sec(60));
    EXPECT_EQ(DateTime::now().str(), "2026-03-09T08:06:03Z");
}

template <typename E>
void expectRoundTrip(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        E const value = static_cast<E>(i);
        std::string const text = toString(value);
        EXPECT_FALSE(text.empty()) << i;
        E back{};
        ASSERT_TRUE(fromString(text, back)) << text;
        EXPECT_EQ(back, value) << text;
    }
    E untouched = static_cast<E>(0);
    EXPECT_EQ(toString(static_cast<E>(count)), "");
    EXPECT_FALSE(fromString("NoSuchValue", untouched));
}

// Every enumeration value has its protocol text and back; the values the station relies on by
// number keep their numbers.
TEST(Ocpp16Enums, TextsRoundTrip)
{
    expectRoundTrip<ChargePointStatus>(9);
    expectRoundTrip<ChargePointErrorCode>(16);
    expectRoundTrip<Reason>(11);
    expectRoundTrip<AuthorizationStatus>(5);
    expectRoundTrip<RegistrationStatus>(3);
    expectRoundTrip<ReadingContext>(8);
    expectRoundTrip<Measurand>(22);
    expectRoundTrip<Phase>(10);
    expectRoundTrip<Location>(5);
    expectRoundTrip<UnitOfMeasure>(17);
    expectRoundTrip<MessageTrigger>(6);

    EXPECT_EQ(static_cast<int>(ChargePointStatus::Faulted), 8);
    EXPECT_EQ(static_cast<int>(Reason::DeAuthorized), 0);
    EXPECT_EQ(static_cast<int>(Reason::EVDisconnected), 2);
    EXPECT_EQ(static_cast<int>(Reason::Local), 4);
    EXPECT_EQ(static_cast<int>(Reason::Remote), 8);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::ConcurrentTx), 4);
    EXPECT_EQ(static_cast<int>(RegistrationStatus::Rejected), 2);
    EXPECT_EQ(static_cast<int>(ReadingContext::SamplePeriodic), 4);
    EXPECT_EQ(static_cast<int>(ChargingRateUnitType::A), 1);
    EXPECT_EQ(static_cast<int>(ConfigurationStatus::NotSupported), 3);
    EXPECT_EQ(toString(ReadingContext::SamplePeriodic), "Sample.Periodic");
    EXPECT_EQ(toString(Phase::L1_N), "L1-N");
    EXPECT_EQ(toString(Measurand::EnergyActiveImportRegister), "Energy.Active.Import.Register");
    // Matching is exact.
    Measurand m = Measurand::SoC;
    EXPECT_FALSE(fromString("voltage", m));
    EXPECT_EQ(m, Measurand::SoC);
}

// Readers convert the stored text: leading digits for numbers, only "true" for true, the leading
// floating-point text for floats.
TEST(Ocpp16IniFile, ValueConversions)
{
    struct Case {
        char const* text;
        uint32_t u;
        int32_t i;
        bool b;
        double d;
    };
    for (Case const& c : {Case{"300", 300, 300, false, 300.0}, Case{"60.9", 60, 60, false, 60.9},
                          Case{"abc", 0, 0, false, 0.0}, Case{"", 0, 0, false, 0.0}, Case{" 5", 0, 0, false, 0.0},
                          Case{"-5", 0, -5, false, -5.0}, Case{"12abc", 12, 12, false, 12.0},
                          Case{"99999999999", 4294967295u, 2147483647, false, 99999999999.0},
                          Case{"true", 0, 0, true, 0.0}, Case{"True", 0, 0, false, 0.0}, Case{"1", 1, 1, false, 1.0},
                          Case{"2.5e2V", 2, 2, false, 250.0}, Case{".5", 0, 0, false, 0.5},
                          Case{"inf", 0, 0, false, 0.0}, Case{"0x10", 0, 0, false, 0.0}}) {
        IniFile::Value const v{std::string(c.text)};
        EXPECT_EQ(v.toUInt(), c.u) << c.text;
        EXPECT_EQ(v.toInt(), c.i) << c.text;
        EXPECT_EQ(v.toBool(), c.b) << c.text;
        EXPECT_DOUBLE_EQ(v.toDouble(), c.d) << c.text;
    }
}

// Sections and keys are exact; a missing key reads as the default; writers store decimal text
// and "true"/"false"; a copy is independent of its original.
TEST(Ocpp16IniFile, SectionsAndKeys)
{
    IniFile ini;
    ini.set("Ocpp", "HeartbeatInterval", uint32_t(300));
    ini.set("Ocpp", "Flag", true);
    ini.set("ChargePoint", "ConnectionUrl", "ws://127.0.0.1:8080");
    EXPECT_EQ(ini.get("Ocpp", "HeartbeatInterval").toString(), "300");
    EXPECT_EQ(ini.get("Ocpp", "Flag").toString(), "true");
    EXPECT_EQ(ini.get("Ocpp", "heartbeatinterval").toString(), "");
    EXPECT_EQ(ini.get("ocpp", "HeartbeatInterval", "none").toString(), "none");
    EXPECT_FALSE(ini.hasValue("Ocpp", "Missing"));
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"ChargePoint", "Ocpp"}));

    IniFile copy(ini);
    copy.set("Ocpp", "HeartbeatInterval", "60");
    EXPECT_EQ(ini.get("Ocpp", "HeartbeatInterval").toUInt(), 300u);
    EXPECT_EQ(copy.get("Ocpp", "HeartbeatInterval").toUInt(), 60u);
    ini.remove("Ocpp", "Flag");
    EXPECT_EQ(ini.section("Ocpp").size(), 1u);
}

// A CiString keeps at most its length; a longer text is cut and reported.
TEST(Ocpp16CiString, LengthLimit)
{
    ocpp::types::CiStringType<5> s;
    EXPECT_TRUE(s.assign("abcde"));
    EXPECT_FALSE(s.assign("abcdef"));
    EXPECT_EQ(s.str(), "abcde");
}

// Incoming payloads: a missing required field, a field of the wrong type and a value outside
// its enumeration or length each give their OCPP-J error; optional fields may be absent.
TEST(Ocpp16PayloadReader, Faults)
{
    using ocpp::messages::ocpp16::PayloadReader;
    struct Case {
        char const* payload;
        char const* code; // "" when valid
    };
    for (Case const& c : {Case{R"({"connectorId":1,"type":"Operative"})", ""},
                          Case{R"({"connectorId":1.0,"type":"Operative"})", ""},
                          Case{R"({"type":"Operative"})", "OccurenceConstraintViolation"},
                          Case{R"({"connectorId":"1","type":"Operative"})", "TypeConstraintViolation"},
                          Case{R"({"connectorId":1.5,"type":"Operative"})", "TypeConstraintViolation"},
                          Case{R"({"connectorId":-1,"type":"Operative"})", "PropertyConstraintViolation"},
                          Case{R"({"connectorId":1,"type":"operative"})", "PropertyConstraintViolation"},
                          Case{R"({"connectorId":1,"type":7})", "TypeConstraintViolation"},
                          Case{R"({"connectorId":1,"type":"Operative","idTag":"123456789012345678901"})",
                               "PropertyConstraintViolation"},
                          Case{R"([1,2])", "FormationViolation"}}) {
        nlohmann::json const payload = nlohmann::json::parse(c.payload);
        PayloadReader in(payload);
        unsigned int connectorId = 0;
        AvailabilityType type{};
        ocpp::types::Optional<std::string> idTag;
        in.requiredUInt("connectorId", connectorId);
        in.requiredEnum("type", type);
        in.optionalString("idTag", idTag, 20);
        EXPECT_EQ(in.errorCode(), c.code) << c.payload;
    }
}

// Integer fields sent as floats: an integral value converts, a value beyond 64 bits is refused
// as out of range before any conversion (which would be undefined), a fraction is no integer.
TEST(Ocpp16PayloadReader, IntegersSentAsFloats)
{
    using ocpp::messages::ocpp16::PayloadReader;
    struct Case {
        char const* payload;
        char const* code; // "" when valid
        int64_t value;
    };
    for (Case const& c : {Case{R"({"id":4096.0})", "", 4096},
                          Case{R"({"id":-2147483648.0})", "", -2147483648LL},
                          Case{R"({"id":1e18})", "", 1000000000000000000LL},
                          Case{R"({"id":1e20})", "PropertyConstraintViolation", 0},
                          Case{R"({"id":-1e20})", "PropertyConstraintViolation", 0},
                          Case{R"({"id":9223372036854775808.0})", "PropertyConstraintViolation", 0},
                          Case{R"({"id":92233720368547758080})", "PropertyConstraintViolation", 0},
                          Case{R"({"id":18446744073709551615})", "PropertyConstraintViolation", 0},
                          Case{R"({"id":1e308})", "PropertyConstraintViolation", 0},
                          Case{R"({"id":0.5})", "TypeConstraintViolation", 0}}) {
        nlohmann::json const payload = nlohmann::json::parse(c.payload);
        PayloadReader in(payload);
        int64_t value = 0;
        in.requiredInt("id", value);
        EXPECT_EQ(in.errorCode(), c.code) << c.payload;
        if (std::string(c.code).empty()) {
            EXPECT_EQ(value, c.value) << c.payload;
        }
        // The 32-bit readers refuse the same values the same way.
        PayloadReader in32(payload);
        unsigned int u = 0;
        in32.requiredUInt("id", u);
        if (!std::string(c.code).empty()) {
            EXPECT_EQ(in32.errorCode(), c.code) << c.payload;
        }
    }
}

// Every OCPP 1.6 schema forbids fields of its own: a field the reader was not asked about is a
// FormationViolation, reported after the faults of the fields that were read.
TEST(Ocpp16PayloadReader, FieldsOutsideTheSchema)
{
    using ocpp::messages::ocpp16::PayloadReader;
    struct Case {
        char const* payload;
        char const* code;
    };
    for (Case const& c : {Case{R"({"type":"Soft"})", ""},
                          Case{R"({"type":"Soft","delay":5})", "FormationViolation"},
                          Case{R"({"type":"Hard","note":null})", "FormationViolation"},
                          Case{R"({"type":"Bogus","delay":5})", "PropertyConstraintViolation"},
                          Case{R"({"delay":5})", "OccurenceConstraintViolation"}}) {
        nlohmann::json const payload = nlohmann::json::parse(c.payload);
        PayloadReader in(payload);
        ResetType type{};
        in.requiredEnum("type", type);
        EXPECT_EQ(in.noOtherFields(), std::string(c.code).empty()) << c.payload;
        EXPECT_EQ(in.errorCode(), c.code) << c.payload;
    }
}

// A meter value survives its JSON form (the queue stores it so); absent fields stay absent.
TEST(Ocpp16Codec, MeterValueRoundTrip)
{
    MeterValue mv;
    mv.timestamp = DateTime(1773043503);
    SampledValue a;
    a.value = "230.000000";
    a.measurand = Measurand::Voltage;
    a.phase = Phase::L3;
    a.unit = UnitOfMeasure::V;
    a.context = ReadingContext::SampleClock;
    a.format = ValueFormat::Raw;
    a.location = Location::Inlet;
    SampledValue b;
    b.value = "5";
    mv.sampledValue = {a, b};

    nlohmann::json const json = ocpp::messages::ocpp16::toJson(mv);
    EXPECT_EQ(json["timestamp"], "2026-03-09T08:05:03Z");
    EXPECT_EQ(json["sampledValue"][1], (nlohmann::json{{"value", "5"}}));
    MeterValue back;
    ASSERT_TRUE(ocpp::messages::ocpp16::fromJson(json, back));
    EXPECT_EQ(back.timestamp, mv.timestamp);
    ASSERT_EQ(back.sampledValue.size(), 2u);
    EXPECT_EQ(back.sampledValue[0].phase, Phase::L3);
    EXPECT_EQ(back.sampledValue[0].location, Location::Inlet);
    EXPECT_FALSE(back.sampledValue[1].measurand.has_value());
    EXPECT_FALSE(ocpp::messages::ocpp16::fromJson(nlohmann::json{{"timestamp", "x"}}, back));
}
