// OCPP 1.6 smart charging against the local central system (strict schema validation both
// ways), on the test clock: profiles set, replaced, refused, cleared and composed, and the
// setpoints the program reads following the schedule as time passes.

#include <gtest/gtest.h>

#include "ocpp16_test_support.h"
#include "test_clock.h"

using namespace ocpp16test;
using qelt::test::CentralSystem;

namespace {

class Ocpp16SmartCharging : public Ocpp16Fixture {
protected:
    void startAll()
    {
        startCs();
        startCp([](TestConfig& c) {
            c.cp("OperatingVoltage", "230");
            c.ocpp("ChargeProfileMaxStackLevel", "5");
            c.ocpp("ChargingScheduleMaxPeriods", "4");
            c.ocpp("MaxChargingProfilesInstalled", "3");
            c.ocpp("ChargingScheduleAllowedChargingRateUnit", "Current,Power");
        });
        ASSERT_TRUE(waitSession());
    }

    // A profile starting now (the test clock's UTC) with periods {startPeriod, limit}.
    nlohmann::json profile(int id, char const* purpose, int stackLevel, char const* unit,
                           std::vector<std::pair<int, double>> const& periods, char const* kind = "Absolute")
    {
        nlohmann::json list = nlohmann::json::array();
        for (auto const& p : periods) {
            list.push_back({{"startPeriod", p.first}, {"limit", p.second}});
        }
        nlohmann::json schedule = {{"chargingRateUnit", unit}, {"chargingSchedulePeriod", list}};
        if (std::string(kind) != "Relative") {
            schedule["startSchedule"] = ocpp::types::DateTime::now().str();
        }
        return {{"chargingProfileId", id},
                {"stackLevel", stackLevel},
                {"chargingProfilePurpose", purpose},
                {"chargingProfileKind", kind},
                {"chargingSchedule", schedule}};
    }

    std::string set(unsigned int connector, nlohmann::json const& p)
    {
        auto const outcome = csCall("SetChargingProfile", {{"connectorId", connector}, {"csChargingProfiles", p}});
        return outcome["result"].value("status", "none");
    }

    // The setpoints of a connector in A; -1 for an absent one.
    std::pair<float, float> setpoints(unsigned int connector)
    {
        ocpp::types::Optional<float> cp;
        ocpp::types::Optional<float> conn;
        bool const any = m_cp->getSetpoint(connector, cp, conn, ChargingRateUnitType::A);
        EXPECT_EQ(any, cp.has_value() || conn.has_value());
        return {cp.value_or(-1.0f), conn.value_or(-1.0f)};
    }

    qelt::test::TestClock m_clock;
};

} // namespace

// The setpoints follow the schedules as the clock moves: the charge point's maximum in W becomes
// amperes at 230 V on 3 phases (22080 W = 32 A, 6900 W = 10 A), the connector's default applies
// on its own level; GetCompositeSchedule gives the smaller of both over time; clearing removes
// the limits again.
TEST_F(Ocpp16SmartCharging, SetpointsFollowTheScheduleOnTheClock)
{
    startAll();
    EXPECT_EQ(setpoints(1), std::make_pair(-1.0f, -1.0f));

    EXPECT_EQ(set(0, profile(1, "ChargePointMaxProfile", 0, "W", {{0, 22080}, {1800, 6900}})), "Accepted");
    EXPECT_EQ(set(1, profile(2, "TxDefaultProfile", 1, "A", {{0, 16}, {900, 8}})), "Accepted");

    auto composite = csCall("GetCompositeSchedule", {{"connectorId", 1}, {"duration", 3600}, {"chargingRateUnit", "A"}});
    ASSERT_EQ(composite["result"]["status"], "Accepted");
    EXPECT_EQ(composite["result"]["scheduleStart"], ocpp::types::DateTime::now().str());
    auto const& periods = composite["result"]["chargingSchedule"]["chargingSchedulePeriod"];
    ASSERT_EQ(periods.size(), 2u) << composite.dump();
    EXPECT_EQ(periods[0]["startPeriod"], 0);
    EXPECT_DOUBLE_EQ(periods[0]["limit"].get<double>(), 16.0);
    EXPECT_EQ(periods[1]["startPeriod"], 900);
    EXPECT_DOUBLE_EQ(periods[1]["limit"].get<double>(), 8.0);
    // Connector 0: the charge point's maximum alone, in W as asked.
    composite = csCall("GetCompositeSchedule", {{"connectorId", 0}, {"duration", 3600}, {"chargingRateUnit", "W"}});
    auto const& cpPeriods = composite["result"]["chargingSchedule"]["chargingSchedulePeriod"];
    ASSERT_EQ(cpPeriods.size(), 2u);
    EXPECT_DOUBLE_EQ(cpPeriods[1]["limit"].get<double>(), 6900.0);

    EXPECT_EQ(setpoints(1), std::make_pair(32.0f, 16.0f));
    EXPECT_EQ(setpoints(2), std::make_pair(32.0f, -1.0f));
    m_clock.advance(stl::time::Sec(900));
    EXPECT_EQ(setpoints(1), std::make_pair(32.0f, 8.0f));
    m_clock.advance(stl::time::Sec(900));
    EXPECT_EQ(setpoints(1), std::make_pair(10.0f, 8.0f));

    auto outcome = csCall("ClearChargingProfile", {{"chargingProfilePurpose", "TxDefaultProfile"}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    EXPECT_EQ(setpoints(1), std::make_pair(10.0f, -1.0f));
    outcome = csCall("ClearChargingProfile", {{"id", 2}});
    EXPECT_EQ(outcome["result"]["status"], "Unknown");
    outcome = csCall("ClearChargingProfile", {{"id", 1}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    EXPECT_EQ(setpoints(1), std::make_pair(-1.0f, -1.0f));
}

// The configuration's limits and the purposes' rules refuse a profile; a profile with an
// installed id or slot replaces it; a TxProfile needs the connector's transaction and ends with it.
TEST_F(Ocpp16SmartCharging, RulesAndLimits)
{
    startAll();
    struct Case {
        char const* name;
        unsigned int connector;
        nlohmann::json profile;
        char const* status;
    };
    Case const cases[] = {
        {"stack level above the maximum", 1, profile(1, "TxDefaultProfile", 6, "A", {{0, 16}}), "Rejected"},
        {"more periods than allowed", 1,
         profile(1, "TxDefaultProfile", 0, "A", {{0, 16}, {60, 15}, {120, 14}, {180, 13}, {240, 12}}), "Rejected"},
        {"ChargePointMaxProfile on a connector", 1, profile(1, "ChargePointMaxProfile", 0, "A", {{0, 16}}), "Rejected"},
        {"TxProfile without a transaction", 1, profile(1, "TxProfile", 0, "A", {{0, 16}}), "Rejected"},
        {"TxProfile on connector 0", 0, profile(1, "TxProfile", 0, "A", {{0, 16}}), "Rejected"},
        {"recurring without recurrencyKind", 1, profile(1, "TxDefaultProfile", 0, "A", {{0, 16}}, "Recurring"),
         "Rejected"},
        {"unknown connector", 3, profile(1, "TxDefaultProfile", 0, "A", {{0, 16}}), "Rejected"},
        // A negative rate is no limit: taken as 0 A it would stop the point for good.
        {"negative limit", 1, profile(1, "TxDefaultProfile", 0, "A", {{0, -6}}), "Rejected"},
        {"negative limit in a later period", 1, profile(1, "TxDefaultProfile", 0, "A", {{0, 16}, {60, -0.1}}),
         "Rejected"},
        {"first", 1, profile(1, "TxDefaultProfile", 0, "A", {{0, 16}}), "Accepted"},
        {"second", 2, profile(2, "TxDefaultProfile", 0, "A", {{0, 12}}), "Accepted"},
        {"same id replaces", 2, profile(2, "TxDefaultProfile", 1, "A", {{0, 11}}), "Accepted"},
        {"same slot replaces", 2, profile(3, "TxDefaultProfile", 1, "A", {{0, 10}}), "Accepted"},
        {"negative limit replaces nothing", 2, profile(3, "TxDefaultProfile", 1, "W", {{0, -6}}), "Rejected"},
        {"third", 0, profile(4, "ChargePointMaxProfile", 0, "A", {{0, 30}}), "Accepted"},
        {"one more than installable", 0, profile(5, "TxDefaultProfile", 2, "A", {{0, 6}}), "Rejected"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set(c.connector, c.profile), c.status);
    }
    EXPECT_EQ(setpoints(2), std::make_pair(30.0f, 10.0f));
    EXPECT_EQ(setpoints(1), std::make_pair(30.0f, 16.0f));

    int txId = 0;
    ASSERT_EQ(m_cp->startTransaction(1, "TAG1", txId), AuthorizationStatus::Accepted);
    ASSERT_GT(txId, 0);
    ASSERT_EQ(csCall("ClearChargingProfile", {{"id", 4}})["result"]["status"], "Accepted");
    nlohmann::json tx = profile(6, "TxProfile", 0, "A", {{0, 6}}, "Relative");
    tx["transactionId"] = txId + 1;
    EXPECT_EQ(set(1, tx), "Rejected");
    tx["transactionId"] = txId;
    EXPECT_EQ(set(1, tx), "Accepted");
    EXPECT_EQ(setpoints(1), std::make_pair(-1.0f, 6.0f));
    ASSERT_TRUE(m_cp->stopTransaction(1, "TAG1", Reason::Local));
    EXPECT_EQ(setpoints(1), std::make_pair(-1.0f, 16.0f));

    // Only amperes allowed: a schedule in W is refused.
    m_config->ocpp("ChargingScheduleAllowedChargingRateUnit", "Current");
    EXPECT_EQ(set(0, profile(7, "ChargePointMaxProfile", 0, "W", {{0, 11000}})), "Rejected");
    // A malformed period is a CALLERROR of its fault, caught before any rule.
    ASSERT_TRUE(m_cs.command({{"cmd", "raw"},
                              {"message", R"([2,"sc1","SetChargingProfile",{"connectorId":1,"csChargingProfiles":)"
                                          R"({"chargingProfileId":9,"stackLevel":0,"chargingProfilePurpose":"TxDefaultProfile",)"
                                          R"("chargingProfileKind":"Absolute","chargingSchedule":{"chargingRateUnit":"A",)"
                                          R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":"16"}]}}}])"}}));
    ASSERT_TRUE(m_cs.waitFor([](Log const& log) { return !CentralSystem::answerTo(log, "sc1", "in").is_null(); }));
    EXPECT_EQ(CentralSystem::answerTo(m_cs.log(), "sc1", "in")["message"][2], "TypeConstraintViolation");
}

// Installed profiles are kept in the stack's database: a new stack on the same database (after a
// restart) applies them.
TEST_F(Ocpp16SmartCharging, ProfilesSurviveARestart)
{
    startAll();
    ASSERT_EQ(set(0, profile(1, "ChargePointMaxProfile", 0, "A", {{0, 25}, {600, 13}})), "Accepted");
    m_cp->stop();
    m_cp = ocpp::chargepoint::IChargePoint::create(*m_config, *m_config, m_handler);
    ASSERT_NE(m_cp, nullptr);
    EXPECT_EQ(setpoints(1), std::make_pair(25.0f, -1.0f));
    m_clock.advance(stl::time::Sec(600));
    EXPECT_EQ(setpoints(1), std::make_pair(13.0f, -1.0f));
}

// A RemoteStartTransaction may carry a TxProfile: it is installed for the transaction the request
// starts and goes with it; any other purpose refuses the request.
TEST_F(Ocpp16SmartCharging, RemoteStartWithTxProfile)
{
    startAll();
    auto outcome = csCall("RemoteStartTransaction",
                          {{"connectorId", 2}, {"idTag", "TAG5"},
                           {"chargingProfile", profile(20, "TxDefaultProfile", 0, "A", {{0, 9}}, "Relative")}});
    EXPECT_EQ(outcome["result"]["status"], "Rejected");
    outcome = csCall("RemoteStartTransaction", {{"connectorId", 2}, {"idTag", "TAG5"},
                                                {"chargingProfile", profile(21, "TxProfile", 0, "W", {{0, 4140}}, "Relative")}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    EXPECT_EQ(m_handler.events("remoteStart").size(), 1u);
    EXPECT_EQ(setpoints(2), std::make_pair(-1.0f, -1.0f));

    int txId = 0;
    ASSERT_EQ(m_cp->startTransaction(2, "TAG5", txId), AuthorizationStatus::Accepted);
    // 4140 W at 230 V on 3 phases.
    EXPECT_EQ(setpoints(2), std::make_pair(-1.0f, 6.0f));
    ASSERT_TRUE(m_cp->stopTransaction(2, "TAG5", Reason::Remote));
    EXPECT_EQ(setpoints(2), std::make_pair(-1.0f, -1.0f));
}
