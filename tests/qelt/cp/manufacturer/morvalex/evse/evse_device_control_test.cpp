// Current control and authorization of one board, driven poll by poll from the test thread
// against the simulated board; the main control requests are read back from the board's side.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evse_board_sim.h"
#include "log_capture.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "station_scratch.h"
#include "test_clock.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_device.h"

namespace {

using namespace qelt;
using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using Sim = qelt::test::EvseBoardSim;
using stl::driver::board::RS485;
using stl::driver::board::UART;
using stl::driver::board::UARTConfig;

UARTConfig const kLine{115200, 0, 0, 0};

struct Request {
    uint8_t enable = 0;  // byte 8: 1 disabled, 2 one phase, 3 three phases
    uint8_t current = 0; // byte 9 [A]
    uint8_t defaults = 0; // byte 11: bit 7 one-phase default, bits 0..6 default current [A]
};

// The station's "auto_authorize" setting, changed the way the operator changes it (saved). The
// settings also carry the installation the fixture sets up (three phases, 63 A breakers), which the
// device manager hands to current limiting with them.
void setAutoAuthorize(bool on)
{
    ASSERT_EQ(DeviceManager::instance().deviceUpdate(
                  [on](DeviceConfig& settings) {
                      settings.auto_authorize.set(on);
                      settings.input_phase_count.set(3);
                      settings.main_circuit_breaker_current_max.set(63);
                      settings.charger_circuit_breaker_current_max.set(63);
                  },
                  false),
              stl::ErrorE::Ok);
}

class EvseControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        CurrentLimitManager& limits = CurrentLimitManager::instance();
        limits.setPhaseCount(3);
        ASSERT_EQ(limits.setMainBreakerCurrent(63.0f), stl::ErrorE::Ok);
        ASSERT_EQ(limits.setChargerBreakerCurrent(63.0f), stl::ErrorE::Ok);
        ASSERT_TRUE(m_bus.open(m_sim.path(), UART::kBusOpenMode, kLine));
        m_config.evseId.set(1);
        m_config.internalId.set(cp::InternalId(42));
        m_config.chargingMode.set(EVSEChargingModeE::ThreePhase);
        m_config.chargingModeDefault.set(EVSEChargingModeE::ThreePhase);
        m_config.chargingCurrentMaxCustom.set(16);
        m_device = std::make_unique<EVSE::EVSEDevice>(m_bus, stl::time::Millis(1000), m_config);
        ASSERT_EQ(m_device->configureHardware(), stl::ErrorE::Ok);
        ASSERT_EQ(m_device->evseInternalSet(m_config), stl::ErrorE::Ok);
    }

    void TearDown() override { m_device.reset(); }

    void board(uint8_t vehicle, uint8_t charging)
    {
        m_sim.update(1, [&](Sim::Board& b) {
            b.status.vehicle = vehicle;
            b.status.charging = charging;
        });
    }

    // One poll; the main control request it sent.
    Request poll()
    {
        m_sim.clearRequests();
        EXPECT_EQ(m_device->poll(), stl::ErrorE::Ok);
        Request out;
        for (auto const& r : m_sim.requests()) {
            if (r.size() >= 12 && r[1] == 0xDD) {
                out.enable = r[8];
                out.current = r[9];
                out.defaults = r[11];
            }
        }
        return out;
    }

    std::vector<int> currents(int polls)
    {
        std::vector<int> out;
        for (int i = 0; i < polls; ++i) {
            out.push_back(poll().current);
        }
        return out;
    }

    void plugAndAuthorize()
    {
        board(2, 0);
        poll();
        ASSERT_EQ(m_device->authorize(stl::String("tok"), EVSEAuthorizedByE::Remote), stl::ErrorE::Ok);
    }

    Sim m_sim;
    RS485 m_bus;
    EVSEInternalConfig m_config;
    std::unique_ptr<EVSE::EVSEDevice> m_device;
};

// Soft start: two requests at 0 A, 6 A at the third, then 1 A more per request up to the target;
// a lower target takes effect in the same request.
TEST_F(EvseControl, SoftStartRampsAndDropsAtOnce)
{
    plugAndAuthorize();
    EXPECT_EQ(currents(13), (std::vector<int>{0, 0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(currents(2), (std::vector<int>{16, 16}));
    // 10 A on three phases at 230 V
    ASSERT_EQ(CurrentLimitManager::instance().setUserPowerLimit(6900.0f), stl::ErrorE::Ok);
    Request const dropped = poll();
    EXPECT_EQ(dropped.current, 10);
    EXPECT_EQ(dropped.enable, 3);
}

// The granted power becomes whole amperes rounded down: 7360 W on three phases at 230 V is
// 10.67 A and the board is allowed 10 A, never 11.
TEST_F(EvseControl, GrantedCurrentIsRoundedDown)
{
    ASSERT_EQ(CurrentLimitManager::instance().setUserPowerLimit(7360.0f), stl::ErrorE::Ok);
    plugAndAuthorize();
    std::vector<int> const sent = currents(8);
    EXPECT_EQ(sent.back(), 10);
    EXPECT_EQ(m_device->evseGet().status.chargingCurrent.get(), 10u);
}

// Below 6 A nothing is sent: 1200 W on one phase is 5.2 A, the request carries 0 A with charging
// enabled.
TEST_F(EvseControl, InsufficientGrantSendsZero)
{
    m_config.chargingMode.set(EVSEChargingModeE::OnePhase);
    ASSERT_EQ(m_device->evseInternalSet(m_config), stl::ErrorE::Ok);
    ASSERT_EQ(CurrentLimitManager::instance().setUserPowerLimit(1200.0f), stl::ErrorE::Ok);
    plugAndAuthorize();
    for (int current : currents(5)) {
        EXPECT_EQ(current, 0);
    }
    Request const last = poll();
    EXPECT_EQ(last.enable, 2);
    EXPECT_EQ(m_device->evseGet().status.chargingCurrent.get(), 0u);
}

// The phase mode of the request follows the installation: a 3-phase point on a 2-phase
// installation charges on one phase, and its current is computed over one phase.
TEST_F(EvseControl, ThreePhaseOnSmallerInstallationChargesOnOnePhase)
{
    CurrentLimitManager::instance().setPhaseCount(2);
    ASSERT_EQ(m_device->evseInternalSet(m_config), stl::ErrorE::Ok);
    // 10 A per phase of the installation
    ASSERT_EQ(CurrentLimitManager::instance().setUserPowerLimit(4600.0f), stl::ErrorE::Ok);
    EXPECT_EQ(m_device->effectiveChargingMode(), EVSEChargingModeE::OnePhase);
    plugAndAuthorize();
    std::vector<int> const sent = currents(8);
    EXPECT_EQ(sent.back(), 10);
    EXPECT_EQ(poll().enable, 2);
}

// Byte 11: bit 7 clear only for a 3-phase default; the low bits carry the default current capped
// by the board and the configured maximum.
TEST_F(EvseControl, DefaultModeAndCurrentByte)
{
    struct Case {
        EVSEChargingModeE mode;
        uint32_t current;
        uint8_t expected;
        bool warns;
    } const cases[] = {
        {EVSEChargingModeE::ThreePhase, 10, 10, false},
        {EVSEChargingModeE::OnePhase, 10, 0x80 | 10, false},
        {EVSEChargingModeE::Off, 10, 0x80 | 10, false},
        {EVSEChargingModeE::Unknown, 10, 0x80 | 10, true},
        {EVSEChargingModeE::ThreePhase, 40, 16, false}, // capped by the configured 16 A
        {EVSEChargingModeE::ThreePhase, 5, 0, false},   // below 6 A
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.current));
        m_config.chargingModeDefault.set(c.mode);
        m_config.chargingCurrentDefault.set(c.current);
        ASSERT_EQ(m_device->evseInternalSet(m_config), stl::ErrorE::Ok);
        qelt::test::LogCapture log;
        EXPECT_EQ(poll().defaults, c.expected);
        EXPECT_EQ(log.hasMessage("[EVSE] Unknown default charging mode"), c.warns);
    }
}

// Token authorization refuses an empty token first, then a board that is not ready, a disabled
// consumer and the NotCharging source, each without a change.
TEST_F(EvseControl, TokenAuthorizationRefusals)
{
    EXPECT_EQ(m_device->authorize(stl::String(""), EVSEAuthorizedByE::Remote), stl::ErrorE::InvalidArgument);
    EXPECT_EQ(m_device->authorize(stl::String("tok"), EVSEAuthorizedByE::Remote),
              stl::ErrorE::DeviceNotReadyForOperation); // no vehicle
    board(1, 0);
    poll();
    m_device->setEnabled(false);
    EXPECT_EQ(m_device->authorize(stl::String("tok"), EVSEAuthorizedByE::Remote),
              stl::ErrorE::DeviceNotReadyForOperation);
    m_device->setEnabled(true);
    EXPECT_EQ(m_device->authorize(stl::String("tok"), EVSEAuthorizedByE::NotCharging), stl::ErrorE::InvalidArgument);
    EXPECT_FALSE(m_device->evseGet().status.authorized.get());
    EXPECT_EQ(m_device->authorize(stl::String("tok"), EVSEAuthorizedByE::OCPP), stl::ErrorE::Ok);
    EXPECT_EQ(m_device->authorize(stl::String("tok"), EVSEAuthorizedByE::OCPP), stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(m_device->evseGet().status.authorizedBy.get(), EVSEAuthorizedByE::OCPP);
}

// Pause and resume need the session's token; pausing disables charging and resets the ramp,
// resuming ramps again.
TEST_F(EvseControl, PauseAndResumeByToken)
{
    plugAndAuthorize();
    EXPECT_EQ(m_device->pause(stl::String("tok")), stl::ErrorE::OperationNotInProgress); // not charging yet
    board(2, 2);
    currents(8);
    EXPECT_EQ(m_device->pause(stl::String("")), stl::ErrorE::InvalidArgument);
    EXPECT_EQ(m_device->pause(stl::String("other")), stl::ErrorE::ValueDoesNotMatch);
    EXPECT_EQ(m_device->pause(stl::String("tok")), stl::ErrorE::Ok);
    EXPECT_EQ(m_device->pause(stl::String("tok")), stl::ErrorE::InvalidState);
    Request const paused = poll();
    EXPECT_EQ(paused.enable, 1);
    EXPECT_EQ(paused.current, 0);
    EXPECT_EQ(m_device->resume(stl::String("other")), stl::ErrorE::ValueDoesNotMatch);
    EXPECT_EQ(m_device->resume(stl::String("tok")), stl::ErrorE::Ok);
    EXPECT_EQ(m_device->resume(stl::String("tok")), stl::ErrorE::InvalidState);
    EXPECT_EQ(currents(4), (std::vector<int>{0, 0, 6, 7}));
}

// Clearing an authorization clears a pause: the next session on the board ramps up again rather
// than being held at 0 A, and that session's own pause works.
TEST_F(EvseControl, DeauthorizationEndsAPause)
{
    plugAndAuthorize();
    board(2, 2);
    currents(8);
    ASSERT_EQ(m_device->pause(stl::String("tok")), stl::ErrorE::Ok);
    EXPECT_EQ(poll().enable, 1);
    ASSERT_EQ(m_device->deauthorize(stl::String("tok")), stl::ErrorE::Ok);
    board(2, 0); // the board stopped; the vehicle stays plugged in
    poll();
    ASSERT_EQ(m_device->authorize(stl::String("next"), EVSEAuthorizedByE::Remote), stl::ErrorE::Ok);
    EXPECT_EQ(currents(4), (std::vector<int>{0, 0, 6, 7}));
    EXPECT_EQ(poll().enable, 3);
    board(2, 2);
    currents(2);
    EXPECT_EQ(m_device->pause(stl::String("next")), stl::ErrorE::Ok);
}

// Charging mode "off" leaves the phases to the default mode, and the current is computed over the
// phases the request enables, so the board never draws more than it was granted. A station limit
// of 6900 W on a three-phase installation is 10 A on each phase: three phases at 10 A draw
// 6900 W, one phase at 10 A draws 2300 W.
TEST_F(EvseControl, ModeOffComputesCurrentOverTheEnabledPhases)
{
    struct Case {
        EVSEChargingModeE defaultMode;
        uint8_t enable;
        int phases;
    } const cases[] = {
        {EVSEChargingModeE::ThreePhase, 3, 3},
        {EVSEChargingModeE::OnePhase, 2, 1},
    };
    ASSERT_EQ(CurrentLimitManager::instance().setUserPowerLimit(6900.0f), stl::ErrorE::Ok);
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.defaultMode));
        m_config.chargingMode.set(EVSEChargingModeE::Off);
        m_config.chargingModeDefault.set(c.defaultMode);
        m_config.chargingCurrentMaxCustom.set(32);
        ASSERT_EQ(m_device->evseInternalSet(m_config), stl::ErrorE::Ok);
        plugAndAuthorize();
        currents(12);
        Request const last = poll();
        EXPECT_EQ(last.enable, c.enable);
        EXPECT_EQ(last.current, 10);
        float const drawn = static_cast<float>(last.current) * static_cast<float>(c.phases) * 230.0f; // [W]
        EXPECT_LE(drawn, m_device->getAvailablePower() + 1.0f);
        ASSERT_EQ(m_device->deauthorize(), stl::ErrorE::Ok);
        board(1, 0);
        poll();
    }
}

// Deauthorization: by token only with the stored token; the general form refuses a board that is
// not authorized; afterwards charging is disabled.
TEST_F(EvseControl, Deauthorization)
{
    EXPECT_EQ(m_device->deauthorize(), stl::ErrorE::OperationNotInProgress);
    plugAndAuthorize();
    EXPECT_EQ(m_device->deauthorize(stl::String("")), stl::ErrorE::InvalidArgument);
    EXPECT_EQ(m_device->deauthorize(stl::String("other")), stl::ErrorE::ValueDoesNotMatch);
    EXPECT_EQ(m_device->deauthorize(stl::String("tok")), stl::ErrorE::Ok);
    EXPECT_EQ(poll().enable, 1);
    EXPECT_FALSE(CurrentLimitManager::instance().consumerRegistered(*m_device));
    EXPECT_EQ(m_device->evseGet().status.token.get(), stl::String(""));
}

// An authorizing card is kept as a copy: the caller's record may go away at once, and its energy
// counter for the session starts at 0.
TEST_F(EvseControl, CardIsCopied)
{
    board(2, 0);
    poll();
    auto card = std::make_unique<rfid::RFIDCardData>();
    card->uid.set(stl::String("04AABBCC"));
    card->internal_id.set(cp::InternalId(7));
    card->last_session_energy.set(500);
    ASSERT_EQ(m_device->authorize(card.get()), stl::ErrorE::Ok);
    card.reset();
    auto kept = m_device->authorizingCard();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->uid.get(), stl::String("04AABBCC"));
    EXPECT_EQ(kept->last_session_energy.get(), 0u);
    EXPECT_EQ(m_device->evseGet().status.authCardId.get(), cp::InternalId(7));
    EXPECT_EQ(m_device->evseGet().status.authorizedBy.get(), EVSEAuthorizedByE::RFID);
    // The start of charging names the card by a masked UID only.
    qelt::test::LogCapture log;
    board(2, 2);
    poll();
    EXPECT_TRUE(log.has("RFID: 04***CC"));
    EXPECT_FALSE(log.has("04AABBCC"));
    EXPECT_EQ(m_device->deauthorize(static_cast<rfid::RFIDCardData const*>(nullptr)), stl::ErrorE::Ok);
    EXPECT_EQ(m_device->authorizingCard(), nullptr);
}

// Automatic authorization takes a waiting vehicle with a fresh 32-digit token and lets it go when
// the setting is switched off.
TEST_F(EvseControl, AutomaticAuthorizationFollowsTheSetting)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    setAutoAuthorize(true);
    board(2, 0);
    poll(); // the vehicle is seen
    EXPECT_EQ(poll().enable, 3);
    EVSEStatus const status = m_device->evseGet().status;
    EXPECT_TRUE(status.authorized.get());
    EXPECT_EQ(status.authorizedBy.get(), EVSEAuthorizedByE::Auto);
    std::string const token = status.token.get().c_str();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    setAutoAuthorize(false);
    qelt::test::LogCapture log;
    EXPECT_EQ(poll().enable, 1);
    EXPECT_TRUE(log.hasMessage("[EVSE] EVSE 1 deauthorized (auto-authorize disabled)"));
}

// The requested power of the consumer is the configured maximum current at the average phase
// voltage on the phases charged: 20 A x 230 V x 3 = 13800 W; the change is sent at the next poll.
TEST_F(EvseControl, ConfigurationSetsRequestedPowerAndIsSent)
{
    m_config.chargingCurrentMaxCustom.set(20);
    m_config.priority.set(4);
    m_sim.clearRequests();
    ASSERT_EQ(m_device->evseInternalSet(m_config), stl::ErrorE::Ok);
    EXPECT_FLOAT_EQ(m_device->getRequestedPower(), 13800.0f);
    EXPECT_EQ(m_device->getPriority(), 4u);
    EXPECT_EQ(m_device->evseInternalGet().config.chargingCurrentMaxCustom.get(), 20u);
    EXPECT_EQ(m_device->poll(), stl::ErrorE::Ok);
    auto const requests = m_sim.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0][0], 0x33); // configuration first
    EXPECT_EQ(requests[1][1], 0xDD);
}

} // namespace

namespace {

// A vehicle that stops drawing while the allowed current is below 6 A is short of current, not
// pausing: WarningRaised and InsufficientCurrent instead of ChargingPaused.
TEST_F(EvseControl, VehicleStoppingBelowMinimumIsInsufficientCurrent)
{
    plugAndAuthorize();
    board(2, 2);
    currents(4);
    ASSERT_EQ(CurrentLimitManager::instance().setUserPowerLimit(3450.0f), stl::ErrorE::Ok); // 5 A
    poll();
    qelt::test::LogCapture log;
    board(1, 0);
    poll();
    EXPECT_TRUE(log.hasMessage("[EVSE 1] Charging current below 6 A minimum"));
    EXPECT_FALSE(log.has("Charging paused on EVSE"));
}

} // namespace

namespace {

// With an authorization timer enabled the timer decides, whatever automatic authorization says:
// outside its window a waiting vehicle stays unauthorized, inside it the board is authorized by
// the timer, and when the window closes the authorization ends.
TEST_F(EvseControl, TimerWindowDecidesOverAutomaticAuthorization)
{
    setenv("TZ", "UTC", 1);
    tzset();
    qelt::test::ScratchStation station;
    qelt::test::TestClock clock;
    constexpr int64_t kMondayMidnight = 1773014400; // 2026-03-09 00:00 UTC
    AuthTimer timer;
    timer.start_time = stl::time::Mins(8 * 60);
    timer.stop_time = stl::time::Mins(17 * 60);
    timer.day_of_week = {0};
    cp::InternalId timerId;
    ASSERT_EQ(AuthTimerManager::addAuthTimer(timer, timerId), stl::ErrorE::Ok);
    station.initConfig();
    setAutoAuthorize(true);

    clock.setUtc(stl::time::Sec(kMondayMidnight + 20 * 3600));
    board(2, 0);
    poll();
    EXPECT_EQ(poll().enable, 1);
    EXPECT_FALSE(m_device->evseGet().status.authorized.get());

    clock.setUtc(stl::time::Sec(kMondayMidnight + 9 * 3600));
    EXPECT_EQ(poll().enable, 3);
    EVSEStatus const status = m_device->evseGet().status;
    EXPECT_EQ(status.authorizedBy.get(), EVSEAuthorizedByE::Timer);
    EXPECT_EQ(status.authTimerId.get(), timerId);

    clock.setUtc(stl::time::Sec(kMondayMidnight + 18 * 3600));
    qelt::test::LogCapture log;
    EXPECT_EQ(poll().enable, 1);
    EXPECT_TRUE(log.hasMessage("[EVSE] EVSE 1 deauthorized (timer expired)"));
}

} // namespace
