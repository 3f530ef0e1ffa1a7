// The station's own wiring of the managers (stationHooks): current limiting listens to the meter
// manager's events as the station start hands them over.

#include <gtest/gtest.h>

#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/device/device_manager_hooks.h"
#include "qelt/qelt_energymeter_events.h"
#include "qelt/qelt_energymeter_manager.h"
#include "support/test_clock.h"
#include "qelt/current_limiter/current_limiter_fixture.h"

namespace {

using qelt::CurrentLimitManager;
using qelt::EnergymeterGet;
using qelt::EnergymeterManager;
namespace em = stl::driver::energymeter;

constexpr float kV = 230.0f;

// The snapshot of a charging point's own meter (usage evse_monitor) that has gone offline and
// pauses charging on loss.
EnergymeterGet pointMeterOffline()
{
    EnergymeterGet snapshot = qelt::test::gridOffline(true);
    snapshot.usage.set(em::UsageE::EvseMonitor);
    snapshot.charging_point_internal_id.set(stl::Optional<qelt::cp::InternalId>(qelt::cp::InternalId(100001)));
    return snapshot;
}

// Through the station's receiver a point meter's loss leaves every grant as it was (that point's
// pause is the meter manager's claim on it alone), while the grid meter's loss still pauses all.
TEST(StationHooks, CurrentLimitingHearsOnlyTheGridMeter)
{
    qelt::test::TestClock clock;
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    ASSERT_EQ(limits.setEventReceiver(qelt::device::stationHooks().energymeterReceiver()), stl::ErrorE::Ok);
    limits.setPhaseCount(3);
    ASSERT_EQ(limits.setMainBreakerCurrent(40.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setChargerBreakerCurrent(32.0f), stl::ErrorE::Ok);
    qelt::CurrentConsumerBase consumer;
    consumer.setRequestedPower(3 * 32 * kV);
    limits.registerConsumer(consumer);
    ASSERT_FLOAT_EQ(consumer.getAvailablePower(), 3 * 32 * kV);

    auto deliver = [&limits](EnergymeterGet const& snapshot) {
        EnergymeterManager::instance().eventSource().emit(
            stl::UniquePtr<stl::event::EventBase>(new qelt::EnergymeterStatusEvent(snapshot)));
        limits.processEvents();
    };
    deliver(pointMeterOffline());
    EXPECT_FLOAT_EQ(consumer.getAvailablePower(), 3 * 32 * kV);

    deliver(qelt::test::gridOffline(true));
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    limits.unregisterConsumer(consumer);
}

} // namespace
