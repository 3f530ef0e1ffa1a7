#include "drivers/energymeter/rs485/energymeter_rs485_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "../meter_peers.h"
#include "drivers/board/rs485_fixture.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "drivers/energymeter/noark_ex9ems.h"

namespace {

using metertest::CallbackLog;
using namespace stl::driver::energymeter;

using ModbusBusConcurrencyTest = metertest::MeterBusTest;

// A silent meter on the same bus costs its neighbour at most one time-out per pass: the
// answering meter keeps reporting, the silent one goes offline, and the owner may read their
// states and destroy both while the worker serves them.
TEST_F(ModbusBusConcurrencyTest, SilentNeighbourDoesNotStarveTheBus)
{
    // Only slave 1 is on the wire. (libmodbus's server cannot stand in here: after a request for
    // another address it takes the next frame for that slave's answer and drops it.)
    metertest::ScriptedDevice wire1(device, [](metertest::Bytes const& req) {
        return req[0] == 1 ? metertest::readAnswer(req, {0x4366, 0x0000}) : metertest::Bytes{}; // 230.0
    });
    auto good = std::make_unique<EastronSDM630_RS485>(bus, 1, stl::time::Millis(20), UsageE::EnetMonitor);
    auto silent = std::make_unique<NoarkEX9EMS_RS485>(bus, 2, stl::time::Millis(20), UsageE::EvseMonitor);
    silent->setResponseTimeout(stl::time::Millis(40));
    CallbackLog silentCalls;
    wire(*good);
    silent->setUserData(&silentCalls);
    silent->setStatusCallback(&CallbackLog::record);
    ASSERT_EQ(good->configureHardwareCustom(), stl::ErrorE::Ok);
    ASSERT_EQ(silent->configureHardwareCustom(), stl::ErrorE::Ok);

    std::atomic<bool> go{true};
    std::atomic<int> onlineSeen{0};
    std::thread owner([&] {
        while (go) {
            onlineSeen += good->connectionState() == ConnectionStateE::Online ? 1 : 0;
            (void)silent->connectionState();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Each pass: 12 answered exchanges and at most one 40 ms time-out of the silent meter.
    EXPECT_TRUE(rs485test::waitFor([&] { return calls.count() >= 6; }, 4000));
    go = false;
    owner.join();
    EXPECT_GT(onlineSeen.load(), 0);
    EXPECT_EQ(silentCalls.count(), 0u); // never online, so never reported
    EXPECT_EQ(silent->connectionState(), ConnectionStateE::Offline);
    EXPECT_GE(silent->consecutiveErrors(), 1u);
    good.reset();
    silent.reset();
    EXPECT_EQ(bus.slaveCount(), 0u);
}

} // namespace
