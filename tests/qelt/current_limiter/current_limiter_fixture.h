#pragma once
// Helpers for current-limiting tests: grid-meter snapshots and currents from granted powers.

#include <array>
#include <memory>
#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "qelt/cp/power_model.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_energymeter_config.h"

namespace qelt::test {

// One phase of a grid reading: current magnitude and whether it imports.
struct GridPhase {
    float currentA = 0.0f;
    bool imports = true;
    float voltageV = 230.0f;
};

// A snapshot of an enabled grid meter.
inline EnergymeterGet gridSnapshot(std::array<GridPhase, 3> const& phases, bool online = true, bool pauseOnLoss = false)
{
    EnergymeterGet snapshot;
    snapshot.usage.set(stl::driver::energymeter::UsageE::EnetMonitor);
    snapshot.enable.set(true);
    snapshot.pause_charging_on_connection_loss.set(pauseOnLoss);
    snapshot.status.connectionState.set(online ? stl::driver::energymeter::ConnectionStateE::Online
                                                : stl::driver::energymeter::ConnectionStateE::Offline);
    stl::driver::energymeter::Measurement measurement;
    for (std::size_t i = 0; i < 3; ++i) {
        measurement.lines[i].current = phases[i].currentA;
        measurement.lines[i].voltage = phases[i].voltageV;
        measurement.lines[i].frequency = 50.0f;
        measurement.lines[i].powerFactor = phases[i].imports ? 0.95f : -0.95f;
    }
    snapshot.status.measurement.set(measurement);
    return snapshot;
}

// All phases importing `importA` (negative: exporting that much).
inline EnergymeterGet gridImport(float importA, bool online = true, bool pauseOnLoss = false)
{
    GridPhase const phase{importA < 0.0f ? -importA : importA, importA >= 0.0f, 230.0f};
    return gridSnapshot({{phase, phase, phase}}, online, pauseOnLoss);
}

inline EnergymeterGet gridOffline(bool pauseOnLoss)
{
    EnergymeterGet snapshot = gridImport(0.0f, false, pauseOnLoss);
    snapshot.status.measurement.set(stl::driver::energymeter::Measurement());
    return snapshot;
}

// Consumers owned by the test, by number.
inline std::vector<std::unique_ptr<CurrentConsumerBase>> makeConsumers(std::size_t count)
{
    std::vector<std::unique_ptr<CurrentConsumerBase>> consumers;
    for (std::size_t i = 0; i < count; ++i) {
        consumers.push_back(std::make_unique<CurrentConsumerBase>());
    }
    return consumers;
}

} // namespace qelt::test
