#pragma once
// The managers that the device manager starts, stops and asks, reached through one table of
// callables. Each entry is filled by stationHooks() (src/qelt/device/device_manager_hooks.cpp)
// once its manager is part of the station; an empty entry is a manager that is not built into
// this process yet: its step logs "not built" and counts as done. Tests fill the table with
// their own callables to drive each step.

#include <cstdint>
#include <vector>

#include "qelt/cp/cp_factory_registry.h"
#include "qelt/device/device_types.h"
#include "stl/error.h"
#include "stl/event/event_queue.h"
#include "stl/function.h"
#include "stl/memory.h"

namespace qelt::device {

// The grid-connection meter's electrical settings; 0 where no such meter is configured.
struct GridMeterLimits {
    uint32_t circuitBreakerCurrentA = 0; // [A]
    uint32_t phaseCount = 0;
};

struct StationHooks {
    // energy-meter manager
    // a receiver on the meter events that accepts every event (for current limiting)
    stl::Function<stl::UniquePtr<stl::event::EventReceiver>()> energymeterReceiver;
    stl::Function<stl::ErrorE()> energymeterConfigLoad;
    // the usable charging strategies, read under the meter manager's lock
    stl::Function<std::vector<ChargingStrategyE>()> energymeterAllowedStrategies;
    // the first meter of usage enet_monitor
    stl::Function<GridMeterLimits()> energymeterGridMeter;
    stl::Function<void()> energymeterMigrateCollisionsAtBoot;
    stl::Function<void()> energymeterStop;

    // RFID manager
    stl::Function<bool()> rfidStart;
    // subscribes the charging-point core's card receiver with its filter
    stl::Function<void()> rfidSubscribeChargingPoints;
    stl::Function<bool()> rfidRunning;
    stl::Function<void()> rfidStop;

    // charging-point back-ends
    // registers the board-family, vSECC and simulator factories, in this order
    stl::Function<void(cp::CPFactoryRegistry&)> registerFactories;
    // registers the board-family, simulator and vSECC vendor managers, in this order
    stl::Function<void()> registerVendorManagers;
    stl::Function<void()> simulatorStop;
};

// The table of the managers built into this station.
StationHooks stationHooks();

} // namespace qelt::device
