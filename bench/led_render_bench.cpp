// One LED render pass (brightness, composition of the zones into the frame, transmission to the
// SK9822 strips bit-banged on the in-memory GPIO chip) against its 25 ms interval, for the default
// setup (one strip of 29 LEDs, three zones) and a large one (8 strips, 2048 LEDs, 64 snake zones);
// and the GPIO value writes one SK9822 frame takes.
#include <benchmark/benchmark.h>

#include <vector>

#include "drivers/board/gpio_memory_chip.h"
#include "drivers/led/sk9822.h"
#include "log/logger.h"
#include "qelt/qelt_led_strip_manager.h"

namespace {

using qelt::LEDStripManager;
using qelt::LEDZone;
using qelt::PersistentEffectE;

qelt::LEDStripDeviceConfig strip(unsigned int leds, uint16_t data, uint16_t clock)
{
    qelt::LEDStripDeviceConfig s;
    s.ledCount.set(leds);
    s.gpioData.set(data);
    s.gpioClk.set(clock);
    return s;
}

void runPasses(benchmark::State& state, qelt::LEDStripConfigSet const& request, std::size_t leds)
{
    LEDStripManager& manager = LEDStripManager::instance();
    stl::ErrorE const applied = manager.set(request);
    if (applied != stl::ErrorE::Ok && applied != stl::ErrorE::UnsupportedDevice) {
        state.SkipWithError("configuration failed");
        return;
    }
    auto const zones = manager.get().common.ledZones.size();
    // every zone but the builtin one runs a snake; the builtin zone under them a fill
    for (std::size_t z = 0; z < zones; ++z) {
        manager.setPersistentEffect(z, z + 1 == zones ? PersistentEffectE::AuthorizationRequired : PersistentEffectE::Charging);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.renderPass());
    }
    state.counters["leds"] = static_cast<double>(leds);
    state.counters["zones"] = static_cast<double>(zones);
}

void BM_LEDPassDefault(benchmark::State& state)
{
    logging::setLevel(spdlog::level::warn);
    stl::driver::board::MemoryGPIOChip chip(64);
    qelt::LEDStripConfigSet request;
    request.strips = {strip(29, 22, 27)};
    request.common.ledZones = {LEDZone(11, 7, 1), LEDZone(13, 3, 2)}; // and the builtin zone over all 29
    runPasses(state, request, 29);
}

void BM_LEDPassLarge(benchmark::State& state)
{
    logging::setLevel(spdlog::level::warn);
    stl::driver::board::MemoryGPIOChip chip(64);
    qelt::LEDStripConfigSet request;
    for (uint16_t s = 0; s < 8; ++s) {
        request.strips.push_back(strip(256, static_cast<uint16_t>(2 * s + 2), static_cast<uint16_t>(2 * s + 3)));
    }
    for (unsigned int z = 0; z < 64; ++z) {
        request.common.ledZones.emplace_back(z * 32, 32u, 1 + z % 4);
    }
    runPasses(state, request, 2048);
}

// The same pass without transmission (strips of unknown hardware have no driver): what the
// brightness and the composition of 64 snake zones into 2048 LEDs cost by themselves.
void BM_LEDComposeLarge(benchmark::State& state)
{
    logging::setLevel(spdlog::level::warn);
    qelt::LEDStripConfigSet request;
    for (uint16_t s = 0; s < 8; ++s) {
        request.strips.push_back(strip(256, static_cast<uint16_t>(2 * s + 2), static_cast<uint16_t>(2 * s + 3)));
        request.strips.back().hardware.set(qelt::LEDHardwareE::Unknown);
    }
    for (unsigned int z = 0; z < 64; ++z) {
        request.common.ledZones.emplace_back(z * 32, 32u, 1 + z % 4);
    }
    LEDStripManager::instance().set(request); // UnsupportedDevice for every strip: no drivers
    runPasses(state, request, 2048);
}

// GPIO value writes of one frame of 29 LEDs with varied colours: each of the 8 x (4 + 4 x 29 + 2)
// bits sets data (when it changes) and pulses the clock twice.
void BM_SK9822WritesPerFrame(benchmark::State& state)
{
    logging::setLevel(spdlog::level::warn);
    stl::driver::board::MemoryGPIOChip chip(32);
    stl::driver::led::SK9822 led(29, 10, 11, true);
    if (led.configureHardware() != stl::ErrorE::Ok) {
        state.SkipWithError("configuration failed");
        return;
    }
    std::vector<stl::color::RGBA> colors(29);
    for (std::size_t i = 0; i < colors.size(); ++i) {
        colors[i] = stl::color::RGBA(static_cast<uint8_t>(i * 9), static_cast<uint8_t>(255 - i), 20, 200);
    }
    std::size_t const dataBefore = chip.valueWrites(10);
    std::size_t const clockBefore = chip.valueWrites(11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(led.apply(colors.data(), colors.size(), false));
    }
    double const frames = static_cast<double>(state.iterations());
    state.counters["data_writes_per_frame"] = static_cast<double>(chip.valueWrites(10) - dataBefore) / frames;
    state.counters["clock_writes_per_frame"] = static_cast<double>(chip.valueWrites(11) - clockBefore) / frames;
}

} // namespace

BENCHMARK(BM_LEDPassDefault)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LEDPassLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LEDComposeLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SK9822WritesPerFrame)->Unit(benchmark::kMicrosecond);
