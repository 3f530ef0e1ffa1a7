// Deltas built while another thread changes settings, timers and meters: every change reaches a
// delta, also when some deltas fail and are given back.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "qelt/auth_timer.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "support/station_scratch.h"

namespace {

namespace em = stl::driver::energymeter;
using nlohmann::json;
using qelt::AuthTimer;
using qelt::AuthTimerManager;
using qelt::DeviceManager;

// The last value of each changed thing that the deltas carried equals its final value, and the
// deltas carry the values in the order they were made.
TEST(DeltaDocumentConcurrency, WriterNeverLosesAChange)
{
    setenv("QELT_HOST_ROOT", "/nonexistent-qelt-host-root", 1);
    qelt::test::ScratchStation station;
    station.initConfig();
    ASSERT_TRUE(qelt::rfid::RFIDManager::instance().start());
    DeviceManager& dm = DeviceManager::instance();

    AuthTimer timer;
    timer.name.set(stl::String("t0"));
    qelt::cp::InternalId timerId;
    ASSERT_EQ(AuthTimerManager::addAuthTimer(timer, timerId), stl::ErrorE::Ok);
    qelt::EnergymeterSet meter;
    meter.manufacturer.set(em::ManufacturerE::Eastron);
    meter.model.set(em::ModelE::SDM630);
    meter.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
    meter.usage.set(em::UsageE::EvseMonitor);
    meter.circuit_breaker_current_max_a.set(1);
    ASSERT_EQ(qelt::EnergymeterManager::instance().set({meter}), stl::ErrorE::Ok);

    {
        // the start's marks (default settings, the new timer and meter) go first
        json first;
        std::vector<uint64_t> ids;
        dm.getDeltaDataJSON(first, ids);
        dm.deltaDataAcknowledged();
    }

    constexpr int kChanges = 60;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= kChanges; ++i) {
            std::string const n = std::to_string(i);
            EXPECT_EQ(dm.deviceUpdate([&n](qelt::DeviceConfig& c) { c.custom_name.set(stl::String(("n" + n).c_str())); },
                                      true),
                      stl::ErrorE::Ok);
            for (AuthTimer t : AuthTimerManager::timerListCopy()) {
                t.name.set(stl::String(("t" + n).c_str()));
                EXPECT_EQ(AuthTimerManager::editAuthTimer(t), stl::ErrorE::Ok);
            }
            std::vector<qelt::EnergymeterSet> list;
            for (qelt::EnergymeterGet const& g : qelt::EnergymeterManager::instance().get()) {
                qelt::EnergymeterSet s;
                static_cast<qelt::EnergymeterConfig&>(s) = g;
                s.circuit_breaker_current_max_a.set(static_cast<uint32_t>(i + 1));
                list.push_back(s);
            }
            EXPECT_EQ(qelt::EnergymeterManager::instance().set(list), stl::ErrorE::Ok);
        }
        done = true;
    });

    int lastName = 0;
    int lastTimer = 0;
    int lastBreaker = 1;
    int built = 0;
    auto consume = [&](json const& d) {
        if (d.contains("config")) {
            int const n = std::stoi(d["config"]["custom_name"].get<std::string>().substr(1));
            EXPECT_GE(n, lastName);
            lastName = n;
        }
        for (json const& t : d.value("timers", json::array())) {
            if (t["config"].contains("name")) {
                int const n = std::stoi(t["config"]["name"].get<std::string>().substr(1));
                EXPECT_GE(n, lastTimer);
                lastTimer = n;
            }
        }
        for (json const& m : d.value("energymeters", json::array())) {
            if (m["config"].contains("circuit_breaker_current_max_a")) {
                int const n = m["config"]["circuit_breaker_current_max_a"].get<int>();
                EXPECT_GE(n, lastBreaker);
                lastBreaker = n;
            }
        }
    };
    auto build = [&](bool fail) {
        json d;
        std::vector<uint64_t> ids;
        if (!dm.getDeltaDataJSON(d, ids)) {
            return;
        }
        ++built;
        if (fail) {
            dm.requeueDeltaData(); // not sent: what it carried comes again
        } else {
            consume(d);
            dm.deltaDataAcknowledged();
        }
    };
    while (!done) {
        build(built % 3 == 2);
    }
    writer.join();
    build(false);

    EXPECT_EQ(lastName, kChanges);
    EXPECT_EQ(lastTimer, kChanges);
    EXPECT_EQ(lastBreaker, kChanges + 1);
    qelt::rfid::RFIDManager::instance().stop();
    qelt::EnergymeterManager::instance().stop();
    unsetenv("QELT_HOST_ROOT");
}

} // namespace
