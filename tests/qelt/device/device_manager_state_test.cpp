// Operating state: the end of a temporary deactivation on the clock, the OCPP connection-loss
// policy on a timeline of connection states, and the automatic-authorization rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_manager_fixture.h"
#include "qelt/auth_timer.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_service_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "support/fake_protocol_service.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::ConfigManager;
using qelt::DeviceConfig;
using qelt::DeviceManager;
using qelt::OcppServiceManager;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::protocol::ProtocolConnectionStatusE;
using qelt::test::ScratchStation;
using qelt::test::TestBackend;
using qelt::test::TestClock;
using Source = qelt::cp::common::AuthorizedByE;
using stl::time::Millis;
using stl::time::Sec;

class TemporaryDeactivationTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }

    static void deactivate(bool temporarily, int64_t untilSec)
    {
        ASSERT_EQ(DeviceManager::instance().deviceUpdate(
                      [=](DeviceConfig& s) {
                          s.deactivate.set(true);
                          s.deactivated_temporarily.set(temporarily);
                          s.reactivation_timestamp.set(untilSec);
                      },
                      false),
                  stl::ErrorE::Ok);
    }

    TestClock clock;
    ScratchStation station;
};

// The deactivation ends at the first check at or after its time: operational, saved, published
// once, dirty flag raised; a check a second earlier does nothing.
TEST_F(TemporaryDeactivationTest, EndsByItselfOnTheClock)
{
    int64_t const until = TestClock::kDefaultUtcSec + 120;
    deactivate(true, until);
    qelt::test::StatusEvents events;
    auto& dirty = qelt::ws::QELTWebsocketService::instance().m_dirty;
    dirty.store(false);

    clock.advance(Sec(119));
    DeviceManager::instance().checkTemporaryDeactivation();
    EXPECT_EQ(DeviceManager::instance().deviceGet().status.status.get(), qelt::device::StateE::Maintenance);
    EXPECT_TRUE(events.take().empty());

    clock.advance(Sec(1));
    DeviceManager::instance().checkTemporaryDeactivation();
    DeviceManager::instance().checkTemporaryDeactivation();
    qelt::DeviceGet const now = DeviceManager::instance().deviceGet();
    EXPECT_EQ(now.status.status.get(), qelt::device::StateE::Operational);
    EXPECT_FALSE(now.config.deactivate.get());
    EXPECT_FALSE(now.config.deactivated_temporarily.get());
    EXPECT_EQ(now.config.reactivation_timestamp.get(), 0);
    EXPECT_EQ(events.take(), std::vector<std::string>{"operational"});
    EXPECT_TRUE(dirty.load());
    nlohmann::json const device = qelt::test::deviceSectionOnDisk(station);
    EXPECT_EQ(device.at("deactivate"), false);
    EXPECT_EQ(device.at("reactivation_timestamp"), 0);
}

// An end time far in the future never ends the deactivation by itself, also where its value in
// milliseconds does not fit 64 bits: the largest timestamp, the first one past that range, and a
// time sent in nanoseconds or milliseconds by mistake.
TEST_F(TemporaryDeactivationTest, FarFutureEndTimeNeverEndsIt)
{
    int64_t const untils[] = {INT64_MAX, INT64_MAX / 1000 + 1, TestClock::kDefaultUtcSec * 1000000000,
                              TestClock::kDefaultUtcSec * 1000};
    for (int64_t const until : untils) {
        deactivate(true, until);
        clock.advance(Sec(86400));
        DeviceManager::instance().checkTemporaryDeactivation();
        qelt::DeviceGet const now = DeviceManager::instance().deviceGet();
        EXPECT_EQ(now.status.status.get(), qelt::device::StateE::Maintenance) << until;
        EXPECT_TRUE(now.config.deactivate.get()) << until;
        EXPECT_EQ(now.config.reactivation_timestamp.get(), until);
    }
}

// Without an end time, or without the temporary flag, nothing ends by itself.
TEST_F(TemporaryDeactivationTest, LastsWithoutEndTimeOrFlag)
{
    struct Case {
        bool temporarily;
        int64_t until;
    } const cases[] = {{true, 0}, {false, TestClock::kDefaultUtcSec + 1}};
    for (Case const& c : cases) {
        deactivate(c.temporarily, c.until);
        clock.advance(Sec(3600));
        DeviceManager::instance().checkTemporaryDeactivation();
        EXPECT_EQ(DeviceManager::instance().deviceGet().status.status.get(), qelt::device::StateE::Maintenance);
        EXPECT_TRUE(DeviceManager::instance().deviceGet().config.deactivate.get());
    }
    // the temporary flag alone, with deactivate off, changes nothing either
    ASSERT_EQ(DeviceManager::instance().deviceUpdate(
                  [](DeviceConfig& s) {
                      s.deactivate.set(false);
                      s.deactivated_temporarily.set(true);
                      s.reactivation_timestamp.set(TestClock::kDefaultUtcSec);
                  },
                  false),
              stl::ErrorE::Ok);
    DeviceManager::instance().checkTemporaryDeactivation();
    EXPECT_TRUE(DeviceManager::instance().deviceGet().config.deactivated_temporarily.get());
}

class OcppLossPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        qelt::test::configureLedZones(4);
        backend.install();
        ocppEnabled(true);
        auto service = stl::makeUnique<qelt::test::FakeProtocolService>(qelt::protocol::ProtocolTypeE::Ocpp16, "ocpp16");
        m_ocpp = service.get();
        m_ocpp->status = ProtocolConnectionStatusE::Connected;
        qelt::protocol::ProtocolProxyManager::instance().registerService(std::move(service));
        ocpp = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, 0u);
        rfid = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, 1u);
        idle = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, 2u);
        for (InternalId id : {ocpp, rfid}) {
            backend.send(qelt::cp::CPEventE::VehicleConnected, id);
        }
        ASSERT_EQ(GeneralCPManager::instance().authorize(ocpp, "OCPPTAG1", Source::OCPP), stl::ErrorE::Ok);
        ASSERT_EQ(GeneralCPManager::instance().authorize(rfid, "CARD0001", Source::RFID), stl::ErrorE::Ok);
        for (InternalId id : {ocpp, rfid}) {
            backend.send(qelt::cp::CPEventE::ChargingStarted, id);
        }
    }

    static void ocppEnabled(bool enabled)
    {
        ConfigManager::instance().setSection("protocols", {{"ocpp", {{"enabled", enabled}, {"version", "1.6"}}}});
    }

    static void policy(uint32_t delaySec, char const* action)
    {
        ASSERT_EQ(DeviceManager::instance().deviceUpdate(
                      [=](DeviceConfig& s) {
                          s.ocpp_connection_loss_deauth_delay_sec.set(delaySec);
                          s.ocpp_connection_loss_action.set(stl::String(action));
                      },
                      false),
                  stl::ErrorE::Ok);
    }

    static bool paused(InternalId id)
    {
        return std::string(qelt::test::storedStatus(id).charging_state.get().c_str()) == "paused";
    }

    static void check() { DeviceManager::instance().checkOcppConnectionLossDeauth(); }

    TestClock clock;
    ScratchStation station;
    TestBackend backend;
    qelt::test::FakeProtocolService* m_ocpp = nullptr; // owned by the registry
    InternalId ocpp, rfid, idle;
};

// A 60 s outage pauses exactly the OCPP-authorized point, once; reconnecting resumes exactly it.
TEST_F(OcppLossPolicyTest, PausesAfterDelayAndReleasesOnReconnect)
{
    policy(60, "pause");
    qelt::test::LogCapture log;
    check();
    m_ocpp->status = ProtocolConnectionStatusE::Error;
    check(); // the outage starts here
    clock.advance(Millis(59900));
    check();
    EXPECT_FALSE(paused(ocpp));
    clock.advance(Millis(100));
    check();
    EXPECT_TRUE(paused(ocpp));
    EXPECT_FALSE(paused(rfid));
    EXPECT_FALSE(paused(idle));
    clock.advance(Sec(10));
    check();
    EXPECT_EQ(log.count("OCPP disconnected for"), 1u);
    EXPECT_TRUE(log.hasMessage("[DeviceManager] OCPP disconnected for 60 s (>= 60 s threshold) — pausing all CPs "
                               "with OCPP auth/active session"));

    m_ocpp->status = ProtocolConnectionStatusE::Connected;
    check();
    EXPECT_FALSE(paused(ocpp));
    EXPECT_TRUE(log.hasMessage("[DeviceManager] OCPP reconnected after 70000 ms — clearing connection-loss-action latch"));
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Releasing OCPP-outage pause on 1 CP(s) (ocpp reconnected)"));
}

// Only the exact text "deauthorize" ends sessions (as remote); every other text pauses.
TEST_F(OcppLossPolicyTest, ActionTextDecides)
{
    struct Case {
        char const* action;
        bool pauses;
    } const cases[] = {{"Deauthorize", true}, {"deauthorize", false}};
    for (Case const& c : cases) {
        policy(5, c.action);
        m_ocpp->status = ProtocolConnectionStatusE::Connected;
        check();
        backend.clearCalls();
        m_ocpp->status = ProtocolConnectionStatusE::Disconnected;
        check();
        clock.advance(Sec(5));
        check();
        EXPECT_EQ(paused(ocpp), c.pauses) << c.action;
        EXPECT_EQ(backend.calls(qelt::test::VendorCall::KindE::DeauthorizeById).empty(), c.pauses) << c.action;
        EXPECT_TRUE(qelt::test::storedStatus(rfid).authorized.get()) << c.action;
    }
}

// A delay of 0 never acts; switching OCPP off during an outage releases with its reason.
TEST_F(OcppLossPolicyTest, ZeroDelayAndDisabling)
{
    policy(0, "pause");
    m_ocpp->status = ProtocolConnectionStatusE::Disconnected;
    check();
    clock.advance(Sec(3600));
    check();
    EXPECT_FALSE(paused(ocpp));

    policy(10, "pause");
    clock.advance(Sec(1));
    check(); // the outage is counted from its first check, long ago
    EXPECT_TRUE(paused(ocpp));
    qelt::test::LogCapture log;
    ocppEnabled(false);
    check();
    EXPECT_FALSE(paused(ocpp));
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Releasing OCPP-outage pause on 1 CP(s) (ocpp disabled)"));
}

// The OCPP status chosen by version text; unregistered or out-of-range states count as
// disconnected.
TEST(OcppServiceManagerTest, StatusByVersion)
{
    using qelt::protocol::ProtocolProxyManager;
    using qelt::protocol::ProtocolTypeE;
    EXPECT_EQ(OcppServiceManager::connectionStatus(stl::String("2.1")), ProtocolConnectionStatusE::Disconnected);
    EXPECT_FALSE(OcppServiceManager::running(stl::String("1.6")));

    auto v201 = stl::makeUnique<qelt::test::FakeProtocolService>(ProtocolTypeE::Ocpp201, "ocpp21");
    auto v16 = stl::makeUnique<qelt::test::FakeProtocolService>(ProtocolTypeE::Ocpp16, "ocpp16");
    v201->status = ProtocolConnectionStatusE::Connected;
    v201->setRunning(true);
    v16->status = static_cast<ProtocolConnectionStatusE>(9);
    ProtocolProxyManager::instance().registerService(std::move(v201));
    ProtocolProxyManager::instance().registerService(std::move(v16));

    EXPECT_EQ(OcppServiceManager::connectionStatus(stl::String("2.0.1")), ProtocolConnectionStatusE::Connected);
    EXPECT_EQ(OcppServiceManager::connectionStatus(stl::String("2.1")), ProtocolConnectionStatusE::Connected);
    EXPECT_TRUE(OcppServiceManager::running(stl::String("2.1")));
    // "2.0" is the same version as "2.0.1"
    EXPECT_TRUE(OcppServiceManager::running(stl::String("2.0")));
    // "1.6" and the empty text ask the 1.6 entry, whose state 9 is out of range
    for (char const* version : {"1.6", ""}) {
        EXPECT_EQ(OcppServiceManager::connectionStatus(stl::String(version)), ProtocolConnectionStatusE::Disconnected)
            << version;
        EXPECT_FALSE(OcppServiceManager::running(stl::String(version))) << version;
    }
}

// Any enabled timer switches automatic authorization off; with all disabled the setting decides.
TEST(AutoAuthorizeTest, TimersOverrideSetting)
{
    ScratchStation station;
    station.initConfig();
    ASSERT_EQ(DeviceManager::instance().deviceUpdate([](DeviceConfig& s) { s.auto_authorize.set(true); }, false),
              stl::ErrorE::Ok);
    EXPECT_TRUE(DeviceManager::instance().autoAuthorize());
    qelt::AuthTimer timer;
    InternalId id;
    ASSERT_EQ(qelt::AuthTimerManager::addAuthTimer(timer, id), stl::ErrorE::Ok);
    EXPECT_FALSE(DeviceManager::instance().autoAuthorize());
    timer.internal_id.set(id);
    timer.enable.set(false);
    ASSERT_EQ(qelt::AuthTimerManager::editAuthTimer(timer), stl::ErrorE::Ok);
    EXPECT_TRUE(DeviceManager::instance().autoAuthorize());
}

} // namespace
