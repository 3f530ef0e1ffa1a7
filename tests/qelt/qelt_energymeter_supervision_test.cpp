// Meter reports and what they do: event 50 for every report, the paired meter's values on its
// charging point, the pause claim "energymeter_offline" while the paired meter is offline and the
// resume 10 s after it came back (on the test clock).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_energymeter_events.h"
#include "qelt/qelt_energymeter_manager.h"
#include "station_scratch.h"
#include "test_backend.h"
#include "test_clock.h"

namespace {

namespace em = stl::driver::energymeter;
using qelt::EnergymeterGet;
using qelt::EnergymeterManager;
using qelt::EnergymeterSet;
using qelt::cp::InternalId;
using qelt::test::LogCapture;

constexpr uint32_t kMeterId = 8101;

class EnergymeterSupervisionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        backend.install();
        cp = backend.createCP();
        ASSERT_TRUE(cp.isValid());
    }
    void TearDown() override { manager().stop(); }

    static EnergymeterManager& manager() { return EnergymeterManager::instance(); }

    // The paired meter: a simulator (online from its start, so the resume check finds it online) or a
    // Modbus meter without a bus (never online).
    EnergymeterSet pairedMeter(bool simulated, bool pauseOnLoss = true) const
    {
        EnergymeterSet s;
        if (simulated) {
            s.manufacturer.set(em::ManufacturerE::Simulator);
            s.model.set(em::ModelE::Simulator);
            s.communication.set(em::ConnectionTypeE::Simulator);
        } else {
            s.manufacturer.set(em::ManufacturerE::Eastron);
            s.model.set(em::ModelE::SDM630);
            s.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
        }
        s.usage.set(em::UsageE::EvseMonitor);
        s.internal_id.set(InternalId(kMeterId));
        s.charging_point_internal_id.set(stl::Optional<InternalId>(cp));
        s.pause_charging_on_connection_loss.set(pauseOnLoss);
        return s;
    }

    // A report of the first meter as its driver makes it, with the given state and reading.
    static void report(em::ConnectionStateE state, em::Measurement const& m = em::Measurement())
    {
        EnergymeterGet g = manager().get().at(0);
        g.status.connectionState.set(state);
        g.status.measurement.set(m);
        EnergymeterManager::energymeterStatusUpdateCb(g, &manager());
    }

    std::vector<stl::String> claims() const
    {
        std::vector<stl::String> out;
        qelt::test::withRecord(cp, [&](qelt::cp::RegisteredCP& record) { out = record.pauseClaims; });
        return out;
    }

    void at(int64_t utcMs) { clock.setUtc(stl::time::Millis(utcMs)); }

    qelt::test::TestClock clock;
    qelt::test::ScratchStation station;
    qelt::test::TestBackend backend;
    InternalId cp;
};

constexpr int64_t kT = 1773043503000; // [UTC ms]

std::string backOnline(InternalId cp)
{
    return "[EnergymeterManager] Meter " + std::to_string(kMeterId) + " back online, scheduling CP " +
           std::to_string(cp.value()) + " resume in 10000ms";
}

// Repeated offline reports take the claim once; the first check at or after 10 s back online
// releases it, one earlier does nothing.
TEST_F(EnergymeterSupervisionTest, OfflinePausesOnceAndResumesAfterDebounce)
{
    ASSERT_EQ(manager().set({pairedMeter(true)}), stl::ErrorE::Ok);
    at(kT);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        report(em::ConnectionStateE::Offline);
    }
    EXPECT_EQ(log.countMessage("[EnergymeterManager] Paired meter " + std::to_string(kMeterId) + " offline, pausing CP " +
                               std::to_string(cp.value())),
              1u);
    EXPECT_EQ(claims(), std::vector<stl::String>{stl::String("energymeter_offline")});

    report(em::ConnectionStateE::Online);
    EXPECT_EQ(log.countMessage(backOnline(cp)), 1u);
    ASSERT_TRUE(manager().pairedPauseState(cp).hasValue());
    EXPECT_EQ(manager().pairedPauseState(cp)->resumeDueMs, kT + 10000);

    at(kT + 9999);
    manager().checkPendingResumes();
    EXPECT_EQ(claims().size(), 1u);
    at(kT + 10000);
    manager().checkPendingResumes();
    EXPECT_TRUE(claims().empty());
    manager().checkPendingResumes();
    EXPECT_EQ(log.countMessage("[EnergymeterManager] Resuming CP " + std::to_string(cp.value()) +
                               " after debounce window"),
              1u);
}

// An offline report drops a scheduled resume, and the next online report schedules it anew; an
// online report while scheduled does not move the time.
TEST_F(EnergymeterSupervisionTest, OutageDuringDebounceRestartsIt)
{
    ASSERT_EQ(manager().set({pairedMeter(true)}), stl::ErrorE::Ok);
    at(kT - 1000);
    report(em::ConnectionStateE::Offline);
    at(kT);
    report(em::ConnectionStateE::Online);
    at(kT + 5000);
    report(em::ConnectionStateE::Offline);
    EXPECT_EQ(manager().pairedPauseState(cp)->resumeDueMs, 0);
    at(kT + 7000);
    report(em::ConnectionStateE::Online);
    at(kT + 8000);
    report(em::ConnectionStateE::Online);
    EXPECT_EQ(manager().pairedPauseState(cp)->resumeDueMs, kT + 17000);

    at(kT + 10000);
    manager().checkPendingResumes();
    EXPECT_EQ(claims().size(), 1u);
    at(kT + 17000);
    manager().checkPendingResumes();
    EXPECT_TRUE(claims().empty());
}

// A due resume waits while the paired meter itself is not online.
TEST_F(EnergymeterSupervisionTest, DueResumeWaitsForAnOnlineMeter)
{
    ASSERT_EQ(manager().set({pairedMeter(false)}), stl::ErrorE::Ok);
    at(kT);
    report(em::ConnectionStateE::Offline);
    report(em::ConnectionStateE::Online);
    at(kT + 60000);
    manager().checkPendingResumes();
    EXPECT_EQ(claims().size(), 1u);
    EXPECT_TRUE(manager().pairedPauseState(cp)->pauseHeld);
    EXPECT_EQ(manager().pairedPauseState(cp)->resumeDueMs, kT + 10000);
}

// Switching pause-on-loss off while paused releases the claim at the next report, online or not.
TEST_F(EnergymeterSupervisionTest, PauseOnLossSwitchedOffReleasesAtOnce)
{
    for (em::ConnectionStateE state : {em::ConnectionStateE::Online, em::ConnectionStateE::Offline}) {
        ASSERT_EQ(manager().set({pairedMeter(false, true)}), stl::ErrorE::Ok);
        report(em::ConnectionStateE::Offline);
        ASSERT_EQ(claims().size(), 1u);
        ASSERT_EQ(manager().set({pairedMeter(false, false)}), stl::ErrorE::Ok);
        LogCapture log;
        report(state);
        EXPECT_TRUE(claims().empty());
        EXPECT_EQ(log.countMessage("[EnergymeterManager] Releasing pause on CP " + std::to_string(cp.value()) +
                                   " — pause-on-loss disabled"),
                  1u);
        EXPECT_FALSE(manager().pairedPauseState(cp)->pauseHeld);
    }
}

// An online report puts the meter's values on its charging point; an offline one leaves them.
// The point's lifetime energy is not among them: its back-end alone writes it (from this meter's
// total when it is paired with one), so two writers never make it flip between two counters.
TEST_F(EnergymeterSupervisionTest, OnlineReportFeedsTheChargingPoint)
{
    qelt::test::withRecord(cp, [](qelt::cp::RegisteredCP& record) { record.status.overall_energy.set(1234.0f); });
    ASSERT_EQ(manager().set({pairedMeter(false, false)}), stl::ErrorE::Ok);
    em::Measurement m;
    m.lines[0] = {10.0f, 229.0f, 50.0f, 0.98f};
    m.lines[1] = {16.5f, 231.5f, 50.0f, 0.97f};
    m.lines[2] = {12.0f, 230.0f, 50.0f, 0.99f};
    m.totalPower = 8870.0f;
    report(em::ConnectionStateE::Online, m);
    qelt::cp::general::GeneralStatus s = qelt::test::storedStatus(cp);
    EXPECT_EQ(s.measurement_source.get(), static_cast<uint8_t>(qelt::cp::general::MeasurementSourceE::Energymeter));
    EXPECT_EQ(s.measurement_source_energymeter_id.get(), stl::Optional<InternalId>(InternalId(kMeterId)));
    EXPECT_FLOAT_EQ(s.charging_current.get(), 16.5f);
    EXPECT_FLOAT_EQ(s.charging_voltage.get(), 231.5f);
    EXPECT_FLOAT_EQ(s.charging_power.get(), 8870.0f);
    EXPECT_FLOAT_EQ(s.active_power.get(), 8870.0f);
    EXPECT_FLOAT_EQ(s.current_l3.get(), 12.0f);
    EXPECT_FLOAT_EQ(s.voltage_l1.get(), 229.0f);
    EXPECT_FLOAT_EQ(s.overall_energy.get(), 1234.0f);

    m.totalEnergy = 5000.0f;
    report(em::ConnectionStateE::Online, m);
    EXPECT_FLOAT_EQ(qelt::test::storedStatus(cp).overall_energy.get(), 1234.0f);

    em::Measurement zero;
    report(em::ConnectionStateE::Offline, zero);
    s = qelt::test::storedStatus(cp);
    EXPECT_FLOAT_EQ(s.charging_current.get(), 16.5f);
    EXPECT_FLOAT_EQ(s.overall_energy.get(), 1234.0f);
}

// Meters that fail the pairing rules touch neither the charging point's values nor its claims,
// yet every report still becomes event 50.
TEST_F(EnergymeterSupervisionTest, UnpairedDisabledGridAndPulseMetersAreIgnored)
{
    struct Case {
        char const* rule;
        void (*change)(EnergymeterSet&);
    };
    std::vector<Case> const cases = {
        {"disabled", [](EnergymeterSet& s) { s.enable.set(false); }},
        {"grid meter", [](EnergymeterSet& s) { s.usage.set(em::UsageE::EnetMonitor); }},
        {"unpaired", [](EnergymeterSet& s) { s.charging_point_internal_id.set(stl::Optional<InternalId>()); }},
        {"pulse", [](EnergymeterSet& s) {
             s.communication.set(em::ConnectionTypeE::PulseEVSE);
             s.manufacturer.set(em::ManufacturerE::Unknown);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        EnergymeterSet s = pairedMeter(false);
        c.change(s);
        ASSERT_EQ(manager().set({s}), stl::ErrorE::Ok);
        auto receiver = manager().eventSource().createReceiver();
        em::Measurement m;
        m.lines[0].current = 30.0f;
        report(em::ConnectionStateE::Online, m);
        report(em::ConnectionStateE::Offline, m);
        EXPECT_TRUE(claims().empty());
        EXPECT_FLOAT_EQ(qelt::test::storedStatus(cp).charging_current.get(), 0.0f);
        EXPECT_FALSE(manager().pairedPauseState(cp).hasValue());
        auto event = receiver->receive();
        ASSERT_TRUE(event.hasValue());
        EXPECT_EQ((*event)->eventId(), qelt::EnergymeterStatusEvent::kEventId);
    }
}

// Event 50 is replaced in a receiver's queue: two reports before the receiver looks leave the later.
TEST_F(EnergymeterSupervisionTest, UnreadStatusEventIsReplaced)
{
    EnergymeterSet second = pairedMeter(false);
    second.internal_id.set(InternalId(kMeterId + 1));
    ASSERT_EQ(manager().set({pairedMeter(false), second}), stl::ErrorE::Ok);
    auto receiver = manager().eventSource().createReceiver();
    for (EnergymeterGet g : manager().get()) {
        EnergymeterManager::energymeterStatusUpdateCb(g, &manager());
    }
    auto event = receiver->receive();
    ASSERT_TRUE(event.hasValue());
    auto const& status = static_cast<qelt::EnergymeterStatusEvent const&>(**event);
    EXPECT_EQ(status.snapshot().internal_id.get(), InternalId(kMeterId + 1));
    EXPECT_EQ(status.serialize(), "null");
    EXPECT_FALSE(receiver->receive().hasValue());
}

// A driver that reports from inside its start (the simulator) reaches the charging point too,
// after the rebuild has let go of the list.
TEST_F(EnergymeterSupervisionTest, ReportFromDriverStartReachesTheChargingPoint)
{
    ASSERT_EQ(manager().set({pairedMeter(true, false)}), stl::ErrorE::Ok);
    qelt::cp::general::GeneralStatus const s = qelt::test::storedStatus(cp);
    EXPECT_EQ(s.measurement_source_energymeter_id.get(), stl::Optional<InternalId>(InternalId(kMeterId)));
    // a household supply: about 230 V on the highest phase
    EXPECT_GT(s.charging_voltage.get(), 200.0f);
    EXPECT_LT(s.charging_voltage.get(), 260.0f);
}

} // namespace
