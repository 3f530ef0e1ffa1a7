// The meter manager under threads: rebuilds of the meter list while the per-charging-point lookups,
// the snapshots, the resume check and the drivers' reports run, the simulated meters ticking on
// their own threads. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

EnergymeterSet simulatorFor(uint32_t id, InternalId cp)
{
    EnergymeterSet s;
    s.manufacturer.set(em::ManufacturerE::Simulator);
    s.model.set(em::ModelE::Simulator);
    s.communication.set(em::ConnectionTypeE::Simulator);
    s.internal_id.set(InternalId(id));
    s.usage.set(em::UsageE::EvseMonitor);
    s.charging_point_internal_id.set(stl::Optional<InternalId>(cp));
    s.pause_charging_on_connection_loss.set(true);
    return s;
}

EnergymeterSet pulseFor(uint32_t id, InternalId cp, uint32_t pulses)
{
    EnergymeterSet s;
    s.manufacturer.set(em::ManufacturerE::Noark);
    s.model.set(em::ModelE::EX9EMS);
    s.communication.set(em::ConnectionTypeE::Pulse);
    s.internal_id.set(InternalId(id));
    s.charging_point_internal_id.set(stl::Optional<InternalId>(cp));
    s.pulses_per_kwh.set(pulses);
    return s;
}

// No lookup ever sees a list in the middle of a rebuild: every answer belongs to one of the lists
// that were set, and reports from the drivers and from the test never race with a rewrite.
TEST(EnergymeterManagerConcurrencyTest, RebuildsAgainstLookupsAndReports)
{
    qelt::test::TestClock clock;
    qelt::test::ScratchStation station;
    station.initConfig();
    qelt::test::TestBackend backend;
    backend.install();
    InternalId const cpA = backend.createCP();
    InternalId const cpB = backend.createCP();
    ASSERT_TRUE(cpA.isValid() && cpB.isValid());

    EnergymeterManager& manager = EnergymeterManager::instance();
    // Two lists: in each every charging point has exactly one paired pulse meter, with a rate that
    // names the list.
    std::vector<EnergymeterSet> const first = {simulatorFor(9001, cpA), pulseFor(9002, cpA, 1000),
                                               pulseFor(9003, cpB, 1000)};
    std::vector<EnergymeterSet> const second = {pulseFor(9004, cpB, 2000), simulatorFor(9005, cpB),
                                                simulatorFor(9006, cpA), pulseFor(9007, cpA, 2000)};
    ASSERT_EQ(manager.set(first), stl::ErrorE::Ok);

    std::atomic<bool> done{false};
    std::atomic<int> badAnswers{0};
    std::vector<std::thread> threads;
    // the simulators' ticks
    threads.emplace_back([&] {
        while (!done.load()) {
            clock.advanceMonotonic(stl::time::Sec(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (InternalId cp : {cpA, cpB}) {
        threads.emplace_back([&, cp] {
            while (!done.load()) {
                uint32_t const pulses = manager.getPulsesPerKwh(cp);
                // the first paired meter is a simulator in some lists: its configured default rate
                if (pulses != 1000 && pulses != 2000 && pulses != 10000) {
                    ++badAnswers;
                }
                stl::Optional<EnergymeterGet> const meter = manager.getForEvse(cp);
                if (!meter.hasValue() || meter->charging_point_internal_id.get() != stl::Optional<InternalId>(cp)) {
                    ++badAnswers;
                }
                em::Measurement reading;
                (void)manager.getMeterReadingForCP(cp, reading);
            }
        });
    }
    threads.emplace_back([&] {
        bool online = false;
        while (!done.load()) {
            std::vector<EnergymeterGet> const meters = manager.get();
            for (EnergymeterGet g : meters) {
                g.status.connectionState.set(online ? em::ConnectionStateE::Online : em::ConnectionStateE::Offline);
                EnergymeterManager::energymeterStatusUpdateCb(g, &manager);
            }
            online = !online;
            manager.checkPendingResumes();
            (void)manager.getUpdate();
            (void)manager.getSimulatorList();
        }
    });

    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(manager.set(i % 2 == 0 ? second : first), stl::ErrorE::Ok);
        (void)manager.setSimulatorScenario(stl::String("9005"), stl::String(i % 4 == 0 ? "disconnect" : "reconnect"));
    }
    done.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    manager.stop();

    EXPECT_EQ(badAnswers.load(), 0);
    std::vector<EnergymeterGet> const meters = manager.get();
    ASSERT_EQ(meters.size(), first.size());
    EXPECT_EQ(meters[0].internal_id.get(), InternalId(9001));
}

} // namespace
