// The RS485 bus, its registry and the GPIO lines under threads: run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "drivers/board/gpio.h"
#include "drivers/board/gpio_memory_chip.h"
#include "drivers/board/rs485_manager.h"
#include "rs485_fixture.h"

namespace {

using rs485test::EchoPlusDevice;
using rs485test::ScriptedSlave;
using rs485test::waitFor;
using stl::driver::board::RS485;
using stl::driver::board::UARTConfig;
using qelt::test::HostRoot;
using qelt::test::SerialPty;

UARTConfig const k9600{9600, 0, 0, 0};

// Owners attach, detach and destroy slaves on their own threads while the worker polls them and
// another owner runs exclusive transactions under the bus lock; every exchange gets its answer
// (no two exchanges interleave) and no slave is served after its destruction.
TEST(RS485ConcurrencyTest, OwnersAttachDetachAndTransactWhileTheWorkerPolls)
{
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    EchoPlusDevice echo(device);
    RS485 bus;
    ASSERT_TRUE(bus.start("/dev/ttyUSB0", k9600));

    std::atomic<int> badExchanges{0};
    std::vector<std::thread> owners;
    for (int t = 0; t < 3; ++t) {
        owners.emplace_back([&bus, &badExchanges, t] {
            for (int round = 0; round < 4; ++round) {
                ScriptedSlave slave(bus, 10 + 5 * t, "s");
                slave.exchange = [&badExchanges, t](ScriptedSlave& s) {
                    s.setOnline(true);
                    stl::ErrorE const result = rs485test::askOnce(s, static_cast<uint8_t>(0x10 + t));
                    if (result != stl::ErrorE::Ok) {
                        ++badExchanges;
                    }
                    return result;
                };
                bus.attachSlave(&slave);
                waitFor([&slave] { return slave.polls.load() >= 2; }, 2000);
                EXPECT_TRUE(slave.online());
                if (round % 2 == 0) {
                    bus.detachSlave(&slave);
                    waitFor([&slave] { return !slave.attached(); }, 2000);
                }
            } // destroyed attached on odd rounds: the base destructor detaches it
        });
    }
    std::thread transactions([&bus, &badExchanges] {
        ScriptedSlave owner(bus, 100000, "owner"); // never due: talks only under the bus lock
        for (int i = 0; i < 10; ++i) {
            stl::LockGuard<stl::Mutex> lock(bus.busLock());
            if (rs485test::askOnce(owner, 0x01) != stl::ErrorE::Ok) {
                ++badExchanges;
            }
        }
    });
    for (auto& owner : owners) {
        owner.join();
    }
    transactions.join();
    EXPECT_EQ(badExchanges.load(), 0);
    EXPECT_EQ(bus.slaveCount(), 0u);
    bus.stop();
}

// Two on-board buses share the direction line; their workers key it at the same time and it ends
// in receive.
TEST(RS485ConcurrencyTest, OnBoardBusesShareTheDirectionLine)
{
    stl::driver::board::MemoryGPIOChip chip(32);
    HostRoot root;
    SerialPty first;
    SerialPty second;
    root.link("/dev/ttyAMA0", first.slavePath());
    root.link("/dev/ttyS0", second.slavePath());
    EchoPlusDevice echoFirst(first);
    EchoPlusDevice echoSecond(second);
    RS485 busA;
    RS485 busB;
    ASSERT_TRUE(busA.start("/dev/ttyAMA0", k9600));
    ASSERT_TRUE(busB.start("/dev/ttyS0", k9600));
    ScriptedSlave a(busA, 5, "a");
    ScriptedSlave b(busB, 5, "b");
    a.exchange = [](ScriptedSlave& s) { return rs485test::askOnce(s, 0x21); };
    b.exchange = [](ScriptedSlave& s) { return rs485test::askOnce(s, 0x22); };
    busA.attachSlave(&a);
    busB.attachSlave(&b);
    EXPECT_TRUE(waitFor([&] { return a.polls.load() >= 5 && b.polls.load() >= 5; }, 5000));
    busA.stop();
    busB.stop();
    EXPECT_FALSE(chip.physical(stl::driver::board::kRS485DirectionPin));
}

// Registry lookups from other threads while channels start and stop.
TEST(RS485ConcurrencyTest, RegistryLookupsWhileChannelsComeAndGo)
{
    auto& channels = stl::driver::board::RS485Manager::instance();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            for (uint32_t id : channels.getActiveChannels()) {
                channels.getChannelConfig(id);
                channels.isChannelAvailable(id);
            }
        }
    });
    for (int i = 0; i < 5; ++i) {
        stl::driver::board::RS485ChannelConfig config;
        config.channelId = static_cast<uint32_t>(i % 3);
        config.dummy = true;
        channels.initChannel(config);
        channels.stopChannel(static_cast<uint32_t>((i + 1) % 3));
    }
    done = true;
    reader.join();
    channels.stopAll();
}

// A channel removed while its worker runs is stopped before any of its own state goes: the dummy
// worker reads the channel's enabled flag on every pass.
TEST(RS485ConcurrencyTest, RunningChannelsAreRemoved)
{
    auto& channels = stl::driver::board::RS485Manager::instance();
    for (int i = 0; i < 10; ++i) {
        stl::driver::board::RS485ChannelConfig config;
        config.channelId = 5;
        config.dummy = true;
        config.enabled = i % 2 == 0;
        ASSERT_TRUE(channels.initChannel(config));
        channels.removeChannel(5);
        EXPECT_EQ(channels.getChannel(5), nullptr);
    }
}

// An edge callback runs on the worker while the owner reads the level and injects edges.
TEST(GpioConcurrencyTest, CallbacksWhileTheOwnerReads)
{
    stl::driver::board::MemoryGPIOChip chip(8);
    auto line = stl::driver::board::GPIO_reserve(3, false);
    ASSERT_TRUE(line);
    std::atomic<int> calls{0};
    ASSERT_EQ(line->watch(stl::driver::board::GPIOEdgeE::Both,
                          [](void* arg, stl::driver::board::GPIOLvlE) { ++*static_cast<std::atomic<int>*>(arg); }, &calls),
              stl::ErrorE::Ok);
    for (int i = 0; i < 40; ++i) {
        chip.queueEvent(3, i % 2 == 0 ? stl::driver::board::GPIOEdgeEvent::kRising
                                      : stl::driver::board::GPIOEdgeEvent::kFalling);
        (void)line->level();
    }
    EXPECT_TRUE(waitFor([&] { return calls.load() == 40; }));
    EXPECT_EQ(line->level(), stl::driver::board::GPIOLvlE::Low);
    EXPECT_EQ(line->unwatch(), stl::ErrorE::Ok);
}

} // namespace
