// Status copies and charging updates of the charging-point core at full load: 16 charging points,
// each in a session whose power series holds the full 3600 samples.
//
// BM_UserGetStatus16     one completed status copy of every charging point (the websocket push and
//                        the HTTP status list do this).
// BM_ChargingUpdateHold  one ChargingUpdate of one charging point with a full series. No listener and
//                        no vendor call is involved, so the time is the main-lock hold of the update
//                        plus one uncontended lock and unlock.
// BM_LiveMeasurement     one board poll's live measurement, which walks every charging point for the
//                        station voltage while it holds the main lock.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/time.h"

namespace {

using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;

constexpr uint32_t kChargingPoints = 16;
constexpr std::size_t kSeriesSamples = qelt::cp::general::GeneralStatus::kPowerSeriesMaxSamples;

CPEventData chargingUpdate(InternalId id, float energyWh)
{
    CPEventData update;
    update.type = CPEventE::ChargingUpdate;
    update.id = id;
    update.session.energy = energyWh;
    update.session.overallEnergy = 100000.0f + energyWh;
    update.session.activePower = 11040.0f;
    update.session.voltage = {{230.0f, 230.0f, 230.0f}};
    update.session.current = {{16.0f, 16.0f, 16.0f}};
    return update;
}

// The 16 charging points, charging, each with a full power series. Built once per process.
std::vector<InternalId> const& chargingPoints()
{
    static std::vector<std::unique_ptr<qelt::CurrentConsumerBase>> consumers;
    static std::vector<InternalId> const ids = [] {
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        qelt::LEDStripConfigSet leds;
        for (uint32_t zone = 0; zone < kChargingPoints; ++zone) {
            leds.common.ledZones.emplace_back(zone * 10, 10u, zone);
        }
        qelt::LEDStripManager::instance().set(leds);
        GeneralCPManager& manager = GeneralCPManager::instance();
        std::vector<InternalId> made;
        for (uint32_t index = 1; index <= kChargingPoints; ++index) {
            InternalId const id(1000 + index);
            consumers.push_back(std::make_unique<qelt::CurrentConsumerBase>());
            manager.registerCP(id, qelt::cp::common::CurrentFlowE::AC, consumers.back().get());
            {
                GeneralCPManager::MainLock lock(manager);
                manager.findCPNoLock(id)->config.led_zone_index.set(stl::Optional<unsigned int>(index - 1));
            }
            CPEventData event;
            event.id = id;
            event.type = CPEventE::VehicleConnected;
            manager.handleCPEvent(event);
            event.type = CPEventE::ChargingStarted;
            manager.handleCPEvent(event);
            for (std::size_t sample = 0; sample < kSeriesSamples; ++sample) {
                manager.handleCPEvent(chargingUpdate(id, static_cast<float>(sample)));
            }
            made.push_back(id);
        }
        return made;
    }();
    return ids;
}

void BM_UserGetStatus16(benchmark::State& state)
{
    std::vector<InternalId> const& ids = chargingPoints();
    GeneralCPManager& manager = GeneralCPManager::instance();
    qelt::cp::general::GeneralStatus out;
    for (auto _ : state) {
        for (InternalId const& id : ids) {
            manager.userGetStatus(id, out);
            benchmark::DoNotOptimize(out.charging_power_series.data());
        }
    }
    state.counters["series_samples"] = static_cast<double>(out.charging_power_series.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_UserGetStatus16);

void BM_ChargingUpdateHold(benchmark::State& state)
{
    InternalId const id = chargingPoints().front();
    GeneralCPManager& manager = GeneralCPManager::instance();
    CPEventData update = chargingUpdate(id, 5000.0f);
    for (auto _ : state) {
        update.session.energy += 1.0f;
        manager.handleCPEvent(update);
    }
}
BENCHMARK(BM_ChargingUpdateHold);

void BM_LiveMeasurement(benchmark::State& state)
{
    InternalId const id = chargingPoints().front();
    GeneralCPManager& manager = GeneralCPManager::instance();
    std::array<float, 3> const volts{{231.0f, 229.0f, 230.0f}};
    std::array<float, 3> const amps{{16.0f, 16.0f, 16.0f}};
    std::array<float, 3> const hz{{50.0f, 50.0f, 50.0f}};
    for (auto _ : state) {
        manager.updateCPLiveMeasurement(id, volts.data(), amps.data(), 11040.0f, 35.0f, 18.0f, hz.data());
    }
}
BENCHMARK(BM_LiveMeasurement);

} // namespace
