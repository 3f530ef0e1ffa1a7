// Power limits, pause claims and live measurements: what each charging point asks of current
// limiting and the station phase voltage derived from the boards' readings.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/current_limiter/current_limiter_common.h"
#include "qelt/cp/general/service_config.h"
#include "qelt/cp/power_model.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::PersistentEffectE;
using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::test::TestBackend;
namespace common = qelt::cp::common;

class CPPowerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelt::test::configureLedZones(2);
        backend.install();
        manager().addEventListener(&listener);
    }

    void TearDown() override { manager().removeEventListener(&listener); }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    InternalId addCP(unsigned int zone)
    {
        InternalId const id = backend.createCP(common::CurrentFlowE::AC, 0, zone);
        EXPECT_TRUE(id.isValid());
        return id;
    }

    float requested(InternalId id) { return backend.consumer(id)->getRequestedPower(); }

    static void measure(InternalId id, std::array<float, 3> voltages, std::array<float, 3> currents = {{0, 0, 0}})
    {
        float const power = voltages[0] * currents[0] + voltages[1] * currents[1] + voltages[2] * currents[2];
        std::array<float, 3> const frequencies{{50.0f, 50.0f, 50.0f}};
        manager().updateCPLiveMeasurement(id, voltages.data(), currents.data(), power, 38.0f, 21.0f,
                                          frequencies.data());
    }

    static std::array<float, 3> stationVoltages()
    {
        return qelt::CurrentLimitManager::instance().getChargingPointVoltages();
    }

    qelt::test::TestClock clock;
    TestBackend backend;
    qelt::test::TestListener listener;
};

// The requested power is the user's limit while a vehicle is connected and the session is not
// finished, whether or not the charging point is authorized; 0 with no vehicle or after the stop.
TEST_F(CPPowerTest, RequestedPowerFollowsVehicleAndSession)
{
    InternalId const id = addCP(0);
    qelt::test::withRecord(id, [](RegisteredCP& r) { r.config.charging_power_limit.set(11000); });
    EXPECT_EQ(requested(id), 0.0f);
    backend.send(CPEventE::VehicleConnected, id);
    EXPECT_EQ(requested(id), 11000.0f);
    backend.send(CPEventE::ChargingStarted, id);
    backend.send(CPEventE::ChargingStopped, id);
    ASSERT_EQ(qelt::test::storedStatus(id).charging_state.get(), "charging_done");
    EXPECT_EQ(requested(id), 0.0f);
    backend.send(CPEventE::VehicleDisconnected, id);
    EXPECT_EQ(requested(id), 0.0f);
    backend.send(CPEventE::VehicleConnected, id);
    EXPECT_EQ(requested(id), 11000.0f);
}

// The point's own limit caps what current limiting grants it, through each way of writing it, also
// when its back-end then asks for more (a board or a simulated point asks for its maximum): 3000 W
// of 32 A available on one phase at 230 V, never 7360 W.
TEST_F(CPPowerTest, OwnPowerLimitCapsTheGrantWhateverTheBackEndRequests)
{
    qelt::cp::PowerModel const onePhase = qelt::cp::PowerModel::nominal(230.0f, 1);
    struct Write {
        char const* how;
        std::function<stl::ErrorE(InternalId)> write;
    };
    std::vector<Write> const writes = {
        {"update, user level",
         [](InternalId id) {
             return manager().updateCP(id, nlohmann::json{{"charging_power_limit", 3000}}, qelt::cp::PrivilegesE::User);
         }},
        {"user settings",
         [](InternalId id) {
             qelt::cp::general::UserConfig settings;
             settings.charging_power_limit.set(3000);
             return manager().userSetConfig(id, settings);
         }},
        {"service settings",
         [](InternalId id) {
             qelt::cp::general::ServiceConfig settings;
             settings.charging_power_limit.set(3000);
             return manager().serviceSetConfig(id, settings);
         }},
        {"service settings, maximum below the limit",
         [](InternalId id) {
             qelt::cp::general::ServiceConfig settings;
             settings.charging_power_max.set(3000);
             return manager().serviceSetConfig(id, settings);
         }},
    };
    for (Write const& w : writes) {
        InternalId const id = addCP(0);
        backend.send(CPEventE::VehicleConnected, id);
        ASSERT_EQ(w.write(id), stl::ErrorE::Ok) << w.how;
        qelt::CurrentConsumerBase* consumer = backend.consumer(id);
        consumer->setRequestedPower(7360.0f); // what the back-end asks for after the write
        qelt::waterFill({consumer}, 32.0f, onePhase);
        EXPECT_NEAR(consumer->getAvailablePower(), 3000.0f, 1.0f) << w.how;
        manager().unregisterCP(id);
    }
}

// Named pause claims: the first acquire pauses (one synthetic event 5), a second claim and the first
// release change nothing but the log, the last release resumes (one synthetic event 6); while paused
// the consumer asks for nothing, whatever its back-end requests meanwhile.
TEST_F(CPPowerTest, PauseClaimsPauseOnceAndResumeOnce)
{
    InternalId const id = addCP(0);
    backend.send(CPEventE::VehicleConnected, id);
    backend.send(CPEventE::ChargingStarted, id);
    listener.clear();

    manager().setEmergencyPause(id, true, "energymeter_offline");
    EXPECT_EQ(listener.types(), std::vector<CPEventE>{CPEventE::ChargingPaused});
    auto const paused = listener.entries()[0].event;
    EXPECT_EQ(paused.id, id);
    EXPECT_EQ(paused.timestamp, 0u);
    EXPECT_EQ(qelt::test::storedStatus(id).charging_state.get(), "paused");
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::ChargingDone);
    EXPECT_EQ(requested(id), 0.0f);

    manager().setEmergencyPause(id, true, "ocpp_connection_loss");
    manager().setEmergencyPause(id, false, "energymeter_offline");
    EXPECT_EQ(listener.types().size(), 1u);
    EXPECT_EQ(requested(id), 0.0f);
    backend.consumer(id)->setRequestedPower(7360.0f); // the back-end's own loop asks again
    EXPECT_EQ(requested(id), 0.0f);

    manager().setEmergencyPause(id, false, "ocpp_connection_loss");
    EXPECT_EQ(listener.types(), (std::vector<CPEventE>{CPEventE::ChargingPaused, CPEventE::ChargingResumed}));
    EXPECT_TRUE(qelt::test::storedStatus(id).charging.get());
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::Charging);
    EXPECT_EQ(requested(id), 22000.0f);
}

// Acquiring a claim already held, releasing one not held, or naming an unknown charging point
// changes nothing and sends no event.
TEST_F(CPPowerTest, RepeatedOrMissingClaimsChangeNothing)
{
    InternalId const id = addCP(0);
    manager().setEmergencyPause(id, false, "energymeter_offline");
    manager().setEmergencyPause(InternalId(4711), true, "energymeter_offline");
    EXPECT_TRUE(listener.types().empty());
    manager().setEmergencyPause(id, true, "energymeter_offline");
    manager().setEmergencyPause(id, true, "energymeter_offline");
    EXPECT_EQ(listener.types().size(), 1u);
    RegisteredCP copy;
    qelt::test::withRecord(id, [&copy](RegisteredCP& r) { copy = r; });
    EXPECT_EQ(copy.pauseClaims, std::vector<stl::String>{stl::String("energymeter_offline")});
}

// A board's live readings land in the status, with the largest phase as the summary values.
TEST_F(CPPowerTest, LiveMeasurementFillsStatus)
{
    InternalId const id = addCP(0);
    measure(id, {{231.0f, 229.5f, 0.0f}}, {{15.5f, 16.0f, -0.2f}});
    auto const s = qelt::test::storedStatus(id);
    EXPECT_EQ(s.measurement_source.get(), 0u);
    EXPECT_EQ(s.voltage_l1.get(), 231.0f);
    EXPECT_EQ(s.current_l3.get(), -0.2f);
    EXPECT_EQ(s.charging_voltage.get(), 231.0f);
    EXPECT_EQ(s.charging_current.get(), 16.0f);
    float const power = 231.0f * 15.5f + 229.5f * 16.0f + 0.0f * -0.2f;
    EXPECT_EQ(s.active_power.get(), power);
    EXPECT_EQ(s.charging_power.get(), power);
    EXPECT_EQ(s.temperature_inner.get(), 38.0f);
    EXPECT_EQ(s.temperature_ambient.get(), 21.0f);
    EXPECT_EQ(s.input_frequency_hz.get(), (std::array<float, 3>{{50.0f, 50.0f, 50.0f}}));
}

// Station voltage: the mean of each charging point's phase voltages strictly between 100 and 400 V,
// the highest mean over the charging points; none plausible gives 0 (unknown).
TEST_F(CPPowerTest, StationVoltageIgnoresImplausibleReadings)
{
    InternalId const single = addCP(0);
    InternalId const three = addCP(1);
    measure(single, {{231.0f, 0.0f, 0.0f}});
    EXPECT_EQ(stationVoltages(), (std::array<float, 3>{{231.0f, 231.0f, 231.0f}}));

    measure(three, {{236.0f, 238.0f, 240.0f}});
    EXPECT_EQ(stationVoltages()[0], 238.0f);

    measure(three, {{90.0f, 410.0f, 400.0f}});
    EXPECT_EQ(stationVoltages()[0], 231.0f);

    measure(single, {{100.0f, 0.0f, 410.0f}});
    EXPECT_EQ(stationVoltages(), (std::array<float, 3>{{0.0f, 0.0f, 0.0f}}));
}

// A charging point fed by a paired meter keeps the meter's readings and is left out of the station
// voltage.
TEST_F(CPPowerTest, PairedMeterReadingsAreNotOverwritten)
{
    InternalId const paired = addCP(0);
    InternalId const board = addCP(1);
    qelt::test::withRecord(paired, [](RegisteredCP& r) {
        r.status.measurement_source.set(1);
        r.status.measurement_source_energymeter_id.set(stl::Optional<InternalId>(InternalId(808)));
        r.status.voltage_l1.set(250.0f);
    });
    measure(board, {{229.0f, 229.0f, 229.0f}});
    measure(paired, {{120.0f, 120.0f, 120.0f}});
    EXPECT_EQ(qelt::test::storedStatus(paired).voltage_l1.get(), 250.0f);
    EXPECT_EQ(qelt::test::storedStatus(paired).measurement_source.get(), 1u);
    EXPECT_EQ(stationVoltages()[0], 229.0f);
}

} // namespace
