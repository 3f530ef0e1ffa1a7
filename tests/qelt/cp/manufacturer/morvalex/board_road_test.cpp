// One charging session from plug to unplug against a simulated board on the real bus worker and
// the real charging-point core, and the loss of the board's link during a session.

#include <algorithm>
#include <gtest/gtest.h>

#include "board_station.h"
#include "drivers/energymeter/meter_peers.h"
#include "log_capture.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_card_data.h"

namespace {

using namespace qelt;
using cp::CPEventE;
using qelt::test::BoardStation;
using Events = std::vector<CPEventE>;

bool contains(Events const& events, CPEventE type)
{
    return std::find(events.begin(), events.end(), type) != events.end();
}

class BoardRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_id = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}, {"charging_power_max", 11000}});
        ASSERT_TRUE(m_id.isValid());
        s.bringUp(m_id);
        s.sim.update(1, [](BoardStation::Sim::Board& b) {
            for (auto& c : b.status.current) {
                c = 160; // 16.0 A
            }
            b.status.totalEnergy = 1000;
        });
    }

    cp::general::GeneralStatus status() const
    {
        cp::general::GeneralStatus out;
        EXPECT_EQ(BoardStation::core().userGetStatus(m_id, out), stl::ErrorE::Ok);
        return out;
    }

    // Plugs in, authorizes through the core and starts charging at the first poll.
    void startCharging()
    {
        s.board(1, 1, 0);
        s.step();
        ASSERT_TRUE(contains(s.eventsSince(m_seen), CPEventE::VehicleConnected));
        ASSERT_EQ(BoardStation::core().authorizeSession(stl::String("TOKEN-1"), cp::common::AuthorizedByE::Remote,
                                                        m_id, false, nullptr),
                  stl::ErrorE::Ok);
        ASSERT_TRUE(BoardStation::device(m_id)->evseGet().status.authorized.get());
        s.board(1, 2, 2);
    }

    bool authorized() const { return BoardStation::device(m_id)->evseGet().status.authorized.get(); }

    // The station's automatic authorization on (as the operator saves it); a vehicle plugs in, is
    // seen at the first poll and authorized by the board at the next.
    void plugInAutoAuthorized()
    {
        ASSERT_EQ(DeviceManager::instance().deviceUpdate(
                      [](DeviceConfig& settings) {
                          settings.auto_authorize.set(true);
                          settings.input_phase_count.set(3);
                          settings.main_circuit_breaker_current_max.set(63);
                          settings.charger_circuit_breaker_current_max.set(63);
                      },
                      false),
                  stl::ErrorE::Ok);
        s.board(1, 1, 0);
        s.step();
        s.step();
        ASSERT_TRUE(authorized());
    }

    // A simulated billing meter (id 7801) paired with the board point, once its counter is above 0.
    void pairSimulatedMeter()
    {
        namespace em = stl::driver::energymeter;
        EnergymeterSet meter;
        meter.manufacturer.set(em::ManufacturerE::Simulator);
        meter.model.set(em::ModelE::Simulator);
        meter.communication.set(em::ConnectionTypeE::Simulator);
        meter.internal_id.set(cp::InternalId(kMeterId));
        meter.usage.set(em::UsageE::EvseMonitor);
        meter.charging_point_internal_id.set(stl::Optional<cp::InternalId>(m_id));
        EnergymeterManager& meters = EnergymeterManager::instance();
        ASSERT_EQ(meters.set({meter}), stl::ErrorE::Ok);
        em::Measurement reading;
        ASSERT_TRUE(meters.getMeterReadingForCP(m_id, reading)); // online from its start
        // Its counter starts at 0 and moves with its ticks, which follow the station clock.
        for (int i = 0; i < 50 && reading.totalEnergy <= 0.0f; ++i) {
            s.step();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(meters.getMeterReadingForCP(m_id, reading));
        }
        ASSERT_GT(reading.totalEnergy, 0.0f);
    }

    // Lets polls pass until the paired meter is online (or offline) as asked.
    void waitMeterOnline(bool online)
    {
        stl::driver::energymeter::Measurement reading;
        for (int i = 0; i < 50 && EnergymeterManager::instance().getMeterReadingForCP(m_id, reading) != online; ++i) {
            s.step();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(EnergymeterManager::instance().getMeterReadingForCP(m_id, reading), online);
    }

    static constexpr uint32_t kMeterId = 7801;
    BoardStation s;
    cp::InternalId m_id;
    std::size_t m_seen = 0;
};

// The road of one session: plug, authorization through the vendor manager, soft start under the
// granted power (16 A on three phases), charging updates with the board's energy and the power
// drawn, pause and resume by request and by the vehicle, unplug.
TEST_F(BoardRoad, OneSessionFromPlugToUnplug)
{
    startCharging();
    std::vector<int> currents;
    for (int i = 0; i < 13; ++i) {
        s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.totalEnergy += 10; });
        s.step();
        currents.push_back(s.lastControl().first);
    }
    EXPECT_EQ(currents, (std::vector<int>{0, 0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(s.lastControl().second, 3);

    std::vector<qelt::test::TestListener::Entry> const entries = s.listener.entries();
    auto started = std::find_if(entries.begin(), entries.end(),
                                [](auto const& e) { return e.event.type == CPEventE::ChargingStarted; });
    ASSERT_NE(started, entries.end());
    EXPECT_EQ(started->event.session.token, stl::String("TOKEN-1"));
    EXPECT_EQ(started->event.session.authorizedBy, cp::common::AuthorizedByE::Remote);
    EXPECT_FLOAT_EQ(started->event.session.startEnergy, 1010.0f);
    cp::CPEventData const& update = entries.back().event;
    ASSERT_EQ(update.type, CPEventE::ChargingUpdate);
    EXPECT_FLOAT_EQ(update.session.energy, 1130.0f);
    EXPECT_NEAR(update.session.activePower, 3 * 230.0f * 16.0f, 1.0f); // power factor 1.00
    cp::general::GeneralStatus const charging = status();
    EXPECT_TRUE(charging.charging.get());
    EXPECT_NEAR(charging.session_energy.get(), 120.0f, 0.5f);
    EXPECT_FLOAT_EQ(charging.overall_energy.get(), 1130.0f);
    s.eventsSince(m_seen);

    // Paused by request: charging disabled at once; resumed: the ramp starts again.
    EXPECT_EQ(cp::MorvalexVendorManager::instance().pauseCharging(stl::String("TOKEN-1")), stl::ErrorE::Ok);
    s.step();
    EXPECT_EQ(s.lastControl(), std::make_pair(0, 1));
    EXPECT_EQ(cp::MorvalexVendorManager::instance().pauseCharging(stl::String("TOKEN-2")),
              stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(cp::MorvalexVendorManager::instance().resumeCharging(stl::String("TOKEN-1")), stl::ErrorE::Ok);
    std::vector<int> ramp;
    for (int i = 0; i < 3; ++i) {
        s.step();
        ramp.push_back(s.lastControl().first);
    }
    EXPECT_EQ(ramp, (std::vector<int>{0, 0, 6}));

    // The vehicle pauses and resumes.
    s.eventsSince(m_seen);
    s.board(1, 1, 0);
    s.step();
    EXPECT_TRUE(contains(s.eventsSince(m_seen), CPEventE::ChargingPaused));
    EXPECT_FALSE(status().charging.get());
    s.board(1, 2, 2);
    s.step();
    EXPECT_TRUE(contains(s.eventsSince(m_seen), CPEventE::ChargingResumed));
    EXPECT_TRUE(status().charging.get());

    // Removal is refused while the board charges.
    EXPECT_EQ(BoardStation::boards().removeEvse(m_id), stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(BoardStation::boards().count(), 1u);

    // Unplug: the session ends with reason ev_disconnected, then the vehicle leaves.
    s.board(1, 0, 0);
    s.step();
    std::vector<qelt::test::TestListener::Entry> const tail = s.listener.entries();
    Events const last = s.eventsSince(m_seen);
    auto stop = std::find(last.begin(), last.end(), CPEventE::ChargingStopped);
    auto gone = std::find(last.begin(), last.end(), CPEventE::VehicleDisconnected);
    ASSERT_NE(stop, last.end());
    ASSERT_NE(gone, last.end());
    EXPECT_LT(stop, gone);
    for (auto const& e : tail) {
        if (e.event.type == CPEventE::ChargingStopped) {
            EXPECT_EQ(e.event.session.stopReason, cp::common::StopReasonE::EvDisconnected);
        }
    }
    EXPECT_FALSE(BoardStation::device(m_id)->evseGet().status.authorized.get());
    EXPECT_FALSE(CurrentLimitManager::instance().consumerRegistered(*BoardStation::device(m_id)));
    EXPECT_EQ(status().vehicle_state.get(), cp::common::VehicleStateE::NotConnected);
    EXPECT_EQ(qelt::test::ScratchStation::rows("SELECT stop_reason FROM charging_reports").size(), 1u);

    // Idle again: the board can be removed, and its entry leaves "charging_points".
    EXPECT_EQ(BoardStation::boards().removeEvse(m_id), stl::ErrorE::Ok);
    EXPECT_EQ(BoardStation::boards().count(), 0u);
    EXPECT_EQ(BoardStation::core().findVendorManager(m_id), nullptr);
}

// While a pause claim is held (an OCPP outage, a paired meter gone offline) every poll sends the
// board 0 A, also after a settings write during the pause (the board then asks for its maximum
// again); once the last claim is released the soft start ramps up to the grant again.
TEST_F(BoardRoad, PauseClaimHoldsZeroAmpsForTheWholeClaim)
{
    startCharging();
    for (int i = 0; i < 13; ++i) {
        s.step();
    }
    ASSERT_EQ(s.lastControl().first, 16);
    for (char const* claim : {"ocpp_connection_loss", "energymeter_offline"}) {
        SCOPED_TRACE(claim);
        BoardStation::core().setEmergencyPause(m_id, true, stl::String(claim));
        std::vector<int> currents;
        for (int poll = 0; poll < 8; ++poll) {
            if (poll == 4) {
                ASSERT_EQ(BoardStation::boards().updateEvse(m_id, {{"priority", 1}}, cp::PrivilegesE::User),
                          stl::ErrorE::Ok);
            }
            s.step();
            currents.push_back(s.lastControl().first);
        }
        EXPECT_EQ(currents, std::vector<int>(8, 0));
        EXPECT_EQ(BoardStation::device(m_id)->getRequestedPower(), 0.0f);

        BoardStation::core().setEmergencyPause(m_id, false, stl::String(claim));
        std::vector<int> ramp;
        for (int poll = 0; poll < 4; ++poll) {
            s.step();
            ramp.push_back(s.lastControl().first);
        }
        EXPECT_EQ(ramp, (std::vector<int>{0, 0, 6, 7}));
        for (int i = 0; i < 9; ++i) {
            s.step();
        }
        EXPECT_EQ(s.lastControl().first, 16);
    }
}

// Four failed polls leave the link online without an event; the fifth takes it offline with the
// fault "RS485 communication error (code 10)"; a session that stays offline is deauthorized once
// 300 s have passed (ChargingStopped with reason deauthorized); the first good poll clears the
// fault and brings the link back.
TEST_F(BoardRoad, OfflineFaultAndGraceDeauthorization)
{
    startCharging();
    for (int i = 0; i < 4; ++i) {
        s.step();
    }
    ASSERT_TRUE(BoardStation::device(m_id)->evseGet().status.authorized.get());
    s.eventsSince(m_seen);

    s.failPolls(1, 4);
    for (int i = 0; i < 4; ++i) {
        s.step();
    }
    Events const failing = s.eventsSince(m_seen);
    EXPECT_FALSE(contains(failing, CPEventE::ConnectionStateChanged));
    EXPECT_FALSE(contains(failing, CPEventE::ErrorRaised));
    EXPECT_EQ(BoardStation::device(m_id)->failureCount(), 4u);

    s.failPolls(1, 1);
    s.step();
    std::vector<qelt::test::TestListener::Entry> const entries = s.listener.entries();
    Events const offline = s.eventsSince(m_seen);
    EXPECT_TRUE(contains(offline, CPEventE::ConnectionStateChanged));
    ASSERT_TRUE(contains(offline, CPEventE::ErrorRaised));
    for (auto const& e : entries) {
        if (e.event.type == CPEventE::ErrorRaised) {
            EXPECT_EQ(e.event.faultText, stl::String("RS485 communication error (code 10)"));
        }
    }
    EXPECT_EQ(status().connection_state.get(), cp::common::ConnectionStateE::Offline);

    // Still inside the grace period: the session stays.
    s.failPolls(1, 1);
    s.clock.advance(stl::time::Sec(290));
    s.step();
    EXPECT_TRUE(BoardStation::device(m_id)->evseGet().status.authorized.get());

    // Past it: deauthorized locally at the next failed polls.
    qelt::test::LogCapture log;
    s.failPolls(1, 2);
    s.clock.advance(stl::time::Sec(10));
    s.step();
    s.step();
    EXPECT_FALSE(BoardStation::device(m_id)->evseGet().status.authorized.get());
    EXPECT_TRUE(log.has("offline past deauth grace"));
    bool stopped = false;
    for (auto const& e : s.listener.entries()) {
        if (e.event.type == CPEventE::ChargingStopped) {
            stopped = true;
            EXPECT_EQ(e.event.session.stopReason, cp::common::StopReasonE::Deauthorized);
        }
    }
    EXPECT_TRUE(stopped);
    s.eventsSince(m_seen);

    // Back online.
    s.step();
    Events const online = s.eventsSince(m_seen);
    auto cleared = std::find(online.begin(), online.end(), CPEventE::ErrorsCleared);
    auto connected = std::find(online.begin(), online.end(), CPEventE::ConnectionStateChanged);
    ASSERT_NE(cleared, online.end());
    ASSERT_NE(connected, online.end());
    EXPECT_LT(cleared, connected);
    EXPECT_EQ(status().connection_state.get(), cp::common::ConnectionStateE::Online);
    EXPECT_EQ(BoardStation::device(m_id)->failureCount(), 0u);
}

// Board errors go to the core as a list of its values and as one incident per error, transient at
// first; when a fault is still there at the tenth poll in a row it is reported once more as
// permanent (out of service), and not again after that.
TEST_F(BoardRoad, BoardErrorsBecomeEventsAndIncidents)
{
    incident::IncidentReporter reporter("", incident::IncidentReporter::Limits{}, [] { return uint64_t(0); });
    incident::instanceSlot() = &reporter;
    struct Unset {
        ~Unset() { incident::instanceSlot() = nullptr; }
    } const unset;
    auto raised = [this] {
        std::vector<cp::CPEventData> out;
        for (auto const& e : s.listener.entries()) {
            if (e.event.type == CPEventE::ErrorRaised) {
                out.push_back(e.event);
            }
        }
        return out;
    };
    auto find = [](std::vector<incident::Incident> const& incidents, std::string const& key) {
        return std::find_if(incidents.begin(), incidents.end(),
                            [&](incident::Incident const& i) { return i.key == key; });
    };
    s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.errors = 0x10 | 0x20; }); // overvoltage, overcurrent
    s.step();
    std::vector<qelt::test::TestListener::Entry> const entries = s.listener.entries();
    bool listed = false;
    for (auto const& e : entries) {
        if (e.event.type == CPEventE::ErrorsList) {
            listed = true;
            EXPECT_EQ(e.event.errors, (std::vector<cp::ac::ErrorE>{cp::ac::ErrorE::Overvoltage,
                                                                   cp::ac::ErrorE::Overcurrent}));
        }
    }
    EXPECT_TRUE(listed);
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].error, cp::ac::ErrorE::Overvoltage);
    EXPECT_FALSE(raised()[0].fault);
    std::vector<incident::Incident> incidents = reporter.snapshot();
    ASSERT_EQ(incidents.size(), 2u);
    auto const overvoltage = find(incidents, "evse_fault:1:Overvoltage");
    ASSERT_NE(overvoltage, incidents.end());
    EXPECT_EQ(overvoltage->type, "evse_fault");
    EXPECT_EQ(overvoltage->message, "EVSE 1 fault: Overvoltage [transient]");
    EXPECT_NE(find(incidents, "evse_fault:1:Overcurrent"), incidents.end());
    EXPECT_EQ(status().errors.size(), 2u);
    EXPECT_FALSE(status().out_of_service.get());

    // Polls 2 to 9 with the fault: still transient, nothing new.
    for (int poll = 2; poll <= 9; ++poll) {
        s.step();
    }
    EXPECT_EQ(raised().size(), 1u);
    EXPECT_EQ(reporter.snapshot().size(), 2u);

    // The tenth: permanent.
    s.step();
    ASSERT_EQ(raised().size(), 2u);
    EXPECT_EQ(raised()[1].error, cp::ac::ErrorE::Overvoltage);
    EXPECT_TRUE(raised()[1].fault);
    EXPECT_EQ(raised()[1].faultText, stl::String("Overvoltage"));
    incidents = reporter.snapshot();
    ASSERT_EQ(incidents.size(), 4u);
    auto const permanent = find(incidents, "evse_fault_permanent:1:Overvoltage");
    ASSERT_NE(permanent, incidents.end());
    EXPECT_EQ(permanent->type, "evse_fault_permanent");
    EXPECT_EQ(permanent->message, "EVSE 1 fault: Overvoltage [PERMANENT \xe2\x80\x94 charge point out of service]");
    EXPECT_NE(find(incidents, "evse_fault_permanent:1:Overcurrent"), incidents.end());
    EXPECT_TRUE(status().out_of_service.get());
    EXPECT_EQ(status().fault_reason.get(), stl::String("Overvoltage"));

    for (int poll = 11; poll <= 14; ++poll) {
        s.step();
    }
    EXPECT_EQ(raised().size(), 2u);
    EXPECT_EQ(reporter.snapshot().size(), 4u);

    s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.errors = 0; });
    s.eventsSince(m_seen);
    s.step();
    EXPECT_TRUE(contains(s.eventsSince(m_seen), CPEventE::ErrorsCleared));
    EXPECT_TRUE(status().errors.empty());
    EXPECT_FALSE(status().out_of_service.get());
}

// After the offline grace has ended a session, automatic authorization leaves the silent board
// alone, however long it stays silent; once the board answers again and still reports the vehicle,
// it is authorized again.
TEST_F(BoardRoad, OfflineBoardIsNotAuthorizedAutomatically)
{
    ASSERT_NO_FATAL_FAILURE(plugInAutoAuthorized());

    s.failPolls(1, 5);
    for (int i = 0; i < 5; ++i) {
        s.step();
    }
    ASSERT_EQ(status().connection_state.get(), cp::common::ConnectionStateE::Offline);
    s.failPolls(1, 2);
    s.clock.advance(stl::time::Sec(300));
    s.step();
    s.step();
    ASSERT_FALSE(authorized());

    s.failPolls(1, 5);
    for (int i = 0; i < 5; ++i) {
        s.step();
        EXPECT_FALSE(authorized()) << "failed poll " << i;
    }

    s.step(); // answers: online again, the vehicle still there
    EXPECT_EQ(status().connection_state.get(), cp::common::ConnectionStateE::Online);
    s.step();
    EXPECT_TRUE(authorized());
    EXPECT_EQ(BoardStation::device(m_id)->evseGet().status.authorizedBy.get(), hardware::evse::EVSEAuthorizedByE::Auto);
}

// A billing meter paired with the board point (not a pulse meter): the session's readings are
// the meter's, its voltages and currents and its energy from the start to the last update, so the
// session's energy is what the meter counted, and the point's total is the meter's too. A pulse
// meter counts nothing the board does not: the board's readings stand.
TEST_F(BoardRoad, PairedMeterGivesTheSessionsReadings)
{
    namespace em = stl::driver::energymeter;
    ASSERT_NO_FATAL_FAILURE(pairSimulatedMeter());
    EnergymeterManager& meters = EnergymeterManager::instance();
    EnergymeterSet meter;
    static_cast<EnergymeterConfig&>(meter) = meters.get().at(0);
    em::Measurement reading;

    startCharging();
    for (int i = 0; i < 13; ++i) {
        s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.totalEnergy += 10; }); // 10 Wh a poll
        s.step();
    }
    std::vector<qelt::test::TestListener::Entry> const entries = s.listener.entries();
    auto started = std::find_if(entries.begin(), entries.end(),
                                [](auto const& e) { return e.event.type == CPEventE::ChargingStarted; });
    ASSERT_NE(started, entries.end());
    cp::CPEventData const& update = entries.back().event;
    ASSERT_EQ(update.type, CPEventE::ChargingUpdate);
    ASSERT_TRUE(meters.getMeterReadingForCP(m_id, reading));
    // The simulated meter sees a household's base load (tens of watts a phase) at 226 to 234 V: its
    // counter moves by well under 1 Wh a second, where the board counted 120 Wh.
    EXPECT_LT(started->event.session.startEnergy, 100.0f);
    EXPECT_GE(update.session.energy, started->event.session.startEnergy);
    EXPECT_LE(update.session.energy, reading.totalEnergy);
    EXPECT_LT(update.session.energy - started->event.session.startEnergy, 20.0f);
    bool boardVoltage = true;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(update.session.voltage[i], 230.0f, 4.0f) << i;
        boardVoltage = boardVoltage && update.session.voltage[i] == 230.0f; // the board's 920 x 0.25 V
    }
    EXPECT_FALSE(boardVoltage);
    EXPECT_GE(update.session.overallEnergy, update.session.energy);
    EXPECT_LT(update.session.overallEnergy, 100.0f);
    cp::general::GeneralStatus const charging = status();
    EXPECT_LT(charging.session_energy.get(), 20.0f);

    // Unplugged: the session ends on the meter's reading.
    s.eventsSince(m_seen);
    s.board(1, 0, 0);
    s.step();
    std::vector<qelt::test::TestListener::Entry> const tail = s.listener.entries();
    auto stop = std::find_if(tail.begin(), tail.end(),
                             [](auto const& e) { return e.event.type == CPEventE::ChargingStopped; });
    ASSERT_NE(stop, tail.end());
    EXPECT_LT(stop->event.session.energy, 100.0f);
    EXPECT_GE(stop->event.session.energy, update.session.energy);

    // A pulse meter in its place.
    EnergymeterSet pulses = meter;
    pulses.manufacturer.set(em::ManufacturerE::Eastron);
    pulses.model.set(em::ModelE::SDM320C);
    pulses.communication.set(em::ConnectionTypeE::PulseEVSE);
    ASSERT_EQ(meters.set({pulses}), stl::ErrorE::Ok);
    ASSERT_FALSE(meters.getMeterReadingForCP(m_id, reading));
    s.listener.clear();
    m_seen = 0;
    startCharging();
    for (int i = 0; i < 3; ++i) {
        s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.totalEnergy += 10; });
        s.step();
    }
    cp::CPEventData const boardUpdate = s.listener.entries().back().event;
    ASSERT_EQ(boardUpdate.type, CPEventE::ChargingUpdate);
    EXPECT_FLOAT_EQ(boardUpdate.session.energy, 1160.0f);
    EXPECT_FLOAT_EQ(boardUpdate.session.voltage[0], 230.0f);
    meters.stop();
}

// With a paired billing meter the point's lifetime reading ("overall_energy", as Modbus, the
// websocket and the status route show it) has one source, the meter: sampled after every poll
// while the board's own counter runs far above the meter's and while the meter is silent, it never
// falls and never shows the board's counter, and the charging updates carry the same reading.
TEST_F(BoardRoad, PairedMeterIsThePointsOneLifetimeReading)
{
    ASSERT_NO_FATAL_FAILURE(pairSimulatedMeter());
    startCharging();
    std::string const meterId = std::to_string(kMeterId);
    std::vector<float> samples;
    auto polls = [&](int count) {
        for (int i = 0; i < count; ++i) {
            s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.totalEnergy += 10; }); // 10 Wh a poll
            s.step();
            samples.push_back(status().overall_energy.get());
        }
    };
    polls(5);
    ASSERT_TRUE(EnergymeterManager::instance().setSimulatorScenario(stl::String(meterId.c_str()), stl::String("disconnect")));
    ASSERT_NO_FATAL_FAILURE(waitMeterOnline(false));
    polls(5);
    ASSERT_TRUE(EnergymeterManager::instance().setSimulatorScenario(stl::String(meterId.c_str()), stl::String("reconnect")));
    ASSERT_NO_FATAL_FAILURE(waitMeterOnline(true));
    polls(5);

    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end())) << ::testing::PrintToString(samples);
    for (float sample : samples) {
        // The board counts from 1000 Wh; the simulated meter well under 1 Wh a second from 0.
        EXPECT_GT(sample, 0.0f) << ::testing::PrintToString(samples);
        EXPECT_LT(sample, 1000.0f) << ::testing::PrintToString(samples);
    }
    for (auto const& entry : s.listener.entries()) {
        if (entry.event.type == CPEventE::ChargingUpdate) {
            EXPECT_LT(entry.event.session.overallEnergy, 1000.0f);
        }
    }
    EnergymeterManager::instance().stop();
}

// A board point billed by a Modbus RTU meter on a line of its own (channel 2), the meter's counter
// in the test's hands.
class BoardRoadBilled : public ::testing::Test {
protected:
    static constexpr int kSlave = 7;
    static constexpr float kMeterPowerW = 10819.0f; // 3 x 230 V x 16 A at power factor 0.98

    void SetUp() override
    {
        for (int phase = 0; phase < 3; ++phase) {
            m_meter.setInputFloat(0x00 + 2 * phase, 230.0f); // [V]
            m_meter.setInputFloat(0x06 + 2 * phase, 16.0f);  // [A]
            m_meter.setInputFloat(0x1E + 2 * phase, 0.98f);
        }
        m_meter.setInputFloat(0x34, kMeterPowerW);
        m_meter.setInputFloat(0x48, m_meterKwh);
        m_id = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}, {"charging_power_max", 11000}});
        ASSERT_TRUE(m_id.isValid());
        s.bringUp(m_id);
        namespace em = stl::driver::energymeter;
        EnergymeterSet meter;
        meter.manufacturer.set(em::ManufacturerE::Eastron);
        meter.model.set(em::ModelE::SDM630);
        meter.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
        meter.internal_id.set(cp::InternalId(7802));
        meter.usage.set(em::UsageE::EvseMonitor);
        meter.rs485_channel_id.set(2);
        meter.rs485_id.set(kSlave);
        meter.charging_point_internal_id.set(stl::Optional<cp::InternalId>(m_id));
        ASSERT_EQ(EnergymeterManager::instance().set({meter}), stl::ErrorE::Ok);
        ASSERT_TRUE(meterShows(m_meterKwh));
    }

    void TearDown() override { EnergymeterManager::instance().stop(); }

    // The meter's exchanges time out on the station clock: it moves in steps well below the 500 ms
    // an answer may take, so that no jump ends a wait the meter has already answered.
    void tick()
    {
        s.clock.advance(stl::time::Millis(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Lets time pass until the station has the meter's counter at `kwh`.
    bool meterShows(float kwh)
    {
        stl::driver::energymeter::Measurement reading;
        for (int i = 0; i < 2000; ++i) {
            if (EnergymeterManager::instance().getMeterReadingForCP(m_id, reading) && reading.totalEnergy == kwh * 1000.0f) {
                return true;
            }
            tick();
        }
        return false;
    }

    // Lets time pass until the worker has served the board once more.
    void step()
    {
        std::size_t const before = s.sim.requestCount();
        for (int i = 0; i < 2000 && s.sim.requestCount() == before; ++i) {
            tick();
        }
        ASSERT_GT(s.sim.requestCount(), before) << "the worker did not poll";
        stl::LockGuard<stl::Mutex> wait(BoardStation::bus().busLock());
    }

    // One poll period of charging: 125 Wh on the meter, 10 Wh on the board.
    void chargeStep()
    {
        m_meterKwh += 0.125f;
        m_meter.setInputFloat(0x48, m_meterKwh);
        s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.totalEnergy += 10; });
        ASSERT_TRUE(meterShows(m_meterKwh));
        step();
    }

    qelt::test::SerialPty m_line;
    metertest::ModbusSlave m_meter{m_line, kSlave};
    float m_meterKwh = 500.0f;
    BoardStation s{{{2, "/dev/ttyUSB1", m_line.slavePath()}}};
    cp::InternalId m_id;
};

// The point's active power has one source while the paired meter reads: the meter's own figure,
// in its status after every poll and in the charging updates (the board, at power factor 1.00,
// would make the meter's lines 11040 W).
TEST_F(BoardRoadBilled, PairedMetersPowerIsThePointsPower)
{
    s.board(1, 1, 0);
    step();
    ASSERT_EQ(BoardStation::core().authorizeSession(stl::String("TOKEN-1"), cp::common::AuthorizedByE::Remote, m_id,
                                                    false, nullptr),
              stl::ErrorE::Ok);
    s.board(1, 2, 2);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NO_FATAL_FAILURE(chargeStep());
        cp::general::GeneralStatus status;
        ASSERT_EQ(BoardStation::core().userGetStatus(m_id, status), stl::ErrorE::Ok);
        EXPECT_FLOAT_EQ(status.active_power.get(), kMeterPowerW) << i;
    }
    std::size_t updates = 0;
    for (auto const& entry : s.listener.entries()) {
        if (entry.event.type == CPEventE::ChargingUpdate) {
            EXPECT_FLOAT_EQ(entry.event.session.activePower, kMeterPowerW);
            ++updates;
        }
    }
    EXPECT_GE(updates, 2u);
}

// A card of the station's list that authorizes the board point has its counters take its
// sessions' energy, which the paired billing meter counts, not the board's deltas: after two
// sessions the card's total is the sum of its history rows' energies, and its last-session counter
// is the second row's.
TEST_F(BoardRoadBilled, CardCountersTakeTheSessionsEnergy)
{
    rfid::RFIDCardData card;
    card.uid.set(stl::String("04A1B2C3D4"));
    card.name.set(stl::String("Fleet"));
    cp::InternalId cardId;
    ASSERT_EQ(QELTDatabase::instance().addRFIDCard(card, cardId), stl::ErrorE::Ok);

    for (int session = 0; session < 2; ++session) {
        s.board(1, 1, 0);
        step();
        // A tap of the card, as the card manager hands it to the core: its UID as the token.
        ASSERT_EQ(BoardStation::core().authorizeSession(card.uid.get(), cp::common::AuthorizedByE::RFID, m_id, false,
                                                        nullptr),
                  stl::ErrorE::Ok);
        ASSERT_TRUE(BoardStation::device(m_id)->evseGet().status.authorized.get());
        s.board(1, 2, 2);
        for (int i = 0; i < 8; ++i) {
            ASSERT_NO_FATAL_FAILURE(chargeStep());
        }
        s.board(1, 0, 0);
        step();
    }

    auto const rows =
        qelt::test::ScratchStation::rows("SELECT start_energy, stop_energy FROM charging_reports ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    double sum = 0.0;
    double last = 0.0;
    for (auto const& row : rows) {
        last = std::stod(row.at(1)) - std::stod(row.at(0));
        EXPECT_GT(last, 100.0); // the meter's 125 Wh a poll, not the board's 10
        sum += last;
    }
    rfid::RFIDCardData after;
    ASSERT_EQ(QELTDatabase::instance().getRFIDCardByUID(card.uid.get(), after), stl::ErrorE::Ok);
    EXPECT_EQ(static_cast<double>(after.overall_energy.get()), sum);
    EXPECT_EQ(static_cast<double>(after.last_session_energy.get()), last);
}

// The board's own automatic authorization meets the core's refusal: out of operation a waiting
// vehicle is not authorized (nothing starts, the board gets 0 A), an automatic authorization held
// without a session is dropped at the next poll, and back in operation the vehicle is authorized.
TEST_F(BoardRoad, OutOfOperationBoardIsNotAuthorizedAutomatically)
{
    ASSERT_NO_FATAL_FAILURE(plugInAutoAuthorized());
    ASSERT_EQ(BoardStation::core().setInoperative(m_id, true), stl::ErrorE::Ok);
    s.step();
    EXPECT_FALSE(authorized());

    s.eventsSince(m_seen);
    s.board(1, 2, 0); // the vehicle asks to charge
    for (int i = 0; i < 5; ++i) {
        s.step();
        EXPECT_FALSE(authorized()) << i;
        EXPECT_EQ(s.lastControl().first, 0) << i;
    }
    EXPECT_FALSE(contains(s.eventsSince(m_seen), CPEventE::ChargingStarted));

    ASSERT_EQ(BoardStation::core().setInoperative(m_id, false), stl::ErrorE::Ok);
    s.step();
    EXPECT_TRUE(authorized());
}

// A V2 board reports no power factors: its charging updates take power factor 1, so the power
// drawn reaches sessions and limits.
TEST_F(BoardRoad, BoardWithoutPowerFactorsReportsPowerDrawn)
{
    s.sim.setFirmware(1, "4.9.0");
    EVSE::EVSEDevice* board = BoardStation::device(m_id);
    {
        stl::LockGuard<stl::Mutex> busLock(BoardStation::bus().busLock());
        ASSERT_EQ(board->configureHardware(), stl::ErrorE::Ok); // identified again as an old board
    }
    startCharging();
    for (int i = 0; i < 3; ++i) {
        s.step();
    }
    cp::CPEventData const update = s.listener.entries().back().event;
    ASSERT_EQ(update.type, CPEventE::ChargingUpdate);
    EXPECT_NEAR(update.session.activePower, 3 * 230.0f * 16.0f, 1.0f);
}

} // namespace
