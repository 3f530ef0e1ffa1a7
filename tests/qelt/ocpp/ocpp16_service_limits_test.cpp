// The OCPP 1.6 service's authorization window, periodic meter values and the central system's
// smart-charging limits handed to current limiting.

#include <algorithm>

#include "ocpp/types/datetime.h"
#include "ocpp16_service_fixture.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/current_limiter/current_limiter_common.h"
#include "qelt/incident/incident_reporter.h"
#include "support/log_capture.h"

namespace {

using qelt::CurrentLimitManager;
using qelt::kNoCurrentLimitA;
using qelt::cp::common::AuthorizedByE;
using qelt::test::CentralSystem;
using qelt::test::Ocpp16ServiceTest;
namespace sim = qelt::cp::simulator;

// A profile of one period; `unit` "A" or "W" (the protocol's limits are multiples of 0.1).
nlohmann::json profile(int id, char const* purpose, double limit, char const* unit = "A")
{
    return {{"chargingProfileId", id},
            {"stackLevel", 0},
            {"chargingProfilePurpose", purpose},
            {"chargingProfileKind", "Absolute"},
            {"chargingSchedule",
             {{"chargingRateUnit", unit},
              {"startSchedule", ocpp::types::DateTime(ocpp::types::DateTime::now().timestamp() - 60).str()},
              {"chargingSchedulePeriod", {{{"startPeriod", 0}, {"limit", limit}}}}}}};
}

// An authorization from the central system with no vehicle on an online point lasts the
// ConnectionTimeOut window, raised to 60 s: at 59 s it holds, at 60 s it is withdrawn from the
// core and reported as an incident that names no idTag.
TEST_F(Ocpp16ServiceTest, AuthorizationWindowExpiresAfterSixtySeconds)
{
    clock = std::make_unique<qelt::test::TestClock>();
    qelt::incident::IncidentReporter reporter("", qelt::incident::IncidentReporter::Limits{}, [] { return uint64_t(0); });
    qelt::incident::instanceSlot() = &reporter;
    struct Unset {
        ~Unset() { qelt::incident::instanceSlot() = nullptr; }
    } const unset;
    startCentralSystem();
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    ASSERT_EQ(call("ChangeConfiguration", {{"key", "ConnectionTimeOut"}, {"value", "30"}}),
              nlohmann::json({{"status", "Accepted"}}));
    EXPECT_EQ(service.impl()->connectionTimeoutSec(), 60u);
    EXPECT_EQ(call("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "TAG-WINDOW"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitStatus(1, "Preparing"));
    ASSERT_TRUE(eventually([&] { return statusOf(id).auth_pending.get(); }));

    qelt::test::LogCapture log;
    clock->advance(stl::time::Sec(59));
    stl::thread::sleepFor(500); // several passes at 59 s
    EXPECT_TRUE(statusOf(id).auth_pending.get());
    EXPECT_FALSE(log.has("Authorization timeout"));
    clock->advance(stl::time::Sec(1));
    ASSERT_TRUE(eventually([&] { return log.has("Authorization timeout on connector 1 after 60s"); }));
    ASSERT_TRUE(eventually([&] { return !statusOf(id).auth_pending.get(); }));
    ASSERT_TRUE(waitStatus(1, "Available"));
    std::vector<qelt::incident::Incident> const incidents = reporter.snapshot();
    auto const found = std::find_if(incidents.begin(), incidents.end(),
                                    [](qelt::incident::Incident const& i) { return i.key == "ocpp_auth_timeout"; });
    ASSERT_NE(found, incidents.end());
    EXPECT_NE(found->message.find("after 60s"), std::string::npos) << found->message;
    EXPECT_EQ(found->message.find("TAG-WINDOW"), std::string::npos) << found->message;
    EXPECT_FALSE(log.has("TAG-WINDOW"));
}

// MeterValueSampleInterval 0 switches the periodic meter values off; a positive interval brings
// them back.
TEST_F(Ocpp16ServiceTest, SampleIntervalZeroSendsNoPeriodicMeterValues)
{
    startCentralSystem();
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    ASSERT_EQ(call("ChangeConfiguration", {{"key", "MeterValueSampleInterval"}, {"value", "0"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_EQ(core().authorizeSession(stl::String("TAG-METER"), AuthorizedByE::OCPP,
                                      stl::Optional<qelt::cp::InternalId>(id), false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_TRUE(waitCalls("StartTransaction", 1));
    auto periodic = [&] {
        std::size_t count = 0;
        for (nlohmann::json const& p : payloads("MeterValues")) {
            for (nlohmann::json const& value : p["meterValue"]) {
                if (!value["sampledValue"].empty() && value["sampledValue"][0].value("context", "") == "Sample.Periodic") {
                    ++count;
                }
            }
        }
        return count;
    };
    stl::thread::sleepFor(3000); // thirty passes of the worker
    EXPECT_EQ(periodic(), 0u);
    ASSERT_EQ(call("ChangeConfiguration", {{"key", "MeterValueSampleInterval"}, {"value", "1"}}),
              nlohmann::json({{"status", "Accepted"}}));
    EXPECT_TRUE(eventually([&] { return periodic() >= 1; }));
}

// The charge point's maximum (connector 0) caps the whole station; a connector's own profile caps
// only its charging point: 16 A station-wide and 10 A on connector 2 leave connector 1 at 16 A and
// connector 2 at 10 A. Changes of 0.05 A or less (10.00 to 10.04 A) are not handed on, 10.06 A is; clearing removes both caps,
// and so does stopping the service.
TEST_F(Ocpp16ServiceTest, SmartChargingLimitsStationAndConnector)
{
    CurrentLimitManager& limiter = CurrentLimitManager::instance();
    ASSERT_EQ(limiter.setMainBreakerCurrent(63.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limiter.setChargerBreakerCurrent(63.0f), stl::ErrorE::Ok);
    startCentralSystem();
    qelt::cp::InternalId const one = addPoint(1);
    qelt::cp::InternalId const two = addPoint(2);
    qelt::CurrentConsumerBase* const consumerOne = simulator().getConsumerPtr(one);
    qelt::CurrentConsumerBase* const consumerTwo = simulator().getConsumerPtr(two);
    ASSERT_NE(consumerOne, nullptr);
    ASSERT_NE(consumerTwo, nullptr);
    startService();
    ASSERT_TRUE(waitStatus(2, "Available"));

    auto set = [&](int connector, nlohmann::json const& p) {
        return call("SetChargingProfile", {{"connectorId", connector}, {"csChargingProfiles", p}});
    };
    ASSERT_EQ(set(0, profile(1, "ChargePointMaxProfile", 16.0)), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_EQ(set(2, profile(2, "TxDefaultProfile", 10.0)), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(eventually([&] { return consumerTwo->getMaxCurrent() == 10.0f; }));
    ASSERT_TRUE(eventually([&] { return limiter.getSmallestCurrentLimit() == 16.0f; }));
    EXPECT_EQ(consumerOne->getMaxCurrent(), kNoCurrentLimitA);

    // Steps finer than 0.1 A come as power: 230 V on 3 phases, 690 W per A (10.04 A = 6927.6 W).
    ASSERT_EQ(set(2, profile(2, "TxDefaultProfile", 6927.6, "W")), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_EQ(set(0, profile(1, "ChargePointMaxProfile", 11067.6, "W")), nlohmann::json({{"status", "Accepted"}}));
    stl::thread::sleepFor(4000); // one check every 3 s
    EXPECT_EQ(consumerTwo->getMaxCurrent(), 10.0f);
    EXPECT_EQ(limiter.getSmallestCurrentLimit(), 16.0f);
    ASSERT_EQ(set(2, profile(2, "TxDefaultProfile", 6941.4, "W")), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(eventually([&] { return std::fabs(consumerTwo->getMaxCurrent() - 10.06f) < 0.001f; }));

    ASSERT_EQ(call("ClearChargingProfile", nlohmann::json::object()), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(eventually([&] { return consumerTwo->getMaxCurrent() == kNoCurrentLimitA; }));
    ASSERT_TRUE(eventually([&] { return limiter.getSmallestCurrentLimit() == 63.0f; }));

    ASSERT_EQ(set(0, profile(3, "ChargePointMaxProfile", 12.0)), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_EQ(set(1, profile(4, "TxDefaultProfile", 8.0)), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(eventually([&] { return consumerOne->getMaxCurrent() == 8.0f; }));
    ASSERT_TRUE(eventually([&] { return limiter.getSmallestCurrentLimit() == 12.0f; }));
    service.stop();
    EXPECT_EQ(consumerOne->getMaxCurrent(), kNoCurrentLimitA);
    EXPECT_EQ(limiter.getSmallestCurrentLimit(), 63.0f);
}

} // namespace
