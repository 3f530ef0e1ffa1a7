#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "evse_board_sim.h"
#include "support/wait_until.h"

// The board device served by a running bus worker while the test thread reads its records.

namespace {

using namespace qelt;
using Sim = qelt::test::EvseBoardSim;
using Lock = EVSE::EVSEDevice::ProtocolLockE;
using stl::driver::board::RS485;

stl::driver::board::UARTConfig const kLine{115200, 0, 0, 0};

// On a running bus the worker identifies and configures each board, then polls it; the first good
// answer locks V3 or V4 (V2 below firmware 5.0.0).
TEST(EvseDeviceOnBus, IdentifiedConfiguredAndLocked)
{
    struct Case {
        char const* fw;
        bool v3, v4;
        char letter;
        Lock lock;
    } const cases[] = {
        {"4.8.1", true, false, 'U', Lock::None},
        {"7.9.5", true, true, 'T', Lock::V3},
        {"9.0.0", false, true, 'S', Lock::V4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fw);
        Sim sim;
        sim.update(1, [&](Sim::Board& b) {
            b.strings[0] = c.fw;
            b.protocolV3 = c.v3;
            b.protocolV4 = c.v4;
            b.status.vehicle = 1; // connected
        });
        RS485 bus;
        ASSERT_TRUE(bus.start(sim.path(), kLine));
        EVSEInternalConfig config;
        config.evseId.set(1);
        auto device = std::make_unique<EVSE::EVSEDevice>(bus, stl::time::Millis(20), config);
        bus.attachSlave(device.get());

        auto polledTwice = [&] {
            std::size_t answered = 0;
            for (auto const& r : sim.requests()) {
                answered += r[0] == static_cast<unsigned char>(c.letter) && r[1] == 0xDD;
            }
            return answered >= 2;
        };
        // Identification alone waits out the board's time-outs for the protocols it lacks (about
        // a second here), so a loaded machine needs a generous bound.
        ASSERT_TRUE(qelt::test::waitUntil(polledTwice));
        EXPECT_TRUE(device->configured());
        EXPECT_EQ(device->protocolLock(), c.lock);
        EXPECT_EQ(device->evseGet().status.vehicleState.get(), 2U);
        EXPECT_EQ(std::string(device->firmwareVersion().c_str()), c.fw);
        // Identification came first, then the configuration packet (sent again by the first poll).
        auto const requests = sim.requests();
        EXPECT_EQ(requests.front()[0], 0x44);
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto const& r) { return r[0] == 0x33; }), 2);
        device.reset();
        EXPECT_EQ(bus.slaveCount(), 0U);
        bus.stop();
    }
}

} // namespace
